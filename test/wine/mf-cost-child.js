'use strict';
// Runs in Windows' node.exe under Wine (test/wine/mf-cost.sh starts it): one
// Media Foundation stream of the screen at 60 fps asked, its CPU time per
// delivered frame over `seconds` after a warm-up, written as JSON.
//   node.exe mf-cost-child.js <module> <result.json> <seconds> <maxHeight>
const fs = require('fs');
const [modulePath, resultFile, seconds, maxHeight] = process.argv.slice(2);
const m = require(modulePath);
let count = 0;
let format = null;
const errors = [];
const started = m.startCapture({
  encoder: 'auto', fps: 60, maxHeight: Number(maxHeight),
  onFormat: (f) => { format = format || f; },
  onError: (e) => errors.push(e.message),
}, () => { count++; });
setTimeout(() => {
  const frames0 = count;
  const cpu0 = process.cpuUsage();
  const begin = process.hrtime.bigint();
  setTimeout(() => {
    const frames = count - frames0;
    const elapsed = Number(process.hrtime.bigint() - begin) / 1e9;
    const cpu = process.cpuUsage(cpu0);
    m.stopCapture();
    fs.writeFileSync(resultFile, JSON.stringify({
      started, errors, frames, elapsed, fps: frames / elapsed,
      cpuMsPerFrame: (cpu.user + cpu.system) / 1e3 / frames,
      size: format && `${format.captureWidth}x${format.captureHeight} to ${format.width}x${format.height}`,
      source: format && format.captureSource, encoder: format && format.encoderName,
    }));
  }, Number(seconds) * 1000);
}, 1500);
