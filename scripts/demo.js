'use strict';
// The module's main job: stream the primary display as H.264 and record the
// audio of every process but this one for a few seconds, write both to files
// (capture.h264; capture.wav: mono, 48 kHz, 32-bit float) and say what
// arrived, after the audio sessions. Both streams carry their capture times,
// on one clock: the demo reports how far apart the first packet and the first
// block were captured, and closes each file in its stream's onEnd. On Linux the stand-in machine plays
// Windows; without a scenario of your own it is the embedded default (an AMD
// adapter, the AMF runtime, a 1920 x 1080 display, a session playing a tone).
//   npm run demo [-- seconds [output-base]]
if (process.platform !== 'win32' && !process.env.TARVIM_SIM_SCENARIO) {
  process.env.TARVIM_SIM_SCENARIO = 'default';
}
const fs = require('fs');
const path = require('path');
const native = require('..');
const { openWav } = require('../examples/wav-file');

const seconds = Number(process.argv[2]) || 3;
const base = path.resolve(process.argv[3] || 'capture');
const outputPath = `${base}.h264`;
const wavPath = `${base}.wav`;

console.log('hello        ', native.hello());
console.log('primaryGpu   ', native.primaryGpu());
console.log('amfAvailable ', native.amfAvailable());
console.log('sessions     ', native.listAudioSessions());

const firstTimes = {};
let open = 2; // files still open
function closed() {
  if (--open > 0) return;
  let apart = '';
  if (firstTimes.video !== undefined && firstTimes.audio !== undefined) {
    const ms = (firstTimes.video - firstTimes.audio) / 1000;
    apart = `; the first block was captured ${Math.abs(ms).toFixed(1)} ms ${ms >= 0 ? 'before' : 'after'} the first packet`;
  }
  console.log(`streamed ${seconds} s: ${packets} packets, ${keyframes} key frames, ${bytes} bytes -> ${outputPath}` +
    ' (raw H.264 without frame times: players assume 25 fps; examples/record-mp4.js makes a timed MP4 with sound)');
  console.log(`recorded ${recording ? '' : '(startLoopback refused) '}${blocks} blocks, ${wav.samples} samples, ` +
    `${(wav.samples / 48000).toFixed(2)} s of audio -> ${wavPath}${apart}`);
}
const onError = (what) => (error) => console.log(`${what}: ${error.message}` +
  (error.code === undefined ? '' : ` (code ${error.code})`));

const wav = openWav(wavPath);
let blocks = 0;
const recording = native.startLoopback((block, count, timeUs) => {
  wav.append(block);
  blocks += 1;
  if (firstTimes.audio === undefined) firstTimes.audio = timeUs;
}, undefined, undefined, {
  timestamps: true,
  onError: onError('loopback'),
  onEnd: () => {
    wav.close();
    closed();
  },
});
if (!recording) {
  wav.close();
  closed();
}

const output = fs.openSync(outputPath, 'w');
let packets = 0;
let keyframes = 0;
let bytes = 0;
const started = native.startCapture({
  fps: 30, maxHeight: 720, bitrate: 4000000, timestamps: true,
  onError: onError('capture'),
  onEnd: () => {
    fs.closeSync(output);
    closed();
  },
}, (packet, keyframe, timeUs) => {
  fs.writeSync(output, packet);
  packets += 1;
  bytes += packet.length;
  if (keyframe) keyframes += 1;
  if (firstTimes.video === undefined) firstTimes.video = timeUs;
});
if (!started) {
  console.log('startCapture answered false (its onError says why)');
  process.exitCode = 1;
  fs.closeSync(output);
  closed();
} else {
  setTimeout(() => native.requestKeyframe(), seconds * 500);
}
// What was queued before the stops is still delivered; each stream's onEnd
// follows its last delivery and closes its file.
setTimeout(() => {
  native.stopCapture();
  native.stopLoopback();
}, seconds * 1000);
