'use strict';
// Frame sizes the video processor refuses. Wine 8's takes the types of a
// frame whose width is 2 modulo 4 and then fails every output
// ("video-processor widths-of-4" in the stand-ins, test/README.md); the
// stream still runs at the size asked: the processor converts a coded frame
// of sides that are multiples of 16, the pictures in its top left corner,
// and the encoder takes them cropped back to the stream's size. A processor
// that converts nothing fails the start at once, naming its call.
const assert = require('node:assert/strict');
const { spawnSync } = require('node:child_process');
const { test } = require('node:test');
const fs = require('node:fs');
const path = require('node:path');
const { runModule, traced, onWindows, colours, decodedFrames, tempDir } = require('./helpers');

const skip = onWindows ? 'scripts the stand-in Media Foundation (test/wine/media-foundation.js runs Wine\'s)' : false;
const ffmpeg = spawnSync('ffmpeg', ['-version']);
const decodeSkip = skip || (ffmpeg.status !== 0 && 'needs ffmpeg (apt-get install ffmpeg)');

const software = 'mft sync software H264 Encoder MFT\n';
const wine = 'video-processor no-scaling\nvideo-processor widths-of-4\n';
const gdi = 'desktop duplicate-result 0x80004001\n';
const machine = (width, height) => `adapter 0x10DE NVIDIA GeForce RTX 4070\noutput 1 0 0 ${width} ${height}\n${software}` +
  'desktop background 202020\n';
// A white square in the last 8 x 8 pixels of the area the stream shows, red in its first.
const corners = (width, height) => `desktop rect 0 0 8 8 FF0000\ndesktop rect ${width - 8} ${height - 8} 8 8 FFFFFF\n`;

function stream(count, options) {
  return `
    const events = [];
    const packets = [];
    let stopped;
    const done = new Promise((resolve) => { stopped = resolve; });
    const started = m.startCapture(Object.assign({ encoder: 'mediafoundation', fps: 30, bitrate: 20000000 }, ${options}, {
      onFormat: (f) => events.push({ format: f }),
      onError: (e) => events.push({ error: e.message, packets: packets.length }),
      onEnd: () => stopped(),
    }), (buffer) => {
      packets.push(buffer.toString('hex'));
      if (packets.length === ${count}) m.stopCapture();
    });
    if (started) await done; else await t.sleep(50);
    return { started, events, packets };`;
}
const formatsOf = (events) => events.filter((e) => e.format).map((e) => e.format);
const errorsOf = (events) => events.filter((e) => e.error).map((e) => e.error);
const near = (actual, expected, within = 12) => actual.every((v, i) => Math.abs(v - expected[i]) <= within);
const red = [255, 0, 0], white = [255, 255, 255], grey = [32, 32, 32], black = [0, 0, 0];

// Each case: the machine, the options, the stream's size, the coded frame,
// and points of the decoded picture with their colours.
const cases = [
  {
    what: 'a 1018 x 572 monitor, by duplication, a processor that scales',
    scenario: `${machine(1018, 572)}video-processor widths-of-4\n${corners(1018, 572)}`,
    options: '{}', size: [1018, 572], coded: '1024x576',
    points: [[1013, 567, white], [1009, 563, grey], [4, 4, red], [1017, 571, white]],
  },
  {
    what: 'a 722 x 406 monitor, by duplication, a processor that only converts',
    scenario: `${machine(722, 406)}${wine}${corners(722, 406)}`,
    options: '{}', size: [722, 406], coded: '736x416',
    points: [[717, 401, white], [713, 397, grey], [4, 4, red], [721, 405, white]],
  },
  {
    what: 'a 1018 x 572 region of a 1280 x 720 monitor, by GDI, as on Wine',
    scenario: `${machine(1280, 720)}${gdi}${wine}${corners(1018, 572)}`,
    options: '{ region: { left: 0, top: 0, width: 1018, height: 572 } }', size: [1018, 572], coded: '1024x576',
    points: [[1013, 567, white], [1009, 563, grey], [4, 4, red]],
  },
  {
    what: 'a 1444 x 812 monitor held to maxHeight 406 (722 wide), scaled by the source',
    scenario: `${machine(1444, 812)}${wine}desktop rect 0 0 16 16 FF0000\ndesktop rect 1428 796 16 16 FFFFFF\n`,
    options: '{ maxHeight: 406 }', size: [722, 406], coded: '736x416',
    points: [[718, 402, white], [706, 390, grey], [4, 4, red]],
  },
  {
    what: 'a 640 x 360 monitor letterboxed into a fixed 722 x 406',
    scenario: `${machine(640, 360)}${wine}${corners(640, 360)}`,
    // 640 x 360 into 722 x 406: 722 x 406 exactly (16:9 both), no bars.
    options: '{ size: { width: 722, height: 406 } }', size: [722, 406], coded: '736x416',
    points: [[716, 400, white], [4, 4, red], [360, 200, grey]],
  },
  {
    what: 'a 640 x 480 monitor letterboxed into a fixed 1018 x 572',
    scenario: `${machine(640, 480)}${wine}${corners(640, 480)}`,
    // 4:3 into 1018 x 572: 762 x 572 from column 128, black bars left and right.
    options: '{ size: { width: 1018, height: 572 } }', size: [1018, 572], coded: '1024x576',
    points: [[132, 4, red], [885, 567, white], [60, 286, black], [960, 286, black], [1016, 570, black]],
  },
];

