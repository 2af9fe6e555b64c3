'use strict';
// Shared by the recording suites: a recording made in a child process of its
// own (the module has one capture and one loopback per process), and what
// ffprobe and ffmpeg find in the file.
const assert = require('assert');
const crypto = require('crypto');
const { execFileSync, spawn, spawnSync } = require('child_process');
const fs = require('fs');
const path = require('path');
const { childEnvironment, needsStandIns } = require('./helpers');

const recordModule = path.join(__dirname, '..', 'record.js');
const has = (tool) => spawnSync(tool, ['-version'], { stdio: 'ignore' }).status === 0;
const skipRecording = needsStandIns || (process.env.TARVIM_TEST_SANITIZER && 'the sanitizer runs check the module, not the recording helper') ||
  (!has('ffprobe') && 'needs ffprobe and ffmpeg');
const chromiumPath = ['/usr/bin/chromium', '/usr/bin/chromium-browser'].find((file) => fs.existsSync(file));

// Runs `body` (an async function body with `startRecording`, `native`, `sleep`
// and `report(value)` in scope) in a child on the machine `scenario`. Resolves
// with { status, signal, result, stderr }: `result` is the last value reported.
// `killAfterMs` sends `signal` (default SIGKILL) that long after the child
// printed 'started'; `shellPrefix` runs first in `sh -c` (a ulimit).
function runRecording(body, { scenario, dir, killAfterMs, signal = 'SIGKILL', shellPrefix, script } = {}) {
  const scenarioFile = path.join(dir, `scenario-${crypto.randomBytes(4).toString('hex')}.txt`);
  fs.writeFileSync(scenarioFile, scenario);
  const resultFile = `${scenarioFile}.result.json`;
  const source = script || `
    const { startRecording } = require(${JSON.stringify(recordModule)});
    const native = require(${JSON.stringify(path.join(__dirname, '..', 'index.js'))});
    const fs = require('fs');
    const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));
    const report = (value) => fs.writeFileSync(${JSON.stringify(resultFile)}, JSON.stringify(value));
    (async () => { ${body} })().catch((error) => { console.error(error); process.exit(1); });`;
  const env = childEnvironment({ TARVIM_SIM_SCENARIO: scenarioFile });
  const command = shellPrefix ? ['sh', ['-c', `${shellPrefix}; exec "$0" -e "$1"`, process.execPath, source]]
    : [process.execPath, ['-e', source]];
  return new Promise((resolve) => {
    const child = spawn(command[0], command[1], { env, cwd: dir });
    let err = '';
    let out = '';
    let killPending = killAfterMs !== undefined;
    child.stderr.on('data', (chunk) => { err += chunk; });
    child.stdout.on('data', (chunk) => {
      out += chunk;
      if (killPending && out.includes('started\n')) {
        killPending = false;
        setTimeout(() => child.kill(signal), killAfterMs);
      }
    });
    child.on('close', (status, gotSignal) => {
      const result = fs.existsSync(resultFile) ? JSON.parse(fs.readFileSync(resultFile, 'utf8')) : undefined;
      resolve({ status, signal: gotSignal, result, stderr: err, stdout: out });
    });
  });
}

// What ffmpeg says decoding every stream of `file` at its error level: ''
// for a file that decodes cleanly. The null output keeps the file's time
// base: at one of a frame rate's, two pictures captured closer together than
// a frame would meet at one time, and its muxer would complain of that.
const decodeComplaints = (file) => spawnSync('ffmpeg', ['-v', 'error', '-i', file, '-enc_time_base', '-1', '-f', 'null', '-'], { encoding: 'utf8' }).stderr;

const ffprobe = (file, args) => JSON.parse(execFileSync('ffprobe', ['-v', 'error', ...args, '-of', 'json', file]));

