'use strict';
// webcodecs.js: Annex B to length-prefixed NAL units, the avcC, hvcC and
// av1C records of a capture's key frame (byte for byte as ffmpeg writes them
// into an MP4 of the same stream), decoderConfigOf, and a real decode in
// headless Chromium: VideoDecoder configured from decoderConfigOf decodes
// the length-prefixed chunks with the record, and the Annex B ones from the
// codec string alone.
const assert = require('node:assert/strict');
const { spawnSync } = require('node:child_process');
const fs = require('node:fs');
const path = require('node:path');
const { test } = require('node:test');
const { runModule, tempDir, needsStandIns } = require('./helpers');
const { mp4Boxes, findBox, chromiumPath } = require('./recording');
const wc = require('../webcodecs');

const ffmpeg = spawnSync('ffmpeg', ['-version']);
const skip = needsStandIns || (ffmpeg.status !== 0 && 'needs ffmpeg (apt-get install ffmpeg)');
const noChromium = skip || (!chromiumPath && 'needs chromium (apt-get install chromium)');
const toolEnv = { ...process.env, LD_PRELOAD: '' };

const amd = 'adapter 0x1002 AMD Radeon RX 7800 XT\noutput 1 0 0\namf-runtime present\nencoder real\n';

// `count` packets of a capture (fps 30, 640x360), with the first onFormat,
// a key frame asked for at packet 10.
function capture(codec, count = 20, extra = {}) {
  const { result } = runModule(`
    const packets = [];
    let format, stopped;
    const errors = [];
    const done = new Promise((resolve) => { stopped = resolve; });
    const started = m.startCapture({ fps: 30, maxHeight: 360, bitrate: 2000000, codec: '${codec}', timestamps: true,
      ...${JSON.stringify(extra)},
      onFormat: (f) => { format = format || f; }, onError: (e) => errors.push(e.message), onEnd: () => stopped() },
    (buffer, keyframe, timeUs) => {
      packets.push({ hex: buffer.toString('hex'), keyframe, timeUs });
      if (packets.length === 10) m.requestKeyframe();
      if (packets.length === ${count}) m.stopCapture();
    });
    if (started) await done;
    return { started, errors, format, packets: packets.slice(0, ${count}) };`, { scenario: amd });
  assert.deepEqual([result.started, result.errors], [true, []], codec);
  return { format: result.format, packets: result.packets.map((p) => ({ ...p, data: Buffer.from(p.hex, 'hex') })) };
}

test('toLengthPrefixed: each NAL unit behind its 4-byte length, start codes of 3 and 4 bytes and trailing zeros dropped', () => {
  const cases = [
    // [what, Annex B, length-prefixed]
    ['one unit, 4-byte start code', '00000001 6742', '00000002 6742'],
    ['3-byte start codes', '000001 67aa 000001 68bb', '00000002 67aa 00000002 68bb'],
    ['trailing zeros before the next start code', '00000001 6501 0000 00000001 4102', '00000002 6501 00000002 4102'],
    ['emulation prevention kept', '00000001 65 000003 01', '00000005 65 000003 01'],
    ['leading zeros before the first start code', '0000 00000001 09f0', '00000002 09f0'],
    ['nothing', '', ''],
  ];
  const hex = (s) => Buffer.from(s.replace(/ /g, ''), 'hex');
  for (const [what, input, output] of cases) {
    const out = wc.toLengthPrefixed(hex(input));
    assert.ok(out instanceof Uint8Array, what);
    assert.equal(Buffer.from(out).toString('hex'), hex(output).toString('hex'), what);
  }
  // A long unit's length takes all four bytes.
  const long = Buffer.concat([hex('00000001 65'), Buffer.alloc(0x012345, 0x11)]);
  assert.equal(Buffer.from(wc.toLengthPrefixed(long).subarray(0, 4)).toString('hex'), '00012346');
  // An ArrayBuffer and a DataView are read too; anything else is refused.
  const source = hex('00000001 6742');
  assert.deepEqual([...wc.toLengthPrefixed(new DataView(source.buffer, source.byteOffset, source.length))], [0, 0, 0, 2, 0x67, 0x42]);
  assert.throws(() => wc.toLengthPrefixed('00000001'), TypeError);
});

