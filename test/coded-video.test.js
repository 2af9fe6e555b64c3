'use strict';
// The stand-ins' HEVC (x265) and AV1 (libaom) encoders, driven by
// tools/codec_check on a moving pattern: ffmpeg must decode what they write
// to the pictures they were given, with key frames exactly where asked and
// the stream headers in front of each, at the asked bit rate.
const assert = require('node:assert/strict');
const { spawnSync } = require('child_process');
const fs = require('fs');
const path = require('path');
const { test } = require('node:test');
const { buildDir, onWindows, tempDir } = require('./helpers');

const tool = path.join(buildDir, 'tools', 'codec_check');
const ffmpeg = spawnSync('ffmpeg', ['-version']);
const skip = onWindows ? 'the encoder libraries are the Linux stand-ins\''
  : ffmpeg.status !== 0 ? 'needs ffmpeg (apt-get install ffmpeg)'
    : !fs.existsSync(tool) ? `needs ${path.relative(process.cwd(), tool)} (a build with the test tools)` : false;
// ffmpeg is not ours: a sanitized run must not preload its runtime into it.
const toolEnv = { ...process.env, LD_PRELOAD: '' };

const libraryOf = { hevc: 'x265', av1: 'libaom' };
const formatOf = { hevc: 'hevc', av1: 'obu' };

// Runs codec_check; the stream as the encoder's packets, the pictures it was given.
function encode(t, dir, { codec, bits = 8, width = 320, height = 180, frames = 30, keys = [0], bitrate, rateAt, colour }) {
  const name = [codec, bits, bitrate || 'default', rateAt ? rateAt.join('-') : 'steady', colour || 'plain'].join('_').replace(/:/g, '-');
  const out = path.join(dir, `${name}.bin`);
  const input = path.join(dir, `${name}.yuv`);
  const args = ['--codec', codec, '--size', `${width}x${height}`, '--bits', String(bits), '--frames', String(frames),
    '--keys', keys.join(','), '--out', out, '--input', input];
  if (bitrate) args.push('--bitrate', String(bitrate));
  if (rateAt) args.push('--rate-at', `${rateAt[0]}:${rateAt[1]}`);
  if (colour) args.push('--colour', colour);
  const run = spawnSync(tool, args, { encoding: 'utf8' });
  assert.equal(run.status, 0, `${run.stdout}${run.stderr}`);
  const report = JSON.parse(run.stdout);
  if (report.maker !== libraryOf[codec]) {
    t.skip(`the stand-ins were built without ${libraryOf[codec]} (maker: ${report.maker}); apt-get install libx265-dev libaom-dev`);
    return null;
  }
  const stream = fs.readFileSync(out);
  const packets = [];
  let at = 0;
  for (const frame of report.frames) {
    packets.push({ bytes: stream.subarray(at, at + frame.bytes), key: frame.key });
    at += frame.bytes;
  }
  return { file: out, input, packets, width, height, bits, codec };
}

function probe(file, codec, entries) {
  const run = spawnSync('ffprobe', ['-v', 'error', '-f', formatOf[codec], '-show_entries', entries, '-of', 'json', file],
    { encoding: 'utf8', env: toolEnv, maxBuffer: 1 << 26 });
  assert.equal(run.status, 0, run.stderr);
  return JSON.parse(run.stdout);
}

// The NAL unit types of an Annex-B packet, in order.
function nalTypes(bytes) {
  const types = [];
  for (let i = 0; i + 3 < bytes.length; ++i)
    if (bytes[i] === 0 && bytes[i + 1] === 0 && bytes[i + 2] === 1) types.push((bytes[i + 3] >> 1) & 0x3f);
  return types;
}

// The OBUs of a low-overhead AV1 packet: type and payload size; `sized` false
// when one has no size field (then the rest of the packet cannot be split).
function obus(bytes) {
  const list = [];
  let at = 0;
  while (at < bytes.length) {
    const header = bytes[at];
    const type = (header >> 3) & 15;
    at += 1 + ((header >> 2) & 1);
    if (!((header >> 1) & 1)) {
      list.push({ type, sized: false });
      break;
    }
    let size = 0;
    for (let shift = 0; ; shift += 7) {
      const byte = bytes[at++];
      size += (byte & 0x7f) * 2 ** shift;
      if (byte < 0x80) break;
    }
    list.push({ type, size, sized: true });
    at += size;
  }
  return list;
}

