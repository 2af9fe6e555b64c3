'use strict';
// Prints how long listWindows takes: the median of a few calls. On Linux the
// stand-in desktop has 500 scripted windows over two monitors (a fifth of
// them hidden, cloaked, tool windows or untitled, 50 processes, one that
// cannot be opened), at 150 % scaling; under Windows it lists the real desktop.
const fs = require('fs');
const os = require('os');
const path = require('path');

const windowCount = 500;
const calls = 15;

let scenarioDir = null;
if (process.platform !== 'win32' && !process.env.TARVIM_SIM_SCENARIO) {
  const lines = ['dpi 150', 'adapter 0x1002 AMD Radeon RX 7800 XT', 'output 1 0 0 1920 1080', 'output 1 1920 0 2560 1440'];
  const kinds = ['', '', '', '', 'hidden ', '', 'cloaked ', '', 'tool ', '', '', '', '', '', 'minimized ', '', '', '', '', ''];
  for (let i = 0; i < windowCount; i++) {
    const kind = i % 25 === 24 ? 'untitled' : `${kinds[i % kinds.length]}Window ${i} — document ${i % 7}`;
    lines.push(`window ${1000 + (i % 50)} ${(i * 37) % 3800} ${(i * 23) % 900} 800 600 ${kind}`);
  }
  for (let p = 0; p < 50; p++) lines.push(p === 13 ? `process ${1000 + p} open-fail` : `process ${1000 + p} C:\\Program Files\\App ${p}\\app${p}.exe`);
  scenarioDir = fs.mkdtempSync(path.join(os.tmpdir(), 'tarvim-bench-windows-'));
  process.env.TARVIM_SIM_SCENARIO = path.join(scenarioDir, 'scenario.txt');
  fs.writeFileSync(process.env.TARVIM_SIM_SCENARIO, lines.join('\n') + '\n');
}

try {
  const native = require('..');
  const timesMs = [];
  let listed = 0;
  // The first call also makes the thread's DXGI factory; it is timed apart.
  const firstBegan = process.hrtime.bigint();
  listed = native.listWindows().length;
  const firstMs = Number(process.hrtime.bigint() - firstBegan) / 1e6;
  for (let i = 0; i < calls; i++) {
    const began = process.hrtime.bigint();
    listed = native.listWindows().length;
    timesMs.push(Number(process.hrtime.bigint() - began) / 1e6);
  }
  timesMs.sort((a, b) => a - b);
  const median = timesMs[Math.floor(timesMs.length / 2)];
  const where = scenarioDir ? `the stand-in desktop, ${windowCount} scripted windows` : 'this desktop';
  console.log(`listWindows on ${where}: ${listed} listed; first call ${firstMs.toFixed(2)} ms, ` +
    `median of ${calls} further calls ${median.toFixed(2)} ms (min ${timesMs[0].toFixed(2)}, max ${timesMs.at(-1).toFixed(2)})`);
} finally {
  if (scenarioDir) fs.rmSync(scenarioDir, { recursive: true, force: true });
}
