'use strict';
// The recording helper (record.js) on the stand-in machine: the screen and
// the sessions' sound into one MP4, checked with ffprobe/ffmpeg and played in
// headless Chromium. The sessions sound in bursts and the screen flashes
// white at the same moments of the monotonic clock, so the file shows
// whether picture and sound were placed by their capture times.
const assert = require('node:assert/strict');
const crypto = require('crypto');
const { execFileSync } = require('child_process');
const path = require('path');
const { test } = require('node:test');
const { tempDir } = require('./helpers');
const { skipRecording: skip, chromiumPath, runRecording, analyse, sampleHash, playInChromium, assertEveryPictureShown } = require('./recording');

const noChromium = !chromiumPath && 'needs chromium (apt-get install chromium)';
const fps = 30;
const sessions = (bursts) => `endpoint present
session 4242 1 tone 330 level 0.5${bursts ? ' bursts 1000 100 0' : ''}
process 4242 C:\\Program Files\\Tone Player\\toneplayer.exe
session 5150 1 tone 880 level 0.5${bursts ? ' bursts 1000 100 500' : ''}
process 5150 C:\\Program Files\\Voice Chat\\voicechat.exe
tone 480 10
`;
// The default machine, its two sessions in bursts of 100 ms: toneplayer.exe on
// each second, voicechat.exe half a second later; the screen flashes with
// both. The audio engine keeps 200 ms unread instead of 10, so that a busy
// machine's late reads lose no sound: these cases are about placing it.
const flashingMachine = (ppm) => `adapter 0x1002 AMD Radeon RX 7800 XT
output 1 0 0 1920 1080
amf-runtime present
encoder real
capture flash 500 100
audio-clock ${ppm}
audio-buffer 200
${sessions(true)}`;
// A machine without AMD: Media Foundation's encoder, a desktop presenting
// at its own rate.
const mediaFoundationMachine = (presents) => `adapter 0x10DE NVIDIA GeForce RTX 4070
output 1 0 0 1920 1080
mft async hardware NVIDIA H.264 Encoder MFT
desktop presents ${presents}
${sessions(false)}`;

// Records `seconds` with the default options but `options`; reports the
// summary and every packet handed to onPacket (its capture time, key flag
// and the hash of the sample it makes).
function record(file, seconds, dir, scenario, options = '{}', extra = {}) {
  return runRecording(`
    const crypto = require('crypto');
    const packets = [];
    const sampleHash = ${sampleHash.toString()};
    // 'started' once the first picture is in: a kill counts from there.
    const recording = await startRecording(${JSON.stringify(file)}, { capture: { fps: ${fps}, maxHeight: 360 },
      onPacket: (packet, keyframe, timeUs) => {
        if (packets.push({ timeUs, keyframe, hash: sampleHash(packet) }) === 1) console.log('started');
      }, ...${options} });
    await sleep(${seconds * 1000});
    const summary = await recording.stop();
    report({ summary, packets });`, { scenario, dir, ...extra });
}

function assertRecorded(run) {
  assert.equal(run.status, 0, run.stderr);
  return run.result;
}

// Each burst with the flash of the frame captured at the same moment; the
// largest distance between the two, in ms. On a busy machine the capture may
// skip frames while JavaScript is behind (it hands the latest picture, not a
// backlog): a flash whose first white frame was skipped begins late in the
// file, and a burst may fall where no frame was taken. Those are not placed;
// every other one is, and most must be: a flash falls in a skip about as
// often as the skips cover the file, so at most a tenth of them, or twice
// the skips' share of the file where that is more.
function assertInStep(found, label) {
  assert.ok(found.flashes.length >= 2, `${label}: ${found.flashes.length} flashes`);
  const period = 1 / fps;
  const skips = found.times.slice(1).map((time, i) => [found.times[i], time]).filter(([from, to]) => to - from > 1.5 * period);
  const inSkip = (t) => skips.some(([from, to]) => t > from - 0.010 && t < to + 0.010);
  const seen = found.flashes.filter((flash) => !inSkip(flash));
  const skipShare = skips.reduce((sum, [from, to]) => sum + (to - from) + 0.020, 0) / (found.times.at(-1) - found.times[0]);
  const allowed = Math.max(Math.floor(0.1 * found.flashes.length), Math.ceil(2 * skipShare * found.flashes.length));
  assert.ok(seen.length >= 2 && found.flashes.length - seen.length <= allowed,
    `${label}: ${seen.length} of ${found.flashes.length} flashes begin where no frame was skipped (skips cover ${(100 * skipShare).toFixed(1)} % of the file)`);
  let worst = 0;
  for (const flash of seen) {
    const burst = found.bursts.reduce((best, t) => (Math.abs(t - flash) < Math.abs(best - flash) ? t : best), Infinity);
    assert.ok(Math.abs(burst - flash) <= 0.010, `${label}: the flash at ${flash.toFixed(3)} s, its burst at ${burst.toFixed(4)} s`);
    worst = Math.max(worst, Math.abs(burst - flash) * 1000);
  }
  // Nothing sounds without its flash, but where frames were skipped, with a
  // flash begun before the file (white from its first frame), or after the last frame.
  const second = found.times[1];
  const last = found.times.at(-1);
  const alone = found.bursts.filter((burst) => burst > second + 0.010 && burst < last && !inSkip(burst) &&
    !found.flashes.some((flash) => Math.abs(flash - burst) <= 0.010));
  assert.deepEqual(alone, [], `${label}: bursts without their flash`);
  return worst;
}

