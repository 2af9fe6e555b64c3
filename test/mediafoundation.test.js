'use strict';
// The second capture path on the stand-ins: Desktop Duplication (GDI where
// the session has none), the Media Foundation video processor and H.264
// encoder transforms, chosen by the `encoder` option. The stand-in encoders
// write lossless H.264 (every macroblock I_PCM), so ffmpeg gives back the
// scripted desktop's colours where they were drawn.
const assert = require('node:assert/strict');
const { spawnSync } = require('node:child_process');
const fs = require('node:fs');
const path = require('node:path');
const { test } = require('node:test');
const { runModule, runRefusingOneStart, withoutRefusalShim, traced, onWindows, tempDir, colours, decodedFrames, assertKeyframeCadence } = require('./helpers');

const skip = onWindows ? 'scripts the stand-in duplication and Media Foundation (test/wine/media-foundation.js runs the real ones)' : false;
const ffmpeg = spawnSync('ffmpeg', ['-version']);
const decodeSkip = skip || (ffmpeg.status !== 0 && 'needs ffmpeg (apt-get install ffmpeg)');

// An NVIDIA machine: no AMF anywhere, a 640x360 desktop with two rectangles.
const desktop = 'desktop background 202020\ndesktop rect 40 40 200 100 FF0000\ndesktop rect 400 200 160 120 0000FF\n';
const nvidia = `adapter 0x10DE NVIDIA GeForce RTX 4070\noutput 1 0 0 640 360\n${desktop}`;
const software = 'mft sync software H264 Encoder MFT\n';
const hardware = 'mft async hardware NVIDIA H.264 Encoder MFT\n';

// Streams `count` packets on the given options and keeps them (hex), their
// flags, every onFormat and onError, and the stop's duration.
function stream(count, options, extra = '') {
  return `
    const events = [];
    const packets = [];
    let stopped;
    const done = new Promise((resolve) => { stopped = resolve; });
    let stopMs = -1;
    const started = m.startCapture(Object.assign(${options}, {
      onFormat: (f) => events.push({ format: f }),
      onError: (e) => { events.push({ error: e.message, code: e.code }); },
      onEnd: () => { events.push('end'); stopped(); },
    }), (buffer, keyframe, timeUs) => {
      packets.push(buffer.toString('hex'));
      events.push({ keyframe, nal: t.nalTypes(buffer).join(), us: timeUs });
      ${extra}
      if (packets.length === ${count}) {
        const begin = process.hrtime.bigint();
        m.stopCapture();
        stopMs = Number(process.hrtime.bigint() - begin) / 1e6;
      }
    });
    if (started) await done; else await t.sleep(50); // a refusal's onError comes on a later turn
    return { started, events, packets, stopMs };`;
}
const framesOf = (events) => events.filter((e) => e.keyframe !== undefined);
const formatsOf = (events) => events.filter((e) => e.format).map((e) => e.format);
const errorsOf = (events) => events.filter((e) => e.error);

const near = (actual, expected, within = 12) => actual.every((v, i) => Math.abs(v - expected[i]) <= within);
const red = [255, 0, 0], blue = [0, 0, 255], grey = [32, 32, 32], black = [0, 0, 0];
const green = [0, 255, 0], white = [255, 255, 255];

// The colour the stream's SPS describes, as ffprobe names it.
function streamColour(packets) {
  const dir = tempDir('mf');
  try {
    const file = path.join(dir, 'stream.h264');
    fs.writeFileSync(file, Buffer.concat(packets.map((hex) => Buffer.from(hex, 'hex'))));
    const env = { ...process.env, LD_PRELOAD: '' };
    const probe = spawnSync('ffprobe', ['-v', 'error', '-show_entries', 'stream=color_space,color_primaries,color_transfer,color_range',
      '-of', 'json', file], { encoding: 'utf8', env });
    assert.equal(probe.status, 0, probe.stderr);
    return JSON.parse(probe.stdout).streams[0];
  } finally {
    fs.rmSync(dir, { recursive: true, force: true });
  }
}

test('encoder "mediafoundation": the types say BT.709 in limited range, the SPS carries it, the colours decode by it', { skip: decodeSkip }, () => {
  for (const transform of [software, hardware]) {
    const { result } = runModule(stream(3, '{ encoder: "mediafoundation", fps: 30 }'), { scenario: nvidia + transform });
    assert.deepEqual(errorsOf(result.events), [], transform);
    assert.deepEqual(streamColour(result.packets),
      { color_space: 'bt709', color_primaries: 'bt709', color_transfer: 'bt709', color_range: 'tv' }, transform);
    assert.deepEqual(formatsOf(result.events).map((f) => f.colorSpace),
      [{ primaries: 'bt709', transfer: 'bt709', matrix: 'bt709', fullRange: false }], transform);
    // Converted with BT.709 weights: decoded by what the SPS says, red is red
    // (BT.601 weights read as BT.709 would put green into it).
    const [a] = colours(result.packets, 1, 640, [[100, 80]]);
    assert.ok(near(a, red), `${transform}: ${a}`);
  }
});

test('encoder "mediafoundation": the drawn desktop decodes where it was drawn; key frames, bit rate, stop, teardown', { skip: decodeSkip }, () => {
  const { result, trace } = runModule(stream(110, '{ encoder: "mediafoundation", fps: 30, timestamps: true }',
    'if (packets.length === 40) { m.requestKeyframe(); m.setBitrate(2500000); }'), { scenario: nvidia + software });
  assert.equal(result.started, true);
  assert.deepEqual(errorsOf(result.events), []);
  // The first packet tells the format, and the first after the bit rate changed its new rate.
  const format = {
    width: 640, height: 360, fps: 30, usage: 'lowLatency', level: '3.0', codec: 'h264',
    // The stand-in transform writes Baseline (66) at level 3.0.
    codecString: 'avc1.42001E', bitDepth: 8, captureWidth: 640, captureHeight: 360,
    captureFormat: 'BGRA', hdr: false, encoder: 'mediafoundation', encoderName: 'H264 Encoder MFT', hardware: false,
    lowLatency: true, bitrate: 8000000, bitrateRefused: false,
    captureSource: 'duplication', colorSpace: { primaries: 'bt709', transfer: 'bt709', matrix: 'bt709', fullRange: false },
    cursor: true, rotation: 0, desktopAvailable: true, border: false,
  };
  assert.deepEqual(formatsOf(result.events), [format, { ...format, bitrate: 2500000 }]);
  // Key frames: the first, the request (on the next frame taken after it), 2 s after the latest.
  // The request is made at the 40th packet.
  assertKeyframeCadence(framesOf(result.events), { intervalMs: 2000, fps: 30, askedAt: 39, label: 'mediafoundation' });
  assert.ok(framesOf(result.events).every((f) => f.keyframe === f.nal.startsWith('7,8,5')), 'each IDR with SPS and PPS');
  for (const index of [0, 50]) {
    const [a, b, c] = colours(result.packets, index, 640, [[100, 80], [450, 250], [320, 20]]);
    assert.ok(near(a, red) && near(b, blue) && near(c, grey), `frame ${index}: ${a} ${b} ${c}`);
  }
  // The controls reached the transform, before its types, and the new bit rate at run time.
  const values = traced(trace, 'Encoder SetValue');
  assert.deepEqual(values.slice(0, 4), ['Encoder SetValue RateControlMode 0 -> 0x00000000',
    'Encoder SetValue MeanBitRate 8000000 -> 0x00000000', 'Encoder SetValue LowLatencyMode -1 -> 0x00000000',
    'Encoder SetValue GOPSize 60 -> 0x00000000']);
  assert.ok(values.includes('Encoder SetValue MeanBitRate 2500000 -> 0x00000000'));
  const order = trace.filter((l) => /^Encoder Set(Output|Input)Type|^Encoder SetValue RateControl/.test(l)).map((l) => l.split(' ')[1]);
  assert.deepEqual(order, ['SetValue', 'SetOutputType', 'SetInputType'], 'controls, then the output type, then the input type');
  assert.ok(result.stopMs >= 0 && result.stopMs < 100, `stop took ${result.stopMs} ms`);
  assert.ok(trace.includes('ShutdownObject H264 Encoder MFT') && trace.includes('MFShutdown'));
  assert.deepEqual(traced(trace, 'alive'), []);
});

test('where duplication is not available the desktop is taken with GDI, at the same pace and with the same pixels', { skip: decodeSkip }, () => {
  for (const [code, name] of [['0x80004001', 'E_NOTIMPL'], ['0x887A0004', 'DXGI_ERROR_UNSUPPORTED'],
    ['0x887A0022', 'DXGI_ERROR_NOT_CURRENTLY_AVAILABLE']]) {
    const { result, trace } = runModule(stream(10, '{ encoder: "mediafoundation", fps: 30, timestamps: true }'),
      { scenario: `${nvidia}${software}desktop duplicate-result ${code}\n` });
    assert.equal(result.started, true, name);
    assert.equal(formatsOf(result.events)[0].captureSource, 'gdi', name);
    const [a, b] = colours(result.packets, 5, 640, [[100, 80], [450, 250]]);
    assert.ok(near(a, red) && near(b, blue), `${name}: ${a} ${b}`);
    assert.deepEqual(traced(trace, 'alive'), [], `${name}: the DCs and the DIB section released`);
  }
  // A video processor that converts at one size only (Wine's): the source
  // delivers its pictures at the output size, by duplication or by GDI.
  for (const source of ['', 'desktop duplicate-result 0x80004001\n']) {
    const { result, trace } = runModule(stream(4, '{ encoder: "mediafoundation", maxHeight: 180 }'),
      { scenario: `${nvidia}${software}video-processor no-scaling\n${source}` });
    assert.deepEqual(traced(trace, 'VideoProcessor SetOutputType'),
      ['VideoProcessor SetOutputType 320x180 -> 0x80004005', 'VideoProcessor SetOutputType 320x180 -> 0x00000000']);
    const format = formatsOf(result.events)[0];
    assert.deepEqual([format.width, format.height, format.captureWidth], [320, 180, 640], source);
    const [a, b, c] = colours(result.packets, 2, 320, [[50, 40], [225, 125], [160, 10]]);
    assert.ok(near(a, red) && near(b, blue) && near(c, grey), `${format.captureSource}: ${a} ${b} ${c}`);
  }

  // A refusal that is not about availability is the stream's failure; the
  // secure desktop's (E_ACCESSDENIED) is not: black pictures, and onFormat says so.
  const { result } = runModule(stream(10, '{ encoder: "mediafoundation" }'),
    { scenario: `${nvidia}${software}desktop duplicate-result 0x80070057\n` });
  assert.equal(result.started, true);
  assert.deepEqual(errorsOf(result.events), [{ error: 'DuplicateOutput falhou', code: 0x80070057 | 0 }]);
  assert.deepEqual(framesOf(result.events), []);
  const secure = runModule(stream(10, '{ encoder: "mediafoundation" }'),
    { scenario: `${nvidia}${software}desktop duplicate-result 0x80070005\n` });
  assert.deepEqual(errorsOf(secure.result.events), []);
  assert.deepEqual(formatsOf(secure.result.events).map((f) => [f.captureSource, f.desktopAvailable]), [['duplication', false]]);
  assert.ok(near(colours(secure.result.packets, 5, 640, [[100, 80]])[0], black));
});

