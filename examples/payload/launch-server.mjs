// The example payload server: listens on the first free loopback port the shell
// offers, writes that port into the ready file, and serves the pages folder.
import http from 'node:http';
import fs from 'node:fs';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

const here = path.dirname(fileURLToPath(import.meta.url));
const pagesDir = path.join(here, 'pages');
const portBase = Number(process.env.TOVALMERE_DESKTOP_PORT_BASE || 4712);
const portCount = Number(process.env.TOVALMERE_DESKTOP_PORT_COUNT || 16);
const readyFile = process.env.TOVALMERE_DESKTOP_READY_FILE;
// Tests can hold the ready file back to see the did-not-open state.
const delayMs = Number(process.env.TOVALMERE_EXAMPLE_READY_DELAY_MS || 0);

const types = {
  '.html': 'text/html; charset=utf-8',
  '.js': 'text/javascript; charset=utf-8',
  '.mjs': 'text/javascript; charset=utf-8',
  '.css': 'text/css; charset=utf-8',
  '.json': 'application/json',
  '.png': 'image/png',
  '.svg': 'image/svg+xml',
  '.txt': 'text/plain; charset=utf-8',
};

// Named routes beyond static files; other modules of the example add theirs here.
const routes = new Map();
export function route(method, pathname, handler) {
  routes.set(`${method} ${pathname}`, handler);
}
// Routes for every path under a prefix ("/api/hub/provider/"); the longest prefix wins.
const prefixRoutes = [];
export function routePrefix(method, prefix, handler) {
  prefixRoutes.push({ method, prefix, handler });
  prefixRoutes.sort((a, b) => b.prefix.length - a.prefix.length);
}

// What the shell handed us, for tests to compare.
route('GET', '/api/example/environment', (req, res) => {
  const env = {};
  for (const [k, v] of Object.entries(process.env)) {
    if (k.startsWith('TOVALMERE_') || k === 'QMR_HOME' || k === 'NODE_ENV') env[k] = v;
  }
  sendJson(res, 200, { env, pid: process.pid, cwd: process.cwd(), argv: process.argv });
});

export function sendJson(res, status, value) {
  const body = JSON.stringify(value);
  res.writeHead(status, { 'content-type': 'application/json', 'content-length': Buffer.byteLength(body) });
  res.end(body);
}

function serveStatic(req, res, pathname) {
  // A bad escape or a NUL would throw here or in fs, and end the whole server.
  let rel;
  try {
    rel = decodeURIComponent(pathname);
  } catch {
    rel = null;
  }
  if (rel === null || rel.includes('\0')) {
    res.writeHead(400).end('bad request');
    return;
  }
  if (rel.endsWith('/')) rel += 'index.html';
  const file = path.normalize(path.join(pagesDir, rel));
  if (!file.startsWith(pagesDir + path.sep)) {
    res.writeHead(403).end('forbidden');
    return;
  }
  fs.stat(file, (err, st) => {
    if (err || !st.isFile()) {
      res.writeHead(404, { 'content-type': 'text/plain' }).end('not found');
      return;
    }
    res.writeHead(200, { 'content-type': types[path.extname(file)] || 'application/octet-stream' });
    if (req.method === 'HEAD') return res.end();
    fs.createReadStream(file).pipe(res);
  });
}

function handle(req, res) {
  let url;
  try {
    url = new URL(req.url, 'http://127.0.0.1');
  } catch {
    res.writeHead(400).end();
    return;
  }
  const named = routes.get(`${req.method} ${url.pathname}`);
  if (named) return named(req, res, url);
  const under = prefixRoutes.find((r) => r.method === req.method && url.pathname.startsWith(r.prefix));
  if (under) return under.handler(req, res, url);
  if (req.method === 'GET' || req.method === 'HEAD') return serveStatic(req, res, url.pathname);
  res.writeHead(405).end();
}

function writeReady(port) {
  if (!readyFile) return;
  // Atomic: the shell must never read half a port.
  const tmp = `${readyFile}.${process.pid}.tmp`;
  fs.writeFileSync(tmp, `${port}\n`);
  fs.renameSync(tmp, readyFile);
}

function listen(i) {
  if (i >= portCount) {
    console.error(`no free port between ${portBase} and ${portBase + portCount - 1}`);
    process.exit(1);
  }
  const port = portBase + i;
  const server = http.createServer(handle);
  server.once('error', (err) => {
    if (err.code === 'EADDRINUSE' || err.code === 'EACCES') listen(i + 1);
    else {
      console.error(err);
      process.exit(1);
    }
  });
  server.listen(port, '127.0.0.1', () => {
    console.log(JSON.stringify({ event: 'listening', port, pid: process.pid }));
    setTimeout(() => writeReady(port), delayMs);
    const stop = () => {
      console.log(JSON.stringify({ event: 'stopping', pid: process.pid }));
      server.close();
      server.closeAllConnections?.();
      process.exit(0);
    };
    process.on('SIGTERM', stop);
    process.on('SIGINT', stop);
  });
}

// Extra routes live beside this file, one module each.
// Each exports register({ route, routePrefix, sendJson, pagesDir }); importing this module back from
// them would wait on its own top-level await for ever.
const extras = fs.readdirSync(here).filter((f) => /^routes-.*\.mjs$/.test(f)).sort();
for (const f of extras) {
  const extra = await import(path.join(here, f));
  if (typeof extra.register === 'function') extra.register({ route, routePrefix, sendJson, pagesDir });
}

listen(0);
