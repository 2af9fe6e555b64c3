'use strict';
// The Media Foundation path in Windows' node.exe under Wine, on Wine's real
// platform (and the AMF path's own work on Wine's Direct3D 11): its default (NVIDIA) adapter, GDI capture of the Xvfb screen
// (Wine has no Desktop Duplication), Wine's video processor, and our test
// encoder transform registered with regsvr32. Run on Linux by
// test/wine/run.sh, with its prefix and display; the packets are decoded here
// by ffmpeg, and the colours drawn on the screen must be where they were drawn.
//   node test/wine/media-foundation.js <node.exe>
const assert = require('node:assert/strict');
const { spawn, spawnSync } = require('node:child_process');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { after, test } = require('node:test');
const { mp4Boxes, decodeComplaints } = require('../recording');

const root = path.join(__dirname, '..', '..');
const nodeExe = process.argv[2];
const tools = path.join(root, 'build-win', 'tools');
const work = fs.mkdtempSync(path.join(os.tmpdir(), 'tarvim-mf-'));
const windowsPath = (file) => spawnSync('winepath', ['-w', file], { encoding: 'utf8' }).stdout.trim();

// A Windows program's output goes to a file: node.exe fails on a Unix pipe.
function wine(args, { timeout = 120000 } = {}) {
  const log = path.join(work, `log-${Math.random().toString(36).slice(2)}.txt`);
  const fd = fs.openSync(log, 'w');
  const run = spawnSync('wine', args, { stdio: ['ignore', fd, fd], timeout });
  fs.closeSync(fd);
  return { status: run.status, output: fs.readFileSync(log, 'utf8') };
}
const register = (on) => wine(['regsvr32', ...(on ? [] : ['/u']), '/s', windowsPath(path.join(tools, 'test_h264_mft.dll'))]);
const directX = 'HKCU\\Software\\Wine\\Direct3D';
function amdAdapter(on) {
  if (!on) return wine(['reg', 'delete', directX, '/f']);
  wine(['reg', 'add', directX, '/v', 'VideoPciVendorID', '/t', 'REG_DWORD', '/d', '4098', '/f']);
  return wine(['reg', 'add', directX, '/v', 'VideoPciDeviceID', '/t', 'REG_DWORD', '/d', '29631', '/f']);
}

function capture(count, env = {}, options) {
  const packets = path.join(work, 'stream.h264');
  const result = path.join(work, 'result.json');
  fs.rmSync(result, { force: true });
  const begin = Date.now();
  // Its output goes to a file (node.exe fails on a Unix pipe), told when it fails.
  const log = path.join(work, 'capture-child.txt');
  const fd = fs.openSync(log, 'w');
  const run = spawnSync('wine', [nodeExe, path.join(__dirname, 'mf-capture-child.js'),
    windowsPath(path.join(root, 'prebuilds', 'win32-x64', 'tarvim_native.node')), windowsPath(packets),
    windowsPath(result), String(count), ...(options ? [JSON.stringify(options)] : [])],
  { stdio: ['ignore', fd, fd], timeout: 120000, env: { ...process.env, ...env } });
  fs.closeSync(fd);
  assert.equal(run.status, 0, `node.exe ended by itself, with status 0: ${fs.readFileSync(log, 'utf8')}`);
  return { ...JSON.parse(fs.readFileSync(result, 'utf8')), packets, seconds: (Date.now() - begin) / 1000 };
}

// Wine's video processor takes no colour description from the types: it
// converts with BT.601 up to 576 lines and BT.709 above, whatever the type
// asks for (Windows' converts as asked). The stream says BT.709, as the types
// do; the pixels are read as Wine made them.
const wineMatrix = (height) => (height <= 576 ? 'bt601' : 'bt709');
function decodedColours(file, index, width, height, points, matrix = wineMatrix(height)) {
  const out = spawnSync('ffmpeg', ['-v', 'error', '-i', file, '-vf',
    `select=eq(n\\,${index}),scale=in_color_matrix=${matrix}:in_range=tv,format=rgb24`, '-frames:v', '1',
    '-f', 'rawvideo', '-'], { maxBuffer: 1 << 26 });
  assert.equal(out.status, 0, String(out.stderr));
  return points.map(([x, y]) => [...out.stdout.subarray((y * width + x) * 3, (y * width + x) * 3 + 3)]);
}
const near = (actual, expected) => actual.every((v, i) => Math.abs(v - expected[i]) <= 16);

after(() => {
  register(false);
  amdAdapter(true); // as the run's prefix had it
  fs.rmSync(work, { recursive: true, force: true });
});

test('without an encoder transform the start answers false and says so', () => {
  register(false);
  amdAdapter(false);
  const result = capture(1);
  assert.equal(result.started, false);
  assert.deepEqual(result.errors.map((e) => e.message), ['Nenhum codificador H.264 (Media Foundation) encontrado']);
  assert.deepEqual(result.encoders.map((e) => [e.api, e.ok]), [['amf', false], ['mediafoundation', false]]);
});

