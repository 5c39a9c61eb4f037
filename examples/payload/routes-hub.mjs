// Provider accounts and settings: the pages the desktop app opens for the
// payload. The provider pages show in the app's "Provider accounts" window,
// which has no bridge to the app; they are plain pages.
import fs from 'node:fs';
import path from 'node:path';

// The same rule the app applies before it opens a provider page.
const PROVIDER_ID = /^[A-Za-z0-9][A-Za-z0-9._-]*$/;
const PROVIDERS = [
  { id: 'example-local', name: 'Example local models' },
  { id: 'example-cloud', name: 'Example cloud service' },
];

function escapeHtml(text) {
  return String(text).replace(/[&<>"']/g, (c) => `&#${c.charCodeAt(0)};`);
}

function page(title, body, extraHead) {
  return `<!doctype html>
<html lang="en">
<head>
<meta charset="utf-8">
<title>${escapeHtml(title)}</title>
<link rel="stylesheet" href="/hub/hub.css">
${extraHead}
</head>
<body>
<main>
${body}
</main>
</body>
</html>
`;
}

export function register({ route, routePrefix, pagesDir }) {
  // End-to-end runs add a script that walks the window through its guard.
  const extraHead = process.env.TOVALMERE_EXAMPLE_REPORTS ? '<script src="/e2e/hub-probe.js" defer></script>' : '';
  const sendHtml = (res, status, html) => {
    res.writeHead(status, { 'content-type': 'text/html; charset=utf-8', 'content-length': Buffer.byteLength(html) });
    res.end(html);
  };

  route('GET', '/api/hub/providers', (req, res) => {
    const items = PROVIDERS.map((p) =>
      `<li><a href="/api/hub/provider/${encodeURIComponent(p.id)}">${escapeHtml(p.name)}</a></li>`).join('\n');
    sendHtml(res, 200, page('Provider accounts', `<h1>Provider accounts</h1>
<p>Choose a provider to connect an account.</p>
<ul>
${items}
</ul>`, extraHead));
  });

  routePrefix('GET', '/api/hub/provider/', (req, res, url) => {
    let id;
    try {
      id = decodeURIComponent(url.pathname.slice('/api/hub/provider/'.length));
    } catch {
      id = '';
    }
    if (!PROVIDER_ID.test(id)) return sendHtml(res, 404, page('Not found', '<h1>No such provider</h1>', ''));
    const known = PROVIDERS.find((p) => p.id === id);
    const name = known ? known.name : id;
    sendHtml(res, 200, page(name, `<p><a href="/api/hub/providers">All providers</a></p>
<h1>${escapeHtml(name)}</h1>
<p>No account is connected.</p>`, extraHead));
  });

  // The app opens /settings?section=voice from its menu.
  route('GET', '/settings', (req, res) => {
    fs.readFile(path.join(pagesDir, 'settings.html'), (err, data) => {
      if (err) return sendHtml(res, 404, 'not found');
      res.writeHead(200, { 'content-type': 'text/html; charset=utf-8' }).end(data);
    });
  });
}
