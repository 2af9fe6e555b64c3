'use strict';
// The "region" option: a rectangle of the chosen monitor, in desktop
// coordinates, is all a stream captures, on the AMF path (cropped on the
// GPU before the converter) and on the Media Foundation path (cropped by
// the video processor, by the source's copy where the processor cannot, or
// by GDI copying only it). The stand-ins' desktops are real pictures, so
// the decoded stream shows what is inside the region and nothing outside.
const assert = require('node:assert/strict');
const { spawnSync } = require('node:child_process');
const { test } = require('node:test');
const { runModule, traced, onWindows, colours, decodedFrames } = require('./helpers');

const skip = onWindows ? 'scripts the stand-in desktops and encoders' : false;
const ffmpeg = spawnSync('ffmpeg', ['-version']);
const decodeSkip = skip || (ffmpeg.status !== 0 && 'needs ffmpeg (apt-get install ffmpeg)');

// Two monitors: 0 at the origin, 1 to its right and 120 pixels lower. Red
// near monitor 0's top left corner, blue past the corner region, green in
// the middle of monitor 1 and yellow on monitor 1 outside the middle region.
const desktop = [
  'desktop background 202020',
  'desktop rect 40 40 200 100 FF0000',
  'desktop rect 400 200 160 120 0000FF',
  'desktop rect 880 240 96 64 00FF00',
  'desktop rect 660 140 100 40 FFFF00',
].join('\n') + '\n';
const outputs = 'output 1 0 0 640 360\noutput 1 640 120 640 360\n';
const nvidia = `adapter 0x10DE NVIDIA GeForce RTX 4070\n${outputs}${desktop}`;
const amd = `adapter 0x1002 AMD Radeon RX 7800 XT\n${outputs}amf-runtime present\nencoder real\n${desktop}`;
const software = 'mft sync software H264 Encoder MFT\n';
const gpu = 'video-processor d3d11\nmft async hardware d3d11 NVIDIA H.264 Encoder MFT\n';

// Every path, and how it shows where it cropped: a trace line for the
// region `r` (measured from monitor `m`'s corner), or for a crop in the
// source's own copy the processor taking pictures of the stream's size.
const relative = (r, m) => [r.left - m.left, r.top - m.top];
const paths = [
  ['amf', amd, 'amf', (r, m) => `crop surface#N ${relative(r, m).join(' ')} ${r.width} ${r.height} -> 0`],
  ['mf, processor on the GPU', nvidia + gpu, 'mediafoundation', (r, m) => {
    const [x, y] = relative(r, m);
    return `VideoProcessor SetSourceRectangle ${x} ${y} ${x + r.width} ${y + r.height} -> 0x00000000`;
  }],
  ['mf, processor in memory', nvidia + software, 'mediafoundation', (r, m) => {
    const [x, y] = relative(r, m);
    return `VideoProcessor SetSourceRectangle ${x} ${y} ${x + r.width} ${y + r.height} -> 0x00000000`;
  }],
  ['mf, processor without IMFVideoProcessorControl', `${nvidia}${software}video-processor no-control\n`, 'mediafoundation', null],
  ['mf, processor that does not scale', `${nvidia}${software}video-processor no-scaling\n`, 'mediafoundation', null],
  ['mf, gdi', `${nvidia}${software}desktop duplicate-result 0x80004001\n`, 'mediafoundation',
    (r) => `BitBlt area ${r.left} ${r.top} ${r.width}x${r.height}`],
];
const monitors = [{ left: 0, top: 0 }, { left: 640, top: 120 }];

const red = [255, 0, 0], blue = [0, 0, 255], green = [0, 255, 0], yellow = [255, 255, 0];
const grey = [32, 32, 32], black = [0, 0, 0];
// The AMF stand-in's encoder (openh264) is lossy: a little more room.
const near = (actual, expected, within = 24) => actual.every((v, i) => Math.abs(v - expected[i]) <= within);

