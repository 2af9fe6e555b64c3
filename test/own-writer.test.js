'use strict';
// The stand-ins' own video writer (sim/common/own_video_writer.cc), driven by
// tools/own_writer_check: its HEVC decodes with ffmpeg to exactly the pictures
// it was given, with the parameter sets and picture types a low-latency
// encoder writes and the colour it was told.
const assert = require('node:assert/strict');
const { spawnSync } = require('child_process');
const fs = require('fs');
const path = require('path');
const { test } = require('node:test');
const { buildDir, onWindows, tempDir } = require('./helpers');

const tool = path.join(buildDir, 'tools', 'own_writer_check');
const ffmpeg = spawnSync('ffmpeg', ['-version'], { encoding: 'utf8' });
const skip = onWindows ? 'the check tool is built for Linux only'
  : ffmpeg.status !== 0 ? 'needs ffmpeg and ffprobe (apt-get install ffmpeg)' : false;

// Runs the tool: the stream, the same pictures as planar 4:2:0, and each
// frame's key flag and size as the writer returned them.
function write(dir, { codec = 'hevc', width, height, bits, frames = 4, colour }) {
  const stream = path.join(dir, `${codec}-${width}x${height}-${bits}.${codec === 'hevc' ? 'hevc' : 'obu'}`);
  const planar = path.join(dir, `${width}x${height}-${bits}.yuv`);
  const args = [codec, width, height, bits, frames, stream, planar, ...(colour ? [colour] : [])].map(String);
  const run = spawnSync(tool, args, { encoding: 'utf8' });
  assert.equal(run.status, 0, `${tool} ${args.join(' ')}: ${run.stderr}${run.error || ''}`);
  const written = run.stdout.trim().split('\n').map((line) => {
    const [, key, bytes] = line.split(' ').map(Number);
    return { key: key === 1, bytes };
  });
  return { stream, planar, written };
}

function probe(file, entries) {
  const run = spawnSync('ffprobe', ['-v', 'error', '-select_streams', 'v:0', '-show_entries', entries,
    '-of', 'json', file], { encoding: 'utf8' });
  assert.equal(run.status, 0, run.stderr);
  return JSON.parse(run.stdout);
}

// The NAL unit types of an Annex-B byte string, in order.
function nalTypes(bytes) {
  const types = [];
  for (let i = 0; i + 3 < bytes.length; ++i) {
    if (bytes[i] === 0 && bytes[i + 1] === 0 && bytes[i + 2] === 1) {
      types.push((bytes[i + 3] >> 1) & 63);
      i += 2;
    }
  }
  return types;
}

function withDir(body) {
  const dir = tempDir('own-writer');
  try {
    body(dir);
  } finally {
    fs.rmSync(dir, { recursive: true, force: true });
  }
}

const hevcCases = [
  // Level from the coded size (whole 16x16 blocks) at 30 frames a second.
  { width: 64, height: 64, bits: 8, profile: 'Main', level: 30 },
  { width: 320, height: 180, bits: 8, profile: 'Main', level: 60 },
  { width: 320, height: 180, bits: 10, profile: 'Main 10', level: 60 },
  { width: 1366, height: 768, bits: 8, profile: 'Main', level: 120 },
  { width: 1366, height: 768, bits: 10, profile: 'Main 10', level: 120 },
  { width: 18, height: 16, bits: 10, profile: 'Main 10', level: 30 },
];

for (const c of hevcCases) {
  test(`HEVC ${c.width}x${c.height} ${c.bits} bit decodes to exactly its input, ${c.profile}, level ${c.level / 30}`, { skip }, () => withDir((dir) => {
    const { stream, planar, written } = write(dir, { ...c, frames: 5 });
    const decodedPath = path.join(dir, 'decoded.yuv');
    const run = spawnSync('ffmpeg', ['-v', 'error', '-i', stream, '-f', 'rawvideo',
      '-pix_fmt', c.bits === 8 ? 'yuv420p' : 'yuv420p10le', decodedPath], { encoding: 'utf8' });
    assert.equal(run.status, 0, run.stderr);
    assert.equal(run.stderr, '', 'the decoder complains of nothing');
    const decoded = fs.readFileSync(decodedPath);
    const input = fs.readFileSync(planar);
    assert.equal(decoded.length, input.length, 'as many pictures, of the same size');
    const first = decoded.findIndex((b, i) => b !== input[i]);
    assert.equal(first, -1, `the first differing byte is at ${first}`);

    const { streams: [s], frames } = probe(stream, 'stream=codec_name,profile,level,width,height:frame=key_frame');
    assert.deepEqual([s.codec_name, s.profile, s.level, s.width, s.height],
      ['hevc', c.profile, c.level, c.width, c.height]);
    assert.deepEqual(frames.map((f) => f.key_frame === 1), written.map((w) => w.key));
  }));
}

test('HEVC key frames are IDR pictures after a VPS, SPS and PPS; the others TRAIL_R alone', { skip }, () => withDir((dir) => {
  const { stream, written } = write(dir, { width: 320, height: 180, bits: 8, frames: 7 });
  const bytes = fs.readFileSync(stream);
  assert.equal(written.reduce((sum, w) => sum + w.bytes, 0), bytes.length);
  let at = 0;
  const types = written.map((w) => {
    const frame = bytes.subarray(at, at + w.bytes);
    at += w.bytes;
    return nalTypes(frame);
  });
  // Key frames where asked (every third) and the first.
  assert.deepEqual(written.map((w) => w.key), [true, false, false, true, false, false, true]);
  types.forEach((t, i) => assert.deepEqual(t, written[i].key ? [32, 33, 34, 19] : [1], `frame ${i}`));
}));

const colourCases = [
  { colour: undefined, primaries: 'unknown', transfer: 'unknown', space: 'unknown', range: 'tv' },
  { colour: 'range=1', primaries: 'unknown', transfer: 'unknown', space: 'unknown', range: 'pc' },
  { colour: '1,1,1,0', primaries: 'bt709', transfer: 'bt709', space: 'bt709', range: 'tv' },
  { colour: '9,16,9,1', primaries: 'bt2020', transfer: 'smpte2084', space: 'bt2020nc', range: 'pc' },
  { colour: '6,6,6,0', primaries: 'smpte170m', transfer: 'smpte170m', space: 'smpte170m', range: 'tv' },
];

for (const c of colourCases) {
  test(`HEVC colour ${c.colour || 'not signalled'} shows as ${c.primaries}/${c.transfer}/${c.space}/${c.range}`, { skip }, () => withDir((dir) => {
    const { stream } = write(dir, { width: 64, height: 64, bits: 10, frames: 1, colour: c.colour });
    const { streams: [s] } = probe(stream, 'stream=color_primaries,color_transfer,color_space,color_range');
    assert.deepEqual([s.color_primaries || 'unknown', s.color_transfer || 'unknown', s.color_space || 'unknown', s.color_range],
      [c.primaries, c.transfer, c.space, c.range]);
  }));
}
