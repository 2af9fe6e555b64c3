'use strict';
// What the capture loop costs between frames when the display capture
// answers AMF_REPEAT at once until its next frame is due, as the real one
// does: the process's CPU time per second of a 60 fps stream (the JavaScript
// thread only receives 60 small packets a second, so this is the worker's)
// and the capture-to-callback latency (from the moment the frame was due at
// the capture), p50 and p99. Linux only (stand-ins).
//   node bench/poll.js [seconds] [fps]
const { spawnSync } = require('child_process');
const fs = require('fs');
const os = require('os');
const path = require('path');

const modulePath = path.join(__dirname, '..', 'build', 'Release', 'tarvim_native.node');
const seconds = Number(process.argv[2]) || 5;
const fps = Number(process.argv[3]) || 60;
const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'tarvim-poll-'));
const scenario = path.join(dir, 'scenario.txt');
fs.writeFileSync(scenario, 'adapter 0x1002 AMD\noutput 1 0 0\namf-runtime present\ncapture repeat-at-once\nencoder packet-bytes 4096\n');
const script = `
  const m = require(${JSON.stringify(modulePath)});
  const latencies = [];
  m.startCapture({ fps: ${fps} }, (buffer) => {
    const captured = Number(/captured (\\d+);/.exec(buffer.toString('latin1', 0, 96))[1]);
    latencies.push((Number(process.hrtime.bigint()) - captured) / 1e6);
  });
  setTimeout(() => {
    const cpu = process.cpuUsage();
    const began = Date.now();
    const from = latencies.length;
    setTimeout(() => {
      const used = process.cpuUsage(cpu);
      const ms = Date.now() - began;
      m.stopCapture();
      const sorted = latencies.slice(from).sort((a, b) => a - b);
      const at = (q) => sorted[Math.min(sorted.length - 1, Math.floor(q * sorted.length))];
      console.log(JSON.stringify({ cpuPercent: (100 * (used.user + used.system) / 1000) / ms,
        packets: sorted.length, p50: at(0.5), p99: at(0.99) }));
    }, ${seconds * 1000});
  }, 500);`;
const run = spawnSync(process.execPath, ['-e', script], { env: { ...process.env, TARVIM_SIM_SCENARIO: scenario }, encoding: 'utf8' });
fs.rmSync(dir, { recursive: true, force: true });
if (run.status !== 0) { console.error(run.stderr); process.exit(1); }
const r = JSON.parse(run.stdout.trim().split('\n').pop());
console.log(`poll: ${fps} fps for ${seconds} s, capture answering AMF_REPEAT at once: ${r.cpuPercent.toFixed(1)}% of a core, ` +
  `${r.packets} packets, capture-to-callback latency p50 ${r.p50.toFixed(3)} ms, p99 ${r.p99.toFixed(3)} ms`);