// Runs `body` with our transform registered, Wine's default adapter, and
// two rectangles drawn on the screen by a Windows program (red at 100,100
// and blue at 700,400, 400 x 200 each).
function onDrawnScreen(body) {
  assert.equal(register(true).status, 0, 'regsvr32');
  amdAdapter(false);
  const draw = spawn('wine', [path.join(tools, 'draw_window.exe'), '60', '100,100,400,200,FF0000', '700,400,400,200,0000FF'],
    { stdio: 'ignore' });
  try {
    spawnSync('sleep', ['2']);
    body();
  } finally {
    draw.kill();
  }
}

// listWindows in node.exe over Wine's real user32 and dwmapi: another
// process's captioned window is listed with its title, process and
// executable, and its frame where it was made (Wine's DWM frame is the window
// rectangle); its tool window is not.
test('listWindows lists another program\'s window with its title, process id, executable and bounds, and leaves its tool window out', () => {
  const script = path.join(work, 'list-windows.js');
  const result = path.join(work, 'windows.json');
  fs.writeFileSync(script, 'const m = require(process.argv[2]);\n' +
    'require("fs").writeFileSync(process.argv[3], JSON.stringify({ pid: process.pid, list: m.listWindows() }));\n');
  const draw = spawn('wine', [path.join(tools, 'draw_window.exe'), '60', '150,120,500,300,00FF00,Tarvim janela de teste',
    '700,400,400,200,0000FF'], { stdio: 'ignore' });
  try {
    spawnSync('sleep', ['2']);
    const run = wine([nodeExe, windowsPath(script), windowsPath(path.join(root, 'prebuilds', 'win32-x64', 'tarvim_native.node')),
      windowsPath(result)]);
    assert.equal(run.status, 0, run.output);
  } finally {
    draw.kill();
  }
  const { pid, list } = JSON.parse(fs.readFileSync(result, 'utf8'));
  const ours = list.filter((w) => w.executable === 'draw_window.exe');
  assert.equal(ours.length, 1, JSON.stringify(list));
  const [drawn] = ours;
  assert.ok(Number.isInteger(drawn.handle) && drawn.handle > 0);
  assert.ok(Number.isInteger(drawn.processId) && drawn.processId > 0 && drawn.processId !== pid);
  assert.deepEqual({ ...drawn, handle: 0, processId: 0 }, { handle: 0, title: 'Tarvim janela de teste', processId: 0,
    executable: 'draw_window.exe', bounds: { left: 150, top: 120, width: 500, height: 300 }, minimized: false, monitor: 0 });
});

test('encoder "auto" on Wine\'s default adapter streams the drawn screen through GDI, Wine\'s video processor and our transform', () => {
  onDrawnScreen(() => {
    const log = path.join(work, 'mft.log');
    const result = capture(12, { TARVIM_MFT_LOG: windowsPath(log) });
    assert.equal(result.started, true, JSON.stringify(result.errors));
    assert.deepEqual(result.errors, []);
    assert.equal(result.ended, true);
    assert.deepEqual(result.encoders.filter((e) => e.api === 'mediafoundation').map((e) => [e.name, e.ok]),
      [['Tarvim Test H.264 Encoder', true]]);
    const format = result.formats[0];
    // The pointer is drawn where GDI can draw it (Wine's DrawIconEx cannot draw another process's cursor).
    assert.deepEqual([format.encoder, format.encoderName, format.hardware, format.captureSource, format.height, format.cursor],
      ['mediafoundation', 'Tarvim Test H.264 Encoder', false, 'gdi', 540, true]);
    // Desktop points at the output's scale: inside each rectangle, and outside both.
    const scale = format.width / format.captureWidth;
    const at = (x, y) => [Math.round(x * scale), Math.round(y * scale)];
    // Key frames: the first packet, and the one after the request.
    const keys = result.keyframes.map((k, i) => (k ? i : -1)).filter((i) => i >= 0);
    assert.equal(keys[0], 0);
    assert.ok(keys.length === 2 && keys[1] >= 4 && keys[1] <= 6, `key frames at ${keys}`);
    const probe = spawnSync('ffprobe', ['-v', 'error', '-show_entries',
      'stream=color_space,color_primaries,color_transfer,color_range:frame=key_frame,width', '-of', 'json', result.packets],
    { encoding: 'utf8' });
    const { streams, frames } = JSON.parse(probe.stdout);
    // Our transform writes the output type's colour description into its SPS.
    assert.deepEqual(streams[0], { color_space: 'bt709', color_primaries: 'bt709', color_transfer: 'bt709', color_range: 'tv' });
    assert.deepEqual(format.colorSpace, { primaries: 'bt709', transfer: 'bt709', matrix: 'bt709', fullRange: false });
    assert.equal(frames.length, 12);
    assert.deepEqual(frames.map((f, i) => (f.key_frame ? i : -1)).filter((i) => i >= 0), keys);
    for (const index of [1, 10]) {
      const [red, blue, outside] = decodedColours(result.packets, index, format.width, format.height, [at(300, 200), at(900, 500), at(50, 600)]);
      assert.ok(near(red, [255, 0, 0]) && near(blue, [0, 0, 255]), `frame ${index}: ${red} ${blue}`);
      assert.ok(!near(outside, [255, 0, 0]) && !near(outside, [0, 0, 255]), `frame ${index} outside: ${outside}`);
    }
    const told = fs.readFileSync(log, 'utf8');
    assert.match(told, /^software MeanBitRate 8000000$/m);
    assert.match(told, /^software MeanBitRate 3000000$/m, 'setBitrate reached the transform');
    // Each stop joins the worker after its teardown (the transforms shut
    // down, GDI's objects, Media Foundation); the median of six is asked to
    // be under 10 ms.
    const stops = [result.stopMs, ...result.stops].sort((a, b) => a - b);
    assert.equal(stops.length, 6);
    const medianStop = (stops[2] + stops[3]) / 2;
    console.log(`# stops ${stops.map((s) => s.toFixed(1)).join(', ')} ms (median ${medianStop.toFixed(1)});` +
      ` ${result.seconds.toFixed(1)} s for the whole node.exe run`);
    assert.ok(medianStop < 10, `stops took ${stops} ms`);
    console.log(`# at 60 fps (${format.captureWidth}x${format.captureHeight} by GDI to 960x540, Wine's video processor,` +
      ` the lossless test encoder): ${result.cost.fps.toFixed(1)} packets/s for ${(100 * result.cost.cpu).toFixed(0)}%` +
      ' of a core in node.exe');
  });
});

