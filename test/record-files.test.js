'use strict';
// The recording helper's file and stream handling: a file is never lost or
// clobbered, a refused start leaves nothing behind, a recording stops only
// its own streams, and the file stays playable when the disk fails or the
// sound ends early.
const assert = require('node:assert/strict');
const fs = require('fs');
const path = require('path');
const { test } = require('node:test');
const { tempDir } = require('./helpers');
const { skipRecording: skip, runRecording, analyse, ffprobe } = require('./recording');

const amdMachine = (extra = '') => `adapter 0x1002 AMD Radeon RX 7800 XT
output 1 0 0 1920 1080
amf-runtime present
encoder real
endpoint present
session 4242 1 tone 330 level 0.5
process 4242 C:\\Program Files\\Tone Player\\toneplayer.exe
tone 480 10
${extra}`;

const succeed = (run) => {
  assert.equal(run.status, 0, run.stderr);
  return run.result;
};

test('record: paths that cannot be written and refused options reject at the start, leaving no file and no stream', { skip, timeout: 120000 }, async () => {
  const dir = tempDir('record-refusals');
  fs.writeFileSync(path.join(dir, 'regular'), 'a file');
  fs.writeFileSync(path.join(dir, 'kept.mp4'), 'an earlier recording');
  const result = succeed(await runRecording(`
    const tries = [
      ['missing folder', 'no/such/folder/out.mp4', {}],
      ['under a regular file', 'regular/out.mp4', {}],
      ['an existing file', 'kept.mp4', {}],
      ['a full disk', '/dev/full', { overwrite: true }],
      ['fps as text', 'fps.mp4', { capture: { fps: '30' } }],
      ['an AAC bit rate of 1', 'bitrate.mp4', { audioBitrate: 1 }],
      ['a monitor that does not exist', 'monitor.mp4', { capture: { monitor: 7 } }],
      ['a process-wide capture already running', 'busy.mp4', {}, true],
    ];
    const outcomes = [];
    for (const [label, file, options, busy] of tries) {
      if (busy) native.startCapture({}, () => {});
      const began = Date.now();
      try {
        const recording = await startRecording(file, { capture: { fps: 30, maxHeight: 240 }, ...options });
        outcomes.push({ label, resolved: true });
        await recording.stop();
      } catch (error) {
        outcomes.push({ label, code: error.code || error.name, message: error.message, ms: Date.now() - began });
      }
      if (busy) native.stopCapture();
    }
    // Nothing was left running: a recording starts and ends as usual.
    const recording = await startRecording('after.mp4', { capture: { fps: 30, maxHeight: 240 } });
    await sleep(500);
    report({ outcomes, after: await recording.stop(), files: fs.readdirSync('.').sort() });`, { scenario: amdMachine(), dir }));
  const byLabel = Object.fromEntries(result.outcomes.map((o) => [o.label, o]));
  for (const [label, code] of [['missing folder', 'ENOENT'], ['under a regular file', 'ENOTDIR'], ['an existing file', 'EEXIST'],
    ['a full disk', 'ENOSPC'], ['fps as text', 'TypeError'], ['an AAC bit rate of 1', 'RangeError']]) {
    assert.equal(byLabel[label].code, code, `${label}: ${JSON.stringify(byLabel[label])}`);
  }
  assert.match(byLabel['a monitor that does not exist'].message, /Monitor 7 nao existe/);
  assert.match(byLabel['a process-wide capture already running'].message, /Captura ja esta rodando/);
  assert.ok(result.after.videoFrames > 5, JSON.stringify(result.after));
  // Only the files that were there, the one recording that ran, and the scenario's own.
  assert.deepEqual(result.files.filter((f) => !f.startsWith('scenario-')), ['after.mp4', 'kept.mp4', 'regular']);
  assert.equal(fs.readFileSync(path.join(dir, 'kept.mp4'), 'utf8'), 'an earlier recording');
  assert.ok(fs.statSync('/dev/full').isCharacterDevice(), 'the device was left as it is');
});