// PSNR of each plane of the decoded stream against the input pictures (NV12 or P010).
function planePsnr(encoded) {
  const { file, input, width, height, bits } = encoded;
  const pixFmt = bits === 8 ? 'nv12' : 'p010le';
  const run = spawnSync('ffmpeg', ['-v', 'error', '-i', file, '-f', 'rawvideo', '-pix_fmt', pixFmt, '-'],
    { env: toolEnv, maxBuffer: 1 << 28 });
  assert.equal(run.status, 0, String(run.stderr));
  const given = fs.readFileSync(input);
  assert.equal(run.stdout.length, given.length, 'as many decoded pictures as given');
  const bytesPerSample = bits === 8 ? 1 : 2;
  const frameBytes = width * height * 3 / 2 * bytesPerSample;
  const lumaBytes = width * height * bytesPerSample;
  const peak = bits === 8 ? 255 : 1023;
  const squares = { y: 0, u: 0, v: 0 };
  const counts = { y: 0, u: 0, v: 0 };
  const sample = (buffer, at) => (bits === 8 ? buffer[at] : buffer.readUInt16LE(at) >> 6);
  for (let frame = 0; frame * frameBytes < given.length; ++frame)
    for (let i = 0; i < frameBytes; i += bytesPerSample) {
      const at = frame * frameBytes + i;
      const plane = i < lumaBytes ? 'y' : ((i - lumaBytes) / bytesPerSample) % 2 === 0 ? 'u' : 'v';
      const d = sample(run.stdout, at) - sample(given, at);
      squares[plane] += d * d;
      counts[plane] += 1;
    }
  const psnr = {};
  for (const plane of ['y', 'u', 'v']) {
    const mse = squares[plane] / counts[plane];
    psnr[plane] = mse === 0 ? Infinity : 10 * Math.log10((peak * peak) / mse);
  }
  return psnr;
}

const cases = [
  { codec: 'hevc', bits: 8, profile: 'Main', pixFmt: 'yuv420p' },
  { codec: 'hevc', bits: 10, profile: 'Main 10', pixFmt: 'yuv420p10le' },
  { codec: 'av1', bits: 8, profile: 'Main', pixFmt: 'yuv420p' },
  { codec: 'av1', bits: 10, profile: 'Main', pixFmt: 'yuv420p10le' },
];

for (const c of cases) {
  test(`${c.codec} ${c.bits} bit: profile, size, every picture decoded as given, key frames where asked with the headers before them`, { skip }, (t) => {
    const dir = tempDir('codec');
    try {
      const keys = [0, 10, 11, 23];
      const encoded = encode(t, dir, { codec: c.codec, bits: c.bits, frames: 30, keys, bitrate: 3000000 });
      if (!encoded) return;
      const { streams, frames } = probe(encoded.file, c.codec,
        'stream=codec_name,profile,width,height,pix_fmt:frame=key_frame,pict_type');
      assert.deepEqual(
        { codec: streams[0].codec_name, profile: streams[0].profile, width: streams[0].width, height: streams[0].height, pixFmt: streams[0].pix_fmt },
        { codec: c.codec, profile: c.profile, width: 320, height: 180, pixFmt: c.pixFmt });
      assert.equal(frames.length, 30, 'one decoded picture per input');
      const decodedKeys = frames.map((f, i) => (f.key_frame === 1 ? i : -1)).filter((i) => i >= 0);
      assert.deepEqual(decodedKeys, keys, 'the decoder sees key frames exactly where they were asked');
      assert.deepEqual(encoded.packets.map((p, i) => (p.key ? i : -1)).filter((i) => i >= 0), keys, 'the encoder says so too');
      assert.ok(encoded.packets.every((p) => p.bytes.length > 0), 'one output per input');

      for (const [index, packet] of encoded.packets.entries()) {
        if (c.codec === 'hevc') {
          const types = nalTypes(packet.bytes);
          const vcl = types.filter((type) => type < 32);
          if (packet.key) {
            assert.deepEqual(types.slice(0, 3), [32, 33, 34], `VPS, SPS and PPS open key packet ${index}`);
            assert.deepEqual(vcl, [19], `key packet ${index} is an IDR_W_RADL picture`);
          } else {
            assert.ok(!types.some((type) => type >= 32 && type <= 34), `no parameter sets in packet ${index}`);
            assert.deepEqual(vcl, [1], `packet ${index} is a TRAIL_R picture`);
          }
        } else {
          const list = obus(packet.bytes);
          assert.ok(list.every((o) => o.sized), `every OBU of packet ${index} has its size`);
          assert.deepEqual([list[0].type, list[0].size], [2, 0], `a temporal delimiter opens packet ${index}`);
          if (packet.key) assert.equal(list[1].type, 1, `the sequence header follows it in key packet ${index}`);
          else assert.ok(!list.some((o) => o.type === 1), `no sequence header in packet ${index}`);
          assert.equal(list.filter((o) => o.type === 2).length, 1, `one temporal unit in packet ${index}`);
        }
      }

      // A picture taken apart wrongly (swapped chroma, a wrong shift of the
      // 10-bit samples, a stride off) shows as a plane far from what was given.
      const psnr = planePsnr(encoded);
      for (const plane of ['y', 'u', 'v'])
        assert.ok(psnr[plane] > 28, `plane ${plane}: ${psnr[plane].toFixed(1)} dB`);
    } finally {
      fs.rmSync(dir, { recursive: true, force: true });
    }
  });
}

