'use strict';
// Prints what the probing exports cost: the first amfAvailable (loads the
// runtime, walks the adapters, opens a trial encoder), a cached one, a
// primaryGpu walk and a probeAmf; then a short benchCapture run. On Linux the stand-in machine answers
// (the embedded default unless TARVIM_SIM_SCENARIO says otherwise), so the
// figures there are the module's own overhead, not a driver's.
if (process.platform !== 'win32' && !process.env.TARVIM_SIM_SCENARIO) {
  process.env.TARVIM_SIM_SCENARIO = 'default';
}
const native = require('..');

if (process.platform !== 'win32') {
  console.log(`figures from the stand-in machine (scenario "${process.env.TARVIM_SIM_SCENARIO}"): ` +
    'the module\'s own overhead, not a GPU\'s or a driver\'s');
}

// A time in the unit that reads best: ns, us or ms.
function readable(ns) {
  if (ns < 1e3) return `${ns.toFixed(1)} ns`;
  if (ns < 1e6) return `${(ns / 1e3).toFixed(2)} us`;
  return `${(ns / 1e6).toFixed(2)} ms`;
}

function timeNs(fn) {
  const start = process.hrtime.bigint();
  fn();
  return Number(process.hrtime.bigint() - start);
}

// Mean time per call over about half a second of calls.
function perCall(fn) {
  fn();
  let calls = 0;
  const start = process.hrtime.bigint();
  const budget = 500000000n;
  let elapsed = 0n;
  while (elapsed < budget) {
    for (let i = 0; i < 100; i++) fn();
    calls += 100;
    elapsed = process.hrtime.bigint() - start;
  }
  return Number(elapsed) / calls;
}

const first = timeNs(() => native.amfAvailable());
console.log(`amfAvailable, first call: ${readable(first)} (answer ${native.amfAvailable()})`);
console.log(`amfAvailable, cached:     ${readable(perCall(native.amfAvailable))} per call`);
console.log(`primaryGpu:               ${readable(perCall(native.primaryGpu))} per call`);
console.log(`probeAmf:                 ${readable(perCall(native.probeAmf))} per call`);
console.log(`hello:                    ${readable(perCall(native.hello))} per call`);

const run = native.benchCapture(0, 60, 500);
console.log(`benchCapture(0, 60, 500): ${run.ok ? `${run.resolution}, ${run.captured} captured, ${run.encoded} encoded in ${run.seconds.toFixed(3)} s, ` +
  `${run.realFps.toFixed(1)} fps, ${run.avgKB.toFixed(1)} KiB per packet, ${run.mbps.toFixed(2)} Mbit/s` : run.reason}`);
