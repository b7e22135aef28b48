// Loopback HTTP and HTTPS server for the HTTP client's tests.
//
//   node http-fixture.mjs [--cert server.pem --key server.key] [--files DIR]
//
// Listens on 127.0.0.1 with ports chosen by the system and prints one line to stdout:
// {"http":PORT,"https":PORT|null,"https_alt":PORT|null}; https_alt serves the same certificate on
// 127.0.0.2, an address the certificate does not name. Ends when its standard input closes, so it never outlives
// the test that started it.
import http from 'node:http';
import https from 'node:https';
import fs from 'node:fs';

const args = process.argv.slice(2);
const option = (name) => {
  const i = args.indexOf(name);
  return i >= 0 ? args[i + 1] : undefined;
};

const stalled = new Set();

function handle(req, res) {
  const url = new URL(req.url, 'http://x');
  const parts = url.pathname.split('/').filter(Boolean);
  const chunks = [];
  req.on('data', (c) => chunks.push(c));
  req.on('end', () => {
    const body = Buffer.concat(chunks).toString('utf8');
    switch (parts[0]) {
      case 'status': {
        const code = Number(parts[1]);
        res.writeHead(code, { 'content-type': 'text/plain' });
        res.end(`status ${code}`);
        return;
      }
      case 'redirect': {
        // /redirect/N answers 302 to /redirect/N-1; /redirect/0 answers 200.
        const n = Number(parts[1]);
        if (n > 0) {
          res.writeHead(302, { location: `/redirect/${n - 1}` });
          res.end();
        } else {
          res.writeHead(200, { 'content-type': 'text/plain' });
          res.end('arrived');
        }
        return;
      }
      case 'redirect-to': {
        res.writeHead(302, { location: url.searchParams.get('url') });
        res.end();
        return;
      }
      case 'stall': {
        // Never answers; the socket is closed when the server stops.
        stalled.add(res);
        return;
      }
      case 'stall-body': {
        res.writeHead(200, { 'content-type': 'text/plain', 'content-length': '100' });
        res.write('partial');
        stalled.add(res);
        return;
      }
      case 'bytes': {
        // /bytes/N: N bytes with a Content-Length; ?chunked=1 without one; ?status=S with that
        // status in place of 200; ?encoding=E names E as their Content-Encoding, which they are
        // not in.
        const n = Number(parts[1]);
        const status = Number(url.searchParams.get('status') || 200);
        const data = Buffer.alloc(n, 'a');
        const encoding = url.searchParams.get('encoding');
        if (encoding) res.setHeader('content-encoding', encoding);
        if (url.searchParams.get('chunked')) {
          res.writeHead(status, { 'content-type': 'application/octet-stream' });
          for (let i = 0; i < n; i += 1000) res.write(data.subarray(i, Math.min(n, i + 1000)));
          res.end();
        } else {
          res.writeHead(status, {
            'content-type': 'application/octet-stream',
            'content-length': String(n),
          });
          res.end(data);
        }
        return;
      }
      case 'files': {
        // /files/NAME: the file DIR/NAME as it is at the time of the request (--files DIR).
        const dir = option('--files');
        const name = parts.slice(1).join('/');
        if (!dir || !name || name.includes('..')) break;
        fs.readFile(`${dir}/${name}`, (err, data) => {
          if (err) {
            res.writeHead(404, { 'content-type': 'text/plain' });
            res.end('not found');
            return;
          }
          res.writeHead(200, { 'content-type': 'application/octet-stream' });
          res.end(data);
        });
        return;
      }
      case 'trickle': {
        // /trickle/N: N bytes, one piece of 1,000 bytes every 20 ms.
        const n = Number(parts[1]);
        res.writeHead(200, { 'content-type': 'application/octet-stream', 'content-length': String(n) });
        let sent = 0;
        const timer = setInterval(() => {
          const size = Math.min(1000, n - sent);
          res.write(Buffer.alloc(size, 'a'));
          sent += size;
          if (sent >= n) {
            clearInterval(timer);
            res.end();
          }
        }, 20);
        res.on('close', () => clearInterval(timer));
        return;
      }
      case 'headers': {
        res.setHeader('Set-Cookie', ['a=1', 'b=2']);
        res.setHeader('X-Mixed-Case', 'value');
        res.writeHead(204);
        res.end();
        return;
      }
      case 'echo': {
        res.writeHead(200, { 'content-type': 'application/json' });
        res.end(JSON.stringify({ method: req.method, url: req.url, headers: req.headers, body }));
        return;
      }
      default:
        break;
    }
    res.writeHead(404, { 'content-type': 'text/plain' });
    res.end('not found');
  });
}

const listen = (server, host = '127.0.0.1') =>
  new Promise((resolve) => server.listen(0, host, () => resolve(server.address().port)));

const plain = http.createServer(handle);
const ports = { http: await listen(plain), https: null, https_alt: null };
if (option('--cert')) {
  const tls = { cert: fs.readFileSync(option('--cert')), key: fs.readFileSync(option('--key')) };
  ports.https = await listen(https.createServer(tls, handle));
  ports.https_alt = await listen(https.createServer(tls, handle), '127.0.0.2');
}
process.stdout.write(JSON.stringify(ports) + '\n');

process.stdin.resume();
process.stdin.on('end', () => process.exit(0));
process.stdin.on('error', () => process.exit(0));
