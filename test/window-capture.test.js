'use strict';
// The "window" option: one window's client area streamed through the same
// stream API, by Windows.Graphics.Capture where the system has it and by
// GDI from the window's DC where it does not. The stand-in windows are
// real pictures (their caption dark, their client area in their colour),
// so the decoded stream shows what each method reads: all of the client
// area for the graphics capture (covered parts too), what shows on the
// screen for GDI; never the caption.
const assert = require('node:assert/strict');
const { spawnSync } = require('node:child_process');
const { test } = require('node:test');
const { runModule, traced, onWindows, colours, decodedFrames } = require('./helpers');

const skip = onWindows ? 'scripts the stand-in windows and encoders' : false;
const ffmpeg = spawnSync('ffmpeg', ['-version']);
const decodeSkip = skip || (ffmpeg.status !== 0 && 'needs ffmpeg (apt-get install ffmpeg)');

const processes = 'process 4242 C:\\Apps\\paint.exe\nprocess 77 C:\\Apps\\notes.exe\ndesktop background 202020\n';
// Both encoder families: Media Foundation on an NVIDIA adapter, AMF (the
// stand-in runtime's converter reads the surfaces it is given) on an AMD one.
const families = [
  ['Media Foundation', `adapter 0x10DE NVIDIA GeForce RTX 4070\noutput 1 0 0 1280 720\nmft sync software H264 Encoder MFT\n${processes}`, 'mediafoundation'],
  ['AMF', `adapter 0x1002 AMD Radeon RX 7800 XT\noutput 1 0 0 1280 720\namf-runtime present\nencoder real\n${processes}`, 'amf'],
];
const machine = families[0][1];
// The second window line (handle 0x10020) is the one captured; the first
// lies over its right part. Its frame is 400 x 331: a 31-pixel caption over
// a 400 x 300 client area at (100, 131).
const target = 0x10020;
const cover = 'window 77 400 200 200 200 colour 00FF00 Notes\n';
const elsewhere = 'window 77 900 400 200 200 colour 00FF00 Notes\n';
const windowLine = (flags = '') => `window 4242 100 100 400 331 ${flags} colour FF0000 Paint\n`;
const methods = [
  ['graphics capture', '', 'window-wgc'],
  ['GDI (before build 18362)', 'windows-build 17763\n', 'window-gdi'],
  ['GDI (a session without graphics capture)', 'graphics-capture absent\n', 'window-gdi'],
];

const red = [255, 0, 0], black = [0, 0, 0];
const near = (actual, expected, within = 24) => actual.every((v, i) => Math.abs(v - expected[i]) <= within);

// Streams `count` packets of the window and keeps them (hex), every
// onFormat, onError and onEnd.
function stream(count, options) {
  return `
    const events = [];
    const packets = [];
    let ended;
    const done = new Promise((resolve) => { ended = resolve; });
    const started = m.startCapture(Object.assign({ window: ${target}, fps: 30 }, ${options}, {
      onFormat: (f) => events.push({ format: f }),
      onError: (e) => events.push({ error: e.message }),
      onEnd: () => { events.push({ end: true }); ended(); },
    }), (buffer) => {
      packets.push(buffer.toString('hex'));
      if (packets.length === ${count}) m.stopCapture();
    });
    let timer;
    const timeout = new Promise((resolve) => { timer = setTimeout(resolve, 15000); });
    if (started) await Promise.race([done, timeout]); else await t.sleep(50);
    clearTimeout(timer);
    return { started, events, packets };`;
}
const formatsOf = (events) => events.filter((e) => e.format).map((e) => e.format);
const errorsOf = (events) => events.filter((e) => e.error).map((e) => e.error);

