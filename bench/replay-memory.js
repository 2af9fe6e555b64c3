'use strict';
// The replay buffer's memory over time: a buffer of 10 s of the stand-in's
// screen (real H.264 at 4 Mbit/s, 30 fps) and two sessions' sound, saved every
// 30 s, for 2 minutes by default. Every 10 s it prints what the ring holds
// (its bytes, key-frame groups and span), the bound it should stay near
// (bit rate × (seconds + one key-frame interval) plus the sound), and the
// process's resident and heap memory. Linux only: it runs on the stand-ins.
//   node bench/replay-memory.js [seconds-to-run]
const { spawn } = require('child_process');
const fs = require('fs');
const os = require('os');
const path = require('path');

const root = path.join(__dirname, '..');
const runSeconds = Number(process.argv[2]) || 120;
const scenario = `adapter 0x1002 AMD Radeon RX 7800 XT
output 1 0 0 1920 1080
amf-runtime present
encoder real
capture flash 1000 100
endpoint present
session 4242 1 tone 330
process 4242 C:\\Program Files\\Tone Player\\toneplayer.exe
session 5150 1 tone 880 level 0.125
process 5150 C:\\Program Files\\Voice Chat\\voicechat.exe
tone 480 10
`;

const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'tarvim-replay-bench-'));
fs.writeFileSync(path.join(dir, 'scenario.txt'), scenario);
const script = `
  const { startReplayBuffer } = require(${JSON.stringify(path.join(root, 'record.js'))});
  const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));
  const mb = (bytes) => (bytes / 1048576).toFixed(1);
  (async () => {
    const seconds = 10, bitrate = 4e6;
    const buffer = await startReplayBuffer({ seconds, capture: { fps: 30, maxHeight: 720, bitrate },
      audio: [{ processId: 4242 }, { processId: 5150 }] });
    const soundBytes = 2 * 48000 * 2 * 4 * (seconds + 1.2);
    console.log('bound: ' + mb(bitrate / 8 * (seconds + 1) + soundBytes) + ' MiB (pictures at the bit rate for ' + (seconds + 1) + ' s, two sources of sound)');
    console.log('  t(s)  ring(MiB)  groups  span(s)  rss(MiB)  heap(MiB)  external(MiB)  saves');
    const began = Date.now();
    let saves = 0, saving = null;
    for (let at = 10; at <= ${runSeconds}; at += 10) {
      await sleep(began + at * 1000 - Date.now());
      if (at % 30 === 0) saving = buffer.save('clip-' + at + '.mp4').then((s) => { saves++; fs.rmSync(s.file); });
      if (saving) await saving;
      global.gc && global.gc();
      const s = buffer.stats(), m = process.memoryUsage();
      console.log([String(at).padStart(6), mb(s.bytes).padStart(9), String(s.groups).padStart(7), (s.spanMs / 1000).toFixed(1).padStart(8),
        mb(m.rss).padStart(9), mb(m.heapUsed).padStart(10), mb(m.external + m.arrayBuffers).padStart(14), String(saves).padStart(6)].join('  '));
    }
    await buffer.stop();
  })().catch((error) => { console.error(error); process.exit(1); });`;
const child = spawn(process.execPath, ['--expose-gc', '-e', `const fs = require('fs');${script}`],
  { cwd: dir, stdio: 'inherit', env: { ...process.env, TARVIM_SIM_SCENARIO: path.join(dir, 'scenario.txt') } });
child.on('close', (status) => {
  fs.rmSync(dir, { recursive: true, force: true });
  process.exit(status === null ? 1 : status);
});
