// Range server for download tests: serves one file on 127.0.0.1 with HTTP range requests, and on
// request misbehaves in the ways a real download host can.
//
//   node range-server.mjs --file ARCHIVE [--log LOGFILE]
//
// Prints the chosen port as the first line of standard output. Every request is appended to the
// log file as one JSON line ({"mode","range","path"}) before any answer byte is sent, so a client
// that has seen an answer can read the log line of its request.
//
// The fault mode comes from the query parameter `mode` (the path is ignored):
//   ok          206 with the exact Content-Range (default); 416 for an unsatisfiable range
//   full200     ignores Range: 200 with the whole file, then keeps the connection open without
//               ending the body, so a client that reads the body before checking waits forever
//   badrange    206 whose Content-Range names the bytes one further on
//   badtotal    206 whose Content-Range names another archive size
//   403         403 Forbidden
//   404         404 Not Found
//   redirect    302 to another host
//   short       206 with correct headers, half of the body, then the connection is closed
//   stall       206 with correct headers, half of the body, then nothing more (connection held)
//   stallhead   reads the request and never answers
//   close       closes the connection without answering
//   slow        206 sent in pieces of `chunk` bytes (default 16384) every `delay` ms (default 20)
import http from 'node:http';
import fs from 'node:fs';

const args = process.argv.slice(2);
const opt = (name) => {
  const i = args.indexOf(name);
  return i >= 0 ? args[i + 1] : undefined;
};
const file = opt('--file');
const logFile = opt('--log');
if (!file) {
  process.stderr.write('usage: range-server.mjs --file ARCHIVE [--log LOGFILE]\n');
  process.exit(2);
}
const body = fs.readFileSync(file);
const size = body.length;
const held = new Set();

function parseRange(header) {
  const m = /^bytes=(\d+)-(\d*)$/.exec(header || '');
  if (!m) return null;
  const start = Number(m[1]);
  const end = m[2] === '' ? size - 1 : Math.min(Number(m[2]), size - 1);
  if (start > end || start >= size) return 'unsatisfiable';
  return { start, end };
}

const server = http.createServer((req, res) => {
  const url = new URL(req.url, 'http://127.0.0.1');
  const mode = url.searchParams.get('mode') || 'ok';
  const rangeHeader = req.headers['range'] || null;
  if (logFile) {
    fs.appendFileSync(logFile, JSON.stringify({
      mode, range: rangeHeader, path: url.pathname,
      acceptEncoding: req.headers['accept-encoding'] || null,
    }) + '\n');
  }
  const range = parseRange(rangeHeader);
  const partial = (r, contentRange) => {
    res.writeHead(206, {
      'Content-Type': 'application/octet-stream',
      'Content-Length': String(r.end - r.start + 1),
      'Content-Range': contentRange ?? `bytes ${r.start}-${r.end}/${size}`,
    });
  };
  const hold = () => {
    held.add(res.socket);
    res.socket.on('close', () => held.delete(res.socket));
  };

  switch (mode) {
    case 'stallhead':
      hold();
      return;
    case 'close':
      req.socket.destroy();
      return;
    case '403':
    case '404':
      res.writeHead(Number(mode), { 'Content-Type': 'text/plain' });
      res.end(mode === '403' ? 'Forbidden\n' : 'Not Found\n');
      return;
    case 'redirect':
      res.writeHead(302, { Location: 'http://127.0.0.2:1/elsewhere' });
      res.end();
      return;
    case 'full200':
      res.writeHead(200, { 'Content-Type': 'application/octet-stream', 'Content-Length': String(size + 1) });
      res.write(body);
      hold();
      return;
  }
  if (range === null) {
    res.writeHead(200, { 'Content-Type': 'application/octet-stream', 'Content-Length': String(size) });
    res.end(body);
    return;
  }
  if (range === 'unsatisfiable') {
    res.writeHead(416, { 'Content-Range': `bytes */${size}` });
    res.end();
    return;
  }
  const slice = body.subarray(range.start, range.end + 1);
  switch (mode) {
    case 'badrange':
      partial(range, `bytes ${range.start + 1}-${range.end + 1}/${size}`);
      res.end(slice);
      return;
    case 'badtotal':
      partial(range, `bytes ${range.start}-${range.end}/${size + 1}`);
      res.end(slice);
      return;
    case 'short':
      partial(range);
      res.write(slice.subarray(0, Math.floor(slice.length / 2)), () => res.socket.destroy());
      return;
    case 'stall':
      partial(range);
      res.write(slice.subarray(0, Math.floor(slice.length / 2)));
      hold();
      return;
    case 'slow': {
      const chunk = Number(url.searchParams.get('chunk') || 16384);
      const delay = Number(url.searchParams.get('delay') || 20);
      partial(range);
      let at = 0;
      const tick = () => {
        if (res.destroyed) return;
        const next = Math.min(at + chunk, slice.length);
        res.write(slice.subarray(at, next));
        at = next;
        if (at >= slice.length) res.end();
        else setTimeout(tick, delay);
      };
      tick();
      return;
    }
    default:
      partial(range);
      res.end(slice);
  }
});

server.keepAliveTimeout = 60000;
server.listen(0, '127.0.0.1', () => {
  process.stdout.write(`${server.address().port}\n`);
});
// Tests stop the server when they are done with it; nothing is left to finish.
const stop = () => process.exit(0);
process.on('SIGTERM', stop);
process.on('SIGINT', stop);