test('a fixed size on Wine: its video processor cannot scale, so GDI\'s pictures are letterboxed on the CPU; black bars decode', () => {
  onDrawnScreen(() => {
    const result = capture(6, {}, { size: { width: 640, height: 480 } });
    assert.equal(result.started, true, JSON.stringify(result.errors));
    assert.deepEqual(result.errors, []);
    const format = result.formats[0];
    assert.deepEqual([format.width, format.height, format.captureSource], [640, 480, 'gdi']);
    // The 16:9 desktop in rows 60 to 420 of the 4:3 frame, black above and below.
    const at = (x, y) => [Math.round(x * 640 / format.captureWidth), 60 + Math.round(y * 360 / format.captureHeight)];
    const [red, blue, top, bottom] = decodedColours(result.packets, 3, 640, 480, [at(300, 200), at(900, 500), [320, 20], [320, 460]]);
    assert.ok(near(red, [255, 0, 0]) && near(blue, [0, 0, 255]), `inside: ${red} ${blue}`);
    assert.ok(near(top, [0, 0, 0]) && near(bottom, [0, 0, 0]), `the bars: ${top} ${bottom}`);
  });
});

test('a region on Wine: GDI copies only it, Wine\'s video processor takes it at its size; only the red decodes', () => {
  onDrawnScreen(() => {
    // Desktop (300, 200) to (620, 380): the red rectangle's lower right part
    // fills its top left, the rest is outside both rectangles.
    const region = { left: 300, top: 200, width: 320, height: 180 };
    const result = capture(6, {}, { region });
    assert.equal(result.started, true, JSON.stringify(result.errors));
    assert.deepEqual(result.errors, []);
    const format = result.formats[0];
    assert.deepEqual([format.width, format.height, format.captureSource, format.region], [320, 180, 'gdi', region]);
    const [red, right, below] = decodedColours(result.packets, 3, 320, 180, [[100, 50], [260, 50], [100, 150]]);
    assert.ok(near(red, [255, 0, 0]), `inside the red: ${red}`);
    for (const outside of [right, below])
      assert.ok(!near(outside, [255, 0, 0]) && !near(outside, [0, 0, 255]), `outside both: ${outside}`);
  });
});

// Wine's video processor takes the types of a frame whose width is 2 modulo
// 4 and then fails every output: the stream gets a coded frame of sides
// that are multiples of 16, cropped back to its size for the encoder.
test('widths of 2 modulo 4 on Wine: regions of 1018 x 572 and 722 x 406 and a fixed 722 x 406 decode at their sizes', () => {
  onDrawnScreen(() => {
    // In region coordinates: the red rectangle (100, 100, 400 x 200) and the blue one (700, 400, 400 x 200).
    const regions = [
      { options: { region: { left: 100, top: 100, width: 1018, height: 572 } }, size: [1018, 572],
        inside: [[200, 100], [900, 400]], outside: [[1010, 560], [1014, 100], [500, 560]] },
      { options: { region: { left: 400, top: 200, width: 722, height: 406 } }, size: [722, 406],
        inside: [[50, 50], [500, 300]], outside: [[715, 300], [200, 150], [715, 400]] },
      { options: { size: { width: 722, height: 406 } }, size: [722, 406],
        inside: [[113, 75], [338, 188]], outside: [[20, 380], [700, 20]] },
    ];
    for (const { options, size, inside, outside } of regions) {
      const what = JSON.stringify(options);
      const result = capture(6, {}, { maxHeight: 0, ...options });
      assert.equal(result.started, true, `${what}: ${JSON.stringify(result.errors)}`);
      assert.deepEqual(result.errors, [], what);
      const format = result.formats[0];
      assert.deepEqual([format.width, format.height, format.captureSource], [...size, 'gdi'], what);
      const probe = spawnSync('ffprobe', ['-v', 'error', '-count_frames', '-show_entries', 'stream=width,height,nb_read_frames',
        '-of', 'csv=p=0', result.packets], { encoding: 'utf8' });
      assert.equal(probe.stdout.trim(), `${size.join(',')},6`, `${what}: ${probe.stderr}`);
      const [red, blue, ...rest] = decodedColours(result.packets, 3, size[0], size[1], [...inside, ...outside]);
      assert.ok(near(red, [255, 0, 0]) && near(blue, [0, 0, 255]), `${what}: inside ${red} ${blue}`);
      for (const colour of rest) assert.ok(!near(colour, [255, 0, 0]) && !near(colour, [0, 0, 255]), `${what}: outside ${colour}`);
      console.log(`# ${what}: ${probe.stdout.trim()} decoded`);
    }
  });
});

