'use strict';
// Delivery cost of the capture stream, against a bare Node-API thread-safe
// function carrying the same bytes (test/native/bare_tsfn.cc), side by side:
// packets per second and encode-to-callback latency (p50, p99) at 64 B,
// 16 KiB and 128 KiB, then the memory a slow consumer holds over 10^5
// packets; then, paced as real streams are (60 and 120 fps with 40 and 160
// KiB packets, 100 audio blocks a second), capture-to-callback latency beside
// the bare function at the same pace; the stop times of both streams over
// 1000 stops; the longest time each call holds the JavaScript thread while
// both streams run; and the audio lost when the JavaScript thread stalls or a
// slow video callback runs beside audio. Linux only: it streams from the
// stand-ins.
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
function child(body, scenario, env = {}, nodeFlags = []) {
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
  const run = spawnSync(process.execPath, [...nodeFlags, '-e', script], {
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

// Each goal's verdict, printed with the others at the end.
const verdicts = [];
function verdict(goal, met, measured) {
  verdicts.push({ goal, met, measured });
}

// Each row is printed as soon as it is measured: the whole table takes a while.
const fmt = (n, digits = 0) => n.toFixed(digits).padStart(10);
console.log(`stream channels vs a bare thread-safe function (medians of ${rounds} runs of ${seconds} s, ${os.availableParallelism()} cores)`);
console.log('      size | ours pkt/s | bare pkt/s |  ratio | ours p50 us | bare p50 us | ours p99 us | bare p99 us | p99 ratio');
// Goals for the packets: at least 0.8 x the bare function's packets per
// second, p99 at most 1.5 x its p99. The free-running audio row has none:
// its rate is the stand-in engine's, and while JavaScript is behind the
// blocks merge, so its latency is the oldest frame's wait in a merged block.
function printRow({ size, ours, bare }) {
  if (typeof size === 'number') {
    verdict(`${size} B: throughput at least 0.8 x bare`, ours.rate >= 0.8 * bare.rate, (ours.rate / bare.rate).toFixed(2));
    verdict(`${size} B: p99 at most 1.5 x bare`, ours.p99 <= 1.5 * bare.p99, (ours.p99 / bare.p99).toFixed(2));
  }
  console.log(`${String(size).padStart(10)} |${fmt(ours.rate)} |${fmt(bare.rate)} | ${(ours.rate / bare.rate).toFixed(2).padStart(6)} |` +
    ` ${fmt(ours.p50, 1)}  | ${fmt(bare.p50, 1)}  | ${fmt(ours.p99, 1)}  | ${fmt(bare.p99, 1)}  | ${(ours.p99 / bare.p99).toFixed(2).padStart(6)}`);
}
for (const size of [64, 16384, 131072]) {
  printRow(compare(size,
    () => child(measure('(cb) => m.startCapture({}, cb)', 'm.stopCapture()'), `${machine}encoder packet-bytes ${size}\n`),
    () => child(measure(`(cb) => bare.start(${size}, cb)`, 'bare.stop()'), machine)));
}
// The audio channel: 480-frame blocks (10 ms) from the free-running stand-in.
const audioMachine = 'tone 480 0 stamped\n';
printRow(compare('480 fr',
  () => child(measure('(cb) => m.startLoopback(cb)', 'm.stopLoopback()'), audioMachine),
  () => child(measure('(cb) => bare.startAudio(480, cb)', 'bare.stop()'), audioMachine)));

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
    // After a full collection, with V8's young generation held small (at this
    // allocation rate V8 grows it, and RSS with it): what is still held, not
    // how far the collector has got.
    if (delivered % 10000 === 0) { global.gc(); rss.push(process.memoryUsage.rss()); }
    if (delivered === ${total}) { m.stopCapture(); done(); }
  });
  function frameOf(b) { return Number(/frame (\\d+);/.exec(b.toString('latin1', 0, 64))[1]); }
  await finished;
  return { maxAhead, rss };`, `${machine}encoder packet-bytes 16384\n`, {
  TARVIM_SIM_TRACE: path.join(os.tmpdir(), `tarvim-bench-trace-${process.pid}.txt`),
  TARVIM_SIM_TRACE_ONLY: 'encode ',
}, ['--expose-gc', '--max-semi-space-size=1']);
fs.rmSync(path.join(os.tmpdir(), `tarvim-bench-trace-${process.pid}.txt`), { force: true });
const mb = (bytes) => (bytes / 1048576).toFixed(1);
const rssGrowth = lag.rss[lag.rss.length - 1] - lag.rss[0];
console.log(`slow consumer, ${total} packets of 16 KiB: at most ${lag.maxAhead} payloads alive (queue 8 + 1 in hand);` +
  ` RSS after gc() at 10^4 packets ${mb(lag.rss[0])} MiB, at 10^5 ${mb(lag.rss[lag.rss.length - 1])} MiB` +
  ` (min ${mb(Math.min(...lag.rss))}, max ${mb(Math.max(...lag.rss))}; young generation held at 1 MiB: left to itself,` +
  ' V8 grows it at this allocation rate and RSS follows the collector, not the stream)');
verdict('a slow consumer holds at most 10 payloads', lag.maxAhead <= 10, `${lag.maxAhead}`);
verdict('RSS flat under a slow consumer (under 4 MiB growth from 10^4 to 10^5 packets)', rssGrowth < 4 * 1048576,
  `${mb(rssGrowth)} MiB`);

// --- Paced as a real stream: capture-to-callback latency beside the bare
// function carrying the same bytes at the same pace. The stand-in capture
// answers AMF_REPEAT at once between frames, as the real one does; a packet
// names when its frame was due, a block carries its capture position.
console.log('paced latency, capture (or due) time to callback');
console.log('      pace |  ours/s | ours p50 us | bare p50 us | ours p99 us | bare p99 us | p99 ratio');
function printPacedRow({ size, ours, bare }) {
  console.log(`${String(size).padStart(10)} | ${ours.rate.toFixed(0).padStart(6)} | ${fmt(ours.p50, 0)}  | ${fmt(bare.p50, 0)}  |` +
    ` ${fmt(ours.p99, 0)}  | ${fmt(bare.p99, 0)}  | ${(ours.p99 / bare.p99).toFixed(2).padStart(6)}`);
}
const pacedMeasure = (start, stop, timeOfDelivery) => `
  const latencies = [];
  let measuring = false;
  (${start})((data, ...rest) => {
    if (measuring) latencies.push(nowNs() / 1e3 - (${timeOfDelivery}));
  });
  await new Promise((r) => setTimeout(r, 300));
  measuring = true;
  await new Promise((r) => setTimeout(r, ${seconds * 1000}));
  measuring = false;
  ${stop};
  latencies.sort((a, b) => a - b);
  const at = (q) => latencies[Math.min(latencies.length - 1, Math.floor(q * latencies.length))];
  return { rate: latencies.length / ${seconds}, p50: at(0.5), p99: at(0.99) };`;
const videoTime = "Number(/captured (\\d+);/.exec(data.toString('latin1', 0, 96))[1]) / 1e3";
const pacedRows = [];
// 120 fps is the most the capture takes ("FrameRate" 1 to 120).
for (const [fps, size] of [[60, 40960], [120, 40960], [60, 163840], [120, 163840]]) {
  const row = compare(`${fps}fps ${size / 1024}K`,
    () => child(pacedMeasure(`(cb) => m.startCapture({ fps: ${fps}, timestamps: true }, cb)`, 'm.stopCapture()', 'rest[1]'),
      `adapter 0x1002 AMD\noutput 1 0 0\namf-runtime present\ncapture repeat-at-once\nencoder packet-bytes ${size}\n`),
    () => child(pacedMeasure(`(cb) => bare.start(${size}, cb, ${Math.round(1e6 / fps)})`, 'bare.stop()', videoTime), machine));
  pacedRows.push(row);
  printPacedRow(row);
}
pacedRows.push(compare('100 blk/s',
  () => child(pacedMeasure('(cb) => m.startLoopback(cb, undefined, undefined, { timestamps: true })', 'm.stopLoopback()', 'rest[1]'),
    'endpoint present\ntone 480 10\n'),
  () => child(pacedMeasure('(cb) => bare.startAudio(480, cb, 10000)', 'bare.stop()', '(data[0] * 2 ** 34 + data[1] * 2 ** 17 + data[2]) / 1e3'), machine)));
printPacedRow(pacedRows[pacedRows.length - 1]);

// --- The capture paths side by side at 60 fps: a 1920x1080 desktop encoded
// at 640x360 (synthetic packets), capture-to-callback latency and the CPU of
// the threads the stream started (the worker, and an asynchronous
// transform's own), from /proc. In system memory the stand-ins' work of
// the GPU (the video processor's conversion, the duplication's copy to a
// staging texture) runs on the CPU, inside these figures; on the GPU path
// (both transforms on D3D11) a copy between textures and the conversion of
// an unchanged texture cost the CPU nothing, as on a GPU.
console.log('capture paths at 60 fps, 1920x1080 desktop to 640x360, stand-ins');
const pathMeasure = (options) => `
  const fs = require('fs');
  const tasks = () => fs.readdirSync('/proc/self/task');
  const ticksOf = (tid) => { try { const f = fs.readFileSync('/proc/self/task/' + tid + '/stat', 'utf8').split(') ')[1].split(' ');
    return Number(f[11]) + Number(f[12]); } catch { return 0; } };
  const before = new Set(tasks());
  const latencies = [];
  let measuring = false, count = 0;
  m.startCapture(Object.assign(${options}, { fps: 60, maxHeight: 360, timestamps: true }), (data, key, timeUs) => {
    if (!measuring) return;
    count++;
    latencies.push(nowNs() / 1e3 - timeUs);
  });
  await new Promise((r) => setTimeout(r, 500));
  const started = tasks().filter((t) => !before.has(t));
  const ticks0 = started.map(ticksOf);
  const cpu0 = process.cpuUsage();
  const begin = nowNs();
  measuring = true;
  await new Promise((r) => setTimeout(r, ${Math.max(3, seconds) * 1000}));
  measuring = false;
  const elapsed = (nowNs() - begin) / 1e9;
  const streamTicks = started.map(ticksOf).reduce((sum, t, i) => sum + t - ticks0[i], 0);
  const cpu = process.cpuUsage(cpu0);
  m.stopCapture();
  latencies.sort((a, b) => a - b);
  const at = (q) => latencies[Math.min(latencies.length - 1, Math.floor(q * latencies.length))];
  return { rate: count / elapsed, p50: at(0.5), p99: at(0.99), threads: started.length,
    streamCpu: streamTicks / 100 / elapsed, processCpu: (cpu.user + cpu.system) / 1e6 / elapsed };`;
const desktopMachine = 'output 1 0 0 1920 1080\n';
const benchWindow = 'window 4242 0 0 1920 1111 colour 3060C0 Bench window\n';
const capturePaths = [
  ['amf', '{}', `adapter 0x1002 AMD\n${desktopMachine}amf-runtime present\ncapture repeat-at-once\nencoder packet-bytes 4096\n`],
  ['mf duplication, sync', '{ encoder: "mediafoundation" }',
    `adapter 0x10DE NVIDIA\n${desktopMachine}mft sync software synthetic H264 Encoder MFT\n`],
  ['mf duplication, async', '{ encoder: "mediafoundation" }',
    `adapter 0x10DE NVIDIA\n${desktopMachine}mft async hardware synthetic NVIDIA H.264 Encoder MFT\n`],
  ['mf duplication, GPU', '{ encoder: "mediafoundation" }',
    `adapter 0x10DE NVIDIA\n${desktopMachine}video-processor d3d11\nmft async hardware d3d11 synthetic NVIDIA H.264 Encoder MFT\n`],
  ['mf gdi, sync', '{ encoder: "mediafoundation" }',
    `adapter 0x10DE NVIDIA\n${desktopMachine}mft sync software synthetic H264 Encoder MFT\ndesktop duplicate-result 0x80004001\n`],
  // A window with a 1920 x 1080 client area. Windows.Graphics.Capture sends
  // a frame only when the window changes (this one does not): the loop
  // encodes the last picture again; GDI reads the window's DC every frame.
  ['mf window wgc, sync', '{ window: 0x10010 }',
    `adapter 0x10DE NVIDIA\n${desktopMachine}mft sync software synthetic H264 Encoder MFT\n${benchWindow}`],
  ['mf window wgc, GPU', '{ window: 0x10010 }',
    `adapter 0x10DE NVIDIA\n${desktopMachine}video-processor d3d11\nmft async hardware d3d11 synthetic NVIDIA H.264 Encoder MFT\n${benchWindow}`],
  ['mf window gdi, sync', '{ window: 0x10010 }',
    `adapter 0x10DE NVIDIA\n${desktopMachine}mft sync software synthetic H264 Encoder MFT\ngraphics-capture absent\n${benchWindow}`],
];
console.log('                  path |  pkt/s | p50 us | p99 us | stream threads | their CPU | process CPU');
for (const [name, options, scenario] of capturePaths) {
  const runs = Array.from({ length: rounds }, () => child(pathMeasure(options), scenario));
  const med = (key) => median(runs.map((r) => r[key]));
  console.log(`${name.padStart(22)} | ${med('rate').toFixed(1).padStart(6)} | ${med('p50').toFixed(0).padStart(6)} |` +
    ` ${med('p99').toFixed(0).padStart(6)} | ${String(runs[0].threads).padStart(14)} | ${(100 * med('streamCpu')).toFixed(1).padStart(8)}% |` +
    ` ${(100 * med('processCpu')).toFixed(1).padStart(10)}%`);
  // In system memory the stand-ins do the GPU's work on the CPU, inside the
  // figure; the GPU path's figure is the worker's own.
  if (name === 'mf duplication, GPU')
    verdict('Media Foundation with duplication: its threads under 5% of a core at 60 fps', med('streamCpu') < 0.05,
      `${(100 * med('streamCpu')).toFixed(1)}%`);
}
console.log('  goal: the Media Foundation worker under 5% of a core with duplication; GDI under Wine: test/wine/media-foundation.js prints its cost');

// --- What a synchronous Media Foundation transform is given to write its
// outputs into over 100 frames at 1920x1080: the stand-in traces every
// sample's buffer (its id and size), so buffers made and their bytes are
// counted from the trace. The figures are the stand-in's.
const bufferTrace = path.join(os.tmpdir(), `tarvim-bench-buffers-${process.pid}.txt`);
const bufferFrames = 100;
const delivered = child(`
  let count = 0;
  let done;
  const finished = new Promise((r) => { done = r; });
  m.startCapture({ encoder: 'mediafoundation', fps: 60 }, () => {
    if (++count === ${bufferFrames}) { m.stopCapture(); done(); }
  });
  await finished;
  return count;`, `adapter 0x10DE NVIDIA\n${desktopMachine}mft sync software synthetic H264 Encoder MFT\n`,
{ TARVIM_SIM_TRACE: bufferTrace, TARVIM_SIM_TRACE_ONLY: 'Encoder output buffer ' });
const given = fs.readFileSync(bufferTrace, 'utf8').split('\n')
  .map((line) => /^Encoder output buffer (\d+) of (\d+) bytes/.exec(line)).filter(Boolean)
  .map((m) => [Number(m[1]), Number(m[2])]);
fs.rmSync(bufferTrace, { force: true });
const made = new Map(given);
const madeBytes = [...made.values()].reduce((sum, bytes) => sum + bytes, 0);
const largest = Math.max(...made.values());
console.log(`Media Foundation output buffers, synchronous transform at 1920x1080 (stand-in's count), ${delivered} frames:` +
  ` ${given.length} ProcessOutput calls, ${made.size} buffers made (${(made.size * 100 / delivered).toFixed(1)} per 100 frames),` +
  ` ${(madeBytes / delivered / 1024).toFixed(1)} KiB made per frame; a new ${(largest / 1048576).toFixed(1)} MiB buffer for` +
  ` each call would be ${(given.length * largest / delivered / 1048576).toFixed(1)} MiB per frame`);
verdict('Media Foundation output buffers: at most 2 made per 100 frames', made.size * 100 / delivered <= 2,
  `${made.size} for ${delivered} frames`);

// --- Stops: 1000 of each stream, each after its first delivery.
console.log('stop times over 1000 stops of each stream');
const stops = child(`
  const timed = async (start, stop) => {
    const times = [];
    for (let i = 0; i < 1000; i++) {
      let got = false;
      start(() => { got = true; });
      while (!got) await new Promise((r) => setImmediate(r));
      const began = nowNs();
      stop();
      times.push((nowNs() - began) / 1e6);
    }
    times.sort((a, b) => a - b);
    return { p50: times[500], p99: times[990], max: times[999] };
  };
  return {
    capture: await timed((cb) => m.startCapture({}, cb), () => m.stopCapture()),
    loopback: await timed((cb) => m.startLoopback(cb), () => m.stopLoopback()),
  };`, `${machine}encoder packet-bytes 4096\nendpoint present\ntone 480 10\n`);
for (const [name, s] of Object.entries(stops)) {
  console.log(`  ${name.padEnd(8)} median ${s.p50.toFixed(3)} ms, p99 ${s.p99.toFixed(3)} ms, max ${s.max.toFixed(3)} ms`);
  verdict(`every ${name} stop within 10 ms`, s.max < 10, `max ${s.max.toFixed(3)} ms`);
}

// --- How long each call holds the JavaScript thread while both streams run.
console.log('longest hold of the JavaScript thread per call, both streams running (200 calls each)');
const holds = child(`
  const longest = {};
  const time = (name, fn) => {
    const began = nowNs();
    fn();
    longest[name] = Math.max(longest[name] || 0, (nowNs() - began) / 1e6);
  };
  const sessions = 'listAudioSessions';
  for (let i = 0; i < 200; i++) {
    time('startCapture', () => m.startCapture({ fps: 60 }, () => {}));
    time('startLoopback', () => m.startLoopback(() => {}));
    await new Promise((r) => setTimeout(r, 5));
    time('setBitrate', () => m.setBitrate(4e6));
    time('requestKeyframe', () => m.requestKeyframe());
    time(sessions, () => m.listAudioSessions());
    await new Promise((r) => setTimeout(r, 5));
    time('stopCapture', () => m.stopCapture());
    time('stopLoopback', () => m.stopLoopback());
  }
  return longest;`, `adapter 0x1002 AMD\noutput 1 0 0\namf-runtime present\ncapture repeat-at-once\nencoder packet-bytes 40960\n` +
  'endpoint present\ntone 480 10\nsession 4242 1\nprocess 4242 C:\\Apps\\tone.exe\n');
console.log('            call | longest ms');
for (const [name, ms] of Object.entries(holds)) console.log(`${name.padStart(16)} | ${ms.toFixed(3).padStart(10)}`);

// Audio loss: the loopback stream on the stand-in engine (10 ms of its own,
// overwritten when not read in time, as the real one) while the JavaScript
// thread stalls once, or while a slow video callback runs beside it. Produced
// is what the engine made over the run (from the blocks' positions), lost what
// never arrived.
const audioRun = (disturb, runMs) => `
  const blocks = [];
  m.startLoopback((s, n, time, gap) => { blocks.push({ n, time, gap }); }, undefined, undefined, { timestamps: true });
  await new Promise((r) => setTimeout(r, 300));
  ${disturb}
  await new Promise((r) => setTimeout(r, ${runMs}));
  m.stopCapture();
  m.stopLoopback();
  await new Promise((r) => setTimeout(r, 100));
  const first = blocks[0], last = blocks[blocks.length - 1];
  const produced = Math.round((last.time - first.time) * 48000 / 1e6) + last.n;
  const delivered = blocks.reduce((sum, b) => sum + b.n, 0);
  return { produced, delivered, deliveries: blocks.length, gaps: blocks.filter((b) => b.gap).length };`;
const busyFor = (ms) => `const until = Date.now() + ${ms}; while (Date.now() < until) {}`;
const audioCases = [
  ['stall 100 ms', busyFor(100), 1000],
  ['stall 500 ms', busyFor(500), 1000],
  ['stall 2 s', busyFor(2000), 1000],
  ['stall 5 s', busyFor(5000), 1000],
  ['video cb 25 ms', `m.startCapture({ fps: 60 }, () => { ${busyFor(25)} });`, 3000],
  ['video cb 40 ms', `m.startCapture({ fps: 60 }, () => { ${busyFor(40)} });`, 3000],
];
const lossMachine = 'adapter 0x1002 AMD\noutput 1 0 0\namf-runtime present\ncapture repeat-at-once\nencoder packet-bytes 64\nendpoint present\ntone 480 10\n';
console.log('audio loss beside a busy JavaScript thread (buffer 2 s, engine 10 ms, 480-frame packets every 10 ms)');
console.log('            case | blocks produced | deliveries | frames lost | gaps flagged');
for (const [name, disturb, runMs] of audioCases) {
  const r = child(audioRun(disturb, runMs), lossMachine);
  const lost = r.produced - r.delivered;
  console.log(`${name.padStart(16)} | ${String(Math.round(r.produced / 480)).padStart(15)} | ${String(r.deliveries).padStart(10)} |` +
    ` ${String(lost).padStart(11)} | ${String(r.gaps).padStart(12)}`);
  if (name !== 'stall 5 s') verdict(`no audio lost: ${name}`, lost === 0 && r.gaps === 0, `${lost} frames, ${r.gaps} gaps`);
  else verdict('a 5 s stall (buffer 2 s) flagged as one gap', r.gaps === 1, `${(lost / 48000).toFixed(2)} s lost, ${r.gaps} gaps`);
}
console.log('  goal: no frame lost up to the buffer\'s length (stalls of 100 ms to 2 s, any video callback); the 5 s stall loses about 3 s, flagged once');

// --- CPU per delivered frame of the Media Foundation path in system memory
// at 1920x1080 (bench/mf_cost.js; test/wine/mf-cost.sh measures it under Wine).
require('./mf_cost').costTable(Math.max(3, seconds), rounds);

console.log('verdicts (the figures above are from the stand-ins on this machine)');
for (const { goal, met, measured } of verdicts) console.log(`  ${met ? 'met   ' : 'MISSED'} ${goal}: ${measured}`);
const missed = verdicts.filter((v) => !v.met).length;
console.log(missed === 0 ? `all ${verdicts.length} goals met` : `${missed} of ${verdicts.length} goals missed`);