// The streams, each picture's time and whether it is white, the sound as
// mono samples with the time of its first one, and where each burst of sound
// begins (after 100 ms of quiet). Times are on the file's presentation
// timeline: a sound track that starts before 0 (the AAC encoder's priming
// samples, cut by the edit list) counts from its start time.
function analyse(file) {
  const streams = ffprobe(file, ['-show_entries', 'stream=codec_type,codec_name,duration,start_time,channels,sample_rate,width,height']).streams;
  const frames = ffprobe(file, ['-select_streams', 'v:0', '-show_entries', 'frame=pts_time,width,height']).frames;
  const times = frames.map((frame) => Number(frame.pts_time));
  const luma = execFileSync('ffmpeg', ['-v', 'error', '-i', file, '-map', '0:v:0', '-fps_mode', 'passthrough', '-vf', 'scale=16:9,format=gray', '-f', 'rawvideo', '-'], { maxBuffer: 1 << 28 });
  const white = times.map((_, i) => luma.subarray(i * 144, (i + 1) * 144).reduce((sum, v) => sum + v, 0) / 144 > 200);
  // A white first picture is a flash begun before the file: its start is unknown.
  const flashes = times.filter((_, i) => i > 0 && white[i] && !white[i - 1]);
  const audio = streams.find((s) => s.codec_type === 'audio');
  const soundStart = audio ? Number(audio.start_time) || 0 : 0;
  const pcm = audio ? execFileSync('ffmpeg', ['-v', 'error', '-i', file, '-map', '0:a:0', '-ac', '1', '-f', 'f32le', '-'], { maxBuffer: 1 << 30 }) : Buffer.alloc(0);
  const sound = new Float32Array(pcm.buffer, pcm.byteOffset, pcm.length / 4);
  const bursts = [];
  let quiet = Infinity;
  for (let i = 0; i < sound.length; i++) {
    if (Math.abs(sound[i]) > 0.05) {
      if (quiet > 4800) bursts.push(soundStart + i / 48000);
      quiet = 0;
    } else {
      quiet++;
    }
  }
  return { streams, frames, times, flashes, bursts, sound, soundStart, soundSeconds: sound.length / 48000 };
}

// Sound track `index` of `file`: its first channel, 48 kHz samples.
function soundTrack(file, index = 0) {
  const pcm = execFileSync('ffmpeg', ['-v', 'error', '-i', file, '-map', `0:a:${index}`, '-af', 'pan=mono|c0=c0', '-ar', '48000', '-f', 'f32le', '-'], { maxBuffer: 1 << 30 });
  return new Float32Array(pcm.buffer, pcm.byteOffset, pcm.length / 4);
}

// An Annex-B access unit as an MP4 sample holds it: each NAL unit after a
// 4-byte length. Its MD5, as ffprobe's -show_data_hash gives it.
function sampleHash(annexB) {
  const starts = [];
  for (let i = 0; i + 3 < annexB.length; i++) {
    if (annexB[i] === 0 && annexB[i + 1] === 0 && annexB[i + 2] === 1) {
      starts.push(i + 3);
      i += 2;
    }
  }
  const parts = [];
  starts.forEach((start, n) => {
    let end = n + 1 < starts.length ? starts[n + 1] - 3 : annexB.length;
    while (end > start && annexB[end - 1] === 0) end--; // a 4-byte start code's leading zero
    const length = Buffer.alloc(4);
    length.writeUInt32BE(end - start);
    parts.push(length, annexB.subarray(start, end));
  });
  return crypto.createHash('md5').update(Buffer.concat(parts)).digest('hex');
}