// The parameter sets of an avcC record, as hex.
function avcUnits(record) {
  const units = [];
  let at = 5;
  for (const mask of [0x1f, 0xff]) {
    const count = record[at++] & mask;
    for (let i = 0; i < count; i++) {
      const length = record.readUInt16BE(at);
      units.push(record.subarray(at + 2, at + 2 + length).toString('hex'));
      at += 2 + length;
    }
  }
  assert.ok(at <= record.length);
  return units;
}
const withoutTrailingZeros = (hex) => hex.replace(/(00)+$/, '');

// The record box ffmpeg writes when it copies the raw stream into an MP4.
function ffmpegRecord(dir, codec, packets, box) {
  const raw = path.join(dir, `stream.${codec}`);
  const mp4 = path.join(dir, `${codec}.mp4`);
  fs.writeFileSync(raw, Buffer.concat(packets.map((p) => p.data)));
  const demuxer = { h264: 'h264', hevc: 'hevc', av1: 'obu' }[codec];
  const out = spawnSync('ffmpeg', ['-v', 'error', '-y', '-f', demuxer, '-r', '30', '-i', raw, '-c', 'copy',
    ...(codec === 'hevc' ? ['-tag:v', 'hvc1'] : []), mp4], { encoding: 'utf8', env: toolEnv });
  assert.equal(out.status, 0, out.stderr);
  const bytes = fs.readFileSync(mp4);
  const found = findBox(mp4Boxes(bytes), box);
  assert.ok(found, `${codec}: ffmpeg wrote no ${box}`);
  return bytes.subarray(found.body, found.end);
}

// Decodes an MP4 of length-prefixed samples whose sample entry holds
// `record`, built by hand: ffmpeg must read every frame of it.
test('avcC, hvcC and av1C of a capture\'s key frame: as ffmpeg writes them for the same stream', { skip }, () => {
  const dir = tempDir('webcodecs');
  try {
    for (const [codec, build, box] of [['h264', wc.avcDecoderRecord, 'avcC'], ['hevc', wc.hevcDecoderRecord, 'hvcC'],
      ['av1', wc.av1DecoderRecord, 'av1C']]) {
      const { packets } = capture(codec, 12);
      assert.equal(packets[0].keyframe, true, codec);
      const ours = Buffer.from(build(packets[0].data));
      const theirs = ffmpegRecord(dir, codec, packets, box);
      if (codec === 'hevc') {
        // ffmpeg reads min_spatial_segmentation_idc and parallelismType out of
        // the VUI and fills in the frame rate: those bytes (13 to 15, 19 to 21)
        // aside, the record is the same.
        const masked = (b) => Buffer.concat([b.subarray(0, 13), b.subarray(16, 19), Buffer.of(b[21] & 0x3f), b.subarray(22)]);
        assert.equal(masked(ours).toString('hex'), masked(theirs).toString('hex'), codec);
        assert.equal(ours[21] & 0x3f, theirs[21] & 0x3f, `${codec}: layers, nesting and length size`);
      } else if (codec === 'h264') {
        // ffmpeg keeps the zero byte of a 4-byte start code that follows a
        // unit as the unit's last byte, which a NAL unit never ends with.
        assert.deepEqual(avcUnits(ours), avcUnits(theirs).map(withoutTrailingZeros), codec);
        assert.equal(ours.subarray(0, 5).toString('hex'), theirs.subarray(0, 5).toString('hex'), `${codec}: profile, level, length size`);
      } else {
        assert.equal(ours.toString('hex'), theirs.toString('hex'), codec);
      }
      // Key frames without their headers give no record; a delta packet neither.
      assert.equal(build(packets[1].data), undefined, `${codec}: a delta packet`);
    }
  } finally {
    fs.rmSync(dir, { recursive: true, force: true });
  }
});