// At 150 % a thread that is not DPI aware is given the 1920 x 1080 desktop
// as 1280 x 720, and its BitBlt of the screen covers only those top left
// physical pixels. The start's monitor lookup and the worker are per-monitor
// aware, so GDI takes the whole panel; the JavaScript thread gets its own
// awareness back.
test('at 150 % scaling GDI takes the whole panel in physical pixels: a rect drawn near the bottom right decodes where it was drawn', { skip: decodeSkip }, () => {
  const scenario = 'dpi 150\nadapter 0x10DE NVIDIA GeForce RTX 4070\noutput 1 0 0 1920 1080\n' +
    'desktop background 202020\ndesktop rect 40 40 200 100 FF0000\ndesktop rect 1700 900 160 120 0000FF\n' +
    `${software}desktop duplicate-result 0x80004001\n`;
  const { result, trace } = runModule(`
    const listed = m.listMonitors()[0].desktop;
    ${stream(2, '{ encoder: "mediafoundation", fps: 30 }').replace('return { started', 'return { listed, started')}`, { scenario });
  assert.deepEqual(result.listed, { left: 0, top: 0, width: 1920, height: 1080 });
  assert.equal(result.started, true);
  assert.deepEqual(errorsOf(result.events), []);
  const format = formatsOf(result.events)[0];
  assert.deepEqual([format.captureSource, format.captureWidth, format.captureHeight, format.width, format.height],
    ['gdi', 1920, 1080, 1920, 1080]);
  // Beyond 1280 x 720 too: the blue rect at the bottom right, the grey desktop at the far corner.
  const [a, b, c] = colours(result.packets, 1, 1920, [[100, 80], [1780, 960], [1910, 1070]]);
  assert.ok(near(a, red) && near(b, blue) && near(c, grey), `${a} ${b} ${c}`);
  // Each thread's calls, in order: the JavaScript thread (1) aware only for
  // the two walks and given back its own context (unaware) after each; the
  // worker (2) aware for its whole run.
  const calls = traced(trace, 'SetThreadDpiAwarenessContext').map((line) => line.replace('SetThreadDpiAwarenessContext ', ''));
  const walk = ['thread 1 per-monitor-v2 -> unaware', 'thread 1 unaware -> per-monitor-v2'];
  assert.deepEqual(calls.filter((line) => line.startsWith('thread 1 ')), [...walk, ...walk]);
  assert.deepEqual(calls.filter((line) => line.startsWith('thread 2 ')),
    ['thread 2 per-monitor-v2 -> unaware', 'thread 2 unaware -> per-monitor-v2']);
  assert.deepEqual(traced(trace, 'alive'), []);
});

test('a lost duplication is made again; a still desktop and pointer moves still give frames at the stream\'s rate', { skip }, () => {
  const lost = runModule(stream(30, '{ encoder: "mediafoundation", fps: 60 }'),
    { scenario: `${nvidia}${software}desktop access-lost 5 12\n` });
  assert.equal(lost.result.started, true);
  assert.deepEqual(errorsOf(lost.result.events), []);
  // The stop comes at the 30th; packets already queued may follow it.
  assert.ok(framesOf(lost.result.events).length >= 30);
  assert.equal(traced(lost.trace, 'DuplicateOutput ->').length, 3, 'the first duplication and one after each loss');

  // Nothing presented after the first picture, and only the pointer moving:
  // one picture copied, yet 30 frames a second (small pictures and packets,
  // so that a sanitizer build keeps the pace too).
  const small = 'adapter 0x10DE NVIDIA GeForce RTX 4070\noutput 1 0 0 320 180\nmft sync software synthetic H264 Encoder MFT\n';
  const still = runModule(`
    let packets = 0;
    m.startCapture({ encoder: 'mediafoundation', fps: 30 }, () => { packets++; });
    await t.sleep(1000);
    m.stopCapture();
    return packets;`, { scenario: `${small}desktop presents 0\ndesktop pointer-only 2 3 4\n` });
  // Without repeats there would be one frame; a loaded machine may lose a few.
  assert.ok(still.result >= 20 && still.result <= 32, `${still.result} frames in 1 s at 30 fps`);
  assert.ok(still.trace.includes('call Map d3d11-context #1') && !still.trace.includes('call Map d3d11-context #2'),
    'only the first picture was copied');
  assert.ok(traced(still.trace, 'AcquireNextFrame').some((l) => l.endsWith('pointer-only')));
});

// Windows may give a new duplication's first frame no present time: it is
// the first picture all the same, on a still desktop the only one, and again
// after a lost duplication is made anew.
test('a still desktop streams its picture through duplication, also after a lost duplication', { skip: decodeSkip }, () => {
  for (const [source, machine] of [['memory', software], ['gpu', gpuMachine]]) {
    const { result, trace } = runModule(stream(20, '{ encoder: "mediafoundation", fps: 30 }'),
      { scenario: `${nvidia}${machine}desktop presents 0\ndesktop first-present-zero\ndesktop access-lost 6\n` });
    assert.deepEqual(errorsOf(result.events), [], source);
    assert.ok(framesOf(result.events).length >= 20, source);
    assert.equal(traced(trace, 'DuplicateOutput ->').length, 2, `${source}: made again after the loss`);
    for (const index of [1, 18]) {
      const [a, b, c] = colours(result.packets, index, 640, [[100, 80], [450, 250], [320, 20]]);
      assert.ok(near(a, red) && near(b, blue) && near(c, grey), `${source}, frame ${index}: ${a} ${b} ${c}`);
    }
    // In memory: the new duplication's first frame was copied too.
    if (source === 'memory') assert.ok(trace.includes('call Map d3d11-context #2'), source);
  }
});

test('transforms: hardware before software, an asynchronous one driven by its events in order; fallbacks and renegotiation', { skip }, () => {
  const { result, trace } = runModule(stream(40, '{ encoder: "mediafoundation", fps: 60 }'), { scenario: nvidia + hardware + software });
  assert.equal(result.started, true);
  assert.deepEqual(errorsOf(result.events), []);
  const format = formatsOf(result.events)[0];
  assert.deepEqual([format.encoderName, format.hardware], ['NVIDIA H.264 Encoder MFT', true]);
  // Every input answers a NeedInput, every output a HaveOutput, none refused.
  let needs = 0, haves = 0;
  for (const line of trace) {
    if (line === 'Encoder event NeedInput') needs++;
    else if (line === 'Encoder event HaveOutput') haves++;
    else if (line.startsWith('Encoder ProcessInput')) assert.equal(line, 'Encoder ProcessInput -> 0x00000000'), assert.ok(needs-- > 0, 'input without NeedInput');
    else if (line.startsWith('Encoder ProcessOutput')) assert.ok(haves-- > 0, 'output without HaveOutput');
  }
  assert.ok(trace.includes('Encoder Shutdown'));
  assert.deepEqual(traced(trace, 'alive'), []);

  // A transform that does not activate, or has no ICodecAPI, gives way to the next.
  for (const first of ['mft async hardware activate-fails Broken MFT\n', 'mft sync software no-codecapi Plain MFT\n']) {
    const next = runModule(stream(5, '{ encoder: "mediafoundation" }'), { scenario: nvidia + first + software });
    assert.equal(formatsOf(next.result.events)[0].encoderName, 'H264 Encoder MFT', first);
    assert.deepEqual(traced(next.trace, 'alive'), [], first);
  }

  // SPS and PPS only in the output type: each IDR still carries them; an
  // output type change is renegotiated without ending the stream.
  const header = runModule(stream(10, '{ encoder: "mediafoundation" }'),
    { scenario: `${nvidia}mft sync software sequence-header-only stream-change 3 H264 Encoder MFT\n` });
  assert.deepEqual(errorsOf(header.result.events), []);
  assert.equal(framesOf(header.result.events)[0].nal, '7,8,5');
  assert.equal(traced(header.trace, 'Encoder ProcessOutput -> stream change').length, 1);
  assert.equal(traced(header.trace, 'Encoder SetOutputType').length, 2);
});