for (const [family, familyMachine, encoder] of families) for (const [method, system, source] of methods) {
  const name = `${family}, ${method}`;
  const machine = familyMachine;
  test(`${name}: the client area at its size, without the caption; what is covered as the method reads it`,
    { skip: decodeSkip }, () => {
      const { result, trace } = runModule(stream(12, '{}'), { scenario: machine + system + cover + windowLine() });
      assert.equal(result.started, true);
      const [format] = formatsOf(result.events);
      assert.equal(format.captureSource, source);
      assert.equal(format.encoder, encoder);
      assert.deepEqual([format.width, format.height, format.captureWidth, format.captureHeight], [400, 300, 400, 300]);
      assert.deepEqual(errorsOf(result.events), []);
      assert.equal(decodedFrames(result.packets).sizes.every((s) => s === '400x300'), true);
      // (10, 10) is the client area's top left corner, right under the
      // caption; (350, 150) lies under the covering window (from x 300, y 69 of the client).
      const [corner, middle, covered] = colours(result.packets, 8, 400, [[10, 10], [150, 150], [350, 150]]);
      assert.ok(near(corner, red) && near(middle, red), `${corner} ${middle}`);
      assert.ok(near(covered, source === 'window-wgc' ? red : black), `covered part: ${covered}`);
      if (source === 'window-wgc') {
        assert.deepEqual(traced(trace, 'graphics-capture start'), ['graphics-capture start cursor=1 border=0 interval=166666']);
      } else {
        assert.deepEqual(traced(trace, 'graphics-capture'), []);
      }
      assert.deepEqual(traced(trace, 'alive'), []);
    });

  test(`${name}: a window moved, then resized, keeps the stream's size (letterboxed), then minimized repeats its last picture`,
    { skip: decodeSkip }, () => {
      const changes = 'moves-after 150 300 200 resizes-after 400 600 431 minimizes-after 800';
      const { result } = runModule(stream(45, '{}'), { scenario: machine + system + elsewhere + windowLine(changes) });
      assert.equal(result.started, true);
      assert.deepEqual(errorsOf(result.events), []);
      // 45 at the stop, and what the encoder still held then (a frame in flight under a sanitizer).
      assert.ok(result.packets.length >= 45, `a minimized window still streams: ${result.packets.length} packets`);
      const { sizes } = decodedFrames(result.packets);
      assert.equal(sizes.every((s) => s === '400x300'), true, sizes.join());
      const formats = formatsOf(result.events);
      assert.deepEqual(formats.map((f) => `${f.captureWidth}x${f.captureHeight}`), ['400x300', '600x400']);
      assert.deepEqual(formats.map((f) => `${f.width}x${f.height}`), ['400x300', '400x300']);
      // 600 x 400 into 400 x 300: 400 x 266, black bars of 16 and 18 rows.
      const [bar, middle] = colours(result.packets, 44, 400, [[200, 4], [200, 150]]);
      assert.ok(near(bar, black) && near(middle, red), `${bar} ${middle}`);
    });

  test(`${name}: an odd client area is cropped to the even size below it, pixel for pixel, no black edge`,
    { skip: decodeSkip }, () => {
      // Frames of 401 x 331, 400 x 332 and 403 x 334: client areas of 401 x 300, 400 x 301 and 403 x 303,
      // a checker of 4 x 4 squares (grey 40 and C0) from their top left corner.
      for (const [frame, client, size] of [['401 331', '401x300', [400, 300]], ['400 332', '400x301', [400, 300]],
        ['403 334', '403x303', [402, 302]]]) {
        const what = `${name}, client ${client}`;
        const line = `window 4242 100 100 ${frame} checker Paint\n`;
        const { result } = runModule(stream(6, '{ bitrate: 20000000 }'), { scenario: machine + system + elsewhere + line });
        assert.equal(result.started, true, what);
        assert.deepEqual(errorsOf(result.events), [], what);
        const [format] = formatsOf(result.events);
        assert.deepEqual([`${format.captureWidth}x${format.captureHeight}`, format.width, format.height], [client, ...size], what);
        const [width, height] = size;
        assert.equal(decodedFrames(result.packets).sizes.every((s) => s === `${width}x${height}`), true, what);
        const points = [];
        for (let y = 0; y < height; y++) for (let x = 0; x < width; x++) points.push([x, y]);
        const found = colours(result.packets, 4, width, points);
        const grey = ([x, y]) => (((x >> 2) + (y >> 2)) & 1 ? 0xC0 : 0x40);
        const wrong = points.filter((p, i) => found[i].some((v) => Math.abs(v - grey(p)) > 48));
        // A scaled picture would be a column or row off past its middle (an eighth of its pixels), with a black edge.
        assert.ok(wrong.length <= width * height / 1000, `${what}: ${wrong.length} pixels differ, first ${wrong.slice(0, 4).join(' ')}`);
        const edge = points.filter(([x, y]) => x >= width - 2 || y >= height - 2);
        assert.ok(edge.every((p) => !wrong.includes(p)), `${what}: the last two columns and rows are the window's`);
      }
    });

  test(`${name}: a window closed ends the stream by itself: onError once, then onEnd`, { skip }, () => {
    const { result, trace } = runModule(stream(1000, '{}'),
      { scenario: machine + system + elsewhere + windowLine('closes-after 600') });
    assert.equal(result.started, true);
    assert.deepEqual(errorsOf(result.events), ['Janela fechada']);
    assert.equal(result.events.at(-1).end, true);
    assert.ok(result.packets.length > 3 && result.packets.length < 1000, `${result.packets.length} packets`);
    assert.deepEqual(traced(trace, 'alive'), []);
  });

  test(`${name}: the pointer over the window is in the picture, or left out with cursor: false`, { skip: decodeSkip }, () => {
    const pointer = 'desktop pointer 300 281 24 24 0000FF\n'; // at (200, 150) of the client area
    for (const cursor of [true, false]) {
      const { result } = runModule(stream(8, `{ cursor: ${cursor} }`),
        { scenario: machine + system + pointer + elsewhere + windowLine() });
      assert.equal(result.started, true);
      assert.equal(formatsOf(result.events)[0].cursor, cursor);
      const [under, beside] = colours(result.packets, 6, 400, [[210, 160], [100, 160]]);
      assert.ok(near(under, cursor ? [0, 0, 255] : red), `cursor ${cursor}: ${under}`);
      assert.ok(near(beside, red), `${beside}`);
    }
  });
}

