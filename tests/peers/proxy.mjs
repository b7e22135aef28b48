// Forward proxy stand-in for tests of the program's proxy use: forwards plain HTTP requests made
// in absolute form and tunnels CONNECT requests, both only to loopback addresses.
//
//   node proxy.mjs --log LOGFILE
//
// Prints the chosen port (on 127.0.0.1) as the first line of standard output. Every request is
// appended to the log file as one JSON line ({"method","target","range"}) before it is forwarded,
// so a client that has seen an answer can read the log line of its request.
import http from 'node:http';
import net from 'node:net';
import fs from 'node:fs';

const args = process.argv.slice(2);
const i = args.indexOf('--log');
const logFile = i >= 0 ? args[i + 1] : undefined;
if (!logFile) {
  process.stderr.write('usage: proxy.mjs --log LOGFILE\n');
  process.exit(2);
}
const log = (method, target, range) =>
  fs.appendFileSync(logFile, JSON.stringify({ method, target, range: range ?? null }) + '\n');
const loopback = (host) => host === '127.0.0.1' || host === 'localhost' || host === '[::1]';

const server = http.createServer((req, res) => {
  log(req.method, req.url, req.headers['range']);
  let target;
  try {
    target = new URL(req.url);
  } catch {
    res.writeHead(400).end();
    return;
  }
  if (target.protocol !== 'http:' || !loopback(target.hostname)) {
    res.writeHead(403).end();
    return;
  }
  const headers = { ...req.headers };
  delete headers['proxy-connection'];
  const upstream = http.request({
    host: target.hostname, port: target.port, method: req.method,
    path: target.pathname + target.search, headers,
    // A connection per request: a kept-alive one that the upstream closes as it idles could be
    // taken at that moment, and its failure would reach the program as the proxy's.
    agent: false,
  }, (answer) => {
    res.writeHead(answer.statusCode, answer.headers);
    answer.pipe(res);
  });
  upstream.on('error', () => res.destroy());
  req.pipe(upstream);
});

server.on('connect', (req, client, head) => {
  log('CONNECT', req.url, null);
  const [host, port] = req.url.split(/:(?=\d+$)/);
  if (!loopback(host)) {
    client.end('HTTP/1.1 403 Forbidden\r\n\r\n');
    return;
  }
  const upstream = net.connect(Number(port), host, () => {
    client.write('HTTP/1.1 200 Connection Established\r\n\r\n');
    if (head.length) upstream.write(head);
    upstream.pipe(client);
    client.pipe(upstream);
  });
  const close = () => { upstream.destroy(); client.destroy(); };
  upstream.on('error', close);
  client.on('error', close);
});

server.listen(0, '127.0.0.1', () => {
  process.stdout.write(`${server.address().port}\n`);
});
process.on('SIGTERM', () => process.exit(0));
