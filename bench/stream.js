'use strict';
// Delivery cost of the capture stream, against a bare Node-API thread-safe
// function carrying the same bytes (test/native/bare_tsfn.cc), side by side:
// packets per second and encode-to-callback latency (p50, p99) at 64 B,
// 16 KiB and 128 KiB, then the memory a slow consumer holds over 10^5
// packets. Linux only: it streams from the free-running stand-in.
// Each case runs `rounds` times, ours and bare alternating, and the medians
// are printed: this machine's neighbours make single runs vary widely.
//   npm run bench:stream [-- seconds-per-run [rounds]]
const { spawnSync } = require('child_process');
const fs = require('fs');
const os = require('os');
const path = require('path');

const root = path.join(__dirname, '..');
const modulePath = path.join(root, 'build', 'Release', 'tarvim_native.node');
const barePath = path.join(root, 'build', 'Release', 'tools', 'bare_tsfn.node');
const seconds = Number(process.argv[2]) || 1.5;
const rounds = Number(process.argv[3]) || 3;
const machine = 'adapter 0x1002 AMD\noutput 1 0 0\namf-runtime present\ncapture free-running\n';

if (process.platform === 'win32' || !fs.existsSync(barePath)) {
  console.error('bench:stream runs on the Linux build (npm install first)');
  process.exit(1);
}

// Runs `body` in a child on a scenario; the child prints one JSON line.
function child(body, scenario, env = {}) {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'tarvim-bench-'));
  const scenarioPath = path.join(dir, 'scenario.txt');
  fs.writeFileSync(scenarioPath, scenario);
  const script = `
    const m = require(${JSON.stringify(modulePath)});
    const bare = require(${JSON.stringify(barePath)});
    const nowNs = () => Number(process.hrtime.bigint());
    const timeOf = (data) => data instanceof Float32Array
      ? (data[0] * 2 ** 34) + (data[1] * 2 ** 17) + data[2]
      : Number(/time (\\d+);/.exec(data.toString('latin1', 0, 64))[1]);
    (async () => { ${body} })().then((r) => console.log(JSON.stringify(r)));`;
  const run = spawnSync(process.execPath, ['-e', script], {
    env: { ...process.env, TARVIM_SIM_SCENARIO: scenarioPath, ...env }, encoding: 'utf8', timeout: 300000,
  });
  fs.rmSync(dir, { recursive: true, force: true });
  if (run.status !== 0) throw new Error(`benchmark child failed: ${run.stderr}`);
  return JSON.parse(run.stdout.trim().split('\n').pop());
}

// Counts packets and latencies for `seconds`, after a short warm-up.
const measure = (start, stop) => `
  const latencies = [];
  let count = 0;
  let measuring = false;
  const startStream = ${start};
  startStream((buffer) => {
    if (!measuring) return;
    count++;
    latencies.push(nowNs() - timeOf(buffer));
  });
  await new Promise((r) => setTimeout(r, 200));
  measuring = true;
  const begin = nowNs();
  await new Promise((r) => setTimeout(r, ${seconds * 1000}));
  measuring = false;
  const elapsed = (nowNs() - begin) / 1e9;
  ${stop};
  latencies.sort((a, b) => a - b);
  const at = (q) => latencies[Math.min(latencies.length - 1, Math.floor(q * latencies.length))] / 1e3;
  return { rate: count / elapsed, p50: at(0.5), p99: at(0.99) };`;

const median = (values) => values.slice().sort((a, b) => a - b)[Math.floor(values.length / 2)];
function medians(runs) {
  return { rate: median(runs.map((r) => r.rate)), p50: median(runs.map((r) => r.p50)), p99: median(runs.map((r) => r.p99)) };
}
function compare(size, ours, bare) {
  const oursRuns = [];
  const bareRuns = [];
  for (let round = 0; round < rounds; round++) {
    oursRuns.push(ours());
    bareRuns.push(bare());
  }
  return { size, ours: medians(oursRuns), bare: medians(bareRuns) };
}

