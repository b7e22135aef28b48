// Website stand-ins for the connection tests: one loopback server per behaviour, because the
// program only ever probes a site's origin ("/").
//
//   node website-probe.mjs
//
// Prints one JSON line with the port of each server, then serves until standard input closes
// (the test that started it ends, or closes the pipe):
//   ok        200 with a small page
//   notfound  404
//   down      503
//   stall     reads the request and never answers
//   loop      302 to itself, forever
//   slow      200 after `SLOW_MS` ms (default 400): a probe that is still running while the test
//             starts another connection
// Each server counts its requests; GET /__count on the `ok` server's port answers with a JSON
// object of the counts (the `ok` server does not count those).
import http from 'node:http';

const slowMs = Number(process.env.SLOW_MS || 400);
const counts = {};
const held = new Set();

const behaviours = {
  ok: (req, res) => {
    res.writeHead(200, {'Content-Type': 'text/html'});
    res.end('<!doctype html><title>site</title>');
  },
  notfound: (req, res) => {
    res.writeHead(404);
    res.end('not found');
  },
  down: (req, res) => {
    res.writeHead(503);
    res.end('unavailable');
  },
  stall: (req, res) => {
    held.add(res);
  },
  loop: (req, res) => {
    res.writeHead(302, {Location: '/again' + Math.random().toString(36).slice(2)});
    res.end();
  },
  slow: (req, res) => {
    setTimeout(() => behaviours.ok(req, res), slowMs);
  },
};

const servers = [];
const ports = {};
for (const [name, handle] of Object.entries(behaviours)) {
  counts[name] = 0;
  const server = http.createServer((req, res) => {
    if (name === 'ok' && req.url === '/__count') {
      res.writeHead(200, {'Content-Type': 'application/json'});
      res.end(JSON.stringify(counts));
      return;
    }
    counts[name] += 1;
    if (req.headers['cache-control'] !== 'no-cache') {
      res.writeHead(400);
      res.end('missing Cache-Control: no-cache');
      return;
    }
    handle(req, res);
  });
  servers.push(server);
  await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));
  ports[name] = server.address().port;
}
process.stdout.write(JSON.stringify(ports) + '\n');

const stop = () => {
  for (const res of held) res.destroy();
  for (const s of servers) {
    s.closeAllConnections?.();
    s.close();
  }
  process.exit(0);
};
process.stdin.on('end', stop);
process.stdin.on('close', stop);
process.stdin.resume();
process.on('SIGTERM', stop);
