'use strict';
// Recordings of several sound sources (startRecording's audio as a list) on
// the stand-in machine: two sessions' tones mixed into one track with their
// gains, or each on a track of its own; a source that ends leaving the other
// going; a sound-only file that plays in headless Chromium; the whole
// system's sound; and a microphone, mixed or on its own track, followed to
// the next default when it is removed.
const assert = require('node:assert/strict');
const path = require('path');
const { test } = require('node:test');
const { tempDir, amplitudeAt } = require('./helpers');
const { skipRecording: skip, chromiumPath, runRecording, playInChromium, ffprobe, soundTrack } = require('./recording');

const noChromium = !chromiumPath && 'needs chromium (apt-get install chromium)';
const machine = (extra = '') => `adapter 0x1002 AMD Radeon RX 7800 XT
output 1 0 0 1920 1080
amf-runtime present
encoder real
endpoint present
session 4242 1 tone 330 level 0.4
process 4242 ${extra}C:\\Program Files\\Tone Player\\toneplayer.exe
session 5150 1 tone 880 level 0.4
process 5150 C:\\Program Files\\Voice Chat\\voicechat.exe
tone 480 10
`;

const record = (dir, file, options, scenario = machine(), ms = 3000) => runRecording(`
  const errors = [];
  const recording = await startRecording(${JSON.stringify(file)}, { ...${options}, onError: (e) => errors.push({ code: e.code, stream: e.stream, source: e.source }) });
  await sleep(${ms});
  const summary = await recording.stop();
  report({ summary, errors });`, { scenario, dir });

const streamsOf = (file) => ffprobe(file, ['-show_entries', 'stream=codec_type,channels']).streams.map((s) => `${s.codec_type}${s.channels ? `:${s.channels}` : ''}`);
// A track's tones over its last second.
const tonesOf = (file, track) => {
  const sound = soundTrack(file, track);
  const tail = sound.subarray(Math.max(0, sound.length - 48000));
  return { 330: amplitudeAt(tail, 330), 880: amplitudeAt(tail, 880), seconds: sound.length / 48000 };
};

test('record: two sources mixed into one track, each at its gain; or each on its own track with only its own tone', { skip, timeout: 120000 }, async (t) => {
  const dir = tempDir('sources');
  const cases = [
    ['mixed', "{ capture: { fps: 30, maxHeight: 240 }, audio: [{ processId: 4242 }, { processId: 5150, gain: 0.5 }] }", ['video', 'audio:2'],
      [{ 330: 0.4, 880: 0.2 }]],
    ['separate', "{ capture: { fps: 30, maxHeight: 240 }, audio: [{ processId: 4242 }, { processId: 5150 }], tracks: 'separate' }", ['video', 'audio:2', 'audio:2'],
      [{ 330: 0.4, 880: 0 }, { 330: 0, 880: 0.4 }]],
  ];
  const runs = await Promise.all(cases.map(([name, options]) => record(dir, `${name}.mp4`, options)));
  for (const [index, [name, , streams, tracks]] of cases.entries()) {
    await t.test(name, () => {
      const run = runs[index];
      assert.equal(run.status, 0, run.stderr);
      assert.deepEqual(run.result.errors, []);
      const file = path.join(dir, `${name}.mp4`);
      assert.deepEqual(streamsOf(file), streams);
      for (const [track, expected] of tracks.entries()) {
        const found = tonesOf(file, track);
        assert.ok(found.seconds > 2.5, `${name} track ${track}: ${found.seconds} s`);
        for (const hz of [330, 880]) {
          assert.ok(Math.abs(found[hz] - expected[hz]) < 0.03, `${name} track ${track}: ${hz} Hz at ${found[hz].toFixed(3)}, not ${expected[hz]}`);
        }
      }
    });
  }
});

test('record: a source whose process exits ends alone; the other source and the picture go on', { skip, timeout: 120000 }, async () => {
  const dir = tempDir('sources-exit');
  const run = await record(dir, 'exit.mp4', "{ capture: { fps: 30, maxHeight: 240 }, audio: [{ processId: 4242 }, { processId: 5150 }] }", machine('exits-after 500 '), 3000);
  assert.equal(run.status, 0, run.stderr);
  const file = path.join(dir, 'exit.mp4');
  const found = tonesOf(file, 0);
  assert.ok(found.seconds > 2.5, `${found.seconds} s`);
  assert.ok(found[330] < 0.02 && Math.abs(found[880] - 0.4) < 0.03, `the last second: 330 Hz at ${found[330]}, 880 Hz at ${found[880]}`);
  assert.ok(run.result.summary.videoFrames > 60, `${run.result.summary.videoFrames} pictures`);
  for (const error of run.result.errors) assert.deepEqual([error.stream, error.source], ['audio', 0]);
});

