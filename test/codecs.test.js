'use strict';
// HEVC and AV1, 8 and 10 bit, through the AMF path on the stand-ins: what
// the stream delivers decodes (ffprobe/ffmpeg), key frames carry their
// headers and come at the start, on request and 2 s after the latest, setBitrate shows
// in the packets, and onFormat's codec string is what the headers say.
const assert = require('node:assert/strict');
const { spawnSync } = require('child_process');
const fs = require('fs');
const path = require('path');
const { test } = require('node:test');
const { runModule, onWindows, tempDir, needsStandIns, traced, assertKeyframeCadence } = require('./helpers');

const ffprobe = spawnSync('ffprobe', ['-version'], { encoding: 'utf8' });
const skip = needsStandIns || (ffprobe.status !== 0 ? 'needs ffprobe (apt-get install ffmpeg)' : false);

// Without a desktop picture the stand-in encodes a moving, grainy test
// pattern (a rate control has something to do); with one, the desktop.
const pattern = 'adapter 0x1002 AMD Radeon RX 7800 XT\noutput 1 0 0\namf-runtime present\nencoder real\n';
const desktop = `${pattern}desktop background 2060A0\n`;

// The packets of one stream (with their timestamps, in microseconds): a key
// frame asked for at packet 10, the bit rate cut to a tenth at packet 30,
// stopped at packet `count`. A refused start's onError comes after
// startCapture returns.
function stream(options, scenario = pattern, count = 80) {
  return runModule(`
    const packets = [];
    let format, stopped;
    const done = new Promise((resolve) => { stopped = resolve; });
    const started = m.startCapture({ fps: 30, maxHeight: 360, bitrate: 3000000, timestamps: true, ...${JSON.stringify(options)},
      onFormat: (f) => { format = format || f; }, onError: (e) => { format = { error: e.message }; stopped(); } },
    (packet, keyframe, timeUs) => {
      packets.push({ hex: packet.toString('hex'), keyframe, us: timeUs });
      if (packets.length === 10) m.requestKeyframe();
      if (packets.length === 30) m.setBitrate(300000);
      if (packets.length === ${count}) { m.stopCapture(); stopped(); }
    });
    if (started) await done;
    else await new Promise((resolve) => setTimeout(resolve, 100));
    return { started, format, packets };`, { scenario });
}

function probeFile(file, args) {
  const out = spawnSync('ffprobe', ['-v', 'error', ...args, '-of', 'json', file],
    { encoding: 'utf8', env: { ...process.env, LD_PRELOAD: '' } });
  assert.equal(out.status, 0, out.stderr);
  return JSON.parse(out.stdout);
}

function centreColour(file, width, height) {
  const out = spawnSync('ffmpeg', ['-v', 'error', '-i', file, '-vf', 'select=eq(n\\,5)', '-frames:v', '1',
    '-f', 'rawvideo', '-pix_fmt', 'rgb24', '-'], { maxBuffer: 1 << 26, env: { ...process.env, LD_PRELOAD: '' } });
  assert.equal(out.status, 0, String(out.stderr));
  const at = ((height >> 1) * width + (width >> 1)) * 3;
  return [...out.stdout.subarray(at, at + 3)];
}

// The NAL unit types of an HEVC access unit, in order.
function hevcNalTypes(bytes) {
  const types = [];
  for (let i = 0; i + 3 < bytes.length; i++)
    if (bytes[i] === 0 && bytes[i + 1] === 0 && bytes[i + 2] === 1) { types.push(bytes[i + 3] >> 1 & 0x3f); i += 2; }
  return types;
}

// The OBU types of an AV1 temporal unit; every OBU must carry its size.
function obuTypes(bytes) {
  const types = [];
  let at = 0;
  while (at < bytes.length) {
    const header = bytes[at++];
    assert.equal(header & 0x02, 0x02, 'every OBU has its size field');
    if (header & 0x04) at++;
    let size = 0;
    for (let shift = 0; ; shift += 7) { const b = bytes[at++]; size += (b & 0x7f) * 2 ** shift; if (!(b & 0x80)) break; }
    types.push(header >> 3 & 0x0f);
    at += size;
  }
  assert.equal(at, bytes.length);
  return types;
}