test('where the video processor and the encoder both work on D3D11 the pictures stay on the GPU', { skip: decodeSkip }, () => {
  const gpuMachine = `${nvidia}video-processor d3d11\n`;
  const { result, trace } = runModule(stream(12, '{ encoder: "mediafoundation", fps: 60 }'),
    { scenario: `${gpuMachine}mft async hardware d3d11 NVIDIA H.264 Encoder MFT\n` });
  assert.deepEqual(errorsOf(result.events), []);
  assert.ok(trace.includes('ResetDevice -> 0x00000000'), 'the desktop\'s device in a DXGI device manager');
  assert.deepEqual(traced(trace, 'Encoder SetD3DManager').concat(traced(trace, 'VideoProcessor SetD3DManager')),
    ['Encoder SetD3DManager on -> 0x00000000', 'Encoder SetD3DManager off -> 0x00000000',
      'VideoProcessor SetD3DManager on -> 0x00000000', 'VideoProcessor SetD3DManager off -> 0x00000000']);
  assert.ok(!trace.some((l) => l.startsWith('call Map ')), 'no picture read back to the CPU');
  const [a, b, c] = colours(result.packets, 6, 640, [[100, 80], [450, 250], [320, 20]]);
  assert.ok(near(a, red) && near(b, blue) && near(c, grey), `${a} ${b} ${c}`);
  assert.deepEqual(traced(trace, 'alive'), []);

  // An encoder in system memory, or GDI's pictures: the processor works in memory too.
  for (const scenario of [`${gpuMachine}${software}`, `${gpuMachine}mft async hardware d3d11 NVIDIA H.264 Encoder MFT\ndesktop duplicate-result 0x80004001\n`]) {
    const memory = runModule(stream(4, '{ encoder: "mediafoundation" }'), { scenario });
    assert.deepEqual(errorsOf(memory.result.events), []);
    assert.deepEqual(traced(memory.trace, 'VideoProcessor SetD3DManager'), [], scenario);
    assert.deepEqual(traced(memory.trace, 'alive'), []);
  }
});

test('choosing: "auto" takes AMF on an AMD monitor and Media Foundation elsewhere; no encoder at all, a bad value, no video processor', { skip }, () => {
  const amd = runModule(stream(3, '{ encoder: "auto" }'), { scenario: 'default' });
  assert.equal(formatsOf(amd.result.events)[0].encoder, 'amf');
  const other = runModule(stream(3, '{ encoder: "auto" }'), { scenario: nvidia + software });
  assert.equal(formatsOf(other.result.events)[0].encoder, 'mediafoundation');
  // The default stays AMF, which refuses a monitor on another vendor's adapter.
  const refusedAmf = runModule(stream(3, '{}'), { scenario: nvidia + software });
  assert.deepEqual([refusedAmf.result.started, errorsOf(refusedAmf.result.events)[0].error],
    [false, 'AMF nao inicializou (driver AMD?)']);

  const none = runModule(`
    const errors = [];
    const started = m.startCapture({ encoder: 'auto', onError: (e) => errors.push(e.message), onEnd: () => errors.push('end') }, () => {});
    const bad = m.startCapture({ encoder: 'nvenc', onError: (e) => errors.push(e.message) }, () => {});
    await t.sleep(50);
    return { started, bad, errors, encoders: m.listEncoders() };`, { scenario: nvidia });
  assert.deepEqual(none.result, {
    started: false, bad: false,
    errors: ['Nenhum codificador H.264 (Media Foundation) encontrado', 'encoder invalido (amf, mediafoundation ou auto)'],
    encoders: [
      { api: 'amf', name: 'AMD AMF', hardware: true, ok: false, reason: 'AMF nao inicializou (driver AMD?)', codecs: [], bitDepths: {},
        codecReasons: { h264: 'AMF nao inicializou (driver AMD?)', hevc: 'AMF nao inicializou (driver AMD?)', av1: 'AMF nao inicializou (driver AMD?)' } },
      { api: 'mediafoundation', name: '', hardware: false, ok: false, reason: 'Nenhum codificador H.264 (Media Foundation) encontrado', codecs: [], bitDepths: {} },
    ],
  });

  const listed = runModule('return m.listEncoders();',
    { scenario: `${nvidia}${hardware}mft sync software no-codecapi Plain MFT\n${software}` });
  assert.deepEqual(listed.result.map((e) => [e.api, e.name, e.hardware, e.ok]), [['amf', 'AMD AMF', true, false],
    ['mediafoundation', 'NVIDIA H.264 Encoder MFT', true, true], ['mediafoundation', 'Plain MFT', false, false],
    ['mediafoundation', 'H264 Encoder MFT', false, true]]);
  assert.match(listed.result[2].reason, /^Encoder QueryInterface\(ICodecAPI\) falhou/);
  assert.deepEqual(traced(listed.trace, 'alive'), [], 'each transform shut down again');

  // Without Media Foundation (a Windows N edition) the module still loads and AMF still runs.
  const windowsN = runModule(`
    const errors = [];
    const started = m.startCapture({ encoder: 'mediafoundation', onError: (e) => errors.push(e.message) }, () => {});
    await t.sleep(50);
    return { started, errors, encoders: m.listEncoders().map((e) => e.reason || 'ok') };`,
  { scenario: 'adapter 0x1002 AMD Radeon RX 7800 XT\noutput 1 0 0\namf-runtime present\nmfplat missing\n' });
  assert.deepEqual(windowsN.result, { started: false, errors: ['Media Foundation ausente (mfplat.dll)'],
    encoders: ['ok', 'Media Foundation ausente (mfplat.dll)'] });

  const noProcessor = runModule(stream(3, '{ encoder: "mediafoundation" }'), { scenario: `${nvidia}${software}video-processor missing\n` });
  assert.equal(noProcessor.result.started, true);
  assert.deepEqual(errorsOf(noProcessor.result.events), [{ error: 'CoCreateInstance(VideoProcessorMFT) falhou', code: 0x80040154 | 0 }]);
  assert.deepEqual(traced(noProcessor.trace, 'alive'), []);
});

test('a start that cannot have its enumeration thread answers false and says so; the next start runs', { skip: skip || withoutRefusalShim }, () => {
  const { result, trace } = runRefusingOneStart(
    "m.startCapture({ encoder: 'mediafoundation', onError: (e) => (globalThis.errors ||= []).push(e.message) }, () => {})", `
    await t.sleep(50);
    const errors = globalThis.errors;
    let packets = 0;
    const again = m.startCapture({ encoder: 'mediafoundation' }, () => { packets++; });
    await t.sleep(300);
    m.stopCapture();
    return { refused, errors, again, packets: packets > 0 };`, { scenario: nvidia + software });
  assert.deepEqual(result, { refused: false, errors: ['Thread nao iniciou'], again: true, packets: true });
  assert.deepEqual(traced(trace, 'alive'), []);
});

// The picture processors of the path: Windows' in memory and on the GPU, and
// the source's own scaling where the processor cannot scale (Wine's), has
// no IMFVideoProcessorControl or refuses its calls.
const gpuMachine = 'video-processor d3d11\nmft async hardware d3d11 NVIDIA H.264 Encoder MFT\n';
const processors = [
  ['memory', software, true],
  ['gpu', gpuMachine, true],
  ['no scaling', `${software}video-processor no-scaling\n`, false],
  ['no control', `${software}video-processor no-control\n`, false],
  ['refused rectangle', `${software}fail SetDestinationRectangle video-processor\n`, false],
  ['refused border', `${software}fail SetBorderColor video-processor 0x80070057\n`, false],
  ['gdi', `${software}desktop duplicate-result 0x80004001\n`, true],
];

test('size: the desktop decodes scaled into the fixed size, black around it, on every processor and on the source\'s own scaling', { skip: decodeSkip }, () => {
  // The 640x360 desktop: letterboxed into 320x240 (rows 30 to 210), pillarboxed into 960x360 (columns 160 to 800).
  const letterbox = { width: 320, height: 240, rect: '0 30 320 210',
    points: [[50, 70, red], [225, 155, blue], [160, 40, grey], [5, 120, grey], [160, 10, black], [160, 230, black]] };
  const pillarbox = { width: 960, height: 360, rect: '160 0 800 360',
    points: [[260, 80, red], [610, 250, blue], [480, 20, grey], [80, 180, black], [880, 180, black]] };
  const cases = processors.map(([name, machine, places]) => [name, machine, places, letterbox])
    .concat([['memory, pillarbox', software, true, pillarbox]]);
  for (const [name, machine, places, shape] of cases) {
    const { width, height } = shape;
    const { result, trace } = runModule(stream(4, `{ encoder: "mediafoundation", size: { width: ${width}, height: ${height} } }`),
      { scenario: nvidia + machine });
    assert.deepEqual(errorsOf(result.events), [], name);
    const format = formatsOf(result.events)[0];
    assert.deepEqual([format.width, format.height, format.captureWidth, format.captureHeight], [width, height, 640, 360], name);
    // The processor places the picture, or takes the source's letterboxed pictures at the output size.
    const placed = traced(trace, 'VideoProcessor SetDestinationRectangle');
    if (places) assert.deepEqual(placed, [`VideoProcessor SetDestinationRectangle ${shape.rect} -> 0x00000000`], name);
    else assert.equal(traced(trace, 'VideoProcessor SetInputType').at(-1), `VideoProcessor SetInputType ${width}x${height} -> 0x00000000`, name);
    const found = colours(result.packets, 2, width, shape.points.map(([x, y]) => [x, y]));
    shape.points.forEach(([x, y, want], i) => assert.ok(near(found[i], want), `${name}: (${x}, ${y}) is ${found[i]}, not ${want}`));
    assert.deepEqual(traced(trace, 'alive'), [], name);
  }
});