test('decoderConfigOf: the codec string, size and colour in WebCodecs\' names; a description only in the length-prefixed form, and AV1\'s av1C', () => {
  const format = (codec, colorSpace) => ({ codec, codecString: `${codec}-string`, width: 1280, height: 720, colorSpace });
  const sdr = { primaries: 'bt709', transfer: 'bt709', matrix: 'bt709', fullRange: false };
  const hdr = { primaries: 'bt2020', transfer: 'smpte2084', matrix: 'bt2020nc', fullRange: false };
  // A small H.264 key frame: SPS (Constrained Baseline, level 3.0), PPS, an IDR slice.
  const h264 = Buffer.from('000000016742001e95a814016c8000000168ce3c8000000165888480', 'hex');
  assert.deepEqual(wc.decoderConfigOf(format('h264', sdr), h264), {
    codec: 'h264-string', codedWidth: 1280, codedHeight: 720,
    colorSpace: { primaries: 'bt709', transfer: 'bt709', matrix: 'bt709', fullRange: false },
  });
  assert.deepEqual(wc.decoderConfigOf(format('h264', sdr), h264, 'annexb'), wc.decoderConfigOf(format('h264', sdr), h264));
  const avc = wc.decoderConfigOf(format('h264', sdr), h264, 'avc');
  assert.equal(Buffer.from(avc.description).toString('hex'),
    '01' + '42001e' + 'ff' + 'e1' + '000a' + '6742001e95a814016c80' + '01' + '0004' + '68ce3c80');
  // HDR's names, and what WebCodecs does not name.
  assert.deepEqual(wc.decoderConfigOf(format('hevc', hdr), Buffer.alloc(0)).colorSpace,
    { primaries: 'bt2020', transfer: 'pq', matrix: 'bt2020-ncl', fullRange: false });
  assert.deepEqual(wc.decoderConfigOf(format('hevc', { primaries: 'film', transfer: 'arib-std-b67', matrix: 'gbr', fullRange: true }), Buffer.alloc(0)).colorSpace,
    { primaries: null, transfer: 'hlg', matrix: 'rgb', fullRange: true });
  // The form of another codec gives no description; an unknown one is refused.
  assert.equal(wc.decoderConfigOf(format('h264', sdr), h264, 'hevc').description, undefined);
  assert.throws(() => wc.decoderConfigOf(format('h264', sdr), h264, 'avcc'), RangeError);
  // The length-prefixed form needs the parameter sets; AV1 goes without av1C where it has no sequence header.
  assert.throws(() => wc.decoderConfigOf(format('h264', sdr), h264.subarray(-8), 'avc'), /no SPS and PPS/);
  assert.throws(() => wc.decoderConfigOf(format('hevc', sdr), h264, 'hevc'), /no VPS, SPS and PPS/);
  assert.equal('description' in wc.decoderConfigOf(format('av1', sdr), Buffer.of(0x12, 0x00)), false);
  assert.throws(() => wc.decoderConfigOf(undefined, h264), TypeError);
});