test('record: a second start while one runs is refused and leaves the first file whole; overwrite replaces only a started recording', { skip, timeout: 120000 }, async () => {
  const dir = tempDir('record-twice');
  fs.writeFileSync(path.join(dir, 'old.mp4'), 'replace me');
  const result = succeed(await runRecording(`
    const first = await startRecording('take.mp4', { capture: { fps: 30, maxHeight: 240 } });
    const refusals = [];
    for (const [file, options] of [['take.mp4', {}], ['take.mp4', { overwrite: true }], ['other.mp4', {}]]) {
      await startRecording(file, options).then(() => refusals.push('started'), (error) => refusals.push(error.message));
    }
    await sleep(1500);
    const summary = await first.stop();
    const replaced = await startRecording('old.mp4', { overwrite: true, fragmented: false, capture: { fps: 30, maxHeight: 240 } });
    await sleep(500);
    const plain = await replaced.stop();
    report({ refusals, summary, plain, files: fs.readdirSync('.').sort() });`, { scenario: amdMachine(), dir }));
  assert.equal(result.refusals.length, 3);
  for (const message of result.refusals) assert.match(message, /a recording is already running \(take\.mp4\)/);
  const found = analyse(path.join(dir, 'take.mp4'));
  assert.equal(found.times.length, result.summary.videoFrames);
  assert.ok(result.summary.videoFrames > 30, JSON.stringify(result.summary));
  assert.deepEqual(result.files.filter((f) => !f.startsWith('scenario-')), ['old.mp4', 'take.mp4']);
  // Replaced by a plain MP4: one index, no fragments.
  const replaced = analyse(path.join(dir, 'old.mp4'));
  assert.equal(replaced.times.length, result.plain.videoFrames);
  assert.ok(result.plain.videoFrames > 5 && result.plain.fragmented === false, JSON.stringify(result.plain));
  const bytes = fs.readFileSync(path.join(dir, 'old.mp4'));
  assert.deepEqual([bytes.includes('moof'), bytes.includes('moov')], [false, true]);
});

test('record: a full disk during the recording reaches onError at once, and what was written plays', { skip, timeout: 120000 }, async () => {
  const dir = tempDir('record-full');
  // A 4 MiB file size limit stands for the full disk: past it writes fail
  // (EFBIG) instead of ending the process.
  const result = succeed(await runRecording(`
    const errors = [];
    const recording = await startRecording('full.mp4', { capture: { fps: 30, maxHeight: 720, bitrate: 20e6 },
      onError: (error) => errors.push({ stream: error.stream, code: error.code, at: Date.now() }) });
    const began = Date.now();
    await sleep(6000);
    const stopped = await recording.stop().then(() => 'resolved', (error) => error.code);
    report({ errors, began, stopped });`, { scenario: amdMachine(), dir, shellPrefix: "ulimit -f 8192; trap '' XFSZ" }));
  assert.equal(result.errors.length, 1, JSON.stringify(result.errors));
  assert.deepEqual([result.errors[0].stream, result.errors[0].code], ['file', 'EFBIG']);
  assert.ok(result.errors[0].at - result.began < 4000, `reported ${result.errors[0].at - result.began} ms in`);
  assert.equal(result.stopped, 'EFBIG');
  const found = analyse(path.join(dir, 'full.mp4'));
  assert.ok(found.times.length > 10 && found.soundSeconds > 0.3, `${found.times.length} pictures, ${found.soundSeconds} s of sound`);
});

test('record: when the picture ends early the sound goes on, the stop leaves a preview started afterwards running; sound that ends early is kept up in the file as it goes', { skip, timeout: 120000 }, async () => {
  const dir = tempDir('record-early');
  // The AMF display capture fails for good from its 45th query on; the
  // application then starts a preview of its own, through Media Foundation.
  const videoEnds = succeed(await runRecording(`
    const errors = [];
    let previewPackets = 0;
    const recording = await startRecording('video-ends.mp4', { capture: { fps: 30, maxHeight: 240 },
      onError: (error) => errors.push(error.stream) });
    while (!errors.includes('video')) await sleep(20);
    native.startCapture({ encoder: 'mediafoundation', fps: 30, maxHeight: 240 }, () => { previewPackets++; });
    await sleep(1500);
    const summary = await recording.stop();
    const before = previewPackets;
    await sleep(500);
    native.stopCapture();
    report({ errors, summary, previewAfterStop: previewPackets - before });`, { scenario: amdMachine('fail QueryOutput AMFDisplayCapture #45+\nmft sync software Software H.264 Encoder\n'), dir }));
  assert.ok(videoEnds.previewAfterStop > 5, `the preview delivered ${videoEnds.previewAfterStop} packets after the recording's stop`);
  const found = analyse(path.join(dir, 'video-ends.mp4'));
  assert.ok(found.soundSeconds > found.times.at(-1) + 1, `sound ${found.soundSeconds} s, the last picture at ${found.times.at(-1)} s`);

  // The recorded application exits after a second: the file's sound track
  // keeps up with the pictures while the recording goes on.
  const soundEnds = succeed(await runRecording(`
    const recording = await startRecording('sound-ends.mp4', { capture: { fps: 30, maxHeight: 240 },
      audio: { targetPid: 4242, includeTree: true }, onError: () => {} });
    await sleep(4500);
    fs.copyFileSync('sound-ends.mp4', 'so-far.mp4'); // the fragments written before the stop
    const summary = await recording.stop();
    report({ summary });`, { scenario: amdMachine().replace('process 4242 C', 'process 4242 exits-after 1000 C'), dir }));
  const soFar = ffprobe(path.join(dir, 'so-far.mp4'), ['-show_entries', 'stream=codec_type,duration']).streams;
  const soundSoFar = Number(soFar.find((s) => s.codec_type === 'audio').duration);
  assert.ok(soundSoFar > 2.5, `the sound track held ${soundSoFar} s before the stop`);
  assert.equal(soundEnds.summary.audioGapMs, 0);
  const whole = analyse(path.join(dir, 'sound-ends.mp4'));
  assert.ok(Math.abs(whole.soundStart + whole.soundSeconds - (whole.times.at(-1) + 1 / 30)) < 0.05, 'both tracks end together');
});

