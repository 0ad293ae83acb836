// Measures how long a server-sent event takes to pass through a proxy: this
// process is both the event backend and the client, so the time stamped into
// an event when the backend writes it and the time the client reads it come
// from the same monotonic clock.
//
// usage: node event_latency.js BACKEND_PORT PROXY_PORT EVENTS INTERVAL_MS
// prints: p50_us=N p99_us=N max_us=N events=N
'use strict';
const http = require('http');

const [backendPort, proxyPort, eventCount, intervalMs] = process.argv.slice(2).map(Number);
const DEADLINE_MS = 30000;

setTimeout(() => {
  console.error('event latency: deadline passed');
  process.exit(2);
}, DEADLINE_MS).unref();

const now = () => process.hrtime.bigint();

const backend = http.createServer((req, res) => {
  res.writeHead(200, {'Content-Type': 'text/event-stream', 'Cache-Control': 'no-cache'});
  res.flushHeaders();
  let sent = 0;
  const timer = setInterval(() => {
    res.write(`data: ${now()}\n\n`);
    if (++sent === eventCount) {
      clearInterval(timer);
      res.end();
    }
  }, intervalMs);
  req.on('close', () => clearInterval(timer));
});

function percentile(sorted, p) {
  return sorted[Math.min(sorted.length - 1, Math.floor(sorted.length * p))];
}

backend.listen(backendPort, '127.0.0.1', () => {
  const delaysUs = [];
  let pending = '';
  http.get({host: '127.0.0.1', port: proxyPort, path: '/events', agent: false}, (res) => {
    res.setEncoding('latin1');
    res.on('data', (chunk) => {
      const readAt = now();
      pending += chunk;
      let end;
      while ((end = pending.indexOf('\n\n')) >= 0) {
        const stamp = /^data: (\d+)$/m.exec(pending.slice(0, end));
        pending = pending.slice(end + 2);
        if (stamp) delaysUs.push(Number(readAt - BigInt(stamp[1])) / 1000);
      }
    });
    res.on('end', () => {
      // The first event also pays for connecting to the backend.
      const sorted = delaysUs.slice(1).sort((a, b) => a - b);
      if (sorted.length === 0) {
        console.error('event latency: no events arrived');
        process.exit(1);
      }
      const fmt = (v) => v.toFixed(0);
      console.log(`p50_us=${fmt(percentile(sorted, 0.5))} p99_us=${fmt(percentile(sorted, 0.99))} ` +
                  `max_us=${fmt(sorted[sorted.length - 1])} events=${delaysUs.length}`);
      backend.close();
      process.exit(0);
    });
  }).on('error', (err) => {
    console.error(`event latency: ${err.message}`);
    process.exit(1);
  });
});