// Decodes `chunks` ({ type, timestamp, duration, hex }) in headless Chromium
// with `config` (its description as hex): what it gave back, or the error.
async function decodeInChromium(config, chunks) {
  const { chromium } = require('playwright-core');
  const dir = tempDir('webcodecs-page');
  // Chromium is not the module under test: a sanitizer run's preloaded
  // runtime stays out of it.
  const env = { ...process.env };
  delete env.LD_PRELOAD;
  const browser = await chromium.launch({ executablePath: chromiumPath, env });
  try {
    // A file page is a secure context, where VideoDecoder exists.
    const page = path.join(dir, 'page.html');
    fs.writeFileSync(page, '<!doctype html><title>decode</title>');
    const tab = await browser.newPage();
    await tab.goto(`file://${page}`);
    return await tab.evaluate(async ([config, chunks]) => {
      const bytes = (hex) => Uint8Array.from(hex.match(/../g) || [], (h) => parseInt(h, 16));
      if (config.description) config.description = bytes(config.description);
      const support = await VideoDecoder.isConfigSupported(config);
      if (!support.supported) return { unsupported: true };
      const frames = [];
      let error = null;
      const decoder = new VideoDecoder({
        output: (frame) => { frames.push({ timestamp: frame.timestamp, width: frame.displayWidth, height: frame.displayHeight }); frame.close(); },
        error: (e) => { error = `${e.name}: ${e.message}`; },
      });
      decoder.configure(config);
      for (const c of chunks) decoder.decode(new EncodedVideoChunk({ type: c.type, timestamp: c.timestamp, duration: c.duration, data: bytes(c.hex) }));
      try { await decoder.flush(); } catch (e) { error = error || `${e.name}: ${e.message}`; }
      return { frames, error };
    }, [config, chunks]);
  } finally {
    await browser.close();
    fs.rmSync(dir, { recursive: true, force: true });
  }
}

// The chunks of a capture as the JS layer hands them: timestamps from the
// first packet's, in the form asked for.
function chunksOf(packets, convert) {
  return packets.map((p, i) => ({
    type: p.keyframe ? 'key' : 'delta', timestamp: p.timeUs - packets[0].timeUs,
    duration: i + 1 < packets.length ? packets[i + 1].timeUs - p.timeUs : 33333,
    hex: Buffer.from(convert(p.data)).toString('hex'),
  }));
}

const forms = [
  // [what, codec, form, chunks' bytes]
  ['H.264, length-prefixed with avcC', 'h264', 'avc', wc.toLengthPrefixed],
  ['H.264, Annex B from the codec string alone', 'h264', 'annexb', (d) => d],
  ['AV1 with av1C', 'av1', 'annexb', (d) => d],
  ['HEVC, length-prefixed with hvcC', 'hevc', 'hevc', wc.toLengthPrefixed],
  ['HEVC, Annex B from the codec string alone', 'hevc', 'annexb', (d) => d],
];

for (const [what, codec, form, convert] of forms) {
  test(`Chromium's VideoDecoder decodes a capture: ${what}`, { skip: noChromium }, async (t) => {
    const { format, packets } = capture(codec, 30);
    const config = wc.decoderConfigOf(format, packets[0].data, form);
    assert.equal(config.codec, format.codecString);
    assert.equal(Boolean(config.description), form !== 'annexb' || codec === 'av1', what);
    if (config.description) config.description = Buffer.from(config.description).toString('hex');
    const chunks = chunksOf(packets, convert);
    const result = await decodeInChromium(config, chunks);
    if (result.unsupported) return t.skip(`this Chromium has no ${config.codec} decoder`);
    assert.equal(result.error, null, what);
    assert.deepEqual(result.frames.map((f) => [f.timestamp, f.width, f.height]),
      chunks.map((c) => [c.timestamp, 640, 360]), `${what}: every chunk decoded, in order`);
  });
}

test('a stream\'s later key frames give the same record as its first', { skip }, () => {
  for (const [codec, build] of [['h264', wc.avcDecoderRecord], ['hevc', wc.hevcDecoderRecord], ['av1', wc.av1DecoderRecord]]) {
    const { packets } = capture(codec, 14);
    const keys = packets.filter((p) => p.keyframe);
    assert.ok(keys.length >= 2, `${codec}: the first and the requested key frame`);
    const records = keys.map((p) => Buffer.from(build(p.data)).toString('hex'));
    assert.deepEqual(new Set(records).size, 1, codec);
  }
});