test('record: pause and resume skip the pause in the file; progress about once a second; key frames on request', { skip, timeout: 120000 }, async () => {
  const dir = tempDir('record-pause');
  const result = succeed(await runRecording(`
    const progress = [];
    const keys = [];
    const recording = await startRecording('paused.mp4', { capture: { fps: 30, maxHeight: 240 },
      onProgress: (p) => progress.push(p), onPacket: (packet, keyframe, timeUs) => { if (keyframe) keys.push(Date.now()); } });
    await sleep(1200);
    recording.pause();
    await sleep(1500);
    recording.resume();
    await sleep(1200);
    const asked = Date.now();
    recording.requestKeyframe();
    recording.setBitrate(2e6);
    await sleep(300);
    const summary = await recording.stop();
    report({ progress, summary, keyAfterRequest: keys.filter((t) => t >= asked).length });`, { scenario: amdMachine(), dir }));
  const found = analyse(path.join(dir, 'paused.mp4'));
  const end = found.times.at(-1);
  assert.ok(end > 2.4 && end < 3, `the file ends at ${end} s: the 1.5 s pause is not in it`);
  const steps = found.times.slice(1).map((t, i) => t - found.times[i]);
  assert.ok(Math.max(...steps) < 0.2, `a step of ${Math.max(...steps)} s between pictures`);
  assert.ok(Math.abs(found.soundStart + found.soundSeconds - (end + 1 / 30)) < 0.05, 'the sound skips the pause too');
  assert.ok(result.progress.length >= 2 && result.progress.length <= 5, JSON.stringify(result.progress));
  assert.ok(result.progress.every((p, i) => i === 0 || (p.bytes >= result.progress[i - 1].bytes && p.durationMs > result.progress[i - 1].durationMs)));
  assert.ok(result.keyAfterRequest >= 1, 'no key frame after the request');
});

test('record: blocks whose time the system flags as wrong follow the sound before them', { skip, timeout: 60000 }, async () => {
  const dir = tempDir('record-uncertain');
  // Those packets claim to start 50 ms late. The audio engine keeps 200 ms,
  // so that a busy machine's late reads lose nothing: any silence would be
  // the placement's.
  const { summary } = succeed(await runRecording(`
    const recording = await startRecording('uncertain.mp4', { capture: { fps: 30, maxHeight: 240 } });
    await sleep(2000);
    report({ summary: await recording.stop() });`, { scenario: amdMachine('audio-time-error 30 31 80 120\naudio-buffer 200\n'), dir }));
  assert.deepEqual([summary.audioGapMs, summary.audioDroppedMs], [0, 0], JSON.stringify(summary));
  assert.ok(summary.audioFrames > 48000, JSON.stringify(summary));
});

test('record: a display mode change keeps one picture size in the file, the new mode letterboxed into it', { skip, timeout: 60000 }, async () => {
  const dir = tempDir('record-mode');
  const { formats } = succeed(await runRecording(`
    const formats = [];
    const recording = await startRecording('mode.mp4', { capture: { fps: 30, maxHeight: 360, onFormat: (f) => formats.push(f) } });
    await sleep(4000);
    await recording.stop();
    report({ formats });`, { scenario: amdMachine('capture mode 60 1280 1024\n'), dir }));
  assert.deepEqual(formats.map((f) => [f.width, f.height, f.captureWidth, f.captureHeight]), [[640, 360, 1920, 1080], [640, 360, 1280, 1024]]);
  const found = analyse(path.join(dir, 'mode.mp4'));
  assert.ok(found.frames.length > 90, `${found.frames.length} pictures`);
  assert.deepEqual([...new Set(found.frames.map((f) => `${f.width}x${f.height}`))], ['640x360']);
  const video = found.streams.find((s) => s.codec_type === 'video');
  assert.deepEqual([video.width, video.height], [640, 360]);
});

// The strongest frequency of a mono track's first second, by counting
// upward zero crossings.
function toneOf(file) {
  const pcm = require('child_process').execFileSync('ffmpeg', ['-v', 'error', '-i', file, '-map', '0:a:0', '-ac', '1',
    '-ss', '0.5', '-t', '1', '-f', 'f32le', '-'], { maxBuffer: 1 << 26 });
  const sound = new Float32Array(pcm.buffer, pcm.byteOffset, pcm.length / 4);
  let crossings = 0;
  for (let i = 1; i < sound.length; i++) if (sound[i - 1] < 0 && sound[i] >= 0) crossings++;
  return crossings / (sound.length / 48000);
}