// Every key frame carries its headers (VPS, SPS, PPS before the IDR; the
// sequence header after the temporal delimiter), and no other packet does.
function assertHeadersOnKeyFrames(codec, packets) {
  for (const [i, p] of packets.entries()) {
    if (codec === 'hevc') {
      const types = hevcNalTypes(p.bytes);
      if (p.keyframe) assert.deepEqual(types.filter((t) => t >= 32 && t <= 34 || t === 19 || t === 20).slice(0, 4), [32, 33, 34, types.includes(19) ? 19 : 20], `packet ${i}`);
      else assert.ok(!types.includes(19) && !types.includes(20) && !types.includes(33), `packet ${i} is no IDR`);
    } else {
      const types = obuTypes(p.bytes);
      assert.equal(types[0], 2, `packet ${i} starts with a temporal delimiter`);
      assert.equal(types[1] === 1, p.keyframe, `packet ${i}: the sequence header with key frames only`);
    }
  }
}

const cases = [
  { codec: 'hevc', bitDepth: 8, name: 'hevc', profile: 'Main', pixFmt: 'yuv420p', file: 'stream.hevc' },
  { codec: 'hevc', bitDepth: 10, name: 'hevc', profile: 'Main 10', pixFmt: 'yuv420p10le', file: 'stream.hevc' },
  { codec: 'av1', bitDepth: 8, name: 'av1', profile: 'Main', pixFmt: 'yuv420p', file: 'stream.obu' },
  { codec: 'av1', bitDepth: 10, name: 'av1', profile: 'Main', pixFmt: 'yuv420p10le', file: 'stream.obu' },
];

for (const c of cases) {
  test(`AMF ${c.codec} ${c.bitDepth} bit: decodes, key frames with headers, bit rate, codec string`, { skip }, () => {
    const { result, trace } = stream({ codec: c.codec, bitDepth: c.bitDepth });
    assert.equal(result.started, true, JSON.stringify(result.format));
    const packets = result.packets.map((p) => ({ bytes: Buffer.from(p.hex, 'hex'), keyframe: p.keyframe, us: p.us }));
    const dir = tempDir('codec');
    try {
      const file = path.join(dir, c.file);
      fs.writeFileSync(file, Buffer.concat(packets.map((p) => p.bytes)));
      const { streams, frames } = probeFile(file, ['-show_entries', 'stream=codec_name,profile,level,width,height,pix_fmt:frame=key_frame']);
      const s = streams[0];
      assert.deepEqual([s.codec_name, s.profile, s.width, s.height, s.pix_fmt], [c.name, c.profile, 640, 360, c.pixFmt]);
      assert.equal(frames.length, packets.length, 'one decoded frame per packet');
      assert.deepEqual(frames.map((f) => f.key_frame === 1), packets.map((p) => p.keyframe));
      // The first, the one asked for at the 10th packet, and every 2 s from the latest.
      assertKeyframeCadence(packets, { intervalMs: 2000, fps: 30, askedAt: 9, label: `${c.codec} ${c.bitDepth} bit` });
      assertHeadersOnKeyFrames(c.codec, packets);
      const mean = (list) => list.reduce((sum, p) => sum + p.bytes.length, 0) / list.length;
      const before = mean(packets.slice(12, 30).filter((p) => !p.keyframe));
      const after = mean(packets.slice(40, 70).filter((p) => !p.keyframe));
      assert.ok(after < 0.5 * before, `mean packet ${before.toFixed(0)} B at 3 Mbit/s, ${after.toFixed(0)} B at 0.3 Mbit/s`);
      // The desktop's colour (BT.709 limited range and back), in the middle of the picture.
      const shown = stream({ codec: c.codec, bitDepth: c.bitDepth }, desktop, 8).result.packets;
      fs.writeFileSync(file, Buffer.concat(shown.map((p) => Buffer.from(p.hex, 'hex'))));
      const rgb = centreColour(file, 640, 360);
      [0x20, 0x60, 0xa0].forEach((want, i) => assert.ok(Math.abs(rgb[i] - want) <= 12, `colour ${rgb} for 2060A0`));
      const f = result.format;
      assert.deepEqual([f.codec, f.bitDepth, f.width, f.height], [c.codec, c.bitDepth, 640, 360]);
      const level = Number(s.level);
      if (c.codec === 'hevc')
        assert.match(f.codecString, new RegExp(`^hvc1\\.${c.bitDepth === 10 ? '2\\.4' : '1\\.6'}\\.L${level}(\\.[0-9A-F]{1,2})*$`));
      else assert.equal(f.codecString, `av01.0.${String(level).padStart(2, '0')}M.${String(c.bitDepth).padStart(2, '0')}`);
      // The encoder was driven with its own property names.
      const prefix = c.codec === 'hevc' ? 'Hevc' : 'Av1';
      const streamEncoders = new Set(traced(trace, 'set encoder').filter((line) => line.split(' ')[2].startsWith(prefix))
        .map((line) => line.split(' ')[1]));
      assert.ok(streamEncoders.size > 0);
      const set = traced(trace, 'set encoder').filter((line) => streamEncoders.has(line.split(' ')[1]));
      assert.deepEqual(set.filter((line) => !line.split(' ')[2].startsWith(prefix)), []);
      assert.ok(traced(trace, 'init encoder').some((line) => line.endsWith(`${c.bitDepth === 10 ? 10 : 1} 640 360 -> 0`)));
    } finally {
      fs.rmSync(dir, { recursive: true, force: true });
    }
  });
}

