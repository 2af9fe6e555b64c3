'use strict';
// Streams of one window (the `window` option of openCaptureStream) share
// one capture of it: one graphics-capture session and frame pool (the
// stand-in traces each one made, and would make several: Windows does), or
// one window DC where GDI runs. Each stream keeps its own compositor and
// encoder, so one window goes out at two sizes and codecs at once; a stream
// stopping leaves the others running; the window closing ends each of them
// with its own ERR_WINDOW_CLOSED.
const assert = require('node:assert/strict');
const { spawnSync } = require('node:child_process');
const path = require('node:path');
const { test } = require('node:test');
const { runModule, traced, onWindows, installRuntime, decodeStream } = require('./helpers');

const skip = onWindows ? 'scripts the stand-in windows and encoders' : false;
const ffmpeg = spawnSync('ffmpeg', ['-version']);
const decodeSkip = skip || (ffmpeg.status !== 0 && 'needs ffmpeg (apt-get install ffmpeg)');

// The window 0x10010 has a 400 x 300 red client area; the desktop around
// it is grey, with a blue top-left quarter of monitor 0.
const desktop = 'process 4242 C:\\Apps\\paint.exe\ndesktop background 808080\ndesktop rect 0 0 640 360 2060A0\n';
const windowLine = (flags = '') => `window 4242 700 100 400 331 ${flags} colour FF0000 Paint\n`;
const target = 0x10010;
// Both encoder families, each with an H.264 and an HEVC encoder.
const families = [
  ['Media Foundation', 'adapter 0x10DE NVIDIA GeForce RTX 4070\noutput 1 0 0 1280 720\n' +
    'mft sync software H264 Encoder MFT\nmft sync software hevc HEVC Encoder MFT\n', 'mediafoundation'],
  ['AMF', 'adapter 0x1002 AMD Radeon RX 7800 XT\noutput 1 0 0 1280 720\namf-runtime present\nencoder real\n', 'amf'],
];
const methods = [
  ['graphics capture', '', 'window-wgc'],
  ['GDI', 'graphics-capture absent\n', 'window-gdi'],
];
const red = [255, 0, 0], blue = [0x20, 0x60, 0xa0];
const near = (actual, expected, within = 24) => actual.every((v, i) => Math.abs(v - expected[i]) <= within);

// In the child: opens a stream that keeps its packets (hex), formats,
// errors (message and kind) and end, and resolves `done` at its end.
const opener = `
  const open = (options) => {
    const s = { packets: [], formats: [], errors: [], ended: false };
    s.done = new Promise((resolve) => { s.resolve = resolve; });
    s.handle = m.openCaptureStream(options, {
      onPacket: (data) => {
        if (s.ended) s.errors.push('a packet after onEnd');
        s.packets.push(data.toString('hex'));
      },
      onFormat: (f) => s.formats.push(f),
      onError: (e) => s.errors.push(e.kind + ' ' + e.message),
      onEnd: () => { s.ended = true; s.resolve(); },
    });
    return s;
  };
  const summary = (s) => ({ packets: s.packets, formats: s.formats, errors: s.errors, ended: s.ended });`;


// What proves one capture of the window: one session and one frame pool,
// or one DC of the window.
function capturesOfWindow(trace, source) {
  if (source === 'window-wgc')
    return [traced(trace, 'graphics-capture session made').length, traced(trace, 'graphics-capture frame-pool made').length];
  return [traced(trace, `GetDC window ${target}`).length];
}
const one = (source) => (source === 'window-wgc' ? [1, 1] : [1]);