test('record: one application in one line: { window } records its client area and its process tree\'s sound', { skip, timeout: 120000 }, async () => {
  const dir = tempDir('record-window');
  // The tone player's window (client area 640 x 360), the voice chat's beside it.
  const machine = `adapter 0x10DE NVIDIA GeForce RTX 4070
output 1 0 0 1920 1080
mft async hardware NVIDIA H.264 Encoder MFT
endpoint present
session 4242 1 tone 330 level 0.5
process 4242 C:\\Program Files\\Tone Player\\toneplayer.exe
session 5150 1 tone 880 level 0.5
process 5150 C:\\Program Files\\Voice Chat\\voicechat.exe
tone 480 10
window 5150 900 100 500 400 colour 0000FF Voice Chat
window 4242 100 100 640 391 colour FF0000 Tone Player
`;
  const { recorded, refusals } = succeed(await runRecording(`
    const window = native.listWindows().find((w) => w.title === 'Tone Player').handle;
    const refusals = [];
    for (const options of [{ window: String(window) }, { window, capture: { monitor: 0 } }, { window: 0x10030 }]) {
      await startRecording('refused.mp4', options).catch((error) => refusals.push(error.message));
    }
    const recording = await startRecording('app.mp4', { window });
    await sleep(2500);
    report({ recorded: await recording.stop(), refusals });`, { scenario: machine, dir }));
  assert.deepEqual(refusals, ['startRecording: window must be a handle from listWindows()',
    'startRecording: window records a window: no capture.monitor or capture.region with it',
    'startRecording: window 65584 is not one listWindows() lists: give audio.targetPid, or audio: false']);
  assert.equal(fs.existsSync(path.join(dir, 'refused.mp4')), false);
  assert.ok(recorded.videoFrames > 30 && recorded.audioFrames > 48000, JSON.stringify(recorded));
  const file = path.join(dir, 'app.mp4');
  const video = ffprobe(file, ['-show_entries', 'stream=codec_type,width,height']).streams.find((s) => s.codec_type === 'video');
  assert.deepEqual([video.width, video.height], [640, 360]);
  // The tone player's 330 Hz, not the voice chat's 880 Hz nor the system's 480 Hz.
  const tone = toneOf(file);
  assert.ok(Math.abs(tone - 330) < 15, `${tone} Hz`);
});

test('record: HEVC and AV1 recordings hold hvc1 and av01 tracks; Chromium plays the AV1 file to its end', { skip, timeout: 180000 }, async (t) => {
  const dir = tempDir('record-codecs');
  const { chromiumPath, playInChromium, assertEveryPictureShown } = require('./recording');
  for (const [codec, tag, profile] of [['hevc', 'hvc1', 'Main'], ['av1', 'av01', 'Main']]) {
    const file = path.join(dir, `${codec}.mp4`);
    const recorded = succeed(await runRecording(`
      let pictures = 0;
      const recording = await startRecording(${JSON.stringify(file)}, { onPacket: () => { pictures++; },
        capture: { encoder: 'amf', codec: ${JSON.stringify(codec)}, bitDepth: 10, fps: 30, maxHeight: 360 } });
      // 3 s, and more than 60 pictures however long a busy machine's encoder takes for them.
      await sleep(3000);
      while (pictures <= 60) await sleep(50);
      report(await recording.stop());`, { scenario: amdMachine(), dir }));
    assert.ok(recorded.videoFrames > 60, JSON.stringify(recorded));
    const video = ffprobe(file, ['-count_frames', '-show_entries', 'stream=codec_type,codec_name,codec_tag_string,profile,pix_fmt,width,height,nb_read_frames'])
      .streams.find((s) => s.codec_type === 'video');
    assert.deepEqual([video.codec_name, video.codec_tag_string, video.profile, video.pix_fmt, video.width, video.height],
      [codec, tag, codec === 'hevc' ? 'Main 10' : profile, 'yuv420p10le', 640, 360]);
    assert.equal(Number(video.nb_read_frames), recorded.videoFrames, 'every picture decodes');
    if (codec === 'av1' && chromiumPath) {
      const played = await playInChromium(file);
      assertEveryPictureShown(played);
      assert.ok(Math.abs(played.duration - recorded.durationMs / 1000) < 0.5, `${JSON.stringify(played)}, recorded ${recorded.durationMs} ms`);
      assert.deepEqual([played.width, played.height], [640, 360]);
      t.diagnostic(`Chromium played the AV1 file: ${JSON.stringify(played)}`);
    }
  }
});