// The file's pictures are exactly what onPacket was handed, each at its
// capture time (within 1 ms; the file's timescale is 1/57600 s), none at the
// same time as another. The times are read by mediabunny's demuxer from the
// fragments' own decode times and durations.
async function assertPicturesAtCaptureTimes(file, packets, label) {
  const mb = await import('mediabunny');
  const input = new mb.Input({ source: new mb.FilePathSource(file), formats: mb.ALL_FORMATS });
  const samples = [];
  try {
    const track = await input.getPrimaryVideoTrack();
    for await (const sample of new mb.EncodedPacketSink(track).packets()) {
      samples.push({ time: sample.timestamp, duration: sample.duration, key: sample.type === 'key', hash: crypto.createHash('md5').update(sample.data).digest('hex') });
    }
  } finally {
    input.dispose?.();
  }
  assert.equal(samples.length, packets.length, `${label}: ${samples.length} samples, ${packets.length} packets handed to onPacket`);
  const origin = packets[0].timeUs;
  let worst = 0;
  let worstAt = 0;
  samples.forEach((sample, i) => {
    assert.equal(sample.hash, packets[i].hash, `${label}: sample ${i} is not packet ${i}`);
    assert.equal(sample.key, packets[i].keyframe, `${label}: sample ${i}'s key flag`);
    const off = Math.abs(sample.time * 1e6 - (packets[i].timeUs - origin));
    if (off > worst) [worst, worstAt] = [off, i];
    if (i > 0) assert.ok(sample.time > samples[i - 1].time, `${label}: sample ${i} at ${sample.time}, after ${samples[i - 1].time}`);
    // A picture lasts until the next one: a player that seeks by the
    // samples' durations shows the picture that is on screen at that time.
    if (i + 1 < samples.length) {
      const gap = samples[i + 1].time - sample.time;
      assert.ok(Math.abs(sample.duration - gap) < 1e-4, `${label}: sample ${i} at ${sample.time} lasts ${sample.duration} s, the next comes ${gap} s later`);
    }
  });
  assert.ok(worst <= 1000, `${label}: picture ${worstAt} of ${samples.length} at ${samples[worstAt].time} s, ${worst} us from its capture time`);
  return worst;
}

test('record: screen and sound into one MP4, placed by capture time, in step over a minute, playable in Chromium', { skip, timeout: 240000 }, async (t) => {
  const dir = tempDir('record');
  const short = path.join(dir, 'five.mp4');
  const long = path.join(dir, 'minute.mp4');
  const [shortRun, longRun] = await Promise.all([record(short, 5, dir, flashingMachine(500)), record(long, 60, dir, flashingMachine(500))]);
  const { summary: shortSummary, packets } = assertRecorded(shortRun);
  const { summary: longSummary } = assertRecorded(longRun);

  await t.test('stereo by default; both tracks end together, within a frame of the pictures\' span', async () => {
    const found = analyse(short);
    const video = found.streams.find((s) => s.codec_type === 'video');
    const audio = found.streams.find((s) => s.codec_type === 'audio');
    assert.equal(video.codec_name, 'h264');
    assert.deepEqual([audio.codec_name, audio.channels, audio.sample_rate], ['aac', 2, '48000']);
    const span = (shortSummary.lastFrameTimeUs - shortSummary.firstFrameTimeUs) / 1e6 + 1 / fps;
    assert.ok(span > 4.8 && span < 5.3, `span ${span}`);
    const videoEnd = Number(video.duration);
    const soundEnd = found.soundStart + found.soundSeconds;
    assert.ok(Math.abs(soundEnd - videoEnd) <= 1 / fps, `sound ends at ${soundEnd} s, pictures at ${videoEnd} s`);
    assert.ok(Math.abs(videoEnd - span) <= 2 / fps, `pictures end at ${videoEnd} s beside a span of ${span.toFixed(3)} s`);
    assert.equal(found.times.length, shortSummary.videoFrames);
    assert.equal(shortSummary.fragmented, true);
    t.diagnostic(`5 s: ${found.flashes.length} flashes, each burst within ${assertInStep(found, '5 s').toFixed(2)} ms`);
    assert.ok(found.flashes.length >= 9, `${found.flashes.length} flashes in 5 s`);
    await assertPicturesAtCaptureTimes(short, packets, '5 s');
  });

  await t.test('a minute with a sound card 500 ppm slow: the last burst still with its flash, made up without silence', () => {
    const found = analyse(long);
    const worst = assertInStep(found, '60 s');
    t.diagnostic(`60 s: ${found.flashes.length} flashes, each burst within ${worst.toFixed(2)} ms; the slow clock made up by ${longSummary.audioDriftMs.toFixed(1)} ms of repeated samples`);
    assert.ok(found.flashes.at(-1) > 59, `the last flash at ${found.flashes.at(-1)}`);
    // 500 ppm of 60 s is 30 ms, and no silence was put in for it.
    assert.ok(longSummary.audioDriftMs > 20 && longSummary.audioDriftMs < 40, `${longSummary.audioDriftMs} ms`);
    assert.equal(longSummary.audioGapMs, 0);
  });

  await t.test('headless Chromium plays the file to its end, every frame', { skip: noChromium }, async () => {
    const played = await playInChromium(short);
    assertEveryPictureShown(played);
    assert.ok(Math.abs(played.duration - 5) < 0.3, `duration ${played.duration}`);
    assert.deepEqual([played.width, played.height], [640, 360]);
    t.diagnostic(`Chromium: ${played.pictures} pictures, ${played.missed.length} skipped by its compositor and shown when sought`);
  });
});