test('a processor that refuses widths of 2 modulo 4: the stream runs at its size on a coded frame and decodes there',
  { skip: decodeSkip, timeout: 600000 }, () => {
    for (const c of cases) {
      const { result, trace } = runModule(stream(6, c.options), { scenario: c.scenario });
      assert.equal(result.started, true, c.what);
      assert.deepEqual(errorsOf(result.events), [], c.what);
      const [format] = formatsOf(result.events);
      assert.deepEqual([format.width, format.height], c.size, c.what);
      const size = c.size.join('x');
      // It was refused at the stream's size, then given the coded frame; the encoder kept the stream's.
      assert.ok(traced(trace, `VideoProcessor ProcessOutput ${size} -> 0xD0000001`).length >= 1, `${c.what}: refused`);
      assert.ok(traced(trace, 'VideoProcessor SetOutputType').includes(`VideoProcessor SetOutputType ${c.coded} -> 0x00000000`),
        `${c.what}: ${traced(trace, 'VideoProcessor SetOutputType')}`);
      assert.deepEqual(traced(trace, 'Encoder SetInputType').map((l) => l.split(' ')[2]).filter((s) => s !== size), [], c.what);
      const { sizes } = decodedFrames(result.packets);
      assert.ok(sizes.length >= 6 && sizes.every((s) => s === size), `${c.what}: ${sizes}`);
      const found = colours(result.packets, 3, c.size[0], c.points.map(([x, y]) => [x, y]));
      c.points.forEach(([x, y, want], i) => assert.ok(near(found[i], want), `${c.what}: (${x}, ${y}) is ${found[i]}, not ${want}`));
      assert.deepEqual(traced(trace, 'alive'), [], c.what);
    }
  });

test('a 1018 x 723 window client area (Notepad\'s on Wine) streams at 1018 x 722, pixel for pixel', { skip: decodeSkip }, () => {
  // A frame of 1018 x 754: a 31-pixel caption over the client area, a checker of 4 x 4 squares.
  const scenario = `${machine(1280, 800)}graphics-capture absent\n${wine}process 4242 C:\\Apps\\notepad.exe\n` +
    'window 4242 100 40 1018 754 checker Notepad\n';
  const { result, trace } = runModule(stream(6, '{ window: 0x10010 }'), { scenario });
  assert.equal(result.started, true);
  assert.deepEqual(errorsOf(result.events), []);
  const [format] = formatsOf(result.events);
  assert.deepEqual([format.captureSource, format.captureWidth, format.captureHeight, format.width, format.height],
    ['window-gdi', 1018, 723, 1018, 722]);
  assert.ok(traced(trace, 'VideoProcessor SetOutputType').includes('VideoProcessor SetOutputType 1024x736 -> 0x00000000'));
  const points = [];
  for (let y = 0; y < 722; y++) for (let x = 0; x < 1018; x++) points.push([x, y]);
  const found = colours(result.packets, 3, 1018, points);
  const grey = ([x, y]) => (((x >> 2) + (y >> 2)) & 1 ? 0xC0 : 0x40);
  const wrong = points.filter((p, i) => found[i].some((v) => Math.abs(v - grey(p)) > 48));
  assert.deepEqual(wrong.slice(0, 8), []);
});

