// Opens many keep-alive connections to a proxy, sends one small GET on each,
// and once every answer is in and the proxy has settled, reports how much the
// proxy's resident memory grew while the connections sit idle.
//
// usage: node idle_connections.js [--tls] PORT PROXY_PID COUNT
//        (--tls: TLS connections, HTTP/1.1 by ALPN, the certificate not checked)
// prints: rss_before_kib=N rss_after_kib=N held=N
'use strict';
const fs = require('fs');
const net = require('net');
const tls = require('tls');

const args = process.argv.slice(2);
const overTls = args[0] === '--tls';
const [port, proxyPid, count] = args.slice(overTls ? 1 : 0).map(Number);
const OPENING_BATCH = 100;  // connections opened at once; stays well inside every listen backlog
// Lets the proxy release what it keeps only while requests are in flight:
// junction gives freed memory back once a worker has been quiet for two of
// its one-second ticks, so a reading after one second would count the memory
// of the last handshakes as held by the idle connections.
const SETTLE_MS = 2500;
const DEADLINE_MS = 60000;

setTimeout(() => {
  console.error('idle connections: deadline passed');
  process.exit(2);
}, DEADLINE_MS).unref();

function residentKiB() {
  const status = fs.readFileSync(`/proc/${proxyPid}/status`, 'utf8');
  return Number(/^VmRSS:\s+(\d+)/m.exec(status)[1]);
}

// Resolves with the socket once a whole small answer has arrived on it.
function openWithOneRequest() {
  return new Promise((resolve, reject) => {
    const socket = overTls ?
      tls.connect({port, host: '127.0.0.1', ALPNProtocols: ['http/1.1'], rejectUnauthorized: false}) :
      net.connect(port, '127.0.0.1');
    let received = '';
    socket.setEncoding('latin1');
    socket.on('error', reject);
    socket.on('close', () => reject(new Error('closed by the proxy')));
    socket.on(overTls ? 'secureConnect' : 'connect', () => socket.write('GET /small HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n'));
    socket.on('data', (chunk) => {
      received += chunk;
      const headEnd = received.indexOf('\r\n\r\n');
      const length = /\r\ncontent-length:\s*(\d+)/i.exec(received);
      if (headEnd >= 0 && length && received.length >= headEnd + 4 + Number(length[1])) {
        socket.removeAllListeners('data');
        resolve(socket);
      }
    });
  });
}

async function main() {
  const before = residentKiB();
  const sockets = [];
  for (let opened = 0; opened < count; opened += OPENING_BATCH) {
    const batch = Math.min(OPENING_BATCH, count - opened);
    sockets.push(...await Promise.all(Array.from({length: batch}, openWithOneRequest)));
  }
  await new Promise((resolve) => setTimeout(resolve, SETTLE_MS));
  const after = residentKiB();
  const held = sockets.filter((s) => !s.destroyed).length;
  console.log(`rss_before_kib=${before} rss_after_kib=${after} held=${held}`);
  for (const s of sockets) s.destroy();
}

main().catch((err) => {
  console.error(`idle connections: ${err.message}`);
  process.exit(1);
});
