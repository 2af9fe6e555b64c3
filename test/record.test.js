'use strict';
// The recording helper (record.js) on the stand-in machine: the screen and
// two sessions' sound into one MP4, checked with ffprobe/ffmpeg and played in
// headless Chromium. The sessions sound in bursts and the screen flashes
// white at the same moments of the monotonic clock, so the file shows
// whether picture and sound were placed by their capture times.
const assert = require('node:assert/strict');
const { execFileSync, spawn, spawnSync } = require('child_process');
const fs = require('fs');
const path = require('path');
const { test } = require('node:test');
const { childEnvironment, needsStandIns, tempDir } = require('./helpers');

const has = (tool) => spawnSync(tool, ['-version'], { stdio: 'ignore' }).status === 0;
const skip = needsStandIns || (process.env.TARVIM_TEST_SANITIZER && 'the sanitizer runs check the module, not the recording helper') ||
  (!has('ffprobe') && 'needs ffprobe and ffmpeg');

const fps = 30;
// The default machine, its two sessions in bursts of 100 ms: toneplayer.exe on
// each second, voicechat.exe half a second later; the screen flashes with
// both. The sound card's clock runs 500 ppm slow: 30 ms over a minute.
const machine = `adapter 0x1002 AMD Radeon RX 7800 XT
output 1 0 0 1920 1080
amf-runtime present
encoder real
capture flash 500 100
endpoint present
session 4242 1 tone 330 level 0.5 bursts 1000 100 0
process 4242 C:\\Program Files\\Tone Player\\toneplayer.exe
session 5150 1 tone 880 level 0.5 bursts 1000 100 500
process 5150 C:\\Program Files\\Voice Chat\\voicechat.exe
audio-clock 500
tone 480 10
`;

// Records `seconds` into `file` in a process of its own; resolves with the summary.
function record(file, seconds, dir) {
  const scenario = path.join(dir, `scenario-${seconds}.txt`);
  fs.writeFileSync(scenario, machine);
  const script = `
    const { startRecording } = require(${JSON.stringify(path.join(__dirname, '..', 'record.js'))});
    (async () => {
      const recording = await startRecording(process.argv[1], { capture: { fps: ${fps}, maxHeight: 360 }, audio: { channels: 2 } });
      await new Promise((resolve) => setTimeout(resolve, ${seconds * 1000}));
      console.log(JSON.stringify(await recording.stop()));
    })().catch((error) => { console.error(error); process.exit(1); });`;
  return new Promise((resolve, reject) => {
    const child = spawn(process.execPath, ['-e', script, file], { env: childEnvironment({ TARVIM_SIM_SCENARIO: scenario }) });
    let out = '', err = '';
    child.stdout.on('data', (chunk) => { out += chunk; });
    child.stderr.on('data', (chunk) => { err += chunk; });
    child.on('close', (status) => (status === 0 ? resolve(JSON.parse(out)) : reject(new Error(`recording exited with ${status}: ${err}`))));
  });
}

// What ffprobe and ffmpeg find: the streams, the pictures' times and where
// the white ones begin, and where each burst of sound begins.
function analyse(file) {
  const streams = JSON.parse(execFileSync('ffprobe', ['-v', 'error', '-show_entries', 'stream=codec_type,codec_name,duration,channels,sample_rate', '-of', 'json', file])).streams;
  const frames = JSON.parse(execFileSync('ffprobe', ['-v', 'error', '-select_streams', 'v:0', '-show_entries', 'frame=pts_time', '-of', 'json', file])).frames;
  const times = frames.map((frame) => Number(frame.pts_time));
  const luma = execFileSync('ffmpeg', ['-v', 'error', '-i', file, '-map', '0:v:0', '-fps_mode', 'passthrough', '-vf', 'scale=16:9,format=gray', '-f', 'rawvideo', '-'], { maxBuffer: 1 << 28 });
  const white = times.map((_, i) => luma.subarray(i * 144, (i + 1) * 144).reduce((sum, v) => sum + v, 0) / 144 > 200);
  const flashes = times.filter((_, i) => white[i] && (i === 0 || !white[i - 1]));
  const pcm = execFileSync('ffmpeg', ['-v', 'error', '-i', file, '-map', '0:a:0', '-ac', '1', '-f', 'f32le', '-'], { maxBuffer: 1 << 30 });
  const sound = new Float32Array(pcm.buffer, pcm.byteOffset, pcm.length / 4);
  const bursts = [];
  let quiet = Infinity;
  for (let i = 0; i < sound.length; i++) {
    if (Math.abs(sound[i]) > 0.05) {
      if (quiet > 4800) bursts.push(i / 48000); // after 100 ms of quiet
      quiet = 0;
    } else {
      quiet++;
    }
  }
  return { streams, times, flashes, bursts, soundSeconds: sound.length / 48000 };
}