test('codec refusals: what the options and the GPU do not allow is refused, saying why', { skip }, () => {
  const refusals = [
    [{ codec: 'vp9' }, pattern, 'codec invalido (h264, hevc ou av1)'],
    [{ codec: 'hevc', bitDepth: 12 }, pattern, 'bitDepth invalido (8 ou 10)'],
    [{ codec: 'hevc', bitDepth: '10' }, pattern, 'bitDepth invalido (8 ou 10)'],
    [{ bitDepth: 10 }, pattern, 'bitDepth 10 pede codec hevc ou av1'],
    [{ codec: 'av1' }, `${pattern}amf-codecs h264 hevc\n`, 'Esta placa nao tem encoder AV1 no AMF (CreateComponent: 36)'],
    [{ codec: 'hevc', bitDepth: 10 }, `${pattern}amf-codecs h264 hevc av1 8bit-only\n`,
      'O encoder HEVC do AMF nesta placa nao aceita 10 bits (sem entrada P010)'],
    [{ codec: 'hevc', fps: 120 }, pattern, 'HEVC no AMF vai ate 60 fps'],
  ];
  for (const [options, scenario, message] of refusals) {
    const { result } = stream(options, scenario);
    assert.deepEqual([result.started, result.format], [false, { error: message }], JSON.stringify(options));
  }
});

test('an encoder that writes its headers once: every key frame still carries them, and the stream decodes', { skip }, () => {
  for (const codec of ['hevc', 'av1']) {
    const { result, trace } = stream({ codec }, `${pattern}amf-codecs h264 hevc av1 headers-first-only\n`);
    assert.equal(result.started, true, JSON.stringify(result.format));
    const packets = result.packets.map((p) => ({ bytes: Buffer.from(p.hex, 'hex'), keyframe: p.keyframe }));
    assert.ok(packets.filter((p) => p.keyframe).length >= 3, codec);
    assertHeadersOnKeyFrames(codec, packets);
    assert.ok(traced(trace, 'encode encoder').length >= packets.length);
    const dir = tempDir('codec-headers');
    try {
      const file = path.join(dir, codec === 'hevc' ? 'stream.hevc' : 'stream.obu');
      // From the second key frame on: a player that joins there needs the headers it carries.
      const from = packets.findIndex((p, i) => i > 0 && p.keyframe);
      fs.writeFileSync(file, Buffer.concat(packets.slice(from).map((p) => p.bytes)));
      const { frames } = probeFile(file, ['-show_entries', 'frame=key_frame']);
      assert.equal(frames.length, packets.length - from, codec);
    } finally {
      fs.rmSync(dir, { recursive: true, force: true });
    }
  }
});