// P010 has two bytes a sample: the crop back to the stream's size keeps that.
test('10-bit HEVC at 722 x 406 on a processor that refuses that width: P010 cropped back, decoded at its size', { skip: decodeSkip }, () => {
  const scenario = `${machine(722, 406)}mft sync software hevc ten-bit HEVC Encoder MFT\n${wine}${corners(722, 406)}`;
  const { result, trace } = runModule(stream(6, "{ codec: 'hevc', bitDepth: 10 }"), { scenario });
  assert.deepEqual(errorsOf(result.events), []);
  assert.deepEqual(traced(trace, 'VideoProcessor SetOutputType P010').map((l) => l.split(' ')[3]), ['722x406', '722x406', '736x416']);
  const dir = tempDir('hevc');
  try {
    const file = path.join(dir, 'stream.hevc');
    fs.writeFileSync(file, Buffer.concat(result.packets.map((hex) => Buffer.from(hex, 'hex'))));
    const env = { ...process.env, LD_PRELOAD: '' };
    const probe = spawnSync('ffprobe', ['-v', 'error', '-f', 'hevc', '-show_entries', 'stream=width,height,pix_fmt', '-of', 'csv=p=0', file],
      { encoding: 'utf8', env });
    assert.equal(probe.stdout.trim(), '722,406,yuv420p10le');
    const out = spawnSync('ffmpeg', ['-v', 'error', '-f', 'hevc', '-i', file, '-vf', 'select=eq(n\\,3)', '-frames:v', '1',
      '-f', 'rawvideo', '-pix_fmt', 'rgb24', '-'], { maxBuffer: 1 << 26, env });
    assert.equal(out.status, 0, String(out.stderr));
    const at = ([x, y]) => [...out.stdout.subarray((y * 722 + x) * 3, (y * 722 + x) * 3 + 3)];
    for (const [point, want] of [[[717, 401], white], [[713, 397], grey], [[4, 4], red]])
      assert.ok(near(at(point), want, 24), `(${point}) is ${at(point)}, not ${want}`);
  } finally {
    fs.rmSync(dir, { recursive: true, force: true });
  }
});

// Wine 8's flush keeps the input whose output failed; the next picture
// first asks for that output (as MF_E_NOTACCEPTING asks) and goes on.
test('one failed output on a processor whose flush keeps its input: the held output is taken, the stream goes on', { skip }, () => {
  // Outputs 1 to 3 are the trials (722 refused twice, then the coded frame); 5 is the second picture's.
  const scenario = `${machine(722, 406)}${wine}fail ProcessOutput video-processor #5\n`;
  const { result, trace } = runModule(stream(12, '{}'), { scenario });
  assert.deepEqual(errorsOf(result.events), []);
  assert.ok(result.packets.length >= 12, `${result.packets.length} packets`);
  assert.deepEqual(traced(trace, 'fault ProcessOutput video-processor').map((l) => l.split(' ')[3]), ['#5']);
  assert.deepEqual(traced(trace, 'VideoProcessor ProcessOutput 722x406'), Array(2).fill('VideoProcessor ProcessOutput 722x406 -> 0xD0000001'));
});

// Every output refused, at every size: the start ends with the processor's
// failure after its trial conversions, not after a stream of failing frames.
test('a processor that converts nothing fails the start at once, naming its call', { skip }, () => {
  const scenario = `${machine(640, 360)}fail ProcessOutput video-processor\n`;
  const { result, trace } = runModule(stream(6, '{}'), { scenario });
  assert.equal(result.started, true);
  assert.deepEqual(errorsOf(result.events), ['VideoProcessor ProcessOutput falhou']);
  assert.equal(result.events.find((e) => e.error).packets, 0);
  // One trial on the processor as first opened, one on the source's frame and one on the coded
  // frame; streaming frames for the 2 s a failing stream is given would try one each 33 ms.
  const tried = traced(trace, 'fault ProcessOutput video-processor').length;
  assert.ok(tried >= 1 && tried <= 3, `${tried} conversions tried`);
  assert.deepEqual(traced(trace, 'Encoder ProcessInput'), [], 'the encoder was given nothing');
  assert.deepEqual(traced(trace, 'alive'), []);
});