test('graphics capture: what the system lets the session be told, by build', { skip }, () => {
  const builds = [
    [19041, 'cursor=0 border=1 interval=166666'], // no IGraphicsCaptureSession3: the border stays
    [22631, 'cursor=0 border=0 interval=166666'], // no minimum interval: the system's cap
    [26100, 'cursor=0 border=0 interval=400000'], // 25 fps
  ];
  for (const [build, told] of builds) {
    const { result, trace } = runModule(stream(4, '{ cursor: false, fps: 25 }'),
      { scenario: `${machine}windows-build ${build}\n${elsewhere}${windowLine()}` });
    assert.equal(result.started, true);
    assert.deepEqual(traced(trace, 'graphics-capture start'), [`graphics-capture start ${told}`], `build ${build}`);
  }
  // Before 19041 the pointer cannot be left out: onFormat says it is there.
  const { result } = runModule(stream(4, '{ cursor: false }'), { scenario: `${machine}windows-build 18362\n${elsewhere}${windowLine()}` });
  assert.equal(formatsOf(result.events)[0].captureSource, 'window-wgc');
  assert.equal(formatsOf(result.events)[0].cursor, true);
});

test('a window start is refused with why: a bad handle, no such window, a minimized one, a region beside it',
  { skip }, () => {
    const refusals = [
      ['{ window: "0x10020" }', 'window invalido (um handle de listWindows)'],
      ['{ window: 0 }', 'window invalido (um handle de listWindows)'],
      ['{ window: 65568.5 }', 'window invalido (um handle de listWindows)'],
      ['{ window: 2 ** 32 }', 'window invalido (um handle de listWindows)'],
      ['{ window: 0x10030 }', 'Janela 65584 nao existe'],
      ['{ window: 0x10010 }', 'Janela 65552 minimizada ou sem area cliente'],
      [`{ window: ${target}, region: { left: 0, top: 0, width: 64, height: 64 } }`, 'region e window nao combinam'],
    ];
    const scenario = `${machine}window 77 10 10 300 200 minimized Minimized\n${windowLine()}`;
    const body = `
      const answers = [];
      for (const options of [${refusals.map(([o]) => o).join(', ')}]) {
        let why = null;
        const started = m.startCapture({ ...options, onError: (e) => { why = e.message; } }, () => {});
        await t.sleep(20);
        answers.push({ started, why });
      }
      return answers;`;
    const { result } = runModule(body, { scenario });
    assert.deepEqual(result, refusals.map(([, why]) => ({ started: false, why })));
  });

// Only what listWindows lists is captured: every other kind of handle is
// refused before anything is opened, with why. The scenario's lines: the
// target (0x10020) second, then a child of it and windows of other kinds.
test('a window that listWindows does not list is refused at once, whatever kind it is', { skip }, () => {
  const kinds = [
    ['a child window', 'window 4242 120 150 100 40 child Button', 'nao e de nivel superior (filha ou so de mensagens)'],
    ['a message-only window', 'window 4242 0 0 300 200 message-only Sink', 'nao e de nivel superior (filha ou so de mensagens)'],
    ['a hidden window', 'window 77 10 10 300 200 hidden Hidden', 'esta invisivel'],
    ['a cloaked window', 'window 77 10 10 300 200 cloaked Elsewhere', 'esta oculta pelo sistema'],
    ['a tool window', 'window 77 10 10 300 200 tool Palette', 'e uma janela de ferramentas'],
    ['an untitled window', 'window 77 10 10 300 200 untitled', 'nao tem titulo'],
  ];
  const scenario = machine + elsewhere + windowLine() + kinds.map(([, line]) => line).join('\n') + '\n';
  const handles = [
    ...kinds.map(([kind, , why], place) => [kind, 0x10030 + 16 * place, why]),
    ['the desktop window', 0x10000, 'e a area de trabalho (use monitor)'],
    ['a handle that is no window', 0x12345, 'nao existe'],
  ];
  const body = `
    const answers = [];
    for (const handle of ${JSON.stringify(handles.map(([, handle]) => handle))}) {
      let why = null;
      const started = m.startCapture({ window: handle, onError: (e) => { why = e.message; } }, () => {});
      await t.sleep(20);
      answers.push({ started, why });
    }
    return answers;`;
  const { result, trace } = runModule(body, { scenario });
  assert.deepEqual(result, handles.map(([, handle, why]) => ({ started: false, why: `Janela ${handle} ${why}` })));
  // Refused before anything was opened or a monitor looked up.
  assert.deepEqual(traced(trace, 'create '), []);
  assert.deepEqual(traced(trace, 'EnumDisplayMonitors'), []);
  // The listed window among them starts.
  const listed = runModule(`const started = m.startCapture({ window: ${target} }, () => {}); m.stopCapture(); return started;`, { scenario });
  assert.equal(listed.result, true);
});

