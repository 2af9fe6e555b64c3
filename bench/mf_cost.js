'use strict';
// What one frame of the Media Foundation path costs in system memory at
// 1920x1080, on the Linux stand-ins: the process's CPU time (user + system)
// per delivered frame, the fresh memory it touched per frame (minor page
// faults of 4 KiB), and the frames per second reached at 60 fps asked.
// bench/stream.js prints it too; alone:
//   node bench/mf_cost.js [seconds [rounds [module]]]
// (another build's tarvim_native.node, to set figures side by side)
// In node.exe under Wine (the cross build, Wine's GDI and video processor,
// the test encoder transform registered), test/wine/mf-cost-child.js
// measures the same; test/wine/mf-cost.sh runs it beside ffmpeg's gdigrab.
const { spawnSync } = require('child_process');
const fs = require('fs');
const os = require('os');
const path = require('path');

const root = path.join(__dirname, '..');
const ownModule = path.join(root, 'build', 'Release', 'tarvim_native.node');

// The stream runs for `seconds` after a warm-up; CPU and faults are the
// whole process's over that time, divided by the frames delivered in it.
const measureBody = (modulePath, options, seconds) => `
  const m = require(${JSON.stringify(modulePath)});
  let count = 0;
  m.startCapture(Object.assign(${options}, { fps: 60 }), () => { count++; });
  await new Promise((r) => setTimeout(r, 700));
  const cpu0 = process.cpuUsage();
  const faults0 = process.resourceUsage().minorPageFault;
  const frames0 = count;
  const begin = process.hrtime.bigint();
  await new Promise((r) => setTimeout(r, ${seconds * 1000}));
  const frames = count - frames0;
  const elapsed = Number(process.hrtime.bigint() - begin) / 1e9;
  const cpu = process.cpuUsage(cpu0);
  const faults = process.resourceUsage().minorPageFault - faults0;
  m.stopCapture();
  return { fps: frames / elapsed, cpuMs: (cpu.user + cpu.system) / 1e3 / frames, faultKiB: faults * 4 / frames };`;

function runChild(body, scenario) {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'tarvim-mfcost-'));
  const scenarioPath = path.join(dir, 'scenario.txt');
  fs.writeFileSync(scenarioPath, scenario);
  const run = spawnSync(process.execPath, ['-e', `(async () => { ${body} })().then((r) => console.log(JSON.stringify(r)));`], {
    env: { ...process.env, TARVIM_SIM_SCENARIO: scenarioPath }, encoding: 'utf8', timeout: 300000,
  });
  fs.rmSync(dir, { recursive: true, force: true });
  if (run.status !== 0) throw new Error(`benchmark child failed: ${run.stderr}`);
  return JSON.parse(run.stdout.trim().split('\n').pop());
}

const desktop = 'adapter 0x10DE NVIDIA\noutput 1 0 0 1920 1080\n';
const gdi = 'desktop duplicate-result 0x80004001\n';
const syncEncoder = 'mft sync software synthetic H264 Encoder MFT\n';
// The test transform's own work (real I_PCM H.264, as under Wine).
const pcmEncoder = 'mft sync software H264 Encoder MFT\n';
const paths = [
  ['gdi 1080p, sync', '{ encoder: "mediafoundation", maxHeight: 1080 }', `${desktop}${gdi}${syncEncoder}`],
  ['gdi 1080p, sync pcm', '{ encoder: "mediafoundation", maxHeight: 1080 }', `${desktop}${gdi}${pcmEncoder}`],
  ['gdi 1080p to 540p, no vp scaling', '{ encoder: "mediafoundation", maxHeight: 540 }',
    `${desktop}${gdi}video-processor no-scaling\n${syncEncoder}`],
  ['duplication 1080p, sync', '{ encoder: "mediafoundation", maxHeight: 1080 }', `${desktop}${syncEncoder}`],
  ['duplication 1080p, async', '{ encoder: "mediafoundation", maxHeight: 1080 }',
    `${desktop}mft async hardware synthetic NVIDIA H.264 Encoder MFT\n`],
];

function costTable(seconds = 3, rounds = 3, modulePath = ownModule) {
  const median = (values) => values.slice().sort((a, b) => a - b)[Math.floor(values.length / 2)];
  console.log(`Media Foundation in system memory at 60 fps asked, 1920x1080 desktop, stand-ins (medians of ${rounds} runs of ${seconds} s)`);
  console.log('                            path |   fps | CPU ms/frame | fresh KiB/frame');
  const rows = [];
  for (const [name, options, scenario] of paths) {
    const runs = Array.from({ length: rounds }, () => runChild(measureBody(modulePath, options, seconds), scenario));
    const row = { name, fps: median(runs.map((r) => r.fps)), cpuMs: median(runs.map((r) => r.cpuMs)),
      faultKiB: median(runs.map((r) => r.faultKiB)) };
    rows.push(row);
    console.log(`${name.padStart(32)} | ${row.fps.toFixed(1).padStart(5)} | ${row.cpuMs.toFixed(2).padStart(12)} |` +
      ` ${row.faultKiB.toFixed(0).padStart(15)}`);
  }
  return rows;
}

module.exports = { costTable };

if (require.main === module) {
  const modulePath = process.argv[4] ? path.resolve(process.argv[4]) : ownModule;
  if (process.platform === 'win32' || !fs.existsSync(modulePath)) {
    console.error('bench/mf_cost.js runs on the Linux build (npm install first)');
    process.exit(1);
  }
  costTable(Number(process.argv[2]) || 3, Number(process.argv[3]) || 3, modulePath);
}
