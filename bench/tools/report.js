// Turns the raw figures of a run (one "round target workload metric value"
// line each, tab-separated) into a Markdown table: per target the median over
// rounds, the min–max range, and the median as a ratio to the best peer's,
// followed by junction's goals.
//
// usage: BENCH_STREAMS=N node report.js RESULTS_TSV
//        (N: the event streams held open at once, for the workload's title)
'use strict';
const fs = require('fs');

const TARGETS = [
  {key: 'junction', title: 'junction'},
  {key: 'nginx', title: 'nginx', peer: true},
  {key: 'haproxy', title: 'HAProxy', peer: true},
  {key: 'backend', title: 'backend alone'},
];

const WORKLOADS = {
  get50: 'GET 100 B, 50 conns',
  get200: 'GET 100 B, 200 conns',
  large: 'GET 1 MiB, 10 conns',
  post: 'POST 16 KiB JSON, 50 conns',
  idle: 'idle keep-alive conns',
  events: 'server-sent events',
  sse: `SSE, ${Number(process.env.BENCH_STREAMS || 2000).toLocaleString('en-US')} streams, 200 B / 100 ms`,
  websocket: 'WebSocket echo, 50 conns',
  upload: 'upload of 128 MiB, 1 conn',
  // bench/tls
  h2: 'GET 100 B, TLS, HTTP/2, 50 conns × 10 streams',
  h1tls: 'GET 100 B, TLS, HTTP/1.1, 50 conns',
  handshakes: 'new TLS conns, full handshake, 50 at a time',
  resumed: 'new TLS conns, resumed session, 50 at a time',
  idle_tls: 'idle TLS keep-alive conns',
};

const METRICS = {
  rps: {title: 'req/s', higherIsBetter: true, digits: 0},
  mbps: {title: 'MB/s', higherIsBetter: true, digits: 0},
  mps: {title: 'messages/s', higherIsBetter: true, digits: 0},
  p50_us: {title: 'p50 µs', digits: 0},
  p99_us: {title: 'p99 µs', digits: 0},
  cpu_us: {title: 'proxy CPU µs/req', digits: 1},
  // The kernel's part of the CPU time: sockets, wake-ups and the loopback
  // network, which no proxy's own code can make cheaper.
  system_us: {title: 'of which kernel µs/req', digits: 1},
  kib_per_conn: {title: 'RSS KiB/conn', digits: 2},
  seconds: {title: 'seconds', digits: 2},
  rss_idle_mib: {title: 'RSS before streams MiB', digits: 1},
  rss_open_mib: {title: 'RSS streams open MiB', digits: 1},
  kib_per_stream: {title: 'RSS KiB/stream', digits: 2},
  rss_after_mib: {title: 'RSS 2 s after MiB', digits: 1},
  event_cpu_us: {title: 'proxy CPU µs/event', digits: 2},
  delivered_pct: {title: 'events delivered %', higherIsBetter: true, digits: 1},
  hps: {title: 'handshakes/s', higherIsBetter: true, digits: 0},
  handshake_cpu_us: {title: 'proxy CPU µs/handshake', digits: 1},
};

// Each goal compares junction's median either with the best peer's (ratio)
// or with a fixed figure (limit).
const GOALS = [
  ...['get50', 'get200'].flatMap((w) => [
    {workload: w, metric: 'cpu_us', ratioAtMost: 0.8},
    {workload: w, metric: 'rps', ratioAtLeast: 1.2},
    {workload: w, metric: 'p99_us', ratioAtMost: 1.0},
  ]),
  {workload: 'large', metric: 'mbps', ratioAtLeast: 1.0},
  {workload: 'post', metric: 'rps', ratioAtLeast: 1.2},
  {workload: 'idle', metric: 'kib_per_conn', atMost: 1.0},
  {workload: 'events', metric: 'p99_us', atMost: 1000},
  {workload: 'upload', metric: 'seconds', ratioAtMost: 1.0},
];

function median(values) {
  const s = [...values].sort((a, b) => a - b);
  const mid = Math.floor(s.length / 2);
  return s.length % 2 ? s[mid] : (s[mid - 1] + s[mid]) / 2;
}

function readSamples(file) {
  const samples = new Map();  // "workload metric target" -> [values]
  for (const line of fs.readFileSync(file, 'utf8').split('\n')) {
    if (!line) continue;
    const [, target, workload, metric, value] = line.split('\t');
    const key = `${workload} ${metric} ${target}`;
    if (!samples.has(key)) samples.set(key, []);
    samples.get(key).push(Number(value));
  }
  return samples;
}

function main() {
  const samples = readSamples(process.argv[2]);
  const medianOf = (workload, metric, target) => {
    const values = samples.get(`${workload} ${metric} ${target}`);
    return values ? median(values) : undefined;
  };
  const bestPeer = (workload, metric) => {
    const medians = TARGETS.filter((t) => t.peer).map((t) => medianOf(workload, metric, t.key))
      .filter((v) => v !== undefined);
    if (medians.length === 0) return undefined;
    return METRICS[metric].higherIsBetter ? Math.max(...medians) : Math.min(...medians);
  };
  const shown = TARGETS.filter((t) => [...samples.keys()].some((k) => k.endsWith(` ${t.key}`)));

  const out = [];
  out.push(`| workload | figure | ${shown.map((t) => t.title).join(' | ')} |`);
  out.push(`|---|---|${shown.map(() => '---|').join('')}`);
  for (const [workload, workloadTitle] of Object.entries(WORKLOADS)) {
    for (const [metric, m] of Object.entries(METRICS)) {
      if (!shown.some((t) => samples.has(`${workload} ${metric} ${t.key}`))) continue;
      const best = bestPeer(workload, metric);
      const cells = shown.map((t) => {
        const values = samples.get(`${workload} ${metric} ${t.key}`);
        if (!values) return '';
        const fmt = (v) => v.toFixed(m.digits);
        const mid = median(values);
        const range = `${fmt(Math.min(...values))}–${fmt(Math.max(...values))}`;
        const ratio = best ? ` **${(mid / best).toFixed(2)}×**` : '';
        return `${fmt(mid)} (${range})${ratio}`;
      });
      out.push(`| ${workloadTitle} | ${m.title} | ${cells.join(' | ')} |`);
    }
  }

  const goalLines = [];
  for (const g of GOALS) {
    const value = medianOf(g.workload, g.metric, 'junction');
    if (value === undefined) continue;
    const best = bestPeer(g.workload, g.metric);
    const label = `${WORKLOADS[g.workload]}, ${METRICS[g.metric].title}`;
    let met;
    let wanted;
    if (g.atMost !== undefined) {
      met = value <= g.atMost;
      wanted = `≤ ${g.atMost}, is ${value.toFixed(METRICS[g.metric].digits)}`;
    } else if (best !== undefined) {
      const ratio = value / best;
      met = g.ratioAtMost !== undefined ? ratio <= g.ratioAtMost : ratio >= g.ratioAtLeast;
      wanted = `${g.ratioAtMost !== undefined ? `≤ ${g.ratioAtMost}` : `≥ ${g.ratioAtLeast}`}× best peer, is ${ratio.toFixed(2)}×`;
    } else {
      continue;
    }
    goalLines.push(`- ${met ? 'met' : 'MISSED'}: ${label} ${wanted}`);
  }
  if (goalLines.length) out.push('', 'junction goals (medians):', ...goalLines);
  console.log(out.join('\n'));
}

main();
