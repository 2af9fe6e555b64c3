'use strict';
// Records the screen and one application's sound into an MP4 file that plays
// in any player or browser, until Ctrl-C, SIGTERM, SIGHUP (on Windows: the
// console window closed) or SIGBREAK; then the file is finished and the
// example exits. Killed outright, it leaves a file that plays up to its last
// second.
//   node examples/record-mp4.js [file=recording-<date>.mp4] [pid]
// Without a pid it records the session that plays loudest now (its peak
// level), or everything but this process when none plays.
const native = require('./native');
const { startRecording } = require('../record');

const stamp = new Date().toISOString().replace(/[:.]/g, '-');
const file = process.argv[2] || `recording-${stamp}.mp4`;
let pid = Number(process.argv[3]);
let includeTree = true;

if (!Number.isInteger(pid) || pid <= 0) {
  const playing = native.listAudioSessions().filter((s) => s.active && s.pid !== 0 && s.pid !== process.pid)
    .sort((a, b) => b.peak - a.peak)[0];
  if (playing) {
    pid = playing.pid;
    console.log(`sound: ${playing.name} (pid ${pid}, peak ${playing.peak.toFixed(2)})`);
  } else {
    pid = process.pid;
    includeTree = false;
    console.log('sound: no session plays; recording everything but this process');
  }
}

(async () => {
  const recording = await startRecording(file, {
    capture: { fps: 30, maxHeight: 720, bitrate: 6e6 },
    audio: { targetPid: pid, includeTree },
    // A stream that ends by itself leaves the other one recording.
    onError: (error) => console.error(`${error.stream} ended: ${error.message}`),
  });
  console.log(`recording to ${file}; Ctrl-C to stop`);
  let stopping = false;
  const finish = async (signal) => {
    if (stopping) process.exit(130); // a second signal does not wait
    stopping = true;
    const summary = await recording.stop();
    console.log(`${signal}: ${summary.file}: ${(summary.durationMs / 1000).toFixed(2)} s, ${summary.videoFrames} frames, ` +
      `${(summary.audioFrames / 48000).toFixed(2)} s of sound`);
    process.exit(0);
  };
  for (const signal of ['SIGINT', 'SIGTERM', 'SIGHUP', 'SIGBREAK']) process.on(signal, () => finish(signal));
})().catch((error) => {
  console.error(`recording failed: ${error.message}`);
  process.exit(1);
});
