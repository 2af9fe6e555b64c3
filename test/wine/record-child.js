'use strict';
// Runs in Windows' node.exe under Wine (test/wine/media-foundation.js starts
// it): tarvim-native/record into an MP4 through Media Foundation, pictures
// only (Wine's process loopback never activates). An existing file at the
// path is replaced on request; the summary and what was refused go to a
// JSON file. With `hold` it prints "started" and records until it is killed.
//   node.exe record-child.js <record.js> <out.mp4> <result.json> <ms|hold>
const fs = require('fs');
const [recordModule, file, resultFile, duration] = process.argv.slice(2);
const { startRecording } = require(recordModule);

(async () => {
  const result = {};
  const options = { capture: { fps: 30, maxHeight: 360 }, audio: false };
  result.refusedExisting = await startRecording(file, options).then(() => 'started', (error) => error.code);
  const recording = await startRecording(file, { ...options, overwrite: true });
  if (duration === 'hold') {
    fs.writeFileSync(resultFile, JSON.stringify({ started: true }));
    return; // recording until the process is killed
  }
  await new Promise((resolve) => setTimeout(resolve, Number(duration)));
  result.summary = await recording.stop();
  fs.writeFileSync(resultFile, JSON.stringify(result));
})().catch((error) => {
  fs.writeFileSync(resultFile, JSON.stringify({ error: String(error && error.stack) }));
  process.exit(1);
});