for (const codec of ['hevc', 'av1']) {
  test(`${codec}: the bit rate asked for, and a change of it, show in the stream's size`, { skip }, (t) => {
    const dir = tempDir('codec-rate');
    try {
      const frames = 60;
      const low = encode(t, dir, { codec, frames, bitrate: 400000 });
      if (!low) return;
      const high = encode(t, dir, { codec, frames, bitrate: 4000000 });
      const size = (e) => e.packets.reduce((sum, p) => sum + p.bytes.length, 0);
      // 60 pictures at 30 per second: two seconds.
      const seconds = frames / 30;
      const lowRate = (size(low) * 8) / seconds, highRate = (size(high) * 8) / seconds;
      assert.ok(highRate > 4 * lowRate, `${(lowRate / 1e3).toFixed(0)} kbit/s asked 400, ${(highRate / 1e3).toFixed(0)} kbit/s asked 4000`);
      assert.ok(lowRate < 2 * 400000, `${(lowRate / 1e3).toFixed(0)} kbit/s asked 400`);

      const changed = encode(t, dir, { codec, frames, bitrate: 4000000, rateAt: [30, 400000] });
      const mean = (list) => list.reduce((sum, p) => sum + p.bytes.length, 0) / list.length;
      const before = mean(changed.packets.slice(10, 30)), after = mean(changed.packets.slice(40, 60));
      assert.ok(after < 0.4 * before, `mean packet ${before.toFixed(0)} B at 4 Mbit/s, ${after.toFixed(0)} B after the change to 0.4 Mbit/s`);
    } finally {
      fs.rmSync(dir, { recursive: true, force: true });
    }
  });

  test(`${codec}: the colour description as given, and none when none is given`, { skip }, (t) => {
    const dir = tempDir('codec-colour');
    try {
      const described = encode(t, dir, { codec, frames: 2, colour: 'full:1:13:5' });
      if (!described) return;
      const plain = encode(t, dir, { codec, frames: 2 });
      const colours = (e) => {
        const s = probe(e.file, codec, 'stream=color_range,color_primaries,color_transfer,color_space').streams[0];
        return { range: s.color_range, primaries: s.color_primaries, transfer: s.color_transfer, matrix: s.color_space };
      };
      assert.deepEqual(colours(described), { range: 'pc', primaries: 'bt709', transfer: 'iec61966-2-1', matrix: 'bt470bg' });
      const none = colours(plain);
      for (const field of ['primaries', 'transfer', 'matrix'])
        assert.ok([undefined, 'unknown'].includes(none[field]), `${field}: ${none[field]}`);
    } finally {
      fs.rmSync(dir, { recursive: true, force: true });
    }
  });
}