// Each burst with the flash of the frame captured at the same moment; the
// largest distance between the two, in ms.
function assertInStep(found, label) {
  assert.ok(found.flashes.length >= 2, `${label}: ${found.flashes.length} flashes`);
  let worst = 0;
  for (const flash of found.flashes) {
    const burst = found.bursts.reduce((best, t) => (Math.abs(t - flash) < Math.abs(best - flash) ? t : best), Infinity);
    assert.ok(Math.abs(burst - flash) <= 0.010, `${label}: the flash at ${flash.toFixed(3)} s, its burst at ${burst.toFixed(4)} s`);
    worst = Math.max(worst, Math.abs(burst - flash) * 1000);
  }
  // Nothing sounds without its flash.
  assert.ok(found.bursts.length <= found.flashes.length + 1, `${label}: ${found.bursts.length} bursts, ${found.flashes.length} flashes`);
  return worst;
}

test('record: screen and sound into one MP4, placed by capture time, in step over a minute, playable in Chromium', { skip, timeout: 240000 }, async (t) => {
  const dir = tempDir('record');
  const short = path.join(dir, 'five.mp4');
  const long = path.join(dir, 'minute.mp4');
  const [shortSummary, longSummary] = await Promise.all([record(short, 5, dir), record(long, 60, dir)]);

  await t.test('both streams, their durations within a frame of the pictures\' span', () => {
    const found = analyse(short);
    const video = found.streams.find((s) => s.codec_type === 'video');
    const audio = found.streams.find((s) => s.codec_type === 'audio');
    assert.equal(video.codec_name, 'h264');
    assert.deepEqual([audio.codec_name, audio.channels, audio.sample_rate], ['aac', 2, '48000']);
    const span = (shortSummary.lastFrameTimeUs - shortSummary.firstFrameTimeUs) / 1e6 + 1 / fps;
    assert.ok(span > 4.8 && span < 5.3, `span ${span}`);
    for (const [name, duration] of [['video', Number(video.duration)], ['audio', Number(audio.duration)], ['decoded sound', found.soundSeconds]])
      assert.ok(Math.abs(duration - span) <= 1 / fps, `${name} ${duration} s beside a span of ${span.toFixed(3)} s`);
    assert.equal(found.times.length, shortSummary.videoFrames);
    t.diagnostic(`5 s: ${found.flashes.length} flashes, each burst within ${assertInStep(found, '5 s').toFixed(2)} ms`);
    assert.ok(found.flashes.length >= 9, `${found.flashes.length} flashes in 5 s`);
  });

  await t.test('a minute with a sound card 500 ppm slow: the last burst still with its flash', () => {
    const found = analyse(long);
    const worst = assertInStep(found, '60 s');
    t.diagnostic(`60 s: ${found.flashes.length} flashes, each burst within ${worst.toFixed(2)} ms; ${longSummary.audioGapMs.toFixed(1)} ms of silence made up the slow clock`);
    assert.ok(found.flashes.at(-1) > 59, `the last flash at ${found.flashes.at(-1)}`);
    assert.ok(longSummary.audioGapMs > 0, 'the slow clock was made up with silence');
  });

  await t.test('headless Chromium plays the file to its end and reports its duration', { skip: !fs.existsSync('/usr/bin/chromium') && 'needs chromium (apt-get install chromium)' }, async () => {
    const { chromium } = require('playwright-core');
    const browser = await chromium.launch({ executablePath: '/usr/bin/chromium', args: ['--autoplay-policy=no-user-gesture-required', '--no-sandbox'] });
    try {
      const page = await browser.newPage();
      fs.writeFileSync(path.join(dir, 'play.html'), '<video id="v" src="five.mp4" muted></video>');
      await page.goto(`file://${path.join(dir, 'play.html')}`);
      const played = await page.evaluate(() => new Promise((resolve) => {
        const v = document.getElementById('v');
        v.onerror = () => resolve({ error: v.error && v.error.message });
        v.onended = () => resolve({ ended: true, duration: v.duration, at: v.currentTime, width: v.videoWidth, height: v.videoHeight });
        v.play().catch((e) => resolve({ error: String(e) }));
      }));
      assert.equal(played.ended, true, JSON.stringify(played));
      assert.ok(Math.abs(played.duration - 5) < 0.3, `duration ${played.duration}`);
      assert.deepEqual([played.width, played.height], [640, 360]);
    } finally {
      await browser.close();
    }
  });
});
