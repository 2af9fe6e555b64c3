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

// --- AV1: the sequence header is exact; the frames are flat grey ---------------

// The OBUs of a low-overhead AV1 byte string: type and payload.
function obus(bytes) {
  const list = [];
  let at = 0;
  while (at < bytes.length) {
    const header = bytes[at++];
    assert.equal(header & 2, 2, 'every OBU has its size field');
    if (header & 4) at++; // extension header
    let size = 0;
    for (let shift = 0; ; shift += 7) {
      const b = bytes[at++];
      size += (b & 0x7f) * 2 ** shift;
      if (!(b & 0x80)) break;
    }
    list.push({ type: (header >> 3) & 15, payload: bytes.subarray(at, at + size) });
    at += size;
  }
  assert.equal(at, bytes.length, 'the last OBU ends with the frame');
  return list;
}

// The fields of a sequence header OBU the codec string and the colour come
// from, read as a decoder reads them, its trailing bits checked.
function sequenceHeader(payload) {
  let pos = 0;
  const f = (n) => {
    let v = 0;
    for (let i = 0; i < n; ++i, ++pos) v = v * 2 + ((payload[pos >> 3] >> (7 - (pos & 7))) & 1);
    return v;
  };
  const h = { profile: f(3), stillPicture: f(1) };
  assert.equal(f(1), 0, 'reduced_still_picture_header');
  assert.equal(f(1), 0, 'timing_info_present_flag');
  assert.equal(f(1), 0, 'initial_display_delay_present_flag');
  h.operatingPoints = f(5) + 1;
  h.operatingPointIdc = f(12);
  h.level = f(5);
  h.tier = h.level > 7 ? f(1) : 0;
  assert.equal(h.operatingPoints, 1);
  const widthBits = f(4) + 1, heightBits = f(4) + 1;
  h.maxWidth = f(widthBits) + 1;
  h.maxHeight = f(heightBits) + 1;
  if (f(1)) f(7); // frame id numbers
  f(7); // 128x128 superblock, filter intra, intra edge, interintra, masked, warped, dual filter
  const orderHint = f(1);
  if (orderHint) f(2);
  const screenContent = f(1) ? 2 : f(1);
  if (screenContent > 0 && !f(1)) f(1);
  if (orderHint) f(3);
  f(3); // superres, cdef, restoration
  h.bitDepth = f(1) ? 10 : 8;
  assert.equal(f(1), 0, 'mono_chrome');
  h.colourDescribed = f(1) === 1;
  [h.primaries, h.transfer, h.matrix] = h.colourDescribed ? [f(8), f(8), f(8)] : [2, 2, 2];
  h.fullRange = f(1) === 1;
  f(2); // chroma_sample_position
  f(1); // separate_uv_delta_q
  f(1); // film_grain_params_present
  assert.equal(f(1), 1, 'the trailing one bit');
  while (pos % 8) assert.equal(f(1), 0, 'zeros to the byte boundary');
  assert.equal(pos, payload.length * 8, 'nothing after the trailing bits');
  return h;
}

const av1Cases = [
  // seq_level_idx from the size at 30 frames a second (0: 2.0, 5: 3.1, 8: 4.0, 12: 5.0).
  { width: 320, height: 180, bits: 8, level: 0 },
  { width: 1366, height: 768, bits: 8, level: 5 },
  { width: 1920, height: 1080, bits: 10, level: 8 },
  { width: 3840, height: 2160, bits: 10, level: 12 },
];

