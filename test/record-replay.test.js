'use strict';
// The replay buffer (startReplayBuffer) on the stand-in machine: the last
// seconds of the screen and a session's sound, saved twice while it runs,
// each clip checked with ffprobe and ffmpeg and played in headless Chromium.
// The session sounds in bursts and the screen flashes white at the same
// moments of the monotonic clock, so a clip shows whether its sound is in
// step with its pictures.
const assert = require('node:assert/strict');
const path = require('path');
const { test } = require('node:test');
const { tempDir, amplitudeAt } = require('./helpers');
const { skipRecording: skip, chromiumPath, runRecording, analyse, playInChromium, assertEveryPictureShown, ffprobe, soundTrack, recordModule } = require('./recording');

const noChromium = !chromiumPath && 'needs chromium (apt-get install chromium)';
const machine = `adapter 0x1002 AMD Radeon RX 7800 XT
output 1 0 0 1920 1080
amf-runtime present
encoder real
capture flash 1000 100
audio-buffer 200
endpoint present
session 4242 1 tone 330 level 0.5 bursts 1000 100 0
process 4242 C:\\Program Files\\Tone Player\\toneplayer.exe
tone 480 10
`;

// Each burst against the nearest flash: how far apart, in ms.
function burstOffsetsMs(found) {
  return found.bursts.map((burst) => Math.min(...found.flashes.map((flash) => Math.abs(flash - burst))) * 1000);
}

test('replay buffer: 10 s saved after 25 s and again 5 s later, each clip 10 to 11 s from a key frame, in step, playable', { skip, timeout: 240000 }, async (t) => {
  const dir = tempDir('replay');
  const run = await runRecording(`
    const { startReplayBuffer } = require(${JSON.stringify(recordModule)});
    const buffer = await startReplayBuffer({ seconds: 10, capture: { fps: 30, maxHeight: 360 }, audio: { targetPid: 4242, includeTree: true } });
    const nowS = () => Number(process.hrtime.bigint() / 1000n) / 1e6;
    await sleep(25000);
    const firstAsked = nowS();
    const first = await buffer.save('first.mp4');
    await sleep(5000);
    const secondAsked = nowS();
    const second = await buffer.save('second.mp4');
    const refused = await buffer.save('first.mp4').then(() => null, (error) => [error.code, error.cause && error.cause.code]);
    await buffer.stop();
    const afterStop = await buffer.save('late.mp4').then(() => null, (error) => error.code);
    report({ first, second, refused, afterStop, late: fs.existsSync('late.mp4'), askedApart: secondAsked - firstAsked });`, { scenario: machine, dir });
  assert.equal(run.status, 0, run.stderr);
  const { first, second, refused, afterStop, late, askedApart } = run.result;
  assert.deepEqual(refused, ['ERR_RECORDING_WRITE', 'EEXIST'], 'a clip never replaces a file unless asked to');
  assert.deepEqual([afterStop, late], ['ERR_NOTHING_RECORDED', false]);
  // The second clip starts as much later than the first as it was asked for
  // later (each from a key frame up to a second before its start): the
  // buffer ran on while the first was written.
  const apart = (second.firstFrameTimeUs - first.firstFrameTimeUs) / 1e6;
  assert.ok(askedApart >= 5 && Math.abs(apart - askedApart) < 1.1, `clips ${apart} s apart, asked for ${askedApart} s apart`);
  for (const [name, summary] of [['first.mp4', first], ['second.mp4', second]]) {
    await t.test(name, async () => {
      const file = path.join(dir, name);
      const found = analyse(file);
      const video = found.streams.find((s) => s.codec_type === 'video');
      assert.ok(Number(video.duration) >= 10 && Number(video.duration) <= 11, `${name}: ${video.duration} s of pictures`);
      assert.ok(found.soundSeconds >= 10 && found.soundSeconds <= 11.2, `${name}: ${found.soundSeconds} s of sound`);
      const [firstPacket] = ffprobe(file, ['-select_streams', 'v:0', '-show_entries', 'packet=flags', '-read_intervals', '%+#1']).packets;
      assert.match(firstPacket.flags, /^K/, `${name} starts with a key frame`);
      assert.equal(summary.videoFrames, found.times.length);
      // Every burst but one cut by the clip's start has its flash within 5 ms.
      const offsets = burstOffsetsMs(found);
      assert.ok(offsets.length >= 9, `${name}: ${offsets.length} bursts`);
      const inStep = offsets.filter((ms) => ms <= 5);
      assert.ok(inStep.length >= offsets.length - 1, `${name}: bursts from their flashes ${offsets.map((ms) => ms.toFixed(1)).join(' ')} ms`);
      if (!noChromium) assertEveryPictureShown(await playInChromium(file, 1));
    });
  }
});

