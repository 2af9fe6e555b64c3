'use strict';
// Picks the frame rate to stream at on this machine: asks the encoder which
// sizes and rates it takes (probeAmf), then measures capture and encoding at
// the display's own size for each candidate rate (benchCapture, 1.5 s each)
// and takes the highest rate that keeps up (at least 95% of its frames).
//   node examples/pick-frame-rate.js [monitor=0]
const native = require('./native');

const monitor = Number(process.argv[2]) || 0;
const candidates = [120, 60, 30]; // 120 is the most the H.264 encoder takes

const probe = native.probeAmf();
if (!probe.ok) {
  console.error(`no hardware encoder: ${probe.reason}`);
  process.exit(1);
}
console.log('encoder accepts:', probe.cases.filter((c) => c.ok).map((c) => c.res).join(', ') || 'none of the probed cases');

let chosen = 0;
for (const fps of candidates) {
  const bench = native.benchCapture(monitor, fps, 1500);
  if (!bench.ok) {
    console.error(`benchCapture at ${fps} fps: ${bench.reason}`);
    process.exit(1);
  }
  const keepsUp = bench.realFps >= 0.95 * fps;
  console.log(`${String(fps).padStart(4)} fps at ${bench.resolution}: ${bench.realFps.toFixed(1)} fps encoded, ` +
    `${bench.mbps.toFixed(1)} Mbit/s${keepsUp ? '' : ' (falls behind)'}`);
  if (keepsUp) {
    chosen = fps;
    break;
  }
}
if (chosen === 0) {
  console.log(`even ${candidates[candidates.length - 1]} fps falls behind; stream at a lower rate or a smaller maxHeight`);
} else {
  console.log(`stream at ${chosen} fps: startCapture({ monitor: ${monitor}, fps: ${chosen} }, callback)`);
}