for (const c of av1Cases) {
  test(`AV1 ${c.width}x${c.height} ${c.bits} bit: the sequence header says profile 0, level index ${c.level}, the size and depth; ffprobe reads the same`, { skip }, () => withDir((dir) => {
    const { stream, written } = write(dir, { ...c, codec: 'av1', frames: 4 });
    const bytes = fs.readFileSync(stream);
    let at = 0;
    const frames = written.map((w) => {
      const frame = bytes.subarray(at, at + w.bytes);
      at += w.bytes;
      return obus(frame);
    });
    frames.forEach((list, i) => {
      // A temporal delimiter, the sequence header in key frames only, then the frame.
      assert.deepEqual(list.map((o) => o.type), written[i].key ? [2, 1, 6] : [2, 6], `frame ${i}`);
      assert.equal(list[0].payload.length, 0);
    });
    const h = sequenceHeader(frames[0][1].payload);
    assert.deepEqual([h.profile, h.stillPicture, h.operatingPointIdc, h.level, h.tier, h.maxWidth, h.maxHeight, h.bitDepth],
      [0, 0, 0, c.level, 0, c.width, c.height, c.bits]);
    assert.deepEqual(sequenceHeader(frames[3][1].payload), h, 'every key frame repeats it');

    const { streams: [s] } = probe(stream, 'stream=codec_name,profile,level,width,height,pix_fmt');
    assert.deepEqual([s.codec_name, s.profile, s.level, s.width, s.height, s.pix_fmt],
      ['av1', 'Main', c.level, c.width, c.height, c.bits === 8 ? 'yuv420p' : 'yuv420p10le']);
  }));
}

for (const c of colourCases) {
  test(`AV1 colour ${c.colour || 'not signalled'} is in the sequence header and shows as ${c.primaries}/${c.transfer}/${c.space}/${c.range}`, { skip }, () => withDir((dir) => {
    const { stream } = write(dir, { codec: 'av1', width: 64, height: 64, bits: 8, frames: 1, colour: c.colour });
    const [, header] = obus(fs.readFileSync(stream));
    const h = sequenceHeader(header.payload);
    const described = c.colour !== undefined && c.colour.includes(',');
    const given = described ? c.colour.split(',').map(Number) : [2, 2, 2, c.colour === 'range=1' ? 1 : 0];
    assert.deepEqual([h.colourDescribed, h.primaries, h.transfer, h.matrix, h.fullRange], [described, ...given.slice(0, 3), given[3] === 1]);
    const { streams: [s] } = probe(stream, 'stream=color_primaries,color_transfer,color_space,color_range');
    assert.deepEqual([s.color_primaries || 'unknown', s.color_transfer || 'unknown', s.color_space || 'unknown', s.color_range],
      [c.primaries, c.transfer, c.space, c.range]);
  }));
}

const dav1d = skip || (/libdav1d/.test(spawnSync('ffmpeg', ['-hide_banner', '-decoders'], { encoding: 'utf8' }).stdout)
  ? false : 'needs ffmpeg with libdav1d');
test('AV1 frames decode with dav1d to flat grey pictures of the size, key frames where written', { skip: dav1d }, () => withDir((dir) => {
  for (const bits of [8, 10]) {
    const width = 200, height = 72; // edges inside superblocks both ways
    const { stream, written } = write(dir, { codec: 'av1', width, height, bits, frames: 4 });
    const decodedPath = path.join(dir, `decoded-${bits}.yuv`);
    const run = spawnSync('ffmpeg', ['-v', 'error', '-c:v', 'libdav1d', '-i', stream, '-f', 'rawvideo',
      '-pix_fmt', bits === 8 ? 'yuv420p' : 'yuv420p10le', decodedPath], { encoding: 'utf8' });
    assert.equal(run.status, 0, run.stderr);
    const decoded = fs.readFileSync(decodedPath);
    const samples = bits === 8 ? decoded : new Uint16Array(decoded.buffer, decoded.byteOffset, decoded.length / 2);
    assert.equal(samples.length, written.length * width * height * 3 / 2);
    assert.deepEqual([...new Set(samples)], [1 << (bits - 1)]);
    const { frames } = probe(stream, 'frame=key_frame');
    assert.deepEqual(frames.map((f) => f.key_frame === 1), written.map((w) => w.key));
  }
}));