for (const [family, machine, encoder] of families) for (const [method, system, source] of methods) {
  const name = `${family}, ${method}`;

  test(`${name}: two streams of one window at two sizes and codecs, beside a monitor stream: one capture of the window, each decodes to its own size and colours`,
    { skip: decodeSkip }, () => {
      const { result, trace } = runModule(`${opener}
        const big = open({ window: ${target}, encoder: '${encoder}', fps: 30 });
        const small = open({ window: ${target}, encoder: '${encoder}', fps: 30, size: { width: 200, height: 150 }, codec: 'hevc' });
        const screen = open({ monitor: 0, fps: 30, maxHeight: 360, encoder: '${encoder}' });
        await t.waitFor(() => [big, small, screen].every((s) => s.packets.length >= 12));
        for (const s of [big, small, screen]) s.handle.stop();
        await Promise.all([big.done, small.done, screen.done]);
        return { big: summary(big), small: summary(small), screen: summary(screen) };`,
      { scenario: machine + system + desktop + windowLine() });
      const { big, small, screen } = result;
      assert.deepEqual([big.errors, small.errors, screen.errors], [[], [], []]);
      assert.deepEqual([big.formats[0].captureSource, small.formats[0].captureSource], [source, source]);
      assert.deepEqual([big.formats[0].codec, small.formats[0].codec], ['h264', 'hevc']);
      for (const [stream, codec, size] of [[big, 'h264', '400x300'], [small, 'hevc', '200x150']]) {
        const decoded = decodeStream(stream.packets, codec, 5, [[0.5, 0.5], [0.1, 0.9]]);
        assert.deepEqual(decoded.sizes, [size], codec);
        assert.ok(decoded.colours.every((c) => near(c, red)), `${codec}: ${JSON.stringify(decoded.colours)}`);
      }
      const s = decodeStream(screen.packets, 'h264', 5, [[0.25, 0.25]]);
      assert.deepEqual(s.sizes, ['640x360']);
      assert.ok(near(s.colours[0], blue), JSON.stringify(s.colours));
      assert.deepEqual(capturesOfWindow(trace, source), one(source), traced(trace, 'graphics-capture').join('\n'));
      assert.deepEqual(traced(trace, 'alive'), []);
    });

  test(`${name}: one stream of a window stopped, the other goes on with the same capture`, { skip }, () => {
    const { result, trace } = runModule(`${opener}
      const a = open({ window: ${target}, encoder: '${encoder}', fps: 30 });
      const b = open({ window: ${target}, encoder: '${encoder}', fps: 30, maxHeight: 150 });
      await t.waitFor(() => a.packets.length >= 8 && b.packets.length >= 8);
      a.handle.stop();
      await a.done;
      const atEnd = { a: a.packets.length, b: b.packets.length };
      await t.waitFor(() => b.packets.length >= atEnd.b + 15);
      const third = open({ window: ${target}, encoder: '${encoder}', fps: 30 });
      await t.waitFor(() => third.packets.length >= 5);
      b.handle.stop(); third.handle.stop();
      await Promise.all([b.done, third.done]);
      return { atEnd, a: a.packets.length, b: b.packets.length, errors: [a.errors, b.errors, third.errors],
        thirdSize: [third.formats[0].width, third.formats[0].height] };`,
    { scenario: machine + system + desktop + windowLine() });
    assert.deepEqual(result.errors, [[], [], []]);
    assert.equal(result.a, result.atEnd.a, 'no packet of the stopped stream after its end');
    assert.ok(result.b >= result.atEnd.b + 15);
    // A stream attaching to a running capture starts at once, at the window's size.
    assert.deepEqual(result.thirdSize, [400, 300]);
    assert.deepEqual(capturesOfWindow(trace, source), one(source));
    assert.deepEqual(traced(trace, 'alive'), []);
  });

  test(`${name}: the window resized under two streams: each follows it at its own size, letterboxed`,
    { skip: decodeSkip }, () => {
      const { result, trace } = runModule(`${opener}
        const own = open({ window: ${target}, encoder: '${encoder}', fps: 30 });
        const fixed = open({ window: ${target}, encoder: '${encoder}', fps: 30, size: { width: 320, height: 240 } });
        await t.waitFor(() => own.formats.length >= 2 && fixed.formats.length >= 2);
        const after = [own.packets.length, fixed.packets.length];
        await t.waitFor(() => own.packets.length >= after[0] + 10 && fixed.packets.length >= after[1] + 10);
        own.handle.stop(); fixed.handle.stop();
        await Promise.all([own.done, fixed.done]);
        return { own: summary(own), fixed: summary(fixed) };`,
      { scenario: machine + system + desktop + windowLine('resizes-after 400 600 431') });
      const { own, fixed } = result;
      assert.deepEqual([own.errors, fixed.errors], [[], []]);
      for (const [stream, size] of [[own, '400x300'], [fixed, '320x240']]) {
        assert.deepEqual(stream.formats.map((f) => `${f.captureWidth}x${f.captureHeight}`), ['400x300', '600x400'], size);
        assert.deepEqual(stream.formats.map((f) => `${f.width}x${f.height}`), [size, size]);
        // 600 x 400 in the middle of the stream's frame, black bars above and below.
        const decoded = decodeStream(stream.packets, 'h264', -1, [[0.5, 0.5], [0.95, 0.5], [0.5, 0.015]]);
        assert.deepEqual(decoded.sizes, [size]);
        const [middle, right, bar] = decoded.colours;
        assert.ok(near(middle, red) && near(right, red) && near(bar, [0, 0, 0]), `${size}: ${JSON.stringify(decoded.colours)}`);
      }
      assert.deepEqual(capturesOfWindow(trace, source), one(source));
      assert.deepEqual(traced(trace, 'alive'), []);
    });

  test(`${name}: the window closing ends each of its streams with its own ERR_WINDOW_CLOSED, then its end`, { skip }, () => {
    const { result, trace } = runModule(`${opener}
      const a = open({ window: ${target}, encoder: '${encoder}', fps: 30 });
      const b = open({ window: ${target}, encoder: '${encoder}', fps: 30, maxHeight: 150 });
      const screen = open({ monitor: 0, fps: 30, maxHeight: 360, encoder: '${encoder}' });
      await Promise.race([Promise.all([a.done, b.done]), t.sleep(10000)]);
      const screenGoesOn = screen.packets.length;
      await t.waitFor(() => screen.packets.length >= screenGoesOn + 5);
      screen.handle.stop();
      await screen.done;
      return { a: summary(a), b: summary(b), screen: summary(screen) };`,
    { scenario: machine + system + desktop + windowLine('closes-after 600') });
    const { a, b, screen } = result;
    for (const s of [a, b]) {
      assert.deepEqual(s.errors, ['ERR_WINDOW_CLOSED Janela fechada']);
      assert.equal(s.ended, true);
      assert.ok(s.packets.length > 3, `${s.packets.length} packets`);
    }
    assert.deepEqual(screen.errors, []);
    assert.deepEqual(capturesOfWindow(trace, source), one(source));
    assert.deepEqual(traced(trace, 'alive'), []);
  });
}