// Streams `count` packets and keeps them (hex), every onFormat and onError.
function stream(count, options) {
  return `
    const events = [];
    const packets = [];
    let stopped;
    const done = new Promise((resolve) => { stopped = resolve; });
    const started = m.startCapture(Object.assign(${options}, {
      onFormat: (f) => events.push({ format: f }),
      onError: (e) => events.push({ error: e.message }),
      onEnd: () => stopped(),
    }), (buffer) => {
      packets.push(buffer.toString('hex'));
      if (packets.length === ${count}) m.stopCapture();
    });
    if (started) await done; else await t.sleep(50); // a refusal's onError comes on a later turn
    return { started, events, packets };`;
}
const formatsOf = (events) => events.filter((e) => e.format).map((e) => e.format);
const errorsOf = (events) => events.filter((e) => e.error).map((e) => e.error);

// Each region: the options, the stream's size, and colours at points of the decoded pictures.
const regions = [
  {
    name: 'the corner of monitor 0',
    options: 'monitor: 0, region: { left: 0, top: 0, width: 320, height: 180 }',
    region: { left: 0, top: 0, width: 320, height: 180 },
    size: [320, 180],
    // Red inside; the grey beside it; the blue rect (from 400, 200) is outside.
    points: [[100, 80, red], [280, 160, grey], [300, 40, grey], [316, 176, grey]],
  },
  {
    name: 'the middle of monitor 1, at its offset',
    options: 'monitor: 1, region: { left: 800, top: 200, width: 256, height: 160 }',
    region: { left: 800, top: 200, width: 256, height: 160 },
    size: [256, 160],
    // Green from (80, 40) of the region; the yellow rect above and left of it is outside.
    points: [[128, 72, green], [20, 20, grey], [240, 150, grey], [8, 8, grey]],
  },
  {
    name: 'the middle of monitor 1, letterboxed into size',
    options: 'monitor: 1, region: { left: 800, top: 200, width: 256, height: 160 }, size: { width: 512, height: 400 }',
    region: { left: 800, top: 200, width: 256, height: 160 },
    size: [512, 400],
    // Doubled into rows 40 to 360: the green at (256, 184); black bars above and below.
    points: [[256, 184, green], [40, 80, grey], [256, 10, black], [256, 390, black]],
  },
  {
    name: 'the corner of monitor 0, held to maxHeight',
    options: 'monitor: 0, region: { left: 0, top: 0, width: 320, height: 180 }, maxHeight: 90',
    region: { left: 0, top: 0, width: 320, height: 180 },
    size: [160, 90],
    points: [[50, 40, red], [150, 80, grey]],
  },
];

