'use strict';
// HEVC and AV1, at 8 and 10 bit, through the Media Foundation path on the
// stand-ins: the transform of the codec and depth asked for is found and
// set up (P010 from the video processor for 10 bit), and its stream decodes
// with ffmpeg to the scripted desktop, with key frames where the loop puts
// them, the bit rate it is told and the codec string its headers say.
const assert = require('node:assert/strict');
const { spawnSync } = require('node:child_process');
const fs = require('node:fs');
const path = require('node:path');
const { test } = require('node:test');
const { runModule, onWindows, tempDir, assertKeyframeCadence } = require('./helpers');

const ffmpeg = spawnSync('ffmpeg', ['-version']);
const skip = onWindows ? 'scripts the stand-in Media Foundation'
  : ffmpeg.status !== 0 ? 'needs ffmpeg (apt-get install ffmpeg)' : false;
// ffmpeg is not ours: a sanitized run must not preload its runtime into it.
const toolEnv = { ...process.env, LD_PRELOAD: '' };

// A 640x360 desktop: two rectangles at the top, small squares of many
// colours below, and a large pointer moving over them every frame so that
// the pictures keep changing (the bit rate shows in the packets' sizes).
function desktop() {
  const lines = ['desktop background 202020', 'desktop rect 20 20 200 90 FF0000', 'desktop rect 400 20 160 90 0000FF'];
  let seed = 7;
  const next = (n) => { seed = (seed * 1103515245 + 12345) % 2147483648; return seed % n; };
  for (let i = 0; i < 500; i++) {
    const colour = next(0x1000000).toString(16).padStart(6, '0');
    lines.push(`desktop rect ${next(624)} ${140 + next(204)} 16 16 ${colour}`);
  }
  lines.push('desktop pointer 0 200 160 120 00FF00');
  for (let n = 1; n <= 200; n++) lines.push(`desktop pointer-move ${n} ${(n * 23) % 480} ${140 + (n * 7) % 100}`);
  return `${lines.join('\n')}\n`;
}
const transforms = [
  'mft async hardware NVIDIA H.264 Encoder MFT',
  'mft async hardware hevc NVIDIA HEVC Encoder MFT',
  'mft sync software hevc ten-bit HEVC Encoder MFT',
  'mft async hardware av1 NVIDIA AV1 Encoder MFT',
  'mft sync software av1 ten-bit AV1 Software Encoder MFT',
];
const machine = `adapter 0x10DE NVIDIA GeForce RTX 4070\noutput 1 0 0 640 360\n${desktop()}${transforms.join('\n')}\n`;

// Each codec and depth, the transform that takes it (hardware first; the
// hardware ones take NV12 only) and what ffprobe must read.
const cases = [
  { codec: 'hevc', bitDepth: 8, encoderName: 'NVIDIA HEVC Encoder MFT', hardware: true, profile: 'Main', pixFmt: 'yuv420p' },
  { codec: 'hevc', bitDepth: 10, encoderName: 'HEVC Encoder MFT', hardware: false, profile: 'Main 10', pixFmt: 'yuv420p10le' },
  { codec: 'av1', bitDepth: 8, encoderName: 'NVIDIA AV1 Encoder MFT', hardware: true, profile: 'Main', pixFmt: 'yuv420p' },
  { codec: 'av1', bitDepth: 10, encoderName: 'AV1 Software Encoder MFT', hardware: false, profile: 'Main', pixFmt: 'yuv420p10le' },
];
const demuxer = { hevc: 'hevc', av1: 'obu' };
const lowRate = 100000;

// 100 packets at 30 fps, with their timestamps (microseconds); at the 20th a
// key frame is asked for and the bit rate lowered.
function stream(codec, bitDepth) {
  return `
    const packets = [];
    const formats = [];
    const errors = [];
    let stopped;
    const done = new Promise((resolve) => { stopped = resolve; });
    const started = m.startCapture({ encoder: 'mediafoundation', fps: 30, codec: '${codec}', bitDepth: ${bitDepth}, timestamps: true,
      onFormat: (f) => formats.push(f), onError: (e) => errors.push(e.message), onEnd: () => stopped() },
    (buffer, keyframe, timeUs) => {
      packets.push({ hex: buffer.toString('hex'), keyframe, us: timeUs });
      if (packets.length === 20) { m.requestKeyframe(); m.setBitrate(${lowRate}); }
      if (packets.length === 100) m.stopCapture();
    });
    if (started) await done;
    return { started, packets: packets.slice(0, 100), formats, errors };`;
}