test('replay buffer: a sound-only buffer of two sources, and a wrong option refused before anything runs', { skip, timeout: 120000 }, async () => {
  const dir = tempDir('replay-sound');
  const run = await runRecording(`
    const { startReplayBuffer } = require(${JSON.stringify(recordModule)});
    const refusals = [];
    for (const options of [{}, { seconds: 0 }, { seconds: 5, audio: [{ processId: 4242, gain: -1 }] }, { seconds: 5, capture: false, audio: false }])
      refusals.push(await startReplayBuffer(options).then(() => null, (error) => [error.code, error.option]));
    const buffer = await startReplayBuffer({ seconds: 2, capture: false, audio: [{ processId: 4242 }, { processId: 5150 }] });
    await sleep(4000);
    const clip = await buffer.save('clip.m4a');
    await buffer.stop();
    report({ refusals, clip });`, { scenario: `${machine}session 5150 1 tone 880 level 0.5\nprocess 5150 C:\\\\chat.exe\n`, dir });
  assert.equal(run.status, 0, run.stderr);
  assert.deepEqual(run.result.refusals, [['ERR_INVALID_OPTION', 'seconds'], ['ERR_INVALID_OPTION', 'seconds'], ['ERR_INVALID_OPTION', 'audio[0].gain'], ['ERR_INVALID_OPTION', 'audio']]);
  const file = path.join(dir, 'clip.m4a');
  assert.deepEqual(ffprobe(file, ['-show_entries', 'stream=codec_type']).streams.map((s) => s.codec_type), ['audio']);
  const sound = soundTrack(file);
  assert.ok(sound.length >= 2 * 48000 && sound.length <= 2.3 * 48000, `${sound.length / 48000} s`);
  // Both sources mixed; the bursts of 4242 leave 5150's tone alone between them.
  const tail = sound.subarray(sound.length - 48000);
  for (const hz of [330, 880]) assert.ok(amplitudeAt(tail, hz) > 0.02, `${hz} Hz at ${amplitudeAt(tail, hz)}`);
});

test('replay buffer: beside a recording, each with its own capture stream', { skip, timeout: 120000 }, async (t) => {
  const dir = tempDir('replay-beside');
  const run = await runRecording(`
    if (typeof native.openCaptureStream !== 'function') return report({ lacks: true });
    const { startReplayBuffer } = require(${JSON.stringify(recordModule)});
    const recording = await startRecording('recording.mp4', { capture: { fps: 30, maxHeight: 240 } });
    const buffer = await startReplayBuffer({ seconds: 2, capture: { fps: 30, maxHeight: 240 }, audio: [{ processId: 4242 }] });
    await sleep(3500);
    const clip = await buffer.save('clip.mp4');
    await buffer.stop();
    const summary = await recording.stop();
    report({ clip, summary });`, { scenario: machine, dir });
  assert.equal(run.status, 0, run.stderr);
  if (run.result.lacks) return t.skip('the module has no openCaptureStream: openCapture runs on the one capture slot, which the recording holds');
  const { clip, summary } = run.result;
  assert.ok(summary.videoFrames > 80, `${summary.videoFrames} pictures recorded`);
  assert.ok(clip.durationMs >= 2000 && clip.durationMs <= 3100, `a clip of ${clip.durationMs} ms`);
  assert.equal(ffprobe(path.join(dir, 'clip.mp4'), ['-select_streams', 'v:0', '-show_entries', 'packet=flags', '-read_intervals', '%+#1']).packets[0].flags[0], 'K');
});