// Plays `file` in headless Chromium to its end: its duration, size and
// frame counts as the browser reports them, at a quarter of the speed (or
// `rate`). Every picture the compositor presented is noted. A busy machine's
// compositor can stall for longer than a picture lasts, and Chromium then
// counts it dropped though the file is sound; so each picture it did not
// present is sought afterwards, and `missed` pairs its time with the time of
// the picture a seek there shows. `atAnothersTime` counts pictures at (or
// before) the time of the one before them, which no seek can tell apart.
async function playInChromium(file, rate = 0.25) {
  const { chromium } = require('playwright-core');
  const times = ffprobe(file, ['-select_streams', 'v:0', '-show_entries', 'frame=pts_time']).frames.map((f) => Number(f.pts_time));
  const browser = await chromium.launch({ executablePath: chromiumPath, args: ['--autoplay-policy=no-user-gesture-required'] });
  try {
    const page = await browser.newPage();
    const html = path.join(path.dirname(file), `play-${path.basename(file)}.html`);
    fs.writeFileSync(html, `<video id="v" src="${path.basename(file)}" muted></video>`);
    await page.goto(`file://${html}`);
    return await page.evaluate(([rate, times]) => new Promise((resolve) => {
      const v = document.getElementById('v');
      const presented = [];
      let playing = true;
      const note = (now, meta) => {
        if (!playing) return;
        presented.push(meta.mediaTime);
        v.requestVideoFrameCallback(note);
      };
      v.requestVideoFrameCallback(note);
      // The picture shown once a seek to `time` is done (null if none is
      // presented within 5 s).
      const shownAt = (time) => new Promise((done) => {
        const timer = setTimeout(() => done(null), 5000);
        v.requestVideoFrameCallback((now, meta) => {
          clearTimeout(timer);
          done(meta.mediaTime);
        });
        v.currentTime = time;
      });
      v.onerror = () => resolve({ error: v.error && v.error.message });
      v.onended = async () => {
        const quality = v.getVideoPlaybackQuality();
        const played = { ended: true, pictures: times.length, atAnothersTime: times.filter((t, i) => i > 0 && t <= times[i - 1]).length, duration: v.duration, width: v.videoWidth, height: v.videoHeight, total: quality.totalVideoFrames, dropped: quality.droppedVideoFrames };
        playing = false;
        // In order: each presented picture accounts for one of the file's.
        const unseen = [];
        let next = 0;
        for (const t of times) {
          while (next < presented.length && presented[next] < t - 5e-4) next++;
          if (next < presented.length && Math.abs(presented[next] - t) < 5e-4) next++;
          else unseen.push(t);
        }
        played.missed = [];
        for (const t of unseen) {
          const after = times.find((u) => u > t);
          const seekTo = after === undefined ? t + 1e-3 : (t + after) / 2;
          played.missed.push([t, await shownAt(seekTo)]);
        }
        resolve(played);
      };
      v.playbackRate = rate;
      v.play().catch((e) => resolve({ error: String(e) }));
    }), [rate, times]);
  } finally {
    await browser.close();
  }
}

// A playback's pictures all shown: those the compositor skipped showed at
// their own times when sought.
function assertEveryPictureShown(played) {
  assert.equal(played.ended, true, JSON.stringify(played));
  assert.equal(played.total, played.pictures, `every picture decoded: ${JSON.stringify(played)}`);
  assert.equal(played.atAnothersTime, 0, `pictures at (or before) the time of the one before: ${JSON.stringify(played)}`);
  for (const [time, shown] of played.missed) {
    assert.ok(shown !== null && Math.abs(shown - time) < 5e-4, `the picture at ${time} s: a seek to it shows ${shown}; ${JSON.stringify(played)}`);
  }
}

// The boxes of an MP4 file's bytes, the containers among them opened:
// { type, start, end, body, children }. A sample entry's own fields and a
// full box's version, flags and entry count come before its boxes.
const containers = { moov: 0, trak: 0, mdia: 0, minf: 0, stbl: 0, stsd: 8, hvc1: 78, hev1: 78, avc1: 78, av01: 78, moof: 0, traf: 0 };
function mp4Boxes(bytes, from = 0, to = bytes.length) {
  const boxes = [];
  for (let at = from; at + 8 <= to;) {
    let size = bytes.readUInt32BE(at);
    let body = at + 8;
    if (size === 1) {
      size = Number(bytes.readBigUInt64BE(at + 8));
      body += 8;
    }
    if (size < 8 || at + size > to) break;
    const box = { type: bytes.toString('latin1', at + 4, at + 8), start: at, end: at + size, body };
    if (Object.hasOwn(containers, box.type)) box.children = mp4Boxes(bytes, body + containers[box.type], box.end);
    boxes.push(box);
    at += size;
  }
  return boxes;
}
// The first box of `type` at any depth.
const findBox = (boxes, type) => {
  for (const box of boxes) {
    if (box.type === type) return box;
    const inside = box.children && findBox(box.children, type);
    if (inside) return inside;
  }
  return null;
};

module.exports = { soundTrack, mp4Boxes, findBox, decodeComplaints, skipRecording, chromiumPath, runRecording, analyse, sampleHash, playInChromium, assertEveryPictureShown, ffprobe, recordModule };