// The unit types that open a packet: HEVC NAL units up to the first
// picture's; AV1 OBUs up to the first frame (header).
function leadingUnits(codec, bytes) {
  const types = [];
  if (codec === 'hevc') {
    for (let i = 0; i + 3 < bytes.length; i++) {
      if (bytes[i] === 0 && bytes[i + 1] === 0 && bytes[i + 2] === 1) {
        const type = (bytes[i + 3] >> 1) & 0x3f;
        types.push(type);
        if (type < 32) break;
        i += 2;
      }
    }
    return types;
  }
  let at = 0;
  while (at < bytes.length) {
    const header = bytes[at];
    const type = (header >> 3) & 15;
    types.push(type);
    if (type === 3 || type === 6 || !((header >> 1) & 1)) break;
    at += 1 + ((header >> 2) & 1);
    let size = 0;
    for (let shift = 0; ; shift += 7) {
      const byte = bytes[at++];
      size += (byte & 0x7f) * 2 ** shift;
      if (!(byte & 0x80)) break;
    }
    at += size;
  }
  return types;
}

function decoded(dir, codec, packets) {
  const file = path.join(dir, `stream.${codec}`);
  fs.writeFileSync(file, Buffer.concat(packets.map((p) => Buffer.from(p.hex, 'hex'))));
  const probe = spawnSync('ffprobe', ['-v', 'error', '-f', demuxer[codec], '-show_entries',
    'stream=codec_name,profile,pix_fmt,width,height,level:frame=key_frame', '-of', 'json', file], { encoding: 'utf8', env: toolEnv });
  assert.equal(probe.status, 0, probe.stderr);
  const { streams, frames } = JSON.parse(probe.stdout);
  return { file, stream: streams[0], frames };
}

// The RGB of decoded frame `index` at each point.
function colours(file, codec, index, points) {
  const out = spawnSync('ffmpeg', ['-v', 'error', '-f', demuxer[codec], '-i', file, '-vf', `select=eq(n\\,${index})`,
    '-frames:v', '1', '-f', 'rawvideo', '-pix_fmt', 'rgb24', '-'], { maxBuffer: 1 << 26, env: toolEnv });
  assert.equal(out.status, 0, String(out.stderr));
  return points.map(([x, y]) => [...out.stdout.subarray((y * 640 + x) * 3, (y * 640 + x) * 3 + 3)]);
}
const near = (actual, expected, within = 24) => actual.every((v, i) => Math.abs(v - expected[i]) <= within);

// The codec string a stream's headers give, from what ffprobe read of them.
function expectedCodecString(codec, bitDepth, stream) {
  if (codec === 'hevc') return new RegExp(`^hvc1\\.${bitDepth === 10 ? '2\\.4' : '1\\.6'}\\.L${stream.level}(\\.|$)`);
  return new RegExp(`^av01\\.0\\.${String(stream.level).padStart(2, '0')}M\\.${bitDepth === 10 ? '10' : '08'}$`);
}

const bytesPerSecond = (packets, from, to) =>
  packets.slice(from, to).reduce((sum, p) => sum + p.hex.length / 2, 0) / (to - from) * 30;