test('record: capture false records sound only, an .m4a that plays in Chromium to its end', { skip, timeout: 120000 }, async () => {
  const dir = tempDir('sources-m4a');
  const run = await record(dir, 'voice.m4a', '{ capture: false, audio: [{ processId: 5150 }] }');
  assert.equal(run.status, 0, run.stderr);
  const file = path.join(dir, 'voice.m4a');
  assert.deepEqual(streamsOf(file), ['audio:2']);
  assert.equal(run.result.summary.videoFrames, 0);
  const found = tonesOf(file, 0);
  assert.ok(Math.abs(found[880] - 0.4) < 0.03 && found.seconds > 2.5, JSON.stringify(found));
  if (noChromium) return;
  const played = await playInChromium(file, 1);
  assert.equal(played.ended, true, JSON.stringify(played));
  assert.ok(Math.abs(played.duration - found.seconds) < 0.1, JSON.stringify(played));
});

test('record: the whole system\'s sound, naming no process, has every session\'s tone', { skip, timeout: 60000 }, async () => {
  const dir = tempDir('sources-system');
  const run = await record(dir, 'system.m4a', '{ capture: false, audio: [{ system: true }] }');
  assert.equal(run.status, 0, run.stderr);
  const found = tonesOf(path.join(dir, 'system.m4a'), 0);
  for (const hz of [330, 880]) assert.ok(Math.abs(found[hz] - 0.4) < 0.03, `${hz} Hz at ${found[hz]}`);
});

// A microphone at 44.1 kHz, 16-bit mono (the engine converts it to 48 kHz
// float), and a second one that becomes the default when the first goes.
const microphones = (removedAtMs) => `capture-endpoint mic-1 default tone 1000 level 0.4 format 44100 1 16 Headset
capture-endpoint mic-2 default tone 600 level 0.4 Webcam
${removedAtMs ? `capture-endpoint-removed ${removedAtMs} mic-1\n` : ''}`;
const tonesAt = (sound, from, to, hzs) => {
  const part = sound.subarray(Math.floor(from * 48000), Math.floor(to * 48000));
  return Object.fromEntries(hzs.map((hz) => [hz, amplitudeAt(part, hz)]));
};

test('record: a process and the microphone mixed into one track, or each on its own, the microphone\'s tone at its pitch', { skip, timeout: 120000 }, async (t) => {
  const dir = tempDir('sources-microphone');
  const cases = [
    ['mixed', "{ capture: { fps: 30, maxHeight: 240 }, audio: [{ processId: 4242 }, { microphone: true }] }", [{ 330: 0.4, 1000: 0.4 }]],
    ['separate', "{ capture: { fps: 30, maxHeight: 240 }, audio: [{ processId: 4242 }, { microphone: 'mic-1' }], tracks: 'separate' }",
      [{ 330: 0.4, 1000: 0 }, { 330: 0, 1000: 0.4 }]],
  ];
  const runs = await Promise.all(cases.map(([name, options]) => record(dir, `${name}.mp4`, options, machine() + microphones(0))));
  for (const [index, [name, , tracks]] of cases.entries()) {
    await t.test(name, () => {
      const run = runs[index];
      assert.equal(run.status, 0, run.stderr);
      assert.deepEqual(run.result.errors, []);
      const file = path.join(dir, `${name}.mp4`);
      for (const [track, expected] of tracks.entries()) {
        const sound = soundTrack(file, track);
        const found = tonesAt(sound, sound.length / 48000 - 1, sound.length / 48000, [330, 1000]);
        for (const hz of [330, 1000]) {
          assert.ok(Math.abs(found[hz] - expected[hz]) < 0.05, `${name} track ${track}: ${hz} Hz at ${found[hz].toFixed(3)}, not ${expected[hz]}`);
        }
      }
    });
  }
});

test('record: the default microphone removed mid-recording: the next default takes over, the recording goes on', { skip, timeout: 120000 }, async () => {
  const dir = tempDir('sources-microphone-removed');
  const run = await record(dir, 'switch.mp4', "{ capture: { fps: 30, maxHeight: 240 }, audio: [{ microphone: true }] }", machine() + microphones(1500), 4000);
  assert.equal(run.status, 0, run.stderr);
  assert.deepEqual(run.result.errors, []);
  const sound = soundTrack(path.join(dir, 'switch.mp4'), 0);
  const seconds = sound.length / 48000;
  assert.ok(seconds > 3.5, `${seconds} s of sound`);
  const before = tonesAt(sound, 0.3, 1.1, [1000, 600]);
  const after = tonesAt(sound, seconds - 1, seconds, [1000, 600]);
  assert.ok(before[1000] > 0.3 && before[600] < 0.05, `before: ${JSON.stringify(before)}`);
  assert.ok(after[600] > 0.3 && after[1000] < 0.05, `after: ${JSON.stringify(after)}`);
});
