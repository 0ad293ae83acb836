// Sends exactly COUNT small GETs (or POSTs of a JSON body of BODY_BYTES) to
// a proxy over CONNS keep-alive connections, one request at a time on each,
// and reports how many answers came back complete. Used where a figure is
// divided by a request count.
//
// usage: node requests.js PORT PATH COUNT CONNS [BODY_BYTES]
// prints: answered=N
'use strict';
const net = require('net');

const [port, path, countText, connsText, bodyText] = process.argv.slice(2);
const count = Number(countText);
const conns = Math.min(Number(connsText), count);
const DEADLINE_MS = 120000;

setTimeout(() => {
  console.error('requests: deadline passed');
  process.exit(2);
}, DEADLINE_MS).unref();

const bodyBytes = Number(bodyText || 0);
const body = bodyBytes > 0 ? `{"data":"${'x'.repeat(Math.max(bodyBytes - 11, 0))}"}` : '';
const request = body
  ? `POST ${path} HTTP/1.1\r\nHost: 127.0.0.1:${port}\r\nContent-Type: application/json\r\n` +
    `Content-Length: ${Buffer.byteLength(body)}\r\n\r\n${body}`
  : `GET ${path} HTTP/1.1\r\nHost: 127.0.0.1:${port}\r\n\r\n`;
let sent = 0;
let answered = 0;

// One connection: sends the next request as soon as the previous answer is
// complete (framed by Content-Length), until COUNT requests have gone out.
function drive() {
  return new Promise((resolve, reject) => {
    const socket = net.connect(Number(port), '127.0.0.1');
    let buffered = Buffer.alloc(0);
    const next = () => {
      if (sent >= count) {
        socket.end();
        resolve();
        return;
      }
      sent++;
      socket.write(request);
    };
    socket.on('connect', next);
    socket.on('data', (chunk) => {
      buffered = Buffer.concat([buffered, chunk]);
      for (;;) {
        const headEnd = buffered.indexOf('\r\n\r\n');
        if (headEnd < 0) return;
        const head = buffered.subarray(0, headEnd).toString('latin1');
        const length = Number((/\r\ncontent-length:\s*(\d+)/i.exec(head) || [0, 0])[1]);
        if (buffered.length < headEnd + 4 + length) return;
        if (!head.startsWith('HTTP/1.1 200')) reject(new Error(`unexpected answer: ${head.split('\r\n')[0]}`));
        buffered = buffered.subarray(headEnd + 4 + length);
        answered++;
        next();
      }
    });
    socket.on('error', reject);
  });
}

Promise.all(Array.from({ length: conns }, drive)).then(
  () => console.log(`answered=${answered}`),
  (error) => {
    console.error(`requests: ${error.message}`);
    process.exit(1);
  });