// Where the session takes a minimum interval (build 26100), it is the
// highest rate a stream of the window asked for.
test('a window stream at a higher rate than the one that made its session raises the session\'s rate', { skip }, () => {
  const [, machine, encoder] = families[0];
  const { result, trace } = runModule(`${opener}
    const slow = open({ window: ${target}, encoder: '${encoder}', fps: 10 });
    await t.waitFor(() => slow.packets.length >= 2);
    const fast = open({ window: ${target}, encoder: '${encoder}', fps: 30 });
    const slower = open({ window: ${target}, encoder: '${encoder}', fps: 5 });
    await t.waitFor(() => fast.packets.length >= 5 && slower.packets.length >= 2);
    for (const s of [slow, fast, slower]) s.handle.stop();
    await Promise.all([slow.done, fast.done, slower.done]);
    return [slow, fast, slower].map((s) => s.errors);`,
  { scenario: `${machine}windows-build 26100\n${desktop}${windowLine()}` });
  assert.deepEqual(result, [[], [], []]);
  assert.deepEqual(traced(trace, 'graphics-capture start').map((l) => l.split(' ').at(-1)), ['interval=1000000']);
  assert.deepEqual(traced(trace, 'graphics-capture interval'), ['graphics-capture interval 333333']);
  assert.deepEqual(capturesOfWindow(trace, 'window-wgc'), [1, 1]);
  assert.deepEqual(traced(trace, 'alive'), []);
});

// In Windows' node.exe under Wine: another program's real window (Wine has
// no graphics capture, so GDI reads it), two streams of it on the AMF path
// with the stand-in runtime, each on its own context and device: the one
// whose device the capture was made on copies on it, the other's pictures
// come through memory. Wine's window closing ends both.
const drawWindow = path.join(__dirname, '..', 'build-win', 'tools', 'draw_window.exe');
test('under Windows: two streams of a window by GDI on the AMF path, each at its size, both ended by its closing',
  { skip: onWindows ? false : 'runs inside Windows node.exe (npm run test:windows)' }, (t) => {
    installRuntime(true);
    t.after(() => installRuntime(false));
    const { result, trace } = runModule(`${opener}
      const { spawn } = require('child_process');
      const draw = spawn(${JSON.stringify(drawWindow)}, ['4', '200,150,420,300,FF00FF,Tarvim janela dupla'], { stdio: 'ignore' });
      let found;
      await t.waitFor(() => (found = m.listWindows().find((w) => w.executable === 'draw_window.exe')));
      const big = open({ window: found.handle, encoder: 'amf', fps: 15 });
      const small = open({ window: found.handle, encoder: 'amf', fps: 15, maxHeight: 120 });
      await t.waitFor(() => big.packets.length >= 5 && small.packets.length >= 5);
      await Promise.race([Promise.all([big.done, small.done]), t.sleep(15000)]);
      draw.kill();
      return { big: summary(big), small: summary(small) };`, { scenario: 'encoder real\ndesktop background 202020\n' });
    const { big, small } = result;
    for (const s of [big, small]) {
      assert.deepEqual([s.formats[0].encoder, s.formats[0].captureSource], ['amf', 'window-gdi']);
      assert.deepEqual(s.errors, ['ERR_WINDOW_CLOSED Janela fechada']);
      assert.equal(s.ended, true);
    }
    const [w, h] = [big.formats[0].width, big.formats[0].height];
    assert.ok(h > 120 && small.formats[0].height === 120 && small.formats[0].width < w, JSON.stringify([big.formats[0], small.formats[0]]));
    assert.deepEqual(traced(trace, 'alive'), []);
  });