const rows = [];
for (const size of [64, 16384, 131072]) {
  rows.push(compare(size,
    () => child(measure('(cb) => m.startCapture({}, cb)', 'm.stopCapture()'), `${machine}encoder packet-bytes ${size}\n`),
    () => child(measure(`(cb) => bare.start(${size}, cb)`, 'bare.stop()'), machine)));
}
// The audio channel: 480-frame blocks (10 ms) from the free-running stand-in.
const audioMachine = 'tone 480 0 stamped\n';
const audioRows = [compare('480 fr',
  () => child(measure('(cb) => m.startLoopback(cb)', 'm.stopLoopback()'), audioMachine),
  () => child(measure('(cb) => bare.startAudio(480, cb)', 'bare.stop()'), audioMachine))];

const fmt = (n, digits = 0) => n.toFixed(digits).padStart(10);
console.log(`stream channels vs a bare thread-safe function (medians of ${rounds} runs of ${seconds} s, ${os.availableParallelism()} cores)`);
console.log('      size | ours pkt/s | bare pkt/s |  ratio | ours p50 us | bare p50 us | ours p99 us | bare p99 us | p99 ratio');
for (const { size, ours, bare } of [...rows, ...audioRows]) {
  console.log(`${String(size).padStart(10)} |${fmt(ours.rate)} |${fmt(bare.rate)} | ${(ours.rate / bare.rate).toFixed(2).padStart(6)} |` +
    ` ${fmt(ours.p50, 1)}  | ${fmt(bare.p50, 1)}  | ${fmt(ours.p99, 1)}  | ${fmt(bare.p99, 1)}  | ${(ours.p99 / bare.p99).toFixed(2).padStart(6)}`);
}

// A consumer slower than the producer: the worker waits instead of queueing.
// The stand-in traces only its encodes, so the child can see how far the
// encoder has run ahead of the packet being delivered.
const total = 100000;
const lag = child(`
  const fs = require('fs');
  const tracePath = process.env.TARVIM_SIM_TRACE;
  let fd = -1;
  const tail = Buffer.alloc(96);
  let delivered = 0;
  let maxAhead = 0;
  const rss = [];
  let done;
  const finished = new Promise((r) => { done = r; });
  m.startCapture({}, (buffer) => {
    const spinUntil = nowNs() + 5000; // 5 us of work per packet
    while (nowNs() < spinUntil) {}
    delivered++;
    if (delivered % 1000 === 0) {
      if (fd < 0) fd = fs.openSync(tracePath, 'r');
      const size = fs.fstatSync(fd).size;
      const n = fs.readSync(fd, tail, 0, tail.length, Math.max(0, size - tail.length));
      // The last whole line: the stand-in may be writing the next one.
      const whole = tail.toString('latin1', 0, n).split('\\n').slice(1, -1).filter((line) => /frame \\d+/.test(line));
      const encoded = Number(/frame (\\d+)/.exec(whole[whole.length - 1])[1]);
      // Payloads alive: the one being delivered, those queued, the one in hand.
      maxAhead = Math.max(maxAhead, encoded - frameOf(buffer) + 1);
    }
    if (delivered % 10000 === 0) rss.push(process.memoryUsage.rss());
    if (delivered === ${total}) { m.stopCapture(); done(); }
  });
  function frameOf(b) { return Number(/frame (\\d+);/.exec(b.toString('latin1', 0, 64))[1]); }
  await finished;
  return { maxAhead, rss };`, `${machine}encoder packet-bytes 16384\n`, {
  TARVIM_SIM_TRACE: path.join(os.tmpdir(), `tarvim-bench-trace-${process.pid}.txt`),
  TARVIM_SIM_TRACE_ONLY: 'encode ',
});
fs.rmSync(path.join(os.tmpdir(), `tarvim-bench-trace-${process.pid}.txt`), { force: true });
const mb = (bytes) => (bytes / 1048576).toFixed(1);
console.log(`slow consumer, ${total} packets of 16 KiB: at most ${lag.maxAhead} payloads alive (queue 8 + 1 in hand);` +
  ` RSS at 10^4 packets ${mb(lag.rss[0])} MiB, at 10^5 ${mb(lag.rss[lag.rss.length - 1])} MiB` +
  ` (min ${mb(Math.min(...lag.rss))}, max ${mb(Math.max(...lag.rss))})`);
