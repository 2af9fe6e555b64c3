'use strict';
// Memory over many start/stop cycles: each cycle starts a capture with
// encoder "mediafoundation" (or "amf"), waits for its first packet, stops
// it and waits for onEnd. Prints the process's RSS (after a GC) every
// `every` cycles, as one JSON line, to stdout or to `out`. Other kinds of
// cycle tell apart where memory goes: "list" (listEncoders: Media
// Foundation started, its encoders enumerated and activated, shut down) and
// "refused" (a start refused for its options: only the JavaScript side).
//   node --expose-gc bench/mf-cycles.js <module> [cycles=300] [every=25] [out.json] [kind=mediafoundation]
// Meant for Windows' node.exe under Wine (with an H.264 encoder transform
// registered), and for the Linux build on the stand-ins. The same platform
// calls without the module: build-win/tools/mf_cycles.exe
// (test/native/mf_cycles.cc).
const fs = require('fs');

const [modulePath, cyclesText, everyText, out, kind = 'mediafoundation'] = process.argv.slice(2);
const m = require(require('path').resolve(modulePath));
const cycles = Number(cyclesText) || 300;
const every = Number(everyText) || 25;
const gc = global.gc || (() => {});

function oneCycle() {
  if (kind === 'list') return Promise.resolve(m.listEncoders().length > 0);
  if (kind === 'refused') return Promise.resolve(!m.startCapture({ fps: 0 }, () => {}));
  return new Promise((resolve) => {
    let stopped = false;
    const started = m.startCapture({
      encoder: kind, fps: 30, maxHeight: 360,
      onError: () => { if (!stopped) { stopped = true; m.stopCapture(); } },
      onEnd: () => resolve(true),
    }, () => {
      if (!stopped) { stopped = true; m.stopCapture(); }
    });
    if (!started) resolve(false);
  });
}

(async () => {
  const samples = [];
  // A stopped stream's worker finishes its teardown after onEnd: a moment
  // lets it end before each reading.
  const settle = () => new Promise((resolve) => setTimeout(resolve, 300));
  const rss = () => { gc(); return process.memoryUsage().rss; };
  samples.push({ cycle: 0, rss: rss() });
  let failed = 0;
  for (let i = 1; i <= cycles; i++) {
    if (!(await oneCycle())) failed++;
    if (i % every === 0 || i === cycles) {
      await settle();
      samples.push({ cycle: i, rss: rss() });
    }
  }
  const kib = (bytes) => Math.round(bytes / 1024);
  // Growth per cycle after the first `every` cycles (set-up and first-use
  // costs): the least-squares slope, and from the first to the last reading.
  const warm = samples.filter((s) => s.cycle >= every);
  const mean = (values) => values.reduce((a, b) => a + b, 0) / values.length;
  const mc = mean(warm.map((s) => s.cycle)), mr = mean(warm.map((s) => s.rss));
  const slope = warm.reduce((a, s) => a + (s.cycle - mc) * (s.rss - mr), 0) /
    (warm.reduce((a, s) => a + (s.cycle - mc) ** 2, 0) || 1);
  const first = warm[0] || samples[0];
  const last = samples[samples.length - 1];
  const result = {
    kind, cycles, failed,
    rssKiB: samples.map((s) => [s.cycle, kib(s.rss)]),
    slopeKiBPerCycle: Math.round(slope / 1024 * 10) / 10,
    firstToLastKiBPerCycle: last.cycle > first.cycle ? Math.round((last.rss - first.rss) / 1024 / (last.cycle - first.cycle) * 10) / 10 : 0,
  };
  const text = JSON.stringify(result);
  if (out) fs.writeFileSync(out, text + '\n'); else console.log(text);
})();