// Where the processor does not scale, the source does: each output pixel
// the mean of the desktop's under it. One-pixel lines, black on white, two
// to one: grey where they were (nearest pixels would give black or white).
test('size: the source\'s own downscale averages the pixels under each one: thin lines come out grey', { skip: decodeSkip }, () => {
  let lines = 'desktop background FFFFFF\n';
  for (let x = 200; x < 440; x += 2) lines += `desktop rect ${x} 40 1 80 000000\n`;
  for (let y = 200; y < 320; y += 2) lines += `desktop rect 460 ${y} 120 1 000000\n`;
  const machine = `adapter 0x10DE NVIDIA GeForce RTX 4070\noutput 1 0 0 640 360\n${lines}${software}video-processor no-scaling\n`;
  for (const [name, extra] of [['duplication', ''], ['gdi', 'desktop duplicate-result 0x80004001\n']]) {
    const { result, trace } = runModule(stream(3, '{ encoder: "mediafoundation", maxHeight: 180, cursor: false }'),
      { scenario: machine + extra });
    assert.deepEqual(errorsOf(result.events), [], name);
    const format = formatsOf(result.events)[0];
    assert.deepEqual([format.width, format.height, format.captureSource], [320, 180, name], name);
    assert.equal(traced(trace, 'VideoProcessor SetInputType').at(-1), 'VideoProcessor SetInputType 320x180 -> 0x00000000', name);
    const [columns, rows, white] = colours(result.packets, 1, 320, [[160, 40], [260, 130], [40, 150]]);
    assert.ok(near(columns, [128, 128, 128], 20) && near(rows, [128, 128, 128], 20), `${name}: lines as ${columns} and ${rows}`);
    assert.ok(near(white, [255, 255, 255], 12), `${name}: white as ${white}`);
    assert.deepEqual(traced(trace, 'alive'), [], name);
  }
});

test('size: a mode change makes only the video processor again; the encoder, its size and one decodable stream stay, the pointer drawn', { skip: decodeSkip }, () => {
  // 640x360, then from the 12th acquire a 4:3 mode of 480x360, pillarboxed into columns 80 to 560.
  // The pointer, at desktop (300, 100), moves with the desktop's place in the frame.
  for (const [name, machine] of processors.filter(([name]) => ['memory', 'gpu', 'no scaling'].includes(name))) {
    const { result, trace } = runModule(stream(30, '{ encoder: "mediafoundation", fps: 30, size: { width: 640, height: 360 } }'),
      { scenario: `${nvidia}${machine}desktop mode 12 480 360\ndesktop pointer 300 100 20 20 00FF00\n` });
    assert.deepEqual(errorsOf(result.events), [], name);
    assert.deepEqual(formatsOf(result.events).map((f) => [f.width, f.height, f.captureWidth, f.captureHeight]),
      [[640, 360, 640, 360], [640, 360, 480, 360]], name);
    // One encoder transform, activated and set up once, shut down at the end only.
    assert.equal(traced(trace, 'ActivateObject').length, 1, name);
    assert.equal(traced(trace, 'Encoder SetOutputType').length, 1, name);
    assert.equal(traced(trace, 'ShutdownObject').length, 1, name);
    assert.equal(trace.indexOf(traced(trace, 'ShutdownObject')[0]) > trace.lastIndexOf(traced(trace, 'VideoProcessor SetInputType').at(-1)), true, name);
    assert.deepEqual(traced(trace, 'VideoProcessor SetDestinationRectangle').slice(0, 2).map((l) => l.split(' ').slice(2, 6).join(' ')),
      name === 'no scaling' ? ['0 0 640 360'] : ['0 0 640 360', '80 0 560 360'], name);
    const { sizes, keys } = decodedFrames(result.packets);
    assert.ok(sizes.length >= 30 && sizes.every((size) => size === '640x360'), `${name}: ${[...new Set(sizes)]}`);
    // The first frame of the new mode is an IDR with SPS and PPS.
    assert.equal(keys.length, 2, `${name}: key frames at ${keys}`);
    assert.equal(framesOf(result.events)[keys[1]].nal.startsWith('7,8,5'), true, name);
    const before = colours(result.packets, keys[1] - 1, 640, [[40, 180], [310, 110], [390, 110]]);
    [grey, green, grey].forEach((want, i) => assert.ok(near(before[i], want), `${name}: before the change point ${i} is ${before[i]}`));
    const after = colours(result.packets, keys[1] + 1, 640, [[40, 180], [600, 180], [180, 80], [530, 250], [380, 20], [390, 110], [310, 110]]);
    [black, black, red, blue, grey, green, red].forEach((want, i) => assert.ok(near(after[i], want), `${name}: after the change point ${i} is ${after[i]}`));
    assert.deepEqual(traced(trace, 'alive'), [], name);
  }
});

// The pointer: a 24x24 shape with its hot spot at its top-left, on the red
// rectangle; or at the desktop's bottom-right corner, mostly off it.
const pointerSources = processors.filter(([name]) => ['memory', 'gpu', 'gdi'].includes(name));
const onRed = (kind) => `desktop pointer 100 60 24 24 00FF00 ${kind}\n`;
// The AMF path: the display capture's surfaces show the same desktop; the
// pointer is drawn onto them on the GPU, as GDI reports and draws it.
const amdMachine = (output) => `adapter 0x1002 AMD Radeon RX 7800 XT\noutput ${output}\namf-runtime present\nencoder real\n`;
const amd = `${amdMachine('1 0 0 640 360')}${desktop}`;

test('cursor: the pointer decodes where it is, in its colours, on every source and on the AMF path; cursor: false leaves it out', { skip: decodeSkip }, () => {
  const looks = [
    // Inside it, its last pixel, and the red just right of it and just above it.
    ['color', onRed('color'), [[101, 61, green], [122, 82, green], [126, 70, red], [110, 57, red]]],
    ['masked color, replacing', onRed('masked'), [[101, 61, green], [122, 82, green], [126, 70, red]]],
    ['monochrome, XOR of white', onRed('monochrome'), [[101, 61, white], [122, 82, white], [126, 70, red]]],
    ['clipped at the corner', 'desktop pointer 630 350 16 16 00FF00\n', [[632, 352, green], [638, 358, green], [626, 356, grey]]],
  ];
  // The AMF stand-in's encoder (openh264) is lossy: a pixel next to an edge
  // may be off by a little more.
  const sources = pointerSources.map(([source, machine]) => [source, nvidia + machine, 'mediafoundation', '', 12])
    .concat([['amf', amd, 'amf', ', bitrate: 20000000', 24]]);
  for (const [source, machine, encoder, more, within] of sources) {
    for (const [name, line, points] of looks) {
      const { result, trace } = runModule(stream(6, `{ encoder: "${encoder}"${more} }`), { scenario: machine + line });
      const what = `${source}, ${name}`;
      assert.deepEqual(errorsOf(result.events), [], what);
      assert.equal(formatsOf(result.events)[0].cursor, true, what);
      assert.equal(formatsOf(result.events)[0].encoder, encoder, what);
      const found = colours(result.packets, 3, 640, points.map(([x, y]) => [x, y]));
      points.forEach(([x, y, want], i) => assert.ok(near(found[i], want, within), `${what}: (${x}, ${y}) is ${found[i]}, not ${want}`));
      assert.deepEqual(traced(trace, 'CopySubresourceRegion refused').concat(traced(trace, 'UpdateSubresource refused')), [], what);
      assert.deepEqual(traced(trace, 'alive'), [], `${what}: GetIconInfo's bitmaps released`);
    }
    const off = runModule(stream(6, `{ encoder: "${encoder}", cursor: false${more} }`), { scenario: machine + onRed('color') });
    assert.equal(formatsOf(off.result.events)[0].cursor, false, source);
    const [under] = colours(off.result.packets, 3, 640, [[110, 70]]);
    assert.ok(near(under, red), `${source}, cursor: false: ${under}`);
  }
  // Scaled by the source itself (a processor that cannot scale): the hot spot where its desktop pixel went.
  const scaled = runModule(stream(6, '{ encoder: "mediafoundation", size: { width: 320, height: 240 } }'),
    { scenario: `${nvidia}${software}video-processor no-scaling\n${onRed('color')}` });
  const [at, beside] = colours(scaled.result.packets, 3, 320, [[52, 62], [46, 62]]);
  assert.ok(near(at, green) && near(beside, red), `scaled: ${at} ${beside}`);
});

// A turned monitor: its duplication hands the panel's image (sideways for
// 90 and 270); the pictures come upright at the desktop's size, a rect near
// the top left and one near the bottom right where they were drawn, the
// pointer where it is, the other two corners the desktop's grey.
test('a rotated monitor decodes upright at its desktop size, by duplication (also where pictures would go to the GPU), by GDI and by the AMF display capture', { skip: decodeSkip }, () => {
  const sources = [['memory', software, 1], ['gpu', gpuMachine, 1], ['gdi', `${software}desktop duplicate-result 0x80004001\n`, 1],
    ['scaled by the source', `${software}video-processor no-scaling\n`, 2]];
  for (const rotation of [90, 180, 270]) {
    const [w, h] = rotation === 180 ? [640, 360] : [360, 640];
    const machine = `adapter 0x10DE NVIDIA GeForce RTX 4070\noutput 1 0 0 ${w} ${h} rotate ${rotation}\n` +
      `desktop background 202020\ndesktop rect 10 20 60 40 FF0000\ndesktop rect ${w - 90} ${h - 70} 70 50 0000FF\n` +
      `desktop pointer ${w - 120} 30 16 16 00FF00\n`;
    for (const [source, transforms, scale] of sources.concat([['amf', 'amf-runtime present\nencoder real\n', 1]])) {
      const what = `${rotation}, ${source}`;
      // Halved, the pointer keeps its size: its hot spot goes where its desktop pixel went.
      const points = [[40, 40, red], [w - 55, h - 45, blue], [w - 10, 10, grey], [10, h - 10, grey]]
        .map(([x, y, want]) => [Math.floor(x / scale), Math.floor(y / scale), want])
        .concat([[Math.floor((w - 120) / scale) + 8, Math.floor(30 / scale) + 8, green]]);
      const onAmd = source === 'amf' ? machine.replace('0x10DE NVIDIA GeForce RTX 4070', '0x1002 AMD Radeon RX 7800 XT') : machine;
      const encoder = source === 'amf' ? 'amf' : 'mediafoundation';
      const { result, trace } = runModule(stream(4, `{ encoder: "${encoder}", maxHeight: ${h / scale} }`), { scenario: onAmd + transforms });
      assert.deepEqual(errorsOf(result.events), [], what);
      const format = formatsOf(result.events)[0];
      assert.deepEqual([format.captureSource, format.rotation, format.captureWidth, format.captureHeight, format.width, format.height],
        [source === 'gdi' || source === 'amf' ? source : 'duplication', rotation, w, h, w / scale, h / scale], what);
      const found = colours(result.packets, 2, w / scale, points.map(([x, y]) => [x, y]));
      points.forEach(([x, y, want], i) => assert.ok(near(found[i], want), `${what}: (${x}, ${y}) is ${found[i]}, not ${want}`));
      assert.deepEqual(traced(trace, 'alive'), [], what);
    }
  }
});