// Wine has no Windows.Graphics.Capture: a window is read by GDI from its
// DC. Another program's window, green, moved 5 s in and closed when that
// program ends 9 s in: the stream follows it and then ends by itself.
test('a window on Wine: its client area by GDI at its size, followed when moved, the stream ended when it closes', () => {
  assert.equal(register(true).status, 0, 'regsvr32');
  amdAdapter(false);
  const draw = spawn('wine', [path.join(tools, 'draw_window.exe'), '9', '150,120,500,300,00FF00,Tarvim janela movida',
    'move:5000,700,500'], { stdio: 'ignore' });
  let result;
  try {
    spawnSync('sleep', ['1.5']);
    result = capture(1000, {}, { windowOf: 'draw_window.exe', fps: 10 });
  } finally {
    draw.kill();
  }
  assert.equal(result.started, true, JSON.stringify(result.errors));
  assert.deepEqual(result.window.bounds, { left: 150, top: 120, width: 500, height: 300 });
  assert.deepEqual(result.errors.map((e) => e.message), ['Janela fechada']);
  assert.equal(result.ended, true);
  const format = result.formats[0];
  assert.equal(format.captureSource, 'window-gdi');
  // The client area: the frame without Wine's caption and borders, made even.
  assert.ok(format.captureWidth < 500 && format.captureHeight < 300, `${format.captureWidth}x${format.captureHeight}`);
  assert.deepEqual([format.width, format.height], [format.captureWidth & ~1, format.captureHeight & ~1]);
  const count = result.keyframes.length;
  assert.ok(count >= 30 && count < 1000, `${count} packets before the window closed`);
  console.log(`# window ${format.captureWidth}x${format.captureHeight} by GDI: ${count} packets until it closed`);
  const { width, height } = format;
  const points = [[8, 8], [width >> 1, height >> 1], [width - 8, height - 8]];
  for (const index of [2, count - 3]) {
    for (const colour of decodedColours(result.packets, index, width, height, points))
      assert.ok(near(colour, [0, 255, 0]), `picture ${index}: ${colour}`);
  }
});

// Notepad's window on Wine had a client area of 1018 x 723: odd, and a width
// that Wine's video processor refuses. Its client area, cropped to
// 1018 x 722, decodes at that size, its colour to the last column and row.
test('a window with a 1018 x 723 client area on Wine streams at 1018 x 722, to its last column and row', () => {
  assert.equal(register(true).status, 0, 'regsvr32');
  amdAdapter(false);
  // Wine's frame around a client area: 8 pixels across, 27 down (a 500 x 300 window has a 492 x 273 one).
  const draw = spawn('wine', [path.join(tools, 'draw_window.exe'), '20', '100,100,1026,750,00FF00,Tarvim bloco de notas'],
    { stdio: 'ignore' });
  let result;
  try {
    spawnSync('sleep', ['1.5']);
    result = capture(6, {}, { windowOf: 'draw_window.exe', maxHeight: 0 });
  } finally {
    draw.kill();
  }
  assert.equal(result.started, true, JSON.stringify(result.errors));
  assert.deepEqual(result.errors, []);
  const format = result.formats[0];
  assert.deepEqual([format.captureSource, format.captureWidth, format.captureHeight, format.width, format.height],
    ['window-gdi', 1018, 723, 1018, 722]);
  const probe = spawnSync('ffprobe', ['-v', 'error', '-show_entries', 'stream=width,height', '-of', 'csv=p=0', result.packets],
    { encoding: 'utf8' });
  assert.equal(probe.stdout.trim(), '1018,722');
  const points = [[1, 1], [509, 361], [1016, 1], [1017, 360], [1, 720], [1017, 721]];
  for (const colour of decodedColours(result.packets, 4, 1018, 722, points)) assert.ok(near(colour, [0, 255, 0]), `${colour}`);
});

// Our transforms as the GPU vendors' encoders behave (the knobs of
// TARVIM_MFT_BEHAVIOUR, sim/mft/test_h264_mft.cc): `kinds` registered, the
// others not.
const softwareName = 'Tarvim Test H.264 Encoder';
const hardwareName = 'Tarvim Test H.264 Hardware Encoder';
function withTransforms(kinds, body) {
  register(false);
  assert.equal(wine(['regsvr32', '/s', '/n', `/i:${kinds}`, windowsPath(path.join(tools, 'test_h264_mft.dll'))]).status, 0,
    `regsvr32 /i:${kinds}`);
  amdAdapter(false);
  try {
    body();
  } finally {
    register(false);
  }
}

