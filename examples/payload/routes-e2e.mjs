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

// Two dashboards on 127.0.0.1 at ports of their own, for the provider-accounts
// window's guard: it may reach one of them between two provider pages.
const dashboards = {};

function dashboardPage(which) {
  const other = which === 'a' ? dashboards.b : dashboards.a;
  return `<!doctype html>
<html lang="en">
<head><meta charset="utf-8"><title>Dashboard ${which}</title></head>
<body>
<h1>Dashboard ${which}</h1>
<script>
(async () => {
  const sleep = (ms) => new Promise((r) => setTimeout(r, ms));
  const report = (name, value) => fetch('/report?name=' + name, { method: 'POST', body: JSON.stringify(value) });
  const p = new URLSearchParams(location.search);
  await report('dash-${which}-' + (p.get('next') || '0'), { href: location.href });
  if (p.get('next') === '1') {
    // A second dashboard origin is refused until a provider page loads again.
    location.href = ${JSON.stringify(other)} + '/dashboard';
    await sleep(600);  // a window to show that the refused load never happens
    await report('dash-${which}-stayed', { href: location.href });
    location.href = p.get('back') + '/api/hub/providers';
  }
})();
</script>
</body>
</html>
`;
}

function startDashboard(which) {
  const server = http.createServer((req, res) => {
    const url = new URL(req.url, 'http://127.0.0.1');
    if (req.method === 'POST' && url.pathname === '/report') return saveReport(req, res, url);
    if (req.method !== 'GET' || !(url.pathname === '/dashboard' || url.pathname.startsWith('/dashboard/')))
      return res.writeHead(404).end('not found');
    res.writeHead(200, { 'content-type': 'text/html; charset=utf-8' }).end(dashboardPage(which));
  });
  server.listen(0, '127.0.0.1', () => {
    dashboards[which] = `http://127.0.0.1:${server.address().port}`;
  });
  process.on('exit', () => server.close());
}

// A file to download; its suggested name comes from the query as it is, so
// tests can offer names that try to leave the downloads folder.
function download(req, res, url) {
  const name = url.searchParams.get('name') || '';
  const body = `download of ${name}\n`;
  const headers = { 'content-type': 'application/octet-stream', 'content-length': Buffer.byteLength(body) };
  if (name) headers['content-disposition'] = `attachment; filename="${name.replace(/["\\\r\n]/g, '')}"`;
  else headers['content-disposition'] = 'attachment';
  res.writeHead(200, headers).end(body);
}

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
  // A report saved so far, for pages that wait on another window's pages.
  route('GET', '/api/example/report', (req, res, url) => {
    const name = url.searchParams.get('name') || '';
    if (!/^[a-z0-9-]{1,64}$/.test(name)) return sendJson(res, 400, { error: 'bad name' });
    fs.readFile(path.join(reportDir, `${name}.json`), 'utf8', (err, text) => {
      if (err) return sendJson(res, 404, { missing: name });
      res.writeHead(200, { 'content-type': 'application/json' }).end(text);
    });
  });
  // A main page whose first request is answered only when its client goes
  // away (a slow first load); every request is counted in the report
  // "late-asked" before anything else, so a test knows when a load is pending.
  let lateAsked = 0;
  route('GET', '/e2e/late.html', (req, res) => {
    lateAsked += 1;
    const tmp = path.join(reportDir, `.late-asked.${process.pid}.tmp`);
    fs.writeFileSync(tmp, JSON.stringify({ count: lateAsked }));
    fs.renameSync(tmp, path.join(reportDir, 'late-asked.json'));
    if (lateAsked === 1) return;
    fs.readFile(path.join(pagesDir, 'e2e', 'late-page.html'), (err, data) => {
      if (err) return res.writeHead(404).end('not found');
      res.writeHead(200, { 'content-type': 'text/html; charset=utf-8' }).end(data);
    });
  });
  route('GET', '/api/example/dashboards', (req, res) => sendJson(res, 200, dashboards));
  route('GET', '/api/example/download', download);
  const home = process.env.TOVALMERE_EXAMPLE_HOME;
  if (home && /^\/e2e\/[a-z0-9-]+\.html$/.test(home)) {
    route('GET', '/', (req, res) => {
      res.writeHead(302, { location: home }).end();
    });
  }
  startHelper();
  startDashboard('a');
  startDashboard('b');
}
