'use strict';
// The module's main job: stream the primary display as H.264 for a few
// seconds, write the packets to a file and say what arrived. On Linux the
// stand-in machine plays Windows; without a scenario of your own it is the
// embedded default (an AMD adapter, the AMF runtime, a 1920 x 1080 display).
//   npm run demo [-- seconds [output.h264]]
if (process.platform !== 'win32' && !process.env.TARVIM_SIM_SCENARIO) {
  process.env.TARVIM_SIM_SCENARIO = 'default';
}
const fs = require('fs');
const path = require('path');
const native = require('..');

const seconds = Number(process.argv[2]) || 3;
const outputPath = path.resolve(process.argv[3] || 'capture.h264');

console.log('hello        ', native.hello());
console.log('primaryGpu   ', native.primaryGpu());
console.log('amfAvailable ', native.amfAvailable());

const output = fs.openSync(outputPath, 'w');
let packets = 0;
let keyframes = 0;
let bytes = 0;
const started = native.startCapture({ fps: 30, maxHeight: 720, bitrate: 4000000 }, (packet, keyframe) => {
  fs.writeSync(output, packet);
  packets += 1;
  bytes += packet.length;
  if (keyframe) keyframes += 1;
});
if (!started) {
  console.log('startCapture  false: no AMF runtime, or a stream is already running');
  process.exitCode = 1;
} else {
  setTimeout(() => native.requestKeyframe(), seconds * 500);
  setTimeout(() => {
    native.stopCapture();
    // Packets queued before the stop are still delivered; the event loop
    // runs dry once the last of them is in.
    process.once('beforeExit', () => {
      fs.closeSync(output);
      console.log(`streamed ${seconds} s: ${packets} packets, ${keyframes} key frames, ${bytes} bytes -> ${outputPath}`);
    });
  }, seconds * 1000);
}