// A capture of `count` packets with the knobs given; what the transforms
// logged, and each packet with the tag its picture carries ("hardware 3":
// the fourth picture that went into the hardware one).
function captureWith(kinds, behaviour, count = 12) {
  const log = path.join(work, 'mft.log');
  fs.rmSync(log, { force: true });
  const result = capture(count, { TARVIM_MFT_LOG: windowsPath(log), TARVIM_MFT_BEHAVIOUR: behaviour }, {});
  const told = fs.existsSync(log) ? fs.readFileSync(log, 'utf8').split(/\r?\n/).filter(Boolean) : [];
  const bytes = fs.readFileSync(result.packets);
  let at = 0;
  const packets = result.sizes.map((size) => {
    const packet = bytes.subarray(at, at + size);
    at += size;
    const uuid = packet.indexOf(Buffer.from('tarvim-picture.1'));
    const tag = uuid < 0 ? null : packet.subarray(uuid + 16, packet.indexOf(0x80, uuid + 16)).toString().replace(/^tarvim /, '');
    return { packet, tag };
  });
  assert.equal(at, bytes.length, 'the packet file is the packets handed over');
  console.log(`# ${kinds} ${behaviour}: ${packets.length} packets; stopCapture took ${result.stopMs.toFixed(3)} ms` +
    ' on the JavaScript thread');
  return { result, told, packets };
}
const inputs = (told, kind) => told.filter((line) => line.startsWith(`${kind} Input `)).length;
const nalTypes = (packet) => [...packet.keys()].filter((i) => i + 3 < packet.length && packet[i] === 0 && packet[i + 1] === 0 &&
  packet[i + 2] === 1).map((i) => packet[i + 3] & 0x1f);
// Pictures ffmpeg decodes from the packet file, and what it complained of.
function decoded(file) {
  const run = spawnSync('ffprobe', ['-v', 'error', '-count_frames', '-show_entries', 'stream=nb_read_frames', '-of', 'csv=p=0', file],
    { encoding: 'utf8' });
  assert.equal(run.status, 0, run.stderr);
  return { frames: Number(run.stdout.trim()), complaints: run.stderr.trim() };
}
// What the formats say of the encoder, once for each run of formats that agree.
const encodersNamed = (formats, of) => formats.map(of).filter((e, i, all) => i === 0 || JSON.stringify(e) !== JSON.stringify(all[i - 1]));
const numbered = (kind, n) => Array.from({ length: n }, (_, i) => `${kind} ${i}`);

// One transform, one stream: every picture that went in comes out, in the
// order taken, at a stop too, whatever the transform holds; the level is
// left to it and B pictures are turned off.
const oneTransform = [
  { kinds: 'software', behaviour: 'hold=2', held: 2, what: 'a synchronous encoder holding two pictures gives them at the drain' },
  { kinds: 'hardware', behaviour: 'hold=3', held: 3, what: 'an asynchronous hardware encoder holding three gives them before METransformDrainComplete' },
  { kinds: 'hardware', behaviour: 'no-low-latency', lowLatency: false, what: 'a hardware encoder without low latency is used, and the format says so' },
  { kinds: 'hardware', behaviour: 'b-frames', what: 'a hardware encoder that would reorder is told to make no B pictures' },
  { kinds: 'software', behaviour: 'b-frames', what: 'a software encoder that would reorder is told to make no B pictures' },
];
test('our transforms as vendors\' encoders behave: nothing lost at a stop, no low latency, B pictures off, the level unset', () => {
  for (const c of oneTransform) {
    withTransforms(c.kinds, () => {
      const { result, told, packets } = captureWith(c.kinds, c.behaviour);
      const label = `${c.kinds} ${c.behaviour}: ${c.what}`;
      assert.equal(result.started, true, `${label}: ${JSON.stringify(result.errors)}`);
      assert.deepEqual([result.errors, result.ended], [[], true], label);
      // One encoder throughout (the bit rate change at the sixth packet is a second onFormat).
      const hardware = c.kinds === 'hardware';
      assert.deepEqual(encodersNamed(result.formats, (f) => [f.encoderName, f.hardware, f.lowLatency]),
        [[hardware ? hardwareName : softwareName, hardware, c.lowLatency ?? true]], label);
      assert.equal(told.includes(`${c.kinds} LowLatencyMode`), c.lowLatency ?? true, label);
      // Every picture that went in was handed to JavaScript, in the order taken.
      assert.ok(packets.length >= 12, label);
      assert.equal(inputs(told, c.kinds), packets.length, `${label}: pictures in, packets out`);
      assert.deepEqual(packets.map((p) => p.tag), numbered(c.kinds, packets.length), label);
      // The stop's drain found pictures held back (a synchronous one may also hold the one just taken).
      const drains = told.filter((line) => line.startsWith(`${c.kinds} Drain `)).map((line) => Number(line.split(' ')[2]));
      assert.equal(drains.length, 1, label);
      assert.ok(drains[0] >= (c.held ?? 0), `${label}: the drain found ${drains[0]} held`);
      assert.ok(told.includes(`${c.kinds} BPictureCount 0`), label);
      const types = told.filter((line) => line.includes('SetOutputType'));
      assert.ok(types.length >= 1 && types.every((line) => line.endsWith(' level unset')), `${label}: ${types}`);
      assert.deepEqual(decoded(result.packets), { frames: packets.length, complaints: '' }, label);
    });
  }
});