test('HEVC and AV1 at 8 and 10 bit: the stream decodes to the desktop; key frames with their headers at 0, on request and 2 s after the latest; the bit rate follows setBitrate; onFormat says what the headers say', { skip }, (t) => {
  const dir = tempDir('codecs-mf');
  try {
    for (const c of cases) {
      const name = `${c.codec} ${c.bitDepth} bit`;
      const { result, trace } = runModule(stream(c.codec, c.bitDepth), { scenario: machine });
      const unencodable = trace.find((line) => /^Encoder SetInputType .*\(.*\) -> /.test(line));
      if (unencodable) return t.skip(`the stand-ins cannot encode ${name}: ${unencodable}`);
      assert.deepEqual([result.started, result.errors], [true, []], name);
      const packets = result.packets;
      assert.equal(packets.length, 100, name);

      const { file, stream: s, frames } = decoded(dir, c.codec, packets);
      assert.deepEqual([s.codec_name, s.profile, s.pix_fmt, s.width, s.height], [c.codec, c.profile, c.pixFmt, 640, 360], name);
      assert.equal(frames.length, 100, `${name}: every packet decodes`);
      const [red, blue, grey] = colours(file, c.codec, 45, [[100, 60], [480, 60], [320, 60]]);
      assert.ok(near(red, [255, 0, 0]) && near(blue, [0, 0, 255]) && near(grey, [32, 32, 32]), `${name}: ${red} ${blue} ${grey}`);

      // Key frames: the first, the request (on the next frame taken after it;
      // the worker may be up to the 8 queued ahead), 2 s after the latest.
      const keys = assertKeyframeCadence(packets, { intervalMs: 2000, fps: 30, askedAt: 19, label: name });
      assert.deepEqual(frames.map((f, i) => (f.key_frame ? i : -1)).filter((i) => i >= 0), keys, `${name}: as the decoder sees them`);
      const opening = (p) => leadingUnits(c.codec, Buffer.from(p.hex, 'hex')).join();
      for (const key of keys) {
        // HEVC: VPS, SPS, PPS, an IDR picture; AV1: a temporal delimiter, the sequence header, the frame.
        assert.match(opening(packets[key]), c.codec === 'hevc' ? /^32,33,34,(.+,)?(19|20)$/ : /^2,1,(.+,)?6$/, `${name}: packet ${key}`);
      }
      assert.ok(packets.every((p) => p.keyframe || /^(2,6|1)$/.test(opening(p))), `${name}: the other packets carry no headers`);

      // The rate before the change, and well after it (the encoder settles).
      const before = bytesPerSecond(packets, 5, 19) * 8;
      const after = bytesPerSecond(packets, 40, 60) * 8;
      assert.ok(after < before / 2.5 && after > lowRate / 2 && after < lowRate * 1.5,
        `${name}: ${Math.round(before)} bit/s before, ${Math.round(after)} bit/s at ${lowRate}`);

      const formats = result.formats;
      assert.deepEqual(formats.map((f) => [f.codec, f.bitDepth, f.encoderName, f.hardware, f.bitrate]),
        [[c.codec, c.bitDepth, c.encoderName, c.hardware, 8000000], [c.codec, c.bitDepth, c.encoderName, c.hardware, lowRate]], name);
      for (const f of formats) assert.match(f.codecString, expectedCodecString(c.codec, c.bitDepth, s), name);
      assert.ok(trace.includes(`VideoProcessor SetOutputType ${c.bitDepth === 10 ? 'P010 ' : ''}640x360 -> 0x00000000`), name);
    }
  } finally {
    fs.rmSync(dir, { recursive: true, force: true });
  }
});

test('listEncoders: each transform with its codec and the depths it takes; AMF\'s entry with the codecs it lacks', { skip }, () => {
  const { result } = runModule('return m.listEncoders();', { scenario: machine });
  assert.deepEqual(result.filter((e) => e.api === 'mediafoundation').map((e) => [e.name, e.hardware, e.ok, e.codecs, e.bitDepths]), [
    ['NVIDIA H.264 Encoder MFT', true, true, ['h264'], { h264: [8] }],
    ['NVIDIA HEVC Encoder MFT', true, true, ['hevc'], { hevc: [8] }],
    ['HEVC Encoder MFT', false, true, ['hevc'], { hevc: [8, 10] }],
    ['NVIDIA AV1 Encoder MFT', true, true, ['av1'], { av1: [8] }],
    ['AV1 Software Encoder MFT', false, true, ['av1'], { av1: [8, 10] }],
  ]);
  const [amf] = result;
  assert.deepEqual([amf.api, amf.ok, amf.codecs, amf.bitDepths, Object.keys(amf.codecReasons)],
    ['amf', false, [], {}, ['h264', 'hevc', 'av1']]);
});

test('a codec or depth no transform takes is refused at the start, naming it', { skip }, () => {
  const eightBitOnly = `adapter 0x10DE NVIDIA GeForce RTX 4070\noutput 1 0 0 640 360\n${transforms.slice(0, 2).join('\n')}\n`;
  for (const [codec, bitDepth, reason] of [
    ['hevc', 10, 'Nenhum codificador HEVC 10 bits (Media Foundation) encontrado'],
    ['av1', 8, 'Nenhum codificador AV1 (Media Foundation) encontrado'],
    ['av1', 10, 'Nenhum codificador AV1 10 bits (Media Foundation) encontrado'],
  ]) {
    const { result, trace } = runModule(`
      const errors = [];
      const started = m.startCapture({ encoder: 'mediafoundation', codec: '${codec}', bitDepth: ${bitDepth},
        onError: (e) => errors.push(e.message) }, () => {});
      await t.sleep(50);
      return { started, errors };`, { scenario: eightBitOnly });
    assert.deepEqual(result, { started: false, errors: [reason] }, `${codec} ${bitDepth}`);
    assert.deepEqual(trace.filter((line) => line.startsWith('ActivateObject')), [], `${codec} ${bitDepth}: nothing opened`);
  }
  // The 8-bit HEVC transform there is taken for 8 bit.
  const { result } = runModule(stream('hevc', 8), { scenario: eightBitOnly });
  assert.deepEqual([result.started, result.errors, result.formats[0].encoderName], [true, [], 'NVIDIA HEVC Encoder MFT']);
});
