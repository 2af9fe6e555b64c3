'use strict';
// Records what one process and its child processes play to a WAV file
// (mono, 48 kHz, 32-bit float). Without a pid it takes the first session
// that is playing now.
//   node examples/record-process-audio.js [pid] [seconds=5] [file=process.wav]
const native = require('./native');
const { openWav } = require('./wav-file');

let pid = Number(process.argv[2]);
const seconds = Number(process.argv[3]) || 5;
const file = process.argv[4] || 'process.wav';

if (!Number.isInteger(pid) || pid <= 0) {
  const playing = native.listAudioSessions().find((s) => s.active && s.pid !== 0);
  if (!playing) {
    console.error('no session is playing; give the pid of the process to record');
    process.exit(1);
  }
  pid = playing.pid;
  console.log(`recording ${playing.name} (pid ${pid}), the first session playing`);
}

const wav = openWav(file);
let gaps = 0;
const started = native.startLoopback((samples, count, timeUs, followsGap) => {
  wav.append(samples);
  if (followsGap) gaps += 1;
}, pid, true, {
  timestamps: true,
  // Process loopback needs Windows 10 build 20348 or later; older systems fail here. The
  // stream also ends here when the recorded process exits (an error without a code).
  onError: (error) => console.error(`loopback ended: ${error.message}` +
    (error.code === undefined ? '' : ` (code 0x${error.code.toString(16)})`)),
  onEnd: () => {
    wav.close();
    console.log(`${file}: ${wav.samples} samples, ${(wav.samples / 48000).toFixed(2)} s` +
      (gaps ? `, ${gaps} blocks after lost samples` : ''));
  },
});
if (!started) { // onError says why on the next turn
  wav.close();
  process.exitCode = 1;
}
setTimeout(() => native.stopLoopback(), seconds * 1000);