test('region: the stream is the region, on every path; what is outside it is not there', { skip: decodeSkip, timeout: 600000 }, () => {
  for (const [path, machine, encoder, cropLine] of paths) {
    for (const region of regions) {
      const what = `${path}, ${region.name}`;
      const { result, trace } = runModule(stream(4, `{ encoder: "${encoder}", bitrate: 20000000, ${region.options} }`),
        { scenario: machine });
      assert.deepEqual(errorsOf(result.events), [], what);
      const format = formatsOf(result.events)[0];
      assert.deepEqual([format.width, format.height], region.size, what);
      assert.deepEqual([format.captureWidth, format.captureHeight], [640, 360], `${what}: the captured desktop's size`);
      assert.deepEqual(format.region, region.region, what);
      const monitor = monitors[region.options.includes('monitor: 1') ? 1 : 0];
      if (cropLine) {
        const line = cropLine(region.region, monitor);
        const anySurface = (l) => l.replace(/^crop surface#\d+ /, 'crop surface#N ');
        assert.ok(trace.map(anySurface).includes(line), `${what}: no "${line}"`);
      } else {
        const taken = traced(trace, 'VideoProcessor SetInputType').at(-1);
        assert.equal(taken, `VideoProcessor SetInputType ${region.size.join('x')} -> 0x00000000`, what);
        assert.deepEqual(traced(trace, 'VideoProcessor SetSourceRectangle'), [], what);
      }
      assert.deepEqual(decodedFrames(result.packets).sizes.slice(0, 1), [region.size.join('x')], what);
      const found = colours(result.packets, 2, region.size[0], region.points.map(([x, y]) => [x, y]));
      region.points.forEach(([x, y, want], i) =>
        assert.ok(near(found[i], want), `${what}: (${x}, ${y}) is ${found[i]}, not ${want}`));
      assert.deepEqual(traced(trace, 'alive'), [], what);
    }
  }
});

test('region: odd sides are cropped to the even size below, pixel for pixel, on every path', { skip: decodeSkip, timeout: 600000 }, () => {
  // A 3 x 3 white square in the region's last corner: its 2 x 2 part inside the even size shows, the rest is cut.
  const corner = 'desktop rect 318 178 3 3 FFFFFF\n';
  const region = { left: 0, top: 0, width: 321, height: 181 };
  const even = { left: 0, top: 0, width: 320, height: 180 };
  for (const [path, machine, encoder, cropLine] of paths) {
    const { result, trace } = runModule(stream(4, `{ encoder: "${encoder}", bitrate: 20000000, monitor: 0, region: ${JSON.stringify(region)} }`),
      { scenario: machine + corner });
    assert.deepEqual(errorsOf(result.events), [], path);
    const format = formatsOf(result.events)[0];
    assert.deepEqual([format.width, format.height, format.region], [320, 180, region], path);
    if (cropLine) assert.ok(trace.map((l) => l.replace(/^crop surface#\d+ /, 'crop surface#N ')).includes(cropLine(even, monitors[0])), path);
    assert.deepEqual(decodedFrames(result.packets).sizes.slice(0, 1), ['320x180'], path);
    const points = [[318, 178, [255, 255, 255]], [319, 179, [255, 255, 255]], [316, 176, grey], [319, 176, grey], [316, 179, grey],
      [100, 80, red]];
    const found = colours(result.packets, 2, 320, points.map(([x, y]) => [x, y]));
    points.forEach(([x, y, want], i) => assert.ok(near(found[i], want), `${path}: (${x}, ${y}) is ${found[i]}, not ${want}`));
  }
});

test('region: without one, onFormat tells none and the whole monitor is captured', { skip }, () => {
  const { result } = runModule(stream(2, '{ encoder: "mediafoundation", monitor: 1, region: undefined }'),
    { scenario: nvidia + software });
  const format = formatsOf(result.events)[0];
  assert.equal('region' in format, false);
  assert.deepEqual([format.width, format.height], [640, 360]);
});

test('region: refused when not an object, not integers, too small or large, or not inside the chosen monitor', { skip }, () => {
  const refusals = [
    ['not an object', '"0 0 320 180"', 'region invalido (left, top, width e height inteiros; lados de 64 a 4096)'],
    ['null', 'null', 'region invalido (left, top, width e height inteiros; lados de 64 a 4096)'],
    ['a side missing', '{ left: 0, top: 0, width: 320 }', 'region invalido (left, top, width e height inteiros; lados de 64 a 4096)'],
    ['a fraction', '{ left: 0.5, top: 0, width: 320, height: 180 }', 'region invalido (left, top, width e height inteiros; lados de 64 a 4096)'],
    ['a text', '{ left: "0", top: 0, width: 320, height: 180 }', 'region invalido (left, top, width e height inteiros; lados de 64 a 4096)'],
    ['past int32, not wrapped', '{ left: 2 ** 32, top: 0, width: 320, height: 180 }', 'region invalido (left, top, width e height inteiros; lados de 64 a 4096)'],
    ['too narrow', '{ left: 0, top: 0, width: 63, height: 180 }', 'region invalido (left, top, width e height inteiros; lados de 64 a 4096)'],
    ['too tall', '{ left: 0, top: 0, width: 320, height: 4097 }', 'region invalido (left, top, width e height inteiros; lados de 64 a 4096)'],
    ['past the right edge', '{ left: 600, top: 0, width: 64, height: 64 }', 'region invalido (fora do monitor 0: 0, 0, 640 x 360)'],
    ['above the top', '{ left: 0, top: -1, width: 64, height: 64 }', 'region invalido (fora do monitor 0: 0, 0, 640 x 360)'],
    ['on the other monitor', '{ left: 700, top: 200, width: 64, height: 64 }', 'region invalido (fora do monitor 0: 0, 0, 640 x 360)'],
  ];
  const body = `
    const answers = [];
    for (const region of [${refusals.map(([, value]) => value).join(', ')}]) {
      const errors = [];
      const started = m.startCapture({ encoder: 'mediafoundation', monitor: 0, region, onError: (e) => errors.push(e.message) }, () => {});
      await t.sleep(20);
      answers.push({ started, errors });
    }
    // Monitor 1's own rectangle is desktop coordinates too: its top left corner fits, the origin does not.
    const errors = [];
    const outside = m.startCapture({ encoder: 'mediafoundation', monitor: 1, region: { left: 0, top: 0, width: 64, height: 64 },
      onError: (e) => errors.push(e.message) }, () => {});
    await t.sleep(20);
    answers.push({ started: outside, errors });
    const inside = m.startCapture({ encoder: 'mediafoundation', monitor: 1, region: { left: 640, top: 120, width: 64, height: 64 } }, () => {});
    m.stopCapture();
    return { answers, inside };`;
  const { result } = runModule(body, { scenario: nvidia + software });
  refusals.forEach(([name, , message], i) =>
    assert.deepEqual(result.answers[i], { started: false, errors: [message] }, name));
  assert.deepEqual(result.answers.at(-1), { started: false, errors: ['region invalido (fora do monitor 1: 640, 120, 640 x 360)'] });
  assert.equal(result.inside, true);
});

test('region: a getter that throws is set aside, every other option still read, and the start refused', { skip }, () => {
  const body = `
    const read = [];
    const errors = [];
    let thrown = null;
    let started;
    try {
      started = m.startCapture({
        encoder: 'mediafoundation',
        get region() { throw new Error('region getter'); },
        get cursor() { read.push('cursor'); return true; },
        onError: (e) => errors.push(e.message),
      }, () => {});
    } catch (e) { thrown = e.message; }
    await t.sleep(20);
    return { started, thrown, read, errors };`;
  const { result } = runModule(body, { scenario: nvidia + software });
  assert.equal(result.thrown, 'region getter');
  assert.deepEqual(result.read, ['cursor']);
  assert.equal(result.started, undefined, 'the exception is what the call gives');
  assert.deepEqual(result.errors, ['region invalido (left, top, width e height inteiros; lados de 64 a 4096)']);
});

test('region: a turned monitor is turned upright first, the region in desktop coordinates', { skip: decodeSkip }, () => {
  const turned = (machine) => machine.replace('output 1 0 0 640 360\n', 'output 1 0 0 640 360 rotate 90\n');
  const cases = [
    ['amf', turned(amd), 'amf'],
    ['mf, processor in memory', turned(nvidia + software), 'mediafoundation'],
    ['mf, processor without IMFVideoProcessorControl', turned(`${nvidia}${software}video-processor no-control\n`), 'mediafoundation'],
  ];
  for (const [what, machine, encoder] of cases) {
    const { result } = runModule(stream(4, `{ encoder: "${encoder}", bitrate: 20000000, region: { left: 0, top: 0, width: 320, height: 180 } }`),
      { scenario: machine });
    assert.deepEqual(errorsOf(result.events), [], what);
    const format = formatsOf(result.events)[0];
    assert.deepEqual([format.width, format.height, format.rotation], [320, 180, 90], what);
    const found = colours(result.packets, 2, 320, [[100, 80], [280, 160]]);
    assert.ok(near(found[0], red) && near(found[1], grey), `${what}: ${found}`);
  }
});

test('region: a mode change that leaves the region outside the desktop ends the stream, naming why', { skip }, () => {
  // From the 12th frame a 480x360 mode: the region from x = 500 is past its edge.
  const cases = [
    ['amf', `${amd}capture mode 12 480 360\n`, 'amf'],
    ['amf, the change signalled', `${amd}capture mode 12 480 360 3 signal\n`, 'amf'],
    ['mf', `${nvidia}${software}desktop mode 12 480 360\n`, 'mediafoundation'],
  ];
  for (const [what, machine, encoder] of cases) {
    const { result } = runModule(stream(1000, `{ encoder: "${encoder}", fps: 30, region: { left: 500, top: 0, width: 128, height: 128 } }`),
      { scenario: machine });
    assert.equal(result.started, true, what);
    assert.ok(result.packets.length >= 5 && result.packets.length < 1000, `${what}: ${result.packets.length} packets`);
    const errors = errorsOf(result.events);
    assert.deepEqual(errors, ['Regiao fora do monitor apos mudanca de modo'], what);
  }
});