// The hardware encoder breaks after eight pictures; the stream goes on with
// the software one: a key frame with its SPS and PPS first, a second
// onFormat naming it, no onError. A picture the broken one was given and
// did not give back is lost; none other is.
const failures = ['fail-input-after=8', 'fail-output-after=8', 'error-event-after=8'];
test('a hardware encoder that fails mid-stream is replaced by the next one on the same stream; the whole file decodes', () => {
  withTransforms('software,hardware', () => {
    for (const failure of failures) {
      const { result, told, packets } = captureWith('software,hardware', `hardware.${failure}`, 20);
      assert.equal(result.started, true, `${failure}: ${JSON.stringify(result.errors)}`);
      assert.deepEqual([result.errors, result.ended], [[], true], failure);
      assert.deepEqual(encodersNamed(result.formats, (f) => [f.encoderName, f.hardware]), [[hardwareName, true], [softwareName, false]], failure);
      assert.ok(told.some((line) => /^hardware (ProcessInput fails|ProcessOutput fails|MEError) at picture 8$/.test(line)), failure);
      const switched = packets.findIndex((p) => (p.tag ?? '').startsWith('software'));
      assert.equal(switched, 8, `${failure}: ${packets.map((p) => p.tag)}`);
      assert.deepEqual(packets.map((p) => p.tag), [...numbered('hardware', 8), ...numbered('software', packets.length - 8)], failure);
      assert.equal(inputs(told, 'software'), packets.length - 8, failure);
      assert.equal(result.keyframes[switched], true, failure);
      const types = nalTypes(packets[switched].packet);
      assert.ok(types.includes(7) && types.includes(8) && types.includes(5), `${failure}: NAL units ${types}`);
      assert.deepEqual(decoded(result.packets), { frames: packets.length, complaints: '' }, failure);
    }
  });
});

// A recording in node.exe: the recorder's file handling on Windows' file
// system calls (an existing file refused, then replaced on request), and a
// node.exe killed mid-recording leaves a file that plays.
// The AMF path on Wine's real Direct3D 11: the stand-in runtime (in
// system32, Wine's adapter made an AMD one) shows the scripted desktop, and
// with "capture rotate" hands it in the panel's orientation; the module
// turns it upright on Wine's device (AllocSurface, CopyResource, Map,
// UpdateSubresource) before the converter.
test('the AMF path on Wine\'s Direct3D 11: a turned monitor decodes upright', () => {
  amdAdapter(true);
  const runtime = path.join(process.env.WINEPREFIX, 'drive_c', 'windows', 'system32', 'amfrt64.dll');
  fs.copyFileSync(path.join(root, 'build-win', 'sim-system32', 'amfrt64.dll'), runtime);
  const scenario = path.join(work, 'scenario.txt');
  try {
    for (const rotation of [0, 90, 270]) {
      fs.writeFileSync(scenario, 'encoder real\ndesktop background 202020\ndesktop rect 150 150 300 150 FF0000\n' +
        `desktop rect 1500 800 300 200 0000FF\ncapture rotate ${rotation}\n`);
      const result = capture(6, { TARVIM_SIM_SCENARIO: windowsPath(scenario) }, { encoder: 'amf', maxHeight: 360 });
      assert.equal(result.started, true, JSON.stringify(result.errors));
      assert.deepEqual(result.errors, [], `${rotation}`);
      const format = result.formats[0];
      assert.deepEqual([format.encoder, format.captureSource, format.rotation, format.captureWidth, format.captureHeight,
        format.width, format.height], ['amf', 'amf', rotation, 1920, 1080, 640, 360], `${rotation}`);
      // A third of the desktop: the red near the top left, the blue near the bottom right, the other corners grey.
      const points = [[100, 75, [255, 0, 0]], [550, 300, [0, 0, 255]], [630, 10, [32, 32, 32]], [10, 350, [32, 32, 32]]];
      const found = decodedColours(result.packets, 3, 640, 360, points.map(([x, y]) => [x, y]), 'bt709');
      points.forEach(([x, y, want], i) => assert.ok(near(found[i], want), `${rotation}: (${x}, ${y}) is ${found[i]}, not ${want}`));
    }
  } finally {
    fs.rmSync(runtime, { force: true });
  }
});