test('cursor: a pointer-only frame shows the pointer at its new place or hides it; with cursor: false it is no new picture', { skip: decodeSkip }, () => {
  // A still desktop: after the first picture only the pointer changes, at the 4th acquire (GDI: GetCursorInfo).
  const still = `desktop presents 0\ndesktop pointer-only 4\n${onRed('color')}`;
  for (const [source, machine] of pointerSources) {
    for (const [change, there] of [['desktop pointer-move 4 300 100\n', green], ['desktop pointer-hide 4\n', grey]]) {
      const { result, trace } = runModule(stream(14, '{ encoder: "mediafoundation" }'), { scenario: nvidia + machine + still + change });
      const what = `${source}, ${change.trim()}`;
      assert.deepEqual(errorsOf(result.events), [], what);
      const [oldBefore, newBefore] = colours(result.packets, 0, 640, [[110, 70], [310, 110]]);
      const [oldAfter, newAfter] = colours(result.packets, 12, 640, [[110, 70], [310, 110]]);
      assert.ok(near(oldBefore, green) && near(newBefore, grey), `${what}, first frame: ${oldBefore} ${newBefore}`);
      assert.ok(near(oldAfter, red) && near(newAfter, there), `${what}, frame 12: ${oldAfter} ${newAfter}`);
      if (source !== 'gdi') assert.ok(trace.some((l) => /^AcquireNextFrame \S+ #4 -> 0x00000000 pointer-only$/.test(l)), what);
      assert.deepEqual(traced(trace, 'alive'), [], what);
    }
  }
  // In memory the picture is copied again for the moved pointer, and not without the pointer.
  for (const [options, maps] of [['{ encoder: "mediafoundation" }', true], ['{ encoder: "mediafoundation", cursor: false }', false]]) {
    const { trace } = runModule(stream(14, options), { scenario: `${nvidia}${software}${still}desktop pointer-move 4 300 100\n` });
    assert.equal(trace.includes('call Map d3d11-context #2'), maps, options);
  }
});

test('cursor: where the pointer cannot be read or drawn (Wine\'s GDI with another process\'s cursor) the stream goes on without it; a bad value refuses the start', { skip: decodeSkip }, () => {
  const gdi = `${software}desktop duplicate-result 0x80004001\n`;
  const failing = [
    ['gdi', gdi, 'GetCursorInfo'], ['gdi', gdi, 'GetIconInfo'], ['gdi', gdi, 'DrawIconEx'],
    ['memory', software, 'GetFramePointerShape dxgi-duplication'], ['gpu', gpuMachine, 'Map d3d11-context'],
    ['amf', '', 'GetIconInfo'], ['amf', '', 'DrawIconEx'],
  ];
  for (const [source, machine, call] of failing) {
    const what = `${source}, ${call}`;
    const onAmf = source === 'amf';
    const { result, trace } = runModule(stream(6, `{ encoder: "${onAmf ? 'amf' : 'mediafoundation'}" }`),
      { scenario: `${onAmf ? amd : nvidia + machine}${onRed('color')}fail ${call}\n` });
    assert.deepEqual(errorsOf(result.events), [], what);
    assert.equal(framesOf(result.events).length >= 6, true, what);
    assert.ok(trace.some((l) => l.startsWith(`fault ${call} #1`)), `${what} was called and failed`);
    const [under] = colours(result.packets, 3, 640, [[110, 70]]);
    assert.ok(near(under, red, onAmf ? 24 : 12), `${what} failing: ${under}`);
    assert.deepEqual(traced(trace, 'alive'), [], what);
  }
  const bad = runModule(stream(2, '{ encoder: "mediafoundation", cursor: "yes" }'), { scenario: nvidia + software });
  assert.deepEqual([bad.result.started, errorsOf(bad.result.events)], [false, [{ error: 'cursor invalido (true ou false)' }]]);
});

// What the stream said over a fixed time: onFormat, onError, onEnd, and the
// packets with their arrival times (ms from the start).
function watch(ms, options) {
  return `
    const events = [];
    const packets = [];
    const begin = Date.now();
    let ended;
    const end = new Promise((resolve) => { ended = resolve; });
    const started = m.startCapture(Object.assign(${options}, {
      onFormat: (f) => events.push({ at: Date.now() - begin, format: f }),
      onError: (e) => events.push({ at: Date.now() - begin, error: e.message }),
      onEnd: () => { events.push({ at: Date.now() - begin, end: true }); ended(); },
    }), (buffer) => { packets.push({ at: Date.now() - begin, hex: buffer.toString('hex') }); });
    await Promise.race([end, t.sleep(${ms})]);
    m.stopCapture();
    return { started, events, packets };`;
}

test('failures that never clear end the stream with onError, within 5 s: a device that stays removed, a source failing on every take', { skip: decodeSkip }, () => {
  const small = `${nvidia}${software}`;
  const cases = [
    // Each loss makes every part again, after pauses growing to 2 s.
    ['device removed from the 10th acquire on', `${small}fail AcquireNextFrame dxgi-duplication 0x887A0005 #10+\n`, 'AcquireNextFrame falhou'],
    ['acquire failing from the 30th on', `${small}fail AcquireNextFrame dxgi-duplication #30+\n`, 'AcquireNextFrame falhou'],
    ['duplication lost on every acquire from the 30th on', `${small}fail AcquireNextFrame dxgi-duplication 0x887A0026 #30+\n`, 'AcquireNextFrame falhou'],
    ['the copy failing to map from the 30th on', `${small}fail Map d3d11-context #30+\n`, 'Map falhou'],
  ];
  for (const [name, scenario, call] of cases) {
    const { result, trace } = runModule(watch(9000, '{ encoder: "mediafoundation", fps: 30 }'), { scenario });
    const errors = result.events.filter((e) => e.error);
    const end = result.events.find((e) => e.end);
    assert.deepEqual(errors.map((e) => e.error), [call], name);
    assert.ok(end && end.at >= errors[0].at && result.events.at(-1) === end, `${name}: onEnd after onError`);
    const lastPacket = result.packets.at(-1).at;
    assert.ok(errors[0].at - lastPacket < 5000, `${name}: onError ${errors[0].at} ms, the last packet at ${lastPacket} ms`);
    assert.ok(result.packets.length < 200, `${name}: ${result.packets.length} packets`);
    if (name.startsWith('device')) {
      const devices = traced(trace, 'create d3d11-device').length;
      assert.ok(devices >= 3 && devices <= 8, `${name}: ${devices} devices made`);
    }
    assert.deepEqual(traced(trace, 'alive'), [], name);
  }
});

test('a secure desktop (locked, UAC) at the start or for a while during the stream keeps it alive: black pictures, then the desktop again, onFormat saying when', { skip: decodeSkip }, () => {
  for (const [name, line, availability] of [['at the start', 'desktop secure 0 2500\n', [false, true]],
    ['during the stream', 'desktop secure 800 2500\n', [true, false, true]]]) {
    const { result, trace } = runModule(watch(5000, '{ encoder: "mediafoundation", fps: 20 }'), { scenario: `${nvidia}${software}${line}` });
    assert.equal(result.started, true, name);
    assert.deepEqual(result.events.filter((e) => e.error), [], name);
    assert.deepEqual(result.events.filter((e) => e.format).map((e) => e.format.desktopAvailable), availability, name);
    // Packets all along (20 a second, fewer on a sanitizer's slow build), none missing for a second.
    const gaps = result.packets.slice(1).map((p, i) => p.at - result.packets[i].at);
    assert.ok(result.packets.length > 20 && Math.max(...gaps) < 1000, `${name}: ${result.packets.length} packets, longest gap ${Math.max(...gaps)} ms`);
    // Black while secure, the desktop's red once it is back.
    const packets = result.packets.map((p) => p.hex);
    const secureAt = name === 'at the start' ? 2 : packets.length - 1 - result.packets.slice().reverse().findIndex((p) => p.at < 2500);
    const [blackThen] = colours(packets, secureAt, 640, [[100, 80]]);
    const [redAfter] = colours(packets, packets.length - 3, 640, [[100, 80]]);
    assert.ok(near(blackThen, black) && near(redAfter, red), `${name}: ${blackThen} while secure, ${redAfter} after`);
    assert.ok(trace.some((l) => /^DuplicateOutput -> 0x80070005/.test(l)), `${name}: DuplicateOutput refused the secure desktop`);
    assert.deepEqual(traced(trace, 'alive'), [], name);
  }
});

// Streams until `count` packets, stops, and keeps every packet (its time, key
// flag and SPS level where it has one) up to onEnd, and every onFormat.
// `atPacket` runs in the callback with the number of packets so far.
function streamTimed(count, options, atPacket = '') {
  return `
    const formats = [];
    const packets = [];
    const errors = [];
    let ended;
    const done = new Promise((resolve) => { ended = resolve; });
    const started = m.startCapture(Object.assign(${options}, {
      timestamps: true,
      onFormat: (f) => formats.push({ at: packets.length, ...f }),
      onError: (e) => errors.push(e.message),
      onEnd: () => ended(),
    }), (buffer, keyframe, timeUs) => {
      const sps = buffer.indexOf(Buffer.from([0, 0, 1, 0x67]));
      packets.push({ timeUs, keyframe, level: sps >= 0 ? buffer[sps + 6] : 0 });
      const n = packets.length;
      ${atPacket}
      // From a later turn: the worker is then not waiting for room with a
      // packet in hand (which a stop would drop).
      if (n === ${count}) setImmediate(() => m.stopCapture());
    });
    if (started) await done;
    return { started, formats, packets, errors };`;
}
const accepted = (trace) => traced(trace, 'Encoder ProcessInput -> 0x00000000').length;
const inOrder = (packets) => packets.every((p, i) => i === 0 || p.timeUs > packets[i - 1].timeUs);
// A stream of 12 or more packets with no error, one packet for each frame the encoder took.
function assertNothingLost(result, trace, name) {
  assert.equal(result.started, true, name);
  assert.deepEqual(result.errors, [], name);
  assert.ok(result.packets.length >= 12, name);
  assert.equal(result.packets.length, accepted(trace), `${name}: packets out == frames in`);
}

test('a stop drains the encoder: every frame it took comes out before onEnd, in order, then the stream ends and it closes', { skip }, () => {
  const cases = [
    ['sync, holds 3', 'mft sync software holds 3 H264 Encoder MFT\n'],
    ['async, holds 4', 'mft async hardware holds 4 NVIDIA H.264 Encoder MFT\n'],
    ['async, holds nothing', hardware],
    ['sync, B pictures turned off', 'mft sync software b-frames holds 2 H264 Encoder MFT\n'],
  ];
  for (const [name, transform] of cases) {
    const { result, trace } = runModule(streamTimed(12, '{ encoder: "mediafoundation", fps: 60 }'), { scenario: nvidia + transform });
    assertNothingLost(result, trace, name);
    assert.ok(inOrder(result.packets), `${name}: ${result.packets.map((p) => p.timeUs)}`);
    // Drained, then told the stream ended, and only then the device manager taken back.
    const messages = trace.filter((l) => /^Encoder ProcessMessage|^Encoder event DrainComplete|^Encoder SetD3DManager off/.test(l));
    const drainAt = messages.indexOf('Encoder ProcessMessage DRAIN');
    assert.ok(drainAt >= 0, name);
    assert.deepEqual(messages.slice(drainAt).filter((l) => l !== 'Encoder event DrainComplete'),
      ['Encoder ProcessMessage DRAIN', 'Encoder ProcessMessage END_OF_STREAM', 'Encoder ProcessMessage END_STREAMING'], name);
    if (transform.includes('async')) assert.ok(messages.includes('Encoder event DrainComplete'), name);
    assert.deepEqual(traced(trace, 'alive'), [], name);
  }
  // On the GPU: END_OF_STREAM and END_STREAMING before the device manager is taken back.
  const { trace } = runModule(streamTimed(6, '{ encoder: "mediafoundation" }'),
    { scenario: `${nvidia}video-processor d3d11\nmft async hardware d3d11 holds 2 NVIDIA H.264 Encoder MFT\n` });
  assert.deepEqual(trace.filter((l) => /^Encoder ProcessMessage END|^Encoder SetD3DManager off/.test(l)),
    ['Encoder ProcessMessage END_OF_STREAM', 'Encoder ProcessMessage END_STREAMING', 'Encoder SetD3DManager off -> 0x00000000']);
});

test('a stop returns before the teardown: the drain finishes on the worker, and a start right after waits for it there', { skip }, () => {
  // Each stream stops from a later turn at its n-th packet; the first one's
  // stop starts the second at once. The transform takes 300 ms to drain.
  const body = `
    const mark = (line) => require('fs').appendFileSync(process.env.TARVIM_SIM_TRACE, line + '\\n');
    const streams = [];
    const open = (count, afterStop) => {
      const s = { packets: 0, afterStop: 0, errors: [] };
      streams.push(s);
      let stopped = false;
      return new Promise((resolve) => {
        s.started = m.startCapture({ encoder: 'mediafoundation', fps: 60,
          onError: (e) => s.errors.push(e.message), onEnd: resolve }, () => {
          s.packets++;
          if (stopped) s.afterStop++;
          if (s.packets === count && !stopped) setImmediate(() => {
            stopped = true;
            m.stopCapture();
            mark('js stopped ' + (streams.indexOf(s) + 1));
            afterStop();
          });
        });
        if (!s.started) resolve();
      });
    };
    let second;
    await open(6, () => { second = open(4, () => {}); mark('js started again'); });
    await second;
    return streams;`;
  const { result, trace } = runModule(body, { scenario: `${nvidia}mft async hardware holds 2 drain-ms 300 NVIDIA H.264 Encoder MFT\n` });
  const [first, second] = result;
  for (const s of result) {
    assert.equal(s.started, true);
    assert.deepEqual(s.errors, []);
  }
  const at = (line, from = 0) => trace.indexOf(line, from);
  const stoppedAt = at('js stopped 1');
  const firstTornDown = trace.findIndex((l) => l.startsWith('release dxgi-duplication'));
  assert.ok(stoppedAt >= 0 && stoppedAt < at('Encoder event DrainComplete'), 'the stop returned before the drain completed');
  assert.ok(at('js started again') < firstTornDown, 'the second start returned before the first teardown');
  assert.ok(firstTornDown < at('call DuplicateOutput #2'), 'the second stream is set up after the first is torn down');
  // Nothing lost: what the first encoder took came out, the held frames after the stop returned.
  assert.equal(first.packets, accepted(trace.slice(0, at('Encoder ProcessMessage DRAIN'))));
  assert.ok(first.afterStop >= 2 && second.packets >= 4, JSON.stringify(result));
  assert.deepEqual(traced(trace, 'alive'), []);
});

test('optional controls: a transform without low latency, GOP size or B-picture count is used, and onFormat says what it took', { skip }, () => {
  const cases = [
    // name, scenario, encoder option, lowLatency, the controls it was given
    ['hardware without them', nvidia + 'mft async hardware basic-codecapi NVIDIA H.264 Encoder MFT\n', 'mediafoundation', false, []],
    ['software without them', nvidia + 'mft sync software basic-codecapi H264 Encoder MFT\n', 'mediafoundation', false, []],
    ['hardware with them', nvidia + hardware, 'mediafoundation', true, ['LowLatencyMode', 'GOPSize', 'BPictureCount']],
    ['AMF', amd, 'amf', true, null],
  ];
  for (const [name, scenario, encoder, lowLatency, controls] of cases) {
    const { result, trace } = runModule(streamTimed(4, `{ encoder: "${encoder}" }`), { scenario });
    assert.equal(result.started, true, name);
    assert.deepEqual(result.errors, [], name);
    assert.equal(result.formats[0].lowLatency, lowLatency, name);
    assert.equal(result.formats[0].encoder, encoder, name);
    if (controls === null) continue;
    const optional = traced(trace, 'Encoder SetValue').map((l) => l.split(' ')[2])
      .filter((n) => ['LowLatencyMode', 'GOPSize', 'BPictureCount'].includes(n));
    assert.deepEqual(optional, controls, `${name}: only what IsSupported says it has is set`);
    assert.ok(traced(trace, 'Encoder SetValue RateControlMode').length === 1 &&
      traced(trace, 'Encoder SetValue MeanBitRate 8000000').length === 1, `${name}: the required ones always`);
  }
  // Rate control and bit rate stay required: a transform that refuses them gives way to the next.
  const { result } = runModule(streamTimed(3, '{ encoder: "mediafoundation" }'),
    { scenario: `${nvidia}mft async hardware max-bitrate 1000000 NVIDIA H.264 Encoder MFT\n${software}` });
  assert.equal(result.formats[0].encoderName, 'H264 Encoder MFT');
});

test('the level is left to the transform: the output type is set without one, onFormat says the one the transform chose', { skip }, () => {
  const cases = [
    // scenario, options, level told (the SPS's level_idc, also in the output type where the transform puts it)
    ['mft sync software level 51 H264 Encoder MFT\n', '{ encoder: "mediafoundation", fps: 30 }', 51],
    ['mft async hardware level 41 NVIDIA H.264 Encoder MFT\n', '{ encoder: "mediafoundation", fps: 60 }', 41],
    // Its own pick for 640x360 at 30 and 60 frames/s, only in its SPS.
    [software, '{ encoder: "mediafoundation", fps: 30 }', 30],
    [software, '{ encoder: "mediafoundation", fps: 60 }', 31],
  ];
  for (const [transform, options, level] of cases) {
    const { result, trace } = runModule(streamTimed(3, options), { scenario: nvidia + transform });
    assert.deepEqual(result.errors, [], transform);
    const set = traced(trace, 'Encoder SetOutputType');
    assert.ok(set.length > 0 && set.every((l) => / level unset -> /.test(l)), `${transform}: ${set}`);
    assert.equal(result.packets[0].level, level, `${transform}: the SPS`);
    assert.equal(result.formats[0].level, `${Math.floor(level / 10)}.${level % 10}`, transform);
  }
});

test('B pictures: turned off where the transform has the control; one that reorders anyway gives way to the next, so packets always come in order', { skip }, () => {
  const reorders = 'mft sync software basic-codecapi b-frames H264 Encoder MFT\n';
  const cases = [
    // name, scenario, some transform told 0, encoders named by onFormat, why the stream ended (none: the stop)
    ['sync, told', 'mft sync software b-frames H264 Encoder MFT\n', true, ['H264 Encoder MFT'], null],
    ['async, told', 'mft async hardware b-frames NVIDIA H.264 Encoder MFT\n', true, ['NVIDIA H.264 Encoder MFT'], null],
    // Without the control it hands out times 0, 2, 1, ...: the stand-in is honest about it.
    ['reordering, then another', reorders + 'mft sync software Other H264 Encoder\n', true, ['H264 Encoder MFT', 'Other H264 Encoder'], null],
    ['reordering, alone', reorders, false, ['H264 Encoder MFT'], 'Encoder entrega quadros fora de ordem'],
  ];
  for (const [name, transforms, told, encoders, ended] of cases) {
    const { result, trace } = runModule(streamTimed(10, '{ encoder: "mediafoundation", fps: 60 }'), { scenario: nvidia + transforms });
    assert.deepEqual(result.errors, ended ? [ended] : [], name);
    assert.equal(trace.includes('Encoder SetValue BPictureCount 0 -> 0x00000000'), told, name);
    assert.ok(inOrder(result.packets), `${name}: ${result.packets.map((p) => p.timeUs)}`);
    assert.deepEqual(result.formats.map((f) => f.encoderName), encoders, name);
    if (encoders.length === 1 && !ended) assert.equal(result.packets.length, accepted(trace), `${name}: nothing lost at the stop`);
    if (encoders.length > 1) assert.ok(result.packets.length >= 10 && result.packets[result.formats[1].at].keyframe, name);
  }
});

test('setBitrate: onFormat tells the bit rate in force after each change; a refused one keeps the old rate and says so', { skip }, () => {
  // Changes far enough apart (the queue holds up to 8 packets made before a
  // change) that each is told on its own, and before the stop.
  const changes = 'if (n === 8) m.setBitrate(30000000); if (n === 24) m.setBitrate(4000000);';
  const cases = [
    // name, scenario, encoder, the formats' [bitrate, bitrateRefused]
    ['refused by a transform', nvidia + 'mft sync software max-bitrate 20000000 H264 Encoder MFT\n', 'mediafoundation',
      [[8000000, false], [8000000, true], [4000000, false]]],
    ['asynchronous, refused', nvidia + 'mft async hardware max-bitrate 20000000 NVIDIA H.264 Encoder MFT\n', 'mediafoundation',
      [[8000000, false], [8000000, true], [4000000, false]]],
    ['taken by a transform', nvidia + software, 'mediafoundation', [[8000000, false], [30000000, false], [4000000, false]]],
    ['taken by AMF', amd, 'amf', [[8000000, false], [30000000, false], [4000000, false]]],
    // The set-up's TargetBitrate is the first call; the change is the second.
    ['refused by AMF', `${amd}fail SetProperty encoder TargetBitrate #2\n`, 'amf',
      [[8000000, false], [8000000, true], [4000000, false]]],
  ];
  for (const [name, scenario, encoder, want] of cases) {
    const { result, trace } = runModule(streamTimed(40, `{ encoder: "${encoder}", fps: 30 }`, changes), { scenario });
    assert.deepEqual(result.errors, [], name);
    assert.deepEqual(result.formats.map((f) => [f.bitrate, f.bitrateRefused]), want, name);
    // Each one after its change, and the rest of the format as before.
    assert.ok(result.formats[1].at >= 8 && result.formats[2].at >= 24, name);
    const { at, bitrate, bitrateRefused, ...rest } = result.formats[0];
    for (const f of result.formats.slice(1)) assert.deepEqual({ ...f, at, bitrate, bitrateRefused }, result.formats[0], name);
    assert.ok(rest.width > 0, name);
    if (encoder === 'mediafoundation')
      assert.ok(trace.includes(`Encoder SetValue MeanBitRate 30000000 -> ${want[1][1] ? '0x80070057' : '0x00000000'}`), name);
  }
  // The rate already in force is no change: no new onFormat. After a refusal it is (the refusal is over).
  const same = runModule(streamTimed(16, '{ encoder: "mediafoundation" }', 'if (n === 4) m.setBitrate(8000000);'),
    { scenario: nvidia + software });
  assert.deepEqual(same.result.formats.map((f) => f.bitrate), [8000000]);
  const after = runModule(streamTimed(36, '{ encoder: "mediafoundation" }', 'if (n === 4) m.setBitrate(30000000); if (n === 20) m.setBitrate(8000000);'),
    { scenario: `${nvidia}mft sync software max-bitrate 20000000 H264 Encoder MFT
` });
  assert.deepEqual(after.result.formats.map((f) => [f.bitrate, f.bitrateRefused]), [[8000000, false], [8000000, true], [8000000, false]]);
});

test('an output type change mid-stream: renegotiated, the stream goes on with no packet lost; an asynchronous transform is asked again only on its next METransformHaveOutput', { skip }, () => {
  const cases = [
    ['async', 'mft async hardware stream-change 3 NVIDIA H.264 Encoder MFT\n'],
    ['async, holds 2', 'mft async hardware holds 2 stream-change 5 NVIDIA H.264 Encoder MFT\n'],
    ['async, first output', 'mft async hardware stream-change 1 NVIDIA H.264 Encoder MFT\n'],
    ['sync', 'mft sync software stream-change 3 H264 Encoder MFT\n'],
    ['sync, holds 3', 'mft sync software holds 3 stream-change 5 H264 Encoder MFT\n'],
  ];
  for (const [name, transform] of cases) {
    const { result, trace } = runModule(streamTimed(12, '{ encoder: "mediafoundation", fps: 60 }'), { scenario: nvidia + transform });
    assertNothingLost(result, trace, name);
    assert.ok(inOrder(result.packets), name);
    assert.equal(traced(trace, 'Encoder ProcessOutput -> stream change').length, 1, name);
    assert.deepEqual(traced(trace, 'Encoder ProcessOutput -> 0x8000FFFF'), [], `${name}: no output asked for unannounced`);
    const change = trace.indexOf('Encoder ProcessOutput -> stream change');
    const after = trace.slice(change + 1);
    const nextOutput = after.findIndex((l) => l.startsWith('Encoder ProcessOutput'));
    const setType = after.findIndex((l) => l.startsWith('Encoder SetOutputType'));
    assert.ok(setType >= 0 && setType < nextOutput, `${name}: the output type set again before the next output`);
    if (name.startsWith('async')) {
      const haveOutput = after.indexOf('Encoder event HaveOutput');
      assert.ok(haveOutput > setType && haveOutput < nextOutput, `${name}: the next output waits for a new HaveOutput`);
    }
    assert.deepEqual(traced(trace, 'alive'), [], name);
  }
});

// The buffers a synchronous transform was given, in the trace's order:
// [id, bytes, current length].
const outputBuffers = (trace) => traced(trace, 'Encoder output buffer ')
  .map((l) => /^Encoder output buffer (\d+) of (\d+) bytes, length (\d+)$/.exec(l).slice(1).map(Number));

test('a synchronous transform writes every output into the same buffer, emptied before each call; a larger one only when it asks for more', { skip }, () => {
  const frame = 640 * 360 * 2 + 65536; // the room first given: an NV12 frame and some
  const cases = [
    { name: 'its own stream info', flags: '', sizes: [frame], tooSmall: 0 },
    { name: 'pictures larger than the buffer', flags: 'filler 600000 ', sizes: [frame, frame * 2], tooSmall: 1 },
    { name: 'stream info asking for more', flags: 'stream-info-size 2000000 ', sizes: [2000000], tooSmall: 0 },
    { name: 'a stream change', flags: 'stream-change 20 ', sizes: [frame], tooSmall: 0 },
  ];
  for (const { name, flags, sizes, tooSmall } of cases) {
    const { result, trace } = runModule(streamTimed(60, '{ encoder: "mediafoundation", fps: 60 }'),
      { scenario: `${nvidia}mft sync software synthetic ${flags}H264 Encoder MFT\n` });
    assert.deepEqual(result.errors, [], name);
    assert.ok(result.packets.length >= 60, name);
    assert.equal(result.packets.length, accepted(trace), `${name}: packets out == frames in`);
    const given = outputBuffers(trace);
    assert.ok(given.length >= 60, name);
    const distinct = [...new Map(given.map(([id, bytes]) => [id, bytes])).values()];
    assert.deepEqual(distinct, sizes, `${name}: the buffers given`);
    assert.deepEqual(given.filter(([, , length]) => length !== 0), [], `${name}: emptied before each call`);
    assert.equal(traced(trace, 'Encoder ProcessOutput -> 0xC00D36B1').length, tooSmall, name);
    assert.deepEqual(traced(trace, 'alive'), [], name);
  }
});

// The video processor writes into memory of a pool: a buffer an encoder
// still holds (one that looks ahead keeps its last inputs) is never written
// into again before it is let go, and the pictures still decode as drawn.
test('the video processor\'s output memory comes from a pool: never one an encoder still holds', { skip: decodeSkip }, () => {
  for (const [name, flags] of [['sync', 'mft sync software'], ['sync, keeps inputs', 'mft sync software keeps-inputs'],
    ['async, keeps inputs', 'mft async hardware keeps-inputs']]) {
    const { result, trace } = runModule(stream(40, '{ encoder: "mediafoundation", fps: 60 }'),
      { scenario: `${nvidia}${flags} H264 Encoder MFT\n` });
    assert.equal(result.started, true, name);
    assert.deepEqual(errorsOf(result.events), [], name);
    assert.ok(result.packets.length >= 40, name); // what the encoder took before the stop comes out after it
    assert.deepEqual(traced(trace, 'VideoProcessor ProcessOutput into'), [], `${name}: a held buffer was written into`);
    for (const index of [0, 39]) {
      const [r, b] = colours(result.packets, index, 640, [[100, 80], [450, 250]]);
      assert.ok(near(r, red) && near(b, blue), `${name}: frame ${index}: ${r} ${b}`);
    }
    assert.deepEqual(traced(trace, 'alive'), [], name);
  }
});

// GDI's pictures at their own size go to the processor in the DIB sections
// BitBlt wrote (no copy), two of them, so that a picture the processor
// still holds is never drawn over; scaled by the source, they are copied.
test('GDI hands its DIB sections to the video processor as they are, never drawing into one still held', { skip: decodeSkip }, () => {
  const gdi = 'desktop duplicate-result 0x80004001\n';
  const cases = [
    ['gdi', gdi, '{}', true],
    ['gdi, processor keeps its input', `${gdi}video-processor keeps-input\n`, '{}', true],
    ['gdi, scaled by the source', `${gdi}video-processor no-scaling\n`, '{ maxHeight: 180 }', false],
    ['duplication', '', '{}', false],
  ];
  for (const [name, machine, options, handed] of cases) {
    const { result, trace } = runModule(stream(20, `Object.assign({ encoder: "mediafoundation", fps: 60 }, ${options})`),
      { scenario: `${nvidia}${software}${machine}` });
    assert.deepEqual(errorsOf(result.events), [], name);
    assert.ok(result.packets.length >= 20, name);
    const inputs = traced(trace, 'VideoProcessor ProcessInput over a DIB section').length;
    if (handed) assert.ok(inputs >= 20, `${name}: ${inputs} pictures in DIB sections`);
    else assert.equal(inputs, 0, name);
    assert.deepEqual(traced(trace, 'BitBlt into a DIB section a transform still holds'), [], name);
    const width = formatsOf(result.events)[0].width;
    const scale = width / 640;
    for (const index of [0, 19]) {
      const [r, b] = colours(result.packets, index, width, [[100, 80], [450, 250]].map(([x, y]) => [x * scale, y * scale]));
      assert.ok(near(r, red) && near(b, blue), `${name}: frame ${index}: ${r} ${b}`);
    }
    assert.deepEqual(traced(trace, 'alive'), [], name);
  }
});

test('two adapters: the monitor\'s own adapter\'s hardware encoder is taken (MFTEnum2), not the first listed; listEncoders says whose each is', { skip: decodeSkip }, () => {
  // The second monitor is on the NVIDIA adapter; the Intel adapter's transform is listed first.
  const machine = 'adapter 0x8086 Intel UHD Graphics 770\noutput 1 0 0 640 360\n' +
    'adapter 0x10DE NVIDIA GeForce RTX 4070\noutput 1 640 0 640 360\n' + desktop +
    'mft async hardware adapter 0 Intel Quick Sync H.264 Encoder MFT\nmft async hardware adapter 1 NVIDIA H.264 Encoder MFT\n' + software;
  for (const [name, extra, want] of [['MFTEnum2', '', 'NVIDIA H.264 Encoder MFT'],
    ['only MFTEnumEx (before Windows 10 1703)', 'mftenum2 missing\n', 'Intel Quick Sync H.264 Encoder MFT']]) {
    const { result, trace } = runModule(stream(4, '{ encoder: "mediafoundation", monitor: 1 }'), { scenario: machine + extra });
    assert.deepEqual(errorsOf(result.events), [], name);
    assert.equal(formatsOf(result.events)[0].encoderName, want, name);
    assert.equal(traced(trace, 'MFTEnum2').length > 0, extra === '', name);
  }
  const { result } = runModule('return m.listEncoders().filter((e) => e.api === "mediafoundation").map((e) => [e.name, e.adapter]);',
    { scenario: machine });
  // A driver whose transform is associated with no adapter: none listed for the monitor's, so every one is.
  const unassociated = machine.replace('mft async hardware adapter 0 Intel Quick Sync H.264 Encoder MFT\n', '')
    .replace('mft async hardware adapter 1 NVIDIA', 'mft async hardware NVIDIA');
  const fallback = runModule(stream(4, '{ encoder: "mediafoundation", monitor: 1 }'), { scenario: unassociated });
  assert.equal(formatsOf(fallback.result.events)[0].encoderName, 'NVIDIA H.264 Encoder MFT');
  assert.deepEqual(traced(fallback.trace, 'MFTEnum2'), ['MFTEnum2 flags 68 adapter 2 -> 0x00000000 0']);
  // (A software transform names no adapter: undefined, null once through JSON.)
  assert.deepEqual(result, [['Intel Quick Sync H.264 Encoder MFT', 'Intel UHD Graphics 770'],
    ['NVIDIA H.264 Encoder MFT', 'NVIDIA GeForce RTX 4070'], ['H264 Encoder MFT', null]]);
});

test('an encoder that breaks down mid-stream is replaced by the next one: a key frame with SPS and PPS, onFormat naming it, no onError; with none left the stream ends naming the failure', { skip: decodeSkip }, () => {
  const breaking = `${nvidia}mft async hardware fails-after 20 NVIDIA H.264 Encoder MFT\n`;
  const { result, trace } = runModule(stream(50, '{ encoder: "mediafoundation" }'), { scenario: breaking + software });
  assert.deepEqual(errorsOf(result.events), []);
  const formats = formatsOf(result.events);
  assert.deepEqual(formats.map((f) => [f.encoderName, f.hardware]), [['NVIDIA H.264 Encoder MFT', true], ['H264 Encoder MFT', false]]);
  // The first packet of the new encoder (the one onFormat came with) is an IDR with its parameter sets.
  const at = result.events.findIndex((e, i) => e.format && i > 0);
  const first = result.events.slice(at).find((e) => e.keyframe !== undefined);
  assert.equal(first.keyframe, true);
  assert.ok(first.nal.startsWith('7,8,5'), first.nal);
  // Frames the encoder took before the stop still come out after it (its drain).
  assert.ok(result.packets.length >= 50, `${result.packets.length} packets`);
  assert.equal(decodedFrames(result.packets).sizes.length, result.packets.length, 'every packet decodes, across the change');
  assert.equal(traced(trace, 'ActivateObject NVIDIA').length, 1, 'the failed one is not tried again');
  assert.deepEqual(traced(trace, 'alive'), []);
  // Every encoder breaks: the stream ends with the failure, once none is left.
  const none = runModule(stream(200, '{ encoder: "mediafoundation" }'),
    { scenario: `${breaking}mft sync software fails-after 10 H264 Encoder MFT\n` });
  assert.deepEqual(errorsOf(none.result.events).map((e) => e.error), ['Encoder ProcessInput falhou']);
  assert.equal(none.result.events.at(-1), 'end');
  assert.deepEqual(formatsOf(none.result.events).map((f) => f.encoderName), ['NVIDIA H.264 Encoder MFT', 'H264 Encoder MFT']);
});

test('timestamps rise at least half a frame at a time, also where presents reach the duplication late (the last picture again, then an older present)', { skip }, () => {
  for (const fps of [50, 30]) {
    const { result } = runModule(`
      const times = []; let done; const end = new Promise((r) => { done = r; });
      m.startCapture({ encoder: 'mediafoundation', fps: ${fps}, maxHeight: 180, timestamps: true, onEnd: () => done() },
        (b, k, time) => { times.push(time); if (times.length === 60) m.stopCapture(); });
      await end; return times;`, { scenario: `${nvidia}${software}desktop presents 60\ndesktop present-latency 8\n` });
    const steps = result.slice(1).map((t, i) => t - result[i]);
    assert.ok(Math.min(...steps) >= Math.floor(1e6 / fps / 2), `${fps} fps: steps from ${Math.min(...steps)} us`);
  }
});

// D3D11_BIND_FLAG bits: the video processor's own output textures (render
// target and shader resource) and what an encoder's input may ask for.
const bind = { shaderResource: 0x8, renderTarget: 0x20, videoEncoder: 0x400 };
const hex = (n) => `0x${n.toString(16).toUpperCase()}`;

test('D3D11 bind flags: the processor\'s output textures are made with what the encoder\'s input stream attributes ask for, also after a failover; unasked for, the encoder refuses them', { skip }, () => {
  const onGpu = `${nvidia}video-processor d3d11\n`;
  const asking = (flags, extra = '') => `mft async hardware d3d11 ${extra}bind-flags ${flags} NVIDIA H.264 Encoder MFT\n`;
  const own = bind.renderTarget | bind.shaderResource;
  const cases = [
    ['an encoder that asks nothing (E_NOTIMPL): the processor\'s own', 'mft async hardware d3d11 NVIDIA H.264 Encoder MFT\n', [own]],
    ['an encoder that asks for video encoder binding', asking(bind.videoEncoder), [bind.videoEncoder | bind.renderTarget]],
    ['a replacement that asks for more than the first one',
      `mft async hardware d3d11 fails-after 10 Other H.264 Encoder MFT\n${asking(bind.videoEncoder | bind.shaderResource)}`,
      [own, bind.videoEncoder | bind.shaderResource | bind.renderTarget]],
  ];
  for (const [name, encoders, flags] of cases) {
    const { result, trace } = runModule(stream(24, '{ encoder: "mediafoundation" }'), { scenario: onGpu + encoders });
    assert.deepEqual(errorsOf(result.events), [], name);
    // 24 and what the drain gave up after the stop.
    assert.ok(framesOf(result.events).length >= 24, `${name}: ${framesOf(result.events).length} packets`);
    assert.deepEqual(traced(trace, 'VideoProcessor output textures'), flags.map((f) => `VideoProcessor output textures bind flags ${hex(f)}`), name);
    assert.deepEqual(traced(trace, 'Encoder ProcessInput texture'), [], name);
    assert.deepEqual(traced(trace, 'alive'), [], name);
  }

  // A processor that cannot be told (no output stream attributes): its own
  // textures lack the encoder's binding, and the only encoder refuses them,
  // every one of them until the stream gives up.
  const { result, trace } = runModule(stream(24, '{ encoder: "mediafoundation" }'),
    { scenario: `${onGpu}${asking(bind.videoEncoder)}fail GetOutputStreamAttributes video-processor 0x80004001\n` });
  assert.deepEqual(errorsOf(result.events), [{ error: 'Encoder ProcessInput falhou', code: 0x80070057 | 0 }]);
  const refused = traced(trace, 'Encoder ProcessInput texture');
  assert.ok(refused.length > 1, `${refused.length} refused`);
  assert.deepEqual([...new Set(refused)], [`Encoder ProcessInput texture bind flags ${hex(own)} lack ${hex(bind.videoEncoder)}`]);
  assert.deepEqual(traced(trace, 'alive'), []);
});
