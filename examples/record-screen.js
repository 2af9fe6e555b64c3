'use strict';
// Records the primary display to a raw H.264 (Annex-B) file that players and
// ffmpeg open as it is:
//   node examples/record-screen.js [seconds=5] [file=screen.h264] [fps=30]
const fs = require('fs');
const native = require('./native');

const seconds = Number(process.argv[2]) || 5;
const file = process.argv[3] || 'screen.h264';
const fps = Number(process.argv[4]) || 30;

const out = fs.openSync(file, 'w');
let packets = 0;
let keyframes = 0;
let bytes = 0;
const started = native.startCapture({
  monitor: 0,
  fps,
  maxHeight: 1080,
  bitrate: 6000000,
  // Also why a start answered false (no AMF runtime, a capture already running), on the next turn.
  onError: (error) => console.error(`capture failed: ${error.message}` +
    (error.code === undefined ? '' : ` (code ${error.code})`)),
  // After the stop, what was already queued is still delivered; onEnd comes after the last packet.
  onEnd: () => {
    fs.closeSync(out);
    console.log(`${file}: ${packets} packets, ${keyframes} key frames, ${bytes} bytes`);
  },
}, (packet, keyframe) => {
  fs.writeSync(out, packet);
  packets += 1;
  bytes += packet.length;
  if (keyframe) keyframes += 1;
});

if (!started) {
  fs.closeSync(out);
  process.exitCode = 1;
  return;
}
console.log(`recording the display for ${seconds} s at ${fps} fps`);
setTimeout(() => native.stopCapture(), seconds * 1000);