// A window on the AMF path: GDI reads another program's window (Wine has
// no graphics capture), each picture goes into a surface the stand-in
// runtime allocated on Wine's device, and its converter and encoder follow.
test('the AMF path on Wine\'s Direct3D 11: a window by GDI into the runtime\'s surfaces', () => {
  amdAdapter(true);
  const runtime = path.join(process.env.WINEPREFIX, 'drive_c', 'windows', 'system32', 'amfrt64.dll');
  fs.copyFileSync(path.join(root, 'build-win', 'sim-system32', 'amfrt64.dll'), runtime);
  const scenario = path.join(work, 'scenario.txt');
  fs.writeFileSync(scenario, 'encoder real\ndesktop background 202020\n');
  const draw = spawn('wine', [path.join(tools, 'draw_window.exe'), '20', '200,150,420,300,FF00FF,Tarvim janela AMF'],
    { stdio: 'ignore' });
  try {
    spawnSync('sleep', ['1.5']);
    const result = capture(8, { TARVIM_SIM_SCENARIO: windowsPath(scenario) }, { windowOf: 'draw_window.exe' });
    assert.equal(result.started, true, JSON.stringify(result.errors));
    assert.deepEqual(result.errors, []);
    const format = result.formats[0];
    assert.deepEqual([format.encoder, format.captureSource], ['amf', 'window-gdi']);
    const { width, height } = format;
    for (const colour of decodedColours(result.packets, 5, width, height, [[10, 10], [width >> 1, height >> 1]], 'bt709'))
      assert.ok(near(colour, [255, 0, 255]), `${colour}`);
  } finally {
    draw.kill();
    fs.rmSync(runtime, { force: true });
  }
});

// HEVC and AV1 on the AMF path in node.exe: the runtime's HEVC and AV1
// components driven with their own property names (the stand-in runtime's
// trace shows every write), 10 bit through P010, and onFormat's codec
// string read from the stream's own headers. The Windows stand-in writes
// its HEVC and AV1 itself (no codec library in the Windows build).
test('the AMF path on Wine: HEVC and AV1 at 10 bit, the encoders driven with their documented property names', () => {
  amdAdapter(true);
  const runtime = path.join(process.env.WINEPREFIX, 'drive_c', 'windows', 'system32', 'amfrt64.dll');
  fs.copyFileSync(path.join(root, 'build-win', 'sim-system32', 'amfrt64.dll'), runtime);
  const scenario = path.join(work, 'scenario.txt');
  const trace = path.join(work, 'trace.txt');
  fs.writeFileSync(scenario, 'encoder real\ndesktop background 2060A0\n');
  const expected = {
    hevc: { prefix: 'Hevc', string: /^hvc1\.2\.4\.L\d+(\.[0-9A-F]{1,2})*$/,
      writes: ['HevcUsage int64 1', 'HevcRateControlMethod int64 3', 'HevcProfile int64 2', 'HevcGOPSize int64 0',
        'HevcHeaderInsertionMode int64 2', 'HevcColorBitDepth int64 10'] },
    av1: { prefix: 'Av1', string: /^av01\.0\.\d\dM\.10$/,
      writes: ['Av1Usage int64 2', 'Av1RateControlMethod int64 3', 'Av1Profile int64 1', 'Av1GOPSize int64 0',
        'Av1HeaderInsertionMode int64 2', 'Av1ColorBitDepth int64 10'] },
  };
  try {
    for (const [codec, want] of Object.entries(expected)) {
      fs.rmSync(trace, { force: true });
      const result = capture(6, { TARVIM_SIM_SCENARIO: windowsPath(scenario), TARVIM_SIM_TRACE: windowsPath(trace) },
        { encoder: 'amf', codec, bitDepth: 10, maxHeight: 360 });
      assert.equal(result.started, true, JSON.stringify(result.errors));
      assert.deepEqual(result.errors, [], codec);
      const format = result.formats[0];
      assert.deepEqual([format.encoder, format.codec, format.bitDepth, format.width, format.height], ['amf', codec, 10, 640, 360]);
      assert.match(format.codecString, want.string);
      assert.equal(result.keyframes[0], true);
      const lines = fs.readFileSync(trace, 'utf8').split('\n');
      const encoder = lines.find((line) => line.startsWith('set ') && line.split(' ')[2] === `${want.prefix}Usage`).split(' ')[1];
      const writes = lines.filter((line) => line.startsWith(`set ${encoder} `)).map((line) => line.split(' ').slice(2).join(' '));
      assert.ok(writes.every((line) => line.startsWith(want.prefix)), writes.join());
      for (const write of want.writes) assert.ok(writes.includes(write), `${codec}: ${write} in ${writes.join()}`);
      assert.ok(lines.includes(`init ${encoder} 10 640 360 -> 0`), `${codec}: Init with P010`);
      if (codec === 'hevc') {
        // The Windows stand-in's HEVC is lossless: the desktop's colour, decoded at 10 bit.
        const hevc = path.join(work, 'stream.hevc');
        fs.copyFileSync(result.packets, hevc);
        const probe = spawnSync('ffprobe', ['-v', 'error', '-show_entries', 'stream=codec_name,profile,pix_fmt', '-of', 'csv=p=0', hevc],
          { encoding: 'utf8' });
        assert.equal(probe.stdout.trim(), 'hevc,Main 10,yuv420p10le');
        const [centre] = decodedColours(hevc, 3, 640, 360, [[320, 180]], 'bt709');
        assert.ok(near(centre, [0x20, 0x60, 0xa0]), `${centre}`);
      }
    }
  } finally {
    fs.rmSync(runtime, { force: true });
  }
});

