// ---- End-to-end test support ------------------------------------------------
// Active only when the tests ask for it (TOVALMERE_EXAMPLE_REPORTS names a
// folder): pages report what they saw through POST /api/example/report, the
// home address can lead to a test page, and a loopback helper server on
// 127.0.0.2 serves the same pages at another origin.
import http from 'node:http';
import fs from 'node:fs';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

const here = path.dirname(fileURLToPath(import.meta.url));
const pagesDir = path.join(here, 'pages');
const reportDir = process.env.TOVALMERE_EXAMPLE_REPORTS;
// A loopback token page address: its first path segment is 32 letters, digits, '-' or '_'.
const TOKEN = 'e2e-helper-pages-0123456789abcde';

function readBody(req, limit = 1 << 20) {
  return new Promise((resolve, reject) => {
    const chunks = [];
    let size = 0;
    req.on('data', (c) => {
      size += c.length;
      if (size > limit) {
        reject(new Error('too large'));
        req.destroy();
      } else chunks.push(c);
    });
    req.on('end', () => resolve(Buffer.concat(chunks).toString('utf8')));
    req.on('error', reject);
  });
}

let sendJson = null;

async function saveReport(req, res, url) {
  const name = url.searchParams.get('name') || '';
  if (!/^[a-z0-9-]{1,64}$/.test(name)) return sendJson(res, 400, { error: 'bad name' });
  try {
    const body = await readBody(req);
    const tmp = path.join(reportDir, `.${name}.${process.pid}.tmp`);
    fs.writeFileSync(tmp, body);
    fs.renameSync(tmp, path.join(reportDir, `${name}.json`));
    sendJson(res, 200, { saved: name });
  } catch (e) {
    sendJson(res, 500, { error: String(e) });
  }
}

let helperOrigin = null;

function startHelper(i = 0) {
  if (i >= 32) return;
  const port = 14664 + i;
  const server = http.createServer(async (req, res) => {
    const url = new URL(req.url, 'http://127.0.0.2');
    const prefix = `/${TOKEN}/`;
    if (!url.pathname.startsWith(prefix)) return res.writeHead(404).end('not found');
    const rest = url.pathname.slice(prefix.length);
    if (req.method === 'POST' && rest === 'report') return saveReport(req, res, url);
    if (!/^[a-z0-9-]+\.html$/.test(rest)) return res.writeHead(404).end('not found');
    fs.readFile(path.join(pagesDir, 'e2e', rest), (err, data) => {
      if (err) return res.writeHead(404).end('not found');
      res.writeHead(200, { 'content-type': 'text/html; charset=utf-8' }).end(data);
    });
  });
  server.once('error', () => startHelper(i + 1));
  server.listen(port, '127.0.0.2', () => {
    helperOrigin = `http://127.0.0.2:${port}`;
  });
  process.on('exit', () => server.close());
}

export function register(helpers) {
  if (!reportDir) return;
  const { route } = helpers;
  sendJson = helpers.sendJson;
  route('POST', '/api/example/report', saveReport);
  route('GET', '/api/example/helper', (req, res) => {
    sendJson(res, 200, { origin: helperOrigin, base: helperOrigin ? `${helperOrigin}/${TOKEN}/` : null });
  });
  // Never answers: a page that waits on it never finishes loading.
  route('GET', '/api/example/hang', () => {});
  const home = process.env.TOVALMERE_EXAMPLE_HOME;
  if (home && /^\/e2e\/[a-z0-9-]+\.html$/.test(home)) {
    route('GET', '/', (req, res) => {
      res.writeHead(302, { location: home }).end();
    });
  }
  startHelper();
}