test('record: pictures at irregular capture times keep them exactly; Chromium shows every one at its time', { skip, timeout: 180000 }, async (t) => {
  const dir = tempDir('record-irregular');
  const cases = [[30, 45], [50, 60]];
  const runs = await Promise.all(cases.map(([rate, presents]) => record(path.join(dir, `${rate}-${presents}.mp4`), 5, dir,
    mediaFoundationMachine(presents), `{ capture: { fps: ${rate}, maxHeight: 180 } }`)));
  for (const [n, [rate, presents]] of cases.entries()) {
    await t.test(`${rate} fps against a desktop presenting ${presents} times a second`, async () => {
      const file = path.join(dir, `${rate}-${presents}.mp4`);
      const { packets } = assertRecorded(runs[n]);
      // The capture times themselves are not on a 1/fps grid.
      const steps = new Set(packets.slice(1).map((p, i) => Math.round((p.timeUs - packets[i].timeUs) / 1000)));
      assert.ok(steps.size > 1, `steps ${[...steps]}`);
      const worst = await assertPicturesAtCaptureTimes(file, packets, `${rate}/${presents}`);
      t.diagnostic(`${packets.length} pictures, the farthest ${worst.toFixed(0)} us from its capture time`);
      if (noChromium) return;
      const played = await playInChromium(file);
      assertEveryPictureShown(played);
      t.diagnostic(`Chromium: ${played.missed.length} skipped by its compositor and shown when sought`);
    });
  }
});

test('record: a recording killed 5 s in plays its first 4 s with sound', { skip, timeout: 120000 }, async () => {
  const dir = tempDir('record-kill');
  const file = path.join(dir, 'killed.mp4');
  const run = await record(file, 60, dir, flashingMachine(0), '{}', { killAfterMs: 5000 });
  assert.equal(run.signal, 'SIGKILL');
  const found = analyse(file);
  assert.ok(found.times.at(-1) >= 4, `pictures up to ${found.times.at(-1)} s`);
  assert.ok(found.soundStart + found.soundSeconds >= 4, `sound up to ${found.soundStart + found.soundSeconds} s`);
  assertInStep(found, 'killed');
  if (!noChromium) {
    const played = await playInChromium(file);
    assertEveryPictureShown(played);
    assert.ok(played.duration >= 4, JSON.stringify(played));
  }
});

test('record: 20 s with a sound card 2000 ppm fast: the tone never drops out', { skip, timeout: 120000 }, async (t) => {
  const dir = tempDir('record-drift');
  const file = path.join(dir, 'drift.mp4');
  const { summary } = assertRecorded(await record(file, 20, dir, flashingMachine(-2000).replace(/ bursts \d+ \d+ \d+/g, ''), '{ audio: { targetPid: 4242, includeTree: true } }'));
  const { sound } = analyse(file);
  // The level of every 3 ms stretch (a period of the 330 Hz tone), past the
  // first and last tenth of a second.
  const window = 144;
  const levels = [];
  for (let start = 4800; start + window < sound.length - 4800; start += window / 2) {
    let sum = 0;
    for (let i = start; i < start + window; i++) sum += sound[i] * sound[i];
    levels.push(Math.sqrt(sum / window));
  }
  const lowest = Math.min(...levels);
  const level = levels.sort((a, b) => a - b)[levels.length >> 1];
  t.diagnostic(`20 s at -2000 ppm: the quietest 3 ms at ${(lowest / level).toFixed(2)} of the tone's level; ${summary.audioDriftMs.toFixed(1)} ms made up by single samples`);
  assert.ok(lowest > level / 2, `a 3 ms stretch at ${lowest}`);
  assert.ok(summary.audioDriftMs < -30 && summary.audioDriftMs > -50, `${summary.audioDriftMs} ms`);
  assert.equal(summary.audioGapMs, 0);
  execFileSync('ffprobe', ['-v', 'error', file]);
});
