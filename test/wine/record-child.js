'use strict';
// Runs in Windows' node.exe under Wine (test/wine/media-foundation.js starts
// it): tarvim-native/record into an MP4 through Media Foundation, pictures
// only (Wine's process loopback never activates). An existing file at the
// path is replaced on request; the summary and what was refused go to a
// JSON file. With `hold` it prints "started" and records until it is killed.
// With a duration it then records a region of the screen (<out>-region.mp4),
// and a recording whose writes fail past 1 MiB as a full disk's do
// (<out>-full.mp4), which Windows' file calls then cut back.
//   node.exe record-child.js <record.js> <out.mp4> <result.json> <ms|hold>
const fs = require('fs');
const [recordModule, file, resultFile, duration] = process.argv.slice(2);
const { startRecording } = require(recordModule);

(async () => {
  const result = {};
  const options = { capture: { fps: 30, maxHeight: 360 }, audio: false };
  result.refusedExisting = await startRecording(file, options).then(() => 'started', (error) => [error.code, error.cause && error.cause.code]);
  const recording = await startRecording(file, { ...options, overwrite: true });
  if (duration === 'hold') {
    fs.writeFileSync(resultFile, JSON.stringify({ started: true }));
    return; // recording until the process is killed
  }
  const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));
  await sleep(Number(duration));
  result.summary = await recording.stop();
  const sibling = (name) => file.replace(/\.mp4$/, `-${name}.mp4`);

  const region = await startRecording(sibling('region'), { capture: { fps: 30, region: { left: 200, top: 100, width: 480, height: 270 } }, audio: false });
  await sleep(1500);
  result.region = await region.stop();

  const writeSync = fs.writeSync;
  const room = 1 << 20;
  fs.writeSync = (fd, buffer, offset, length, position) => {
    if (typeof position !== 'number' || position + length <= room) return writeSync(fd, buffer, offset, length, position);
    if (position < room) return writeSync(fd, buffer, offset, room - position, position);
    throw Object.assign(new Error('ENOSPC: no space left on device, write'), { code: 'ENOSPC', syscall: 'write' });
  };
  const errors = [];
  // The test encoder's pictures are lossless: small ones, so that fragments close before the disk fills.
  const full = await startRecording(sibling('full'), { capture: { fps: 30, maxHeight: 64 }, audio: false,
    onError: (error) => errors.push([error.stream, error.code, error.cause && error.cause.code]) });
  for (let waited = 0; waited < 8000 && errors.length === 0; waited += 100) await sleep(100);
  result.full = { errors, stopped: await full.stop().then(() => 'resolved', (error) => [error.code, error.cause && error.cause.code]) };
  fs.writeSync = writeSync;
  fs.writeFileSync(resultFile, JSON.stringify(result));
})().catch((error) => {
  fs.writeFileSync(resultFile, JSON.stringify({ error: String(error && error.stack) }));
  process.exit(1);
});
