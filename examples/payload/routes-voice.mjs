// The transcription endpoint the desktop app posts finished recordings to:
// a multipart form (provider, model, language, mode, file) whose WAV file is
// transcribed here with the PocketSphinx command-line tool.
import { execFile } from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';

const MAX_BODY = 26214400 + 64 * 1024; // the largest WAV the app sends, plus the form around it
const TOOL = process.env.TOVALMERE_EXAMPLE_POCKETSPHINX || 'pocketsphinx_continuous';
const TOOL_TIMEOUT_MS = 40000; // below the app's 45 s wait for the reply

function splitParts(body, boundary) {
  const delimiter = Buffer.from(`--${boundary}`);
  const parts = {};
  let at = body.indexOf(delimiter);
  while (at !== -1) {
    const start = at + delimiter.length;
    if (body.subarray(start, start + 2).toString() === '--') break;
    const next = body.indexOf(delimiter, start);
    if (next === -1) break;
    // Each part: CRLF, headers, CRLF CRLF, content, CRLF before the next delimiter.
    const part = body.subarray(start + 2, next - 2);
    const headEnd = part.indexOf('\r\n\r\n');
    if (headEnd !== -1) {
      const head = part.subarray(0, headEnd).toString('utf8');
      const name = /name="([^"]*)"/.exec(head)?.[1];
      if (name !== undefined && !(name in parts)) parts[name] = part.subarray(headEnd + 4);
    }
    at = next;
  }
  return parts;
}

// Tools still running, and their folders: they end with the server, or a
// stopped server would leave them running and their recordings on disk.
const running = new Map();
process.on('exit', () => {
  for (const [tool, dir] of running) {
    tool.kill('SIGKILL');
    fs.rmSync(dir, { recursive: true, force: true });
  }
});

function transcribe(wav, done) {
  fs.mkdtemp(path.join(os.tmpdir(), 'tovalmere-voice-'), (err, dir) => {
    if (err) return done(err);
    const file = path.join(dir, 'capture.wav');
    const cleanup = () => fs.rm(dir, { recursive: true, force: true }, () => {});
    fs.writeFile(file, wav, (werr) => {
      if (werr) {
        cleanup();
        return done(werr);
      }
      const tool = execFile(TOOL, ['-infile', file, '-logfn', '/dev/null'],
        { timeout: TOOL_TIMEOUT_MS, maxBuffer: 4 * 1024 * 1024 },
        (xerr, stdout) => {
          running.delete(tool);
          cleanup();
          if (xerr) return done(xerr);
          done(null, stdout.split('\n').map((l) => l.trim()).filter(Boolean).join(' '));
        });
      running.set(tool, dir);
    });
  });
}

// Under the end-to-end tests (a reports folder is named) the page also says
// that its script ran and how often it was asked for, so a start that lost
// the panel's load is seen.
const reporting = Boolean(process.env.TOVALMERE_EXAMPLE_REPORTS);
let indicatorAsked = 0;

function indicatorReport(asked) {
  return `<script>
fetch('/api/example/report?name=indicator-page', { method: 'POST', body: JSON.stringify({
  asked: ${asked}, href: location.href, listen: typeof (window.zero && window.zero.listen) }) });
</script>
`;
}

export function register({ route, sendJson, pagesDir }) {
  // The dictation indicator's panel loads this page.
  route('GET', '/voice-indicator', (req, res) => {
    indicatorAsked += 1;
    const asked = indicatorAsked;
    fs.readFile(path.join(pagesDir, 'voice-indicator.html'), 'utf8', (err, page) => {
      if (err) return res.writeHead(404, { 'content-type': 'text/plain' }).end('not found');
      if (reporting) page = page.replace('</body>', indicatorReport(asked) + '</body>');
      res.writeHead(200, { 'content-type': 'text/html; charset=utf-8' }).end(page);
    });
  });
  route('POST', '/api/voice/transcribe', (req, res) => {
    const type = req.headers['content-type'] || '';
    const boundary = /^multipart\/form-data;\s*boundary=("?)([^";]+)\1$/i.exec(type)?.[2];
    if (!boundary) return sendJson(res, 400, { error: 'invalid_request' });
    const chunks = [];
    let size = 0;
    let refused = false;
    req.on('data', (chunk) => {
      if (refused) return;
      size += chunk.length;
      if (size > MAX_BODY) {
        refused = true;
        sendJson(res, 413, { error: 'too_large' });
        req.destroy();
        return;
      }
      chunks.push(chunk);
    });
    req.on('end', () => {
      if (refused) return;
      const parts = splitParts(Buffer.concat(chunks), boundary);
      const wav = parts.file;
      if (!wav || wav.length < 45 || wav.subarray(0, 4).toString('latin1') !== 'RIFF') {
        return sendJson(res, 400, { error: 'invalid_request' });
      }
      transcribe(wav, (err, text) => {
        if (err) {
          if (err.killed) return sendJson(res, 504, { error: 'timeout' });
          return sendJson(res, 502, { error: 'transcription_failed' });
        }
        if (!text.trim()) return sendJson(res, 422, { error: 'empty_transcript' });
        sendJson(res, 200, { transcript: text });
      });
    });
  });
}
