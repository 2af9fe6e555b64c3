'use strict';
// The recording helper's file and stream handling: a file is never lost or
// clobbered, a refused start leaves nothing behind, a recording stops only
// its own streams, and the file stays playable when the disk fails or the
// sound ends early.
const assert = require('node:assert/strict');
const { spawnSync } = require('child_process');
const fs = require('fs');
const path = require('path');
const { test } = require('node:test');
const { tempDir } = require('./helpers');
const { skipRecording: skip, runRecording, analyse, ffprobe, decodeComplaints, mp4Boxes, findBox } = require('./recording');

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

test('record: paths that cannot be written and refused options reject at the start, leaving no file and no stream; a recording runs beside the module\'s own capture', { skip, timeout: 120000 }, async () => {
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
      ['beside a process-wide capture and loopback', 'beside.mp4', {}, true],
    ];
    const outcomes = [];
    for (const [label, file, options, busy] of tries) {
      if (busy) { native.startCapture({}, () => {}); native.startLoopback(() => {}); }
      const began = Date.now();
      try {
        const recording = await startRecording(file, { capture: { fps: 30, maxHeight: 240 }, ...options });
        outcomes.push({ label, resolved: true });
        await recording.stop();
      } catch (error) {
        outcomes.push({ label, code: error.code, name: error.name, option: error.option, cause: error.cause && error.cause.code,
          detail: error.detail, message: error.message, ms: Date.now() - began });
      }
      if (busy) { native.stopCapture(); native.stopLoopback(); }
    }
    // Nothing was left running: a recording starts and ends as usual.
    const recording = await startRecording('after.mp4', { capture: { fps: 30, maxHeight: 240 } });
    await sleep(500);
    report({ outcomes, after: await recording.stop(), files: fs.readdirSync('.').sort() });`, { scenario: amdMachine(), dir }));
  const byLabel = Object.fromEntries(result.outcomes.map((o) => [o.label, o]));
  // A file that cannot be made: the system's error is the cause.
  for (const [label, cause] of [['missing folder', 'ENOENT'], ['under a regular file', 'ENOTDIR'], ['an existing file', 'EEXIST'],
    ['a full disk', 'ENOSPC']]) {
    const { code, name } = byLabel[label];
    assert.deepEqual({ code, name, cause: byLabel[label].cause }, { code: 'ERR_RECORDING_WRITE', name: 'Error', cause }, label);
  }
  for (const [label, name, option] of [['fps as text', 'TypeError', 'capture.fps'], ['an AAC bit rate of 1', 'RangeError', 'audioBitrate']]) {
    const { code } = byLabel[label];
    assert.deepEqual({ code, name: byLabel[label].name, option: byLabel[label].option }, { code: 'ERR_INVALID_OPTION', name, option }, label);
  }
  // A stream's refusal: its kind, an English message, and the module's own words kept.
  for (const [label, code, detail] of [['a monitor that does not exist', 'ERR_MONITOR_NOT_FOUND', 'Monitor 7 nao existe']]) {
    const found = byLabel[label];
    assert.deepEqual([found.code, found.detail], [code, detail], label);
    assert.doesNotMatch(found.message, /nao/, label);
  }
  // Its streams are its own: it runs beside the module's one capture and loopback.
  assert.equal(byLabel['beside a process-wide capture and loopback'].resolved, true, JSON.stringify(byLabel['beside a process-wide capture and loopback']));
  assert.ok(result.after.videoFrames > 5, JSON.stringify(result.after));
  // Only the files that were there, the recordings that ran, and the scenario's own.
  assert.deepEqual(result.files.filter((f) => !f.startsWith('scenario-')), ['after.mp4', 'beside.mp4', 'kept.mp4', 'regular']);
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

// A small disk for the recording: a real tmpfs where this process may mount
// one (CI runs as root); elsewhere the child's file writes fail as a full
// disk's do, writing what fits and then answering ENOSPC.
function smallDisk(dir, bytes) {
  const mountPoint = path.join(dir, 'disk');
  fs.mkdirSync(mountPoint);
  const mounted = process.getuid?.() === 0 && spawnSync('mount', ['-t', 'tmpfs', '-o', `size=${bytes}`, 'tmpfs', mountPoint]).status === 0;
  const injected = mounted ? '' : `
    const writeSync = fs.writeSync;
    fs.writeSync = (fd, buffer, offset, length, position) => {
      if (typeof position !== 'number' || position + length <= ${bytes}) return writeSync(fd, buffer, offset, length, position);
      if (position < ${bytes}) return writeSync(fd, buffer, offset, ${bytes} - position, position);
      throw Object.assign(new Error('ENOSPC: no space left on device, write'), { code: 'ENOSPC', errno: -28, syscall: 'write' });
    };`;
  return { dir: mountPoint, mounted, injected, release: () => mounted && spawnSync('umount', [mountPoint]) };
}

test('record: a full disk during the recording reaches onError before the stop, and the file is cut to its last whole fragment, which decodes and plays to its end', { skip, timeout: 240000 }, async (t) => {
  const dir = tempDir('record-full');
  const disk = smallDisk(dir, 6 << 20);
  t.after(() => disk.release());
  // [label, the file, code, what runs before the recording, shell prefix]
  const cases = [
    [`a full disk (${disk.mounted ? 'a 6 MiB tmpfs' : 'writes failing past 6 MiB'})`, path.join(disk.dir, 'full.mp4'), 'ENOSPC', disk.injected],
    // A 4 MiB file size limit: past it writes fail (EFBIG) instead of ending the process.
    ['a file size limit', path.join(dir, 'limit.mp4'), 'EFBIG', '', "ulimit -f 8192; trap '' XFSZ"],
  ];
  const { playInChromium, assertEveryPictureShown, chromiumPath } = require('./recording');
  for (const [label, file, code, injected, shellPrefix] of cases) {
    const result = succeed(await runRecording(`${injected}
      const errors = [];
      let stopping = false;
      const recording = await startRecording(${JSON.stringify(file)}, { capture: { fps: 30, maxHeight: 720, bitrate: 20e6 },
        onError: (error) => errors.push({ stream: error.stream, code: error.code, cause: error.cause.code, beforeStop: !stopping }) });
      // Until the disk is full, however slowly a busy machine fills it.
      for (let waited = 0; waited < 60000 && errors.length === 0; waited += 100) await sleep(100);
      stopping = true;
      const stopped = await recording.stop().then(() => 'resolved', (error) => error.code + ' ' + error.cause.code);
      report({ errors, stopped });`, { scenario: amdMachine(), dir, shellPrefix }));
    assert.deepEqual(result.errors, [{ stream: 'file', code: 'ERR_RECORDING_WRITE', cause: code, beforeStop: true }], label);
    assert.equal(result.stopped, `ERR_RECORDING_WRITE ${code}`, label);
    // Kept off the small disk for the checks.
    const kept = path.join(dir, `kept-${path.basename(file)}`);
    fs.copyFileSync(file, kept);
    // The top-level boxes fill the file exactly, the last a fragment's samples.
    const bytes = fs.readFileSync(kept);
    const boxes = mp4Boxes(bytes);
    assert.deepEqual([boxes.at(-1).type, boxes.at(-1).end], ['mdat', bytes.length], `${label}: ${boxes.map((b) => b.type).join(' ')}`);
    assert.equal(decodeComplaints(kept), '', label);
    const found = analyse(kept);
    assert.ok(found.times.length > 10 && found.soundSeconds > 0.3, `${label}: ${found.times.length} pictures, ${found.soundSeconds} s of sound`);
    t.diagnostic(`${label}: ${bytes.length} bytes kept, ${found.times.length} pictures, ${found.soundSeconds.toFixed(2)} s of sound`);
    if (chromiumPath) {
      const played = await playInChromium(kept);
      assertEveryPictureShown(played);
      // The last picture lasts about as long as the steps between pictures,
      // which a loaded machine lengthens: the longest of this file's.
      const last = found.times.at(-1);
      const longestStep = Math.max(1 / 30, ...found.times.slice(1).map((time, i) => time - found.times[i]));
      assert.ok(played.duration > last && played.duration - last < longestStep + 0.1,
        `${label}: Chromium played ${played.duration} s, the last picture starts at ${last} s, pictures at most ${longestStep} s apart`);
    }
  }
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

test('record: a region, and a window, are recorded at their own size (or the size given) on both paths', { skip, timeout: 120000 }, async () => {
  const dir = tempDir('record-sizes');
  // A 1280 x 720 monitor on an AMD adapter, with a Media Foundation encoder
  // too, and a window whose client area is 640 x 360.
  const machine = `adapter 0x1002 AMD Radeon RX 7800 XT
output 1 0 0 1280 720
amf-runtime present
encoder real
mft async hardware AMD H.264 Encoder MFT
window 4242 100 100 640 391 colour FF0000 Tone Player
`;
  const region = '{ left: 100, top: 50, width: 480, height: 270 }';
  // [label, options, the path, the track's size]
  const cases = [
    ['a region, AMF', `{ capture: { encoder: 'amf', region: ${region} } }`, 'amf', [480, 270]],
    ['a region, Media Foundation', `{ capture: { encoder: 'mediafoundation', region: ${region} } }`, 'mediafoundation', [480, 270]],
    ['a region held to maxHeight, Media Foundation', `{ capture: { encoder: 'mediafoundation', region: ${region}, maxHeight: 180 } }`, 'mediafoundation', [320, 180]],
    ['a region with a size given, AMF', `{ capture: { encoder: 'amf', region: ${region}, size: { width: 640, height: 480 } } }`, 'amf', [640, 480]],
    ['a window, AMF', `{ window, capture: { encoder: 'amf' } }`, 'amf', [640, 360]],
    ['a window, Media Foundation', `{ window, capture: { encoder: 'mediafoundation' } }`, 'mediafoundation', [640, 360]],
  ];
  const { recorded } = succeed(await runRecording(`
    const window = native.listWindows().find((w) => w.title === 'Tone Player').handle;
    const recorded = [];
    for (const [n, options] of [${cases.map((c) => c[1]).join(', ')}].entries()) {
      const formats = [];
      options.capture = { ...options.capture, fps: 30, onFormat: (f) => formats.push(f) };
      const recording = await startRecording(n + '.mp4', { ...options, audio: false });
      await sleep(1000);
      const summary = await recording.stop();
      recorded.push({ frames: summary.videoFrames, encoders: [...new Set(formats.map((f) => f.encoder))] });
    }
    report({ recorded });`, { scenario: machine, dir }));
  for (const [n, [label, , encoder, size]] of cases.entries()) {
    assert.deepEqual(recorded[n].encoders, [encoder], label);
    const video = ffprobe(path.join(dir, `${n}.mp4`), ['-show_entries', 'stream=codec_type,width,height']).streams.find((s) => s.codec_type === 'video');
    assert.deepEqual([video.width, video.height], size, label);
    assert.ok(recorded[n].frames > 15, `${label}: ${recorded[n].frames} pictures`);
  }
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

// Where an HEVC track keeps its parameter sets: its sample entry, whether
// the entry's arrays say they are complete (type 32 VPS, 33 SPS, 34 PPS),
// and the NAL unit types of each sample, read by mediabunny's demuxer.
async function hevcParameterSets(file) {
  const bytes = fs.readFileSync(file);
  const [entry] = findBox(mp4Boxes(bytes), 'stsd').children;
  const hvcC = entry.children.find((box) => box.type === 'hvcC');
  const lengthSize = (bytes[hvcC.body + 21] & 3) + 1;
  const arrays = [];
  let at = hvcC.body + 23;
  for (let count = bytes[hvcC.body + 22]; count > 0; count--) {
    arrays.push({ complete: bytes[at] >> 7, type: bytes[at] & 0x3f });
    const units = bytes.readUInt16BE(at + 1);
    at += 3;
    for (let unit = 0; unit < units; unit++) at += 2 + bytes.readUInt16BE(at);
  }
  const mb = await import('mediabunny');
  const input = new mb.Input({ source: new mb.FilePathSource(file), formats: mb.ALL_FORMATS });
  const samples = [];
  try {
    for await (const packet of new mb.EncodedPacketSink(await input.getPrimaryVideoTrack()).packets()) {
      const types = [];
      for (let nal = 0; nal + lengthSize < packet.data.length;) {
        const length = packet.data.subarray(nal, nal + lengthSize).reduce((sum, byte) => sum * 256 + byte, 0);
        types.push((packet.data[nal + lengthSize] >> 1) & 0x3f);
        nal += lengthSize + length;
      }
      samples.push({ key: packet.type === 'key', types });
    }
  } finally {
    input.dispose?.();
  }
  return { entry: entry.type, arrays, samples };
}

test('record: HEVC recordings are hev1 tracks with their parameter sets in band, fragmented or plain; AV1 recordings av01 tracks that Chromium plays to their end', { skip, timeout: 180000 }, async (t) => {
  const dir = tempDir('record-codecs');
  const { chromiumPath, playInChromium, assertEveryPictureShown } = require('./recording');
  for (const [codec, fragmented, tag] of [['hevc', true, 'hev1'], ['hevc', false, 'hev1'], ['av1', true, 'av01']]) {
    const label = `${codec}, ${fragmented ? 'fragmented' : 'plain'}`;
    const file = path.join(dir, `${codec}-${fragmented ? 'fragmented' : 'plain'}.mp4`);
    const recorded = succeed(await runRecording(`
      let pictures = 0;
      const recording = await startRecording(${JSON.stringify(file)}, { fragmented: ${fragmented}, onPacket: () => { pictures++; },
        capture: { encoder: 'amf', codec: ${JSON.stringify(codec)}, bitDepth: 10, fps: 30, maxHeight: 360 } });
      // 3 s, and more than 60 pictures however long a busy machine's encoder takes for them.
      await sleep(3000);
      while (pictures <= 60) await sleep(50);
      report(await recording.stop());`, { scenario: amdMachine(), dir }));
    assert.ok(recorded.videoFrames > 60, `${label}: ${JSON.stringify(recorded)}`);
    const video = ffprobe(file, ['-count_frames', '-show_entries', 'stream=codec_type,codec_name,codec_tag_string,profile,pix_fmt,width,height,nb_read_frames'])
      .streams.find((s) => s.codec_type === 'video');
    assert.deepEqual([video.codec_name, video.codec_tag_string, video.profile, video.pix_fmt, video.width, video.height],
      [codec, tag, codec === 'hevc' ? 'Main 10' : 'Main', 'yuv420p10le', 640, 360], label);
    assert.equal(Number(video.nb_read_frames), recorded.videoFrames, `${label}: every picture decodes`);
    assert.equal(decodeComplaints(file), '', label);
    if (codec === 'hevc') {
      const { entry, arrays, samples } = await hevcParameterSets(file);
      assert.deepEqual(arrays.map((a) => a.type), [32, 33, 34], label);
      // The entry and the samples agree: in band ('hev1', incomplete arrays)
      // or only in the entry ('hvc1', complete arrays).
      const inBand = samples.some((sample) => sample.types.some((type) => type >= 32 && type <= 34));
      assert.equal(entry, inBand ? 'hev1' : 'hvc1', label);
      assert.deepEqual(arrays.map((a) => a.complete), inBand ? [0, 0, 0] : [1, 1, 1], label);
      // Every key frame brings its own: each fragment decodes by itself.
      const keys = samples.filter((sample) => sample.key);
      assert.ok(samples[0].key && keys.length >= 2, `${label}: ${keys.length} key frames`);
      for (const [n, key] of keys.entries()) assert.deepEqual([32, 33, 34].filter((type) => key.types.includes(type)), [32, 33, 34], `${label}: key frame ${n}: ${key.types}`);
    }
    if (codec === 'av1' && chromiumPath) {
      const played = await playInChromium(file);
      assertEveryPictureShown(played);
      assert.ok(Math.abs(played.duration - recorded.durationMs / 1000) < 0.5, `${JSON.stringify(played)}, recorded ${recorded.durationMs} ms`);
      assert.deepEqual([played.width, played.height], [640, 360]);
      t.diagnostic(`Chromium played the AV1 file: ${JSON.stringify(played)}`);
    }
  }
});