test('the AMF path on Wine\'s Direct3D 11: a region is cropped on the GPU (AMFSurface::SetCrop), upright on a turned monitor', () => {
  amdAdapter(true);
  const runtime = path.join(process.env.WINEPREFIX, 'drive_c', 'windows', 'system32', 'amfrt64.dll');
  fs.copyFileSync(path.join(root, 'build-win', 'sim-system32', 'amfrt64.dll'), runtime);
  const scenario = path.join(work, 'scenario.txt');
  const region = { left: 100, top: 100, width: 640, height: 360 };
  try {
    for (const rotation of [0, 90]) {
      fs.writeFileSync(scenario, 'encoder real\ndesktop background 202020\ndesktop rect 150 150 300 150 FF0000\n' +
        `desktop rect 1500 800 300 200 0000FF\ncapture rotate ${rotation}\n`);
      const result = capture(6, { TARVIM_SIM_SCENARIO: windowsPath(scenario) }, { encoder: 'amf', region });
      assert.equal(result.started, true, JSON.stringify(result.errors));
      assert.deepEqual(result.errors, [], `${rotation}`);
      const format = result.formats[0];
      assert.deepEqual([format.width, format.height, format.captureWidth, format.captureHeight, format.region],
        [640, 360, 1920, 1080, region], `${rotation}`);
      // The red from (50, 50) of the region; the rest of it grey.
      const points = [[200, 120, [255, 0, 0]], [600, 300, [32, 32, 32]], [20, 20, [32, 32, 32]]];
      const found = decodedColours(result.packets, 3, 640, 360, points.map(([x, y]) => [x, y]), 'bt709');
      points.forEach(([x, y, want], i) => assert.ok(near(found[i], want), `${rotation}: (${x}, ${y}) is ${found[i]}, not ${want}`));
    }
  } finally {
    fs.rmSync(runtime, { force: true });
  }
});

test('tarvim-native/record in node.exe: an MP4 through Media Foundation that ffprobe reads, also after a kill', async () => {
  assert.equal(register(true).status, 0, 'regsvr32');
  amdAdapter(false);
  const file = path.join(work, 'recording.mp4');
  const result = path.join(work, 'record-result.json');
  const child = (duration) => ['wine', [nodeExe, path.join(__dirname, 'record-child.js'), windowsPath(path.join(root, 'record.js')),
    windowsPath(file), windowsPath(result), duration]];
  const frames = (of = file) => {
    const probe = spawnSync('ffprobe', ['-v', 'error', '-count_packets', '-show_entries', 'stream=codec_name,width,height,nb_read_packets', '-of', 'json', of], { encoding: 'utf8' });
    assert.equal(probe.status, 0, probe.stderr);
    return JSON.parse(probe.stdout).streams;
  };

  fs.writeFileSync(file, 'an earlier file');
  const [command, args] = child('3000');
  const run = spawnSync(command, args, { stdio: 'ignore', timeout: 120000 });
  const done = JSON.parse(fs.readFileSync(result, 'utf8'));
  assert.equal(run.status, 0, JSON.stringify(done));
  assert.deepEqual(done.refusedExisting, ['ERR_RECORDING_WRITE', 'EEXIST']);
  assert.equal(done.summary.fragmented, true);
  const [stream] = frames();
  assert.deepEqual([stream.codec_name, stream.width, stream.height], ['h264', 640, 360]);
  assert.ok(Number(stream.nb_read_packets) >= 30 && Number(stream.nb_read_packets) === done.summary.videoFrames, JSON.stringify([stream, done.summary]));
  // A region at its own size; a disk that fills cut back to its last whole fragment, which decodes.
  const [region] = frames(file.replace(/\.mp4$/, '-region.mp4'));
  assert.deepEqual([region.width, region.height], [480, 270]);
  assert.deepEqual(done.full, { errors: [['file', 'ERR_RECORDING_WRITE', 'ENOSPC']], stopped: ['ERR_RECORDING_WRITE', 'ENOSPC'] });
  const full = file.replace(/\.mp4$/, '-full.mp4');
  const bytes = fs.readFileSync(full);
  assert.deepEqual([mp4Boxes(bytes).at(-1).type, mp4Boxes(bytes).at(-1).end], ['mdat', bytes.length]);
  assert.ok(Number(frames(full)[0].nb_read_packets) >= 15, 'the full disk kept a fragment');
  assert.equal(decodeComplaints(full), '');

  // Killed 4 s into a recording: the fragments written before are a file.
  fs.rmSync(result);
  const [holdCommand, holdArgs] = child('hold');
  const held = spawn(holdCommand, holdArgs, { stdio: 'ignore' });
  const began = Date.now();
  while (!fs.existsSync(result) && Date.now() - began < 60000) await new Promise((resolve) => setTimeout(resolve, 100));
  await new Promise((resolve) => setTimeout(resolve, 4000));
  held.kill('SIGKILL');
  await new Promise((resolve) => held.on('close', resolve));
  const [killed] = frames();
  assert.ok(Number(killed.nb_read_packets) >= 60, `${killed.nb_read_packets} pictures survived the kill`);
});