test('a window option whose getter throws refuses the start; the caller gets that exception', { skip }, () => {
  const body = `
    let why = null;
    const options = { onError: (e) => { why = e.message; } };
    Object.defineProperty(options, 'window', { get() { throw new RangeError('sem janela'); } });
    let thrown = null, started;
    try { started = m.startCapture(options, () => {}); } catch (e) { thrown = e.constructor.name + ': ' + e.message; }
    await t.sleep(20);
    // Nothing runs: the next start is not told one is running.
    const next = m.startCapture({ window: ${target} }, () => {});
    m.stopCapture();
    return { thrown, started: started === undefined ? 'no result' : started, why, next };`;
  const { result } = runModule(body, { scenario: machine + elsewhere + windowLine() });
  assert.deepEqual(result, { thrown: 'RangeError: sem janela', started: 'no result', why: 'window invalido (um handle de listWindows)', next: true });
});

// A capture without the border needs the user's consent (build 20348 on):
// asked once per process, waited for a bounded time, and onFormat's
// `border` says whether the system draws it.
test('the border is left out only with the user\'s consent, and onFormat says whether it shows', { skip }, () => {
  const cases = [
    // [what the system offers, border told, onFormat's border]
    ['graphics-capture border-consent granted\n', 'border=0', false],
    ['graphics-capture border-consent denied\n', 'border=1', true],
    ['graphics-capture border-consent absent\n', 'border=1', true], // no GraphicsCaptureAccess
    ['windows-build 19041\n', 'border=1', true], // neither the consent nor IsBorderRequired
    // The user never answers: the stream starts all the same, border on.
    ['graphics-capture border-consent unanswered\n', 'border=1', true],
  ];
  // Two streams one after the other in one process: the user is asked once.
  const twice = `
    const first = await (async () => { ${stream(3, '{}')} })();
    const second = await (async () => { ${stream(3, '{}')} })();
    return [first, second];`;
  for (const [system, told, border] of cases) {
    const { result, trace } = runModule(twice, { scenario: `${machine}${system}${elsewhere}${windowLine()}` });
    for (const run of result) {
      assert.equal(run.started, true, system);
      assert.ok(run.packets.length >= 3, system);
      assert.deepEqual(formatsOf(run.events).map((f) => [f.captureSource, f.border]), [['window-wgc', border]], system);
    }
    assert.deepEqual(traced(trace, 'graphics-capture start').map((line) => line.split(' ')[3]), [told, told], system);
    const offered = !system.includes('absent') && !system.includes('19041');
    assert.equal(traced(trace, 'graphics-capture access-request borderless').length, offered ? 1 : 0, system);
    assert.deepEqual(traced(trace, 'alive'), [], system);
  }
  // A stop while the answer is awaited does not wait out the 1 s the start
  // would give it (under half of that, whatever a busy machine adds).
  const early = runModule(`
    m.startCapture({ window: ${target} }, () => {});
    await t.sleep(20);
    const began = process.hrtime.bigint();
    m.stopCapture();
    return Number(process.hrtime.bigint() - began) / 1e6;`,
  { scenario: `${machine}graphics-capture border-consent unanswered\n${elsewhere}${windowLine()}` });
  assert.ok(early.result < 500, `the stop took ${early.result} ms`);
  // Without a graphics capture there is no border: GDI of the window, a monitor.
  const gdi = runModule(stream(3, '{}'), { scenario: `${machine}graphics-capture absent\n${elsewhere}${windowLine()}` });
  assert.deepEqual(formatsOf(gdi.result.events).map((f) => [f.captureSource, f.border]), [['window-gdi', false]]);
  const monitor = runModule(stream(3, '{ window: undefined, encoder: "mediafoundation" }'), { scenario: `${machine}${elsewhere}${windowLine()}` });
  assert.deepEqual(formatsOf(monitor.result.events).map((f) => [f.captureSource, f.border]), [['duplication', false]]);
});
