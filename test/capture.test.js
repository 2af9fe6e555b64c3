'use strict';
// The capture stream end to end on the stand-ins: options, the pipeline's
// settings, key frames, bit rates, delivery, and the stream's lifecycle.
const assert = require('node:assert/strict');
const { after, before, test } = require('node:test');
const { runModule, runRefusingOneStart, withoutRefusalShim, traced, onWindows, installRuntime } = require('./helpers');

// The stream needs only the AMF runtime, so under Windows these cases run on
// the real platform code with the stand-in runtime installed in system32.
before(() => installRuntime(true));
after(() => installRuntime(false));

const machine = 'adapter 0x1002 AMD Radeon RX 7800 XT\noutput 1 0 0\namf-runtime present\n';
const freeRunning = `${machine}capture free-running\n`;

// Starts a stream with `options`, keeps the first `count` packets, stops.
function streamFor(count, options = '{}') {
  return `
    const packets = [];
    let stopped;
    const done = new Promise((resolve) => { stopped = resolve; });
    const started = m.startCapture(${options}, (buffer, keyframe) => {
      packets.push({ frame: t.frameOf(buffer), keyframe, nal: t.nalTypes(buffer), size: buffer.length });
      if (packets.length === ${count}) { m.stopCapture(); stopped(); }
    });
    if (started) await done;
    return { started, packets };`;
}

const pipelineObject = /^(context|encoder|converter|display-capture|surface|converted|output)#/;

// Every AMF object was released exactly once, down to no reference; the
// pipeline's components and its context were terminated first.
function assertTornDown(trace) {
  const created = traced(trace, 'create ').map((line) => line.slice(7)).filter((name) => pipelineObject.test(name));
  for (const name of created) {
    const releases = traced(trace, `release ${name} `);
    assert.deepEqual(releases.filter((line) => line.endsWith(' 0')), [`release ${name} 0`], name);
    assert.equal(releases.at(-1), `release ${name} 0`, name);
    if (/^(context|encoder|converter|display-capture)#/.test(name)) {
      assert.ok(trace.indexOf(`terminate ${name}`) >= 0 && trace.indexOf(`terminate ${name}`) < trace.indexOf(`release ${name} 0`), `${name} terminated, then released`);
    }
  }
  assert.deepEqual(traced(trace, 'alive'), []);
  assert.ok(trace.includes('exit amf'));
  return created;
}

// Property writes of the pipeline objects, without the object numbers.
function settings(trace, kind) {
  return traced(trace, `set ${kind}#`).map((line) => line.replace(/^set \S+ /, ''));
}

test('options: defaults, conversions and the other keys', () => {
  // The level is the lowest whose limits (H.264 table A-1) hold the size, rate and bit rate.
  const cases = [
    ['{}', { monitor: 0, fps: 60, size: '1920 1080', bitrate: 8000000, level: 42 }],
    ['{ fps: 30, maxHeight: 720, bitrate: 20000000, quality: "alta" }', { monitor: 0, fps: 30, size: '1280 720', bitrate: 20000000, level: 32 }],
    // Fractions of a rate are dropped; -0 is monitor 0 (a fraction of a monitor is refused).
    ['{ fps: 29.97, monitor: -0 }', { monitor: 0, fps: 29, size: '1920 1080', bitrate: 8000000, level: 40 }],
    ['{ monitor: undefined, maxHeight: undefined, size: undefined }', { monitor: 0, fps: 60, size: '1920 1080', bitrate: 8000000, level: 42 }],
    // Held to the encoder's documented ranges: 1 to 120 fps, 10 kbit/s to 100 Mbit/s.
    ['{ bitrate: 2 ** 40 }', { monitor: 0, fps: 60, size: '1920 1080', bitrate: 100000000, level: 50 }],
    ['{ fps: 2 ** 31, bitrate: 5000 }', { monitor: 0, fps: 120, size: '1920 1080', bitrate: 10000, level: 51 }],
    ['{ fps: 1e10, maxHeight: 1 }', { monitor: 0, fps: 120, size: '112 64', bitrate: 8000000, level: 30 }],
    ['Object.assign(() => {}, { fps: 24 })', { monitor: 0, fps: 24, size: '1920 1080', bitrate: 8000000, level: 40 }],
    ['Object.create({ fps: 25 })', { monitor: 0, fps: 25, size: '1920 1080', bitrate: 8000000, level: 40 }],
  ];
  for (const [options, want] of cases) {
    const { result, trace } = runModule(streamFor(1, options), { scenario: freeRunning });
    assert.equal(result.started, true, options);
    assert.deepEqual(settings(trace, 'display-capture'), [
      `MonitorIndex int64 ${want.monitor}`, `FrameRate rate ${want.fps} 1`, 'CaptureMode int64 0'], options);
    assert.deepEqual(settings(trace, 'converter'), ['MemoryType int64 3', 'OutputFormat int64 1', `OutputSize size ${want.size}`,
      'ColorProfile int64 1']);
    assert.deepEqual(settings(trace, 'encoder'), [
      'Usage int64 1', `FrameSize size ${want.size}`, `FrameRate rate ${want.fps} 1`, 'RateControlMethod int64 1',
      `TargetBitrate int64 ${want.bitrate}`, `PeakBitrate int64 ${want.bitrate}`, 'Profile int64 100',
      `ProfileLevel int64 ${want.level}`, 'IDRPeriod int64 0',
      'OutColorProfile int64 1', 'OutColorTransferChar int64 1', 'OutColorPrimaries int64 1']);
    assert.deepEqual(traced(trace, 'init '), ['init display-capture#2 0 0 0 -> 0', 'init converter#3 3 1920 1080 -> 0',
      `init encoder#4 1 ${want.size} -> 0`]);
    assertTornDown(trace);
  }
});

test('refusals start nothing and throw nothing', () => {
  const { result, trace } = runModule(`
    const cb = () => {};
    return [m.startCapture(), m.startCapture(cb), m.startCapture(null, cb), m.startCapture({}, 5), m.startCapture(7, cb),
      m.stopCapture(), m.requestKeyframe(), m.setBitrate(5)];`, { scenario: machine });
  assert.deepEqual(result, [false, false, false, false, false, null, null, null]);
  assert.deepEqual(traced(trace, 'LoadLibraryExW'), []);

});

test('without the runtime nothing starts', { skip: onWindows && 'the runtime is installed for this file' }, () => {
  const missing = runModule('return m.startCapture({}, () => {});', { scenario: 'adapter 0x1002 AMD\noutput 1 0 0\n' });
  assert.equal(missing.result, false);
  assert.deepEqual(traced(missing.trace, 'CreateContext'), []);
});

test('a failed option read throws its TypeError after the start; every later option is still read', () => {
  const { result, trace } = runModule(`
    const config = {};
    const events = [];
    const seen = [];
    let error;
    try {
      m.startCapture({ fps: config.fps, maxHeight: 720, bitrate: 2e6, timestamps: true,
        onEnd() { events.push('end'); }, onError(e) { events.push(e.message); } },
      (...args) => { seen.push(args.length); if (seen.length === 3) m.stopCapture(); });
    } catch (e) { error = { name: e.name, message: e.message }; }
    const second = m.startCapture({}, () => {});
    await t.waitFor(() => events.includes('end'));
    // A getter that throws: the later options are read, the first exception is the one raised.
    const getterThrows = (() => { try {
      m.startCapture({ get fps() { throw new RangeError('no fps'); }, bitrate: 'x', maxHeight: 360 }, () => {});
    } catch (e) { return e.name; } })();
    await t.waitFor(() => t.trace().filter((line) => line.startsWith('init encoder')).length === 2);
    m.stopCapture();
    // Each delivery had its time: three arguments; the ones queued at the stop came too.
    return { error, second, events, timed: seen.length >= 3 && seen.every((n) => n === 3), getterThrows };`, { scenario: freeRunning });
  assert.deepEqual(result, { error: { name: 'TypeError', message: 'A number was expected' }, second: false,
    events: ['end'], timed: true, getterThrows: 'RangeError' });
  // The option that failed takes its default (60 fps, 8 Mbit/s); the rest are the caller's.
  assert.deepEqual(settings(trace, 'display-capture').filter((line) => line.startsWith('FrameRate')), ['FrameRate rate 60 1', 'FrameRate rate 60 1']);
  assert.deepEqual(traced(trace, 'init encoder').map((line) => line.replace(/#\d+/, '')), ['init encoder 1 1280 720 -> 0', 'init encoder 1 640 360 -> 0']);
  assert.deepEqual(settings(trace, 'encoder').filter((line) => line.startsWith('TargetBitrate')), ['TargetBitrate int64 2000000', 'TargetBitrate int64 8000000']);
  assertTornDown(trace);
});

test('output size: the scaling table, odd sizes and unusable resolutions', () => {
  const cases = [
    // capture W x H, maxHeight, converter Init size, output size
    ['2560 1440', 720, '2560 1440', '1280 720'],
    ['1366 768', 720, '1366 768', '1280 720'],
    ['1920 1200', 721, '1920 1200', '1152 720'],
    ['2560 1080', 720, '2560 1080', '1706 720'],
    ['1280 1024', 600, '1280 1024', '750 600'],
    ['1920 1080', 1080, '1920 1080', '1920 1080'],
    ['1920 1080', 2000, '1920 1080', '1920 1080'],
    ['1920 1080', -5, '1920 1080', '1920 1080'],
    ['1365 767', 0, '1365 767', '1364 766'],
    ['none', 720, '1920 1080', '1280 720'],
    ['int64', 0, '1920 1080', '1920 1080'],
    ['0 -3', 0, '1920 1080', '1920 1080'],
    // The encoder takes 64 to 4096 a side: wider captures are scaled to fit, tiny ones raised.
    ['5120 1440', 0, '5120 1440', '4096 1152'],
    ['1080 1920', 100, '1080 1920', '64 112'],
    ['32 32', 0, '32 32', '64 64'],
  ];
  for (const [resolution, maxHeight, captured, output] of cases) {
    const { trace } = runModule(streamFor(1, `{ maxHeight: ${maxHeight} }`), {
      scenario: `${freeRunning}capture resolution ${resolution}\n`,
    });
    const what = `${resolution} with ${maxHeight}`;
    assert.deepEqual(traced(trace, 'init converter'), [`init converter#3 3 ${captured} -> 0`], what);
    assert.ok(settings(trace, 'converter').includes(`OutputSize size ${output}`), what);
    assert.ok(settings(trace, 'encoder').includes(`FrameSize size ${output}`), what);
    assert.deepEqual(traced(trace, 'init encoder'), [`init encoder#4 1 ${output} -> 0`], what);
  }
  const { trace } = runModule(streamFor(1), { scenario: `${freeRunning}capture format none\n` });
  assert.deepEqual(traced(trace, 'init converter'), ['init converter#3 0 1920 1080 -> 0']);
});

test('size: every display mode scaled into the fixed size, aspect kept, centred and even-aligned; maxHeight ignored', () => {
  const cases = [
    // capture W x H, options, output size, the converter's OutputRect (left top right bottom)
    ['1920 1080', '{ size: { width: 1280, height: 720 } }', '1280 720', '0 0 1280 720'],
    // 5:4 in 16:9 is pillarboxed: 1350 columns, the 285 left over each side made even.
    ['1280 1024', '{ size: { width: 1920, height: 1080 } }', '1920 1080', '284 0 1634 1080'],
    ['1920 1080', '{ size: { width: 1280, height: 1024 } }', '1280 1024', '0 152 1280 872'],
    // 1079.5 rows is the nearest even 1080, not rows of black.
    ['1366 768', '{ size: { width: 1920, height: 1080 } }', '1920 1080', '0 0 1920 1080'],
    ['800 1280', '{ size: { width: 1280, height: 720 } }', '1280 720', '414 0 864 720'],
    ['4000 100', '{ size: { width: 64, height: 64 } }', '64 64', '0 30 64 32'],
    ['1920 1080', '{ size: { width: 4096, height: 64 } }', '4096 64', '1990 0 2104 64'],
    // Odd sides made even by rounding down; maxHeight has no say.
    ['1920 1080', '{ size: { width: 1281, height: 721 }, maxHeight: 360 }', '1280 720', '0 0 1280 720'],
    ['1365 767', '{ size: Object.create({ width: 640, height: 480 }) }', '640 480', '0 60 640 420'],
  ];
  for (const [resolution, options, output, rect] of cases) {
    const { result, trace } = runModule(streamFor(1, options), { scenario: `${freeRunning}capture resolution ${resolution}
` });
    const what = `${resolution} into ${options}`;
    assert.equal(result.started, true, what);
    assert.deepEqual(settings(trace, 'converter'), ['MemoryType int64 3', 'OutputFormat int64 1', `OutputSize size ${output}`, 'ColorProfile int64 1',
      `OutputRect rect ${rect}`, 'Fill bool 1', 'FillColor color 0 0 0 255'], what);
    assert.deepEqual(traced(trace, 'init converter'), [`init converter#3 3 ${resolution} -> 0`], what);
    assert.ok(settings(trace, 'encoder').includes(`FrameSize size ${output}`), what);
    assert.deepEqual(traced(trace, 'init encoder'), [`init encoder#4 1 ${output} -> 0`], what);
    // The rectangle's edges fall between NV12's 2 x 2 chroma blocks, inside the frame.
    const [left, top, right, bottom] = rect.split(' ').map(Number);
    const [width, height] = output.split(' ').map(Number);
    assert.ok([left, top, right, bottom].every((v) => v % 2 === 0) && right <= width && bottom <= height, what);
  }
});

test('size refusals: not an object of two sides from 64 to 4096, or a read that throws; false, onError, nothing opened', () => {
  const { result, trace } = runModule(`
    const answers = [];
    const sizes = [
      ['{ width: 63 }', { width: 63 }], ['{ width: 63, height: 720 }', { width: 63, height: 720 }],
      ['{ width: 5000, height: 100 }', { width: 5000, height: 100 }], ['{ width: 1280, height: 4097 }', { width: 1280, height: 4097 }],
      ["'big'", 'big'], ['NaN', NaN], ['null', null], ['{ width: Infinity, height: 720 }', { width: Infinity, height: 720 }],
      ["{ width: '1280', height: 720 }", { width: '1280', height: 720 }],
      ['a width getter that throws', { get width() { throw new RangeError('no width'); }, height: 720 }],
    ];
    for (const [name, size] of sizes) {
      const heard = [];
      let started, thrown;
      try {
        started = m.startCapture({ size, onError(e) { heard.push(e.message); }, onEnd() { heard.push('end'); } }, () => {});
      } catch (e) { thrown = e.message; }
      await t.sleep(30);
      answers.push({ name, started, thrown, heard });
    }
    // The size getter itself throwing: the start is refused, its exception thrown after,
    // and the options after it are still read.
    const heard = [];
    let thrown;
    let bitrateRead = false;
    try {
      m.startCapture({ get size() { throw new TypeError('no size'); }, get bitrate() { bitrateRead = true; return 1e6; },
        onError(e) { heard.push(e.message); } }, () => {});
    } catch (e) { thrown = e.message; }
    await t.sleep(30);
    answers.push({ name: 'a size getter that throws', thrown, bitrateRead, heard });
    return answers;`, { scenario: freeRunning });
  const refusal = ['size invalido (64 a 4096)'];
  // A getter's exception reaches the caller after the refusal; the answer then is never seen.
  for (const answer of result.slice(0, -2)) assert.deepEqual(answer, { name: answer.name, started: false, heard: refusal }, answer.name);
  assert.deepEqual(result.at(-2), { name: 'a width getter that throws', thrown: 'no width', heard: refusal });
  assert.equal(result.length, 11);
  assert.deepEqual(result.at(-1), { name: 'a size getter that throws', thrown: 'no size', bitrateRead: true, heard: refusal });
  assert.deepEqual(traced(trace, 'CreateContext'), []);
  // Undefined is no size at all: the stream starts as without one.
  const none = runModule(streamFor(1, '{ size: undefined }'), { scenario: freeRunning });
  assert.equal(none.result.started, true);
  assert.deepEqual(settings(none.trace, 'converter'), ['MemoryType int64 3', 'OutputFormat int64 1', 'OutputSize size 1920 1080',
    'ColorProfile int64 1']);
});

test('a letterbox property the converter refuses ends the set-up, naming it', () => {
  for (const property of ['OutputRect', 'Fill', 'FillColor']) {
    const { result, trace } = runModule(`
      const heard = [];
      let ended;
      const done = new Promise((resolve) => { ended = resolve; });
      const started = m.startCapture({ size: { width: 1280, height: 720 }, onError(e) { heard.push([e.message, e.code]); },
        onEnd() { ended(); } }, () => {});
      await done;
      return { started, heard };`, { scenario: `${freeRunning}fail SetProperty converter ${property} 5
` });
    assert.deepEqual(result, { started: true, heard: [[`Converter SetProperty(${property}) falhou`, 5]] }, property);
    assert.deepEqual(traced(trace, 'init converter'), [], property);
    assertTornDown(trace);
  }
});

test('key frames: the first frame and every 2 x fps frames, with SPS and PPS', () => {
  const { result, trace } = runModule(streamFor(200, '{ fps: 30 }'), { scenario: `${freeRunning}capture frames 200\n` });
  const frames = result.packets.map((p) => p.frame);
  assert.deepEqual(frames, [...Array(200).keys()]); // in order, no gap
  const keys = result.packets.filter((p) => p.keyframe);
  assert.deepEqual(keys.map((p) => p.frame), [0, 60, 120, 180]);
  assert.ok(keys.every((p) => p.nal.join() === '7,8,5'));
  assert.ok(result.packets.filter((p) => !p.keyframe).every((p) => p.nal.join() === '1'));
  // The marks are written on the converted frames, in order.
  const forced = traced(trace, 'set converted#');
  assert.equal(forced.length, 12);
  assert.deepEqual(traced(trace, 'encode ').filter((line) => line.endsWith(' idr')).map((line) => line.split(' ')[3]), ['0', '60', '120', '180']);
  assert.deepEqual(forced.slice(0, 3).map((line) => line.replace(/^set \S+ /, '')), ['ForcePictureType int64 2', 'InsertSPS bool 1', 'InsertPPS bool 1']);
  assertTornDown(trace);
});

test('a frame rate or bit rate that is no rate at all is refused: false, then onError on a later turn, never onEnd', () => {
  const { result, trace } = runModule(`
    const answers = [];
    for (const options of [{ fps: 0 }, { fps: -30 }, { fps: 0.5 }, { fps: NaN }, { fps: Infinity }, { bitrate: 0 }, { bitrate: -1 }, { bitrate: NaN }]) {
      const heard = [];
      const started = m.startCapture({ ...options, onError(e) { heard.push([e.message, 'code' in e]); }, onEnd() { heard.push('end'); } }, () => {});
      const sync = heard.length;
      await t.sleep(30);
      answers.push({ options: JSON.stringify(options), started, sync, heard });
    }
    return answers;`, { scenario: freeRunning });
  for (const { options, started, sync, heard } of result) {
    assert.equal(started, false, options);
    assert.equal(sync, 0, `${options}: onError waits for a later turn`);
    assert.deepEqual(heard.map((h) => h[0]), [/fps/.test(options) ? 'fps invalido (1 a 120)' : 'bitrate invalido'], options);
    assert.equal(heard[0][1], false, `${options}: no platform code`);
  }
  assert.deepEqual(traced(trace, 'CreateContext'), []);
});

// The capture's integer options: a number
// that is not an integer in the option's range is refused, never wrapped or
// cut (monitor 2 ** 32 is not monitor 0, maxHeight 2 ** 32 + 200 not 200).
test('integer options out of range or not integers are refused with the option named, never wrapped', () => {
  const refused = (message) => ({ started: false, heard: [message] });
  const starts = { started: true, heard: [] };
  const capture = [
    ['{ monitor: 2 ** 32 }', refused('monitor invalido')],
    ['{ monitor: 2 ** 32 + 1 }', refused('monitor invalido')],
    ['{ monitor: 2 ** 31 }', refused('monitor invalido')],
    ['{ monitor: -(2 ** 31) - 1 }', refused('monitor invalido')],
    ['{ monitor: 1e300 }', refused('monitor invalido')],
    ['{ monitor: NaN }', refused('monitor invalido')],
    ['{ monitor: Infinity }', refused('monitor invalido')],
    ['{ monitor: 0.5 }', refused('monitor invalido')],
    // Integers of 32 bits are looked up, as before.
    ['{ monitor: -1 }', refused('Monitor -1 nao existe')],
    ['{ monitor: -(2 ** 31) }', refused('Monitor -2147483648 nao existe')],
    ['{ monitor: 1 }', refused('Monitor 1 nao existe')],
    ['{ monitor: undefined }', starts],
    ['{ maxHeight: 2 ** 32 + 200 }', refused('maxHeight invalido')],
    ['{ maxHeight: 2 ** 31 }', refused('maxHeight invalido')],
    ['{ maxHeight: 720.5 }', refused('maxHeight invalido')],
    ['{ maxHeight: NaN }', refused('maxHeight invalido')],
    ['{ maxHeight: -Infinity }', refused('maxHeight invalido')],
    ['{ maxHeight: -5 }', starts], // 0 or less: no limit
    ['{ maxHeight: 2 ** 31 - 1 }', starts],
    ['{ size: { width: 1280.5, height: 720 } }', refused('size invalido (64 a 4096)')],
    ['{ size: { width: 1280, height: 720.25 } }', refused('size invalido (64 a 4096)')],
    ['{ size: { width: 2 ** 32 + 1280, height: 720 } }', refused('size invalido (64 a 4096)')],
    // The first refused option in reading order is the one named.
    ['{ monitor: 0.5, maxHeight: 0.5 }', refused('monitor invalido')],
    ['{ maxHeight: 0.5, bitrate: 0 }', refused('maxHeight invalido')],
  ];
  const { result, trace } = runModule(`
    const answers = { capture: [] };
    const listen = (heard) => ({ onError(e) { heard.push(e.message); }, onEnd() { heard.push('end'); } });
    for (const options of ${JSON.stringify(capture.map(([options]) => options))}) {
      const heard = [];
      let started;
      try { started = m.startCapture({ ...eval('(' + options + ')'), ...listen(heard) }, () => {}); } catch (e) { heard.push(e.message); }
      await t.sleep(20);
      m.stopCapture();
      await t.sleep(10);
      answers.capture.push({ started, heard: heard.filter((h) => h !== 'end') });
    }
    return answers;`, { scenario: freeRunning });
  const check = (answer, want, what) => (want === starts ? assert.equal(answer.started, true, what) : assert.deepEqual(answer, want, what));
  capture.forEach(([options, want], i) => check(result.capture[i], want, options));
  // A refused integer reached no platform call with a wrapped value.
  assert.ok(traced(trace, 'set display-capture#').every((line) => /MonitorIndex int64 0$|FrameRate|CaptureMode/.test(line)));
});

test('requests: key frames and bit rates reach the next frame once', () => {
  // Each batch of requests is made while the worker waits on a full queue, so
  // the frame they reach is the next one it encodes: the number encoded so far.
  const { result, trace } = runModule(`
    const packets = [];
    const reached = {};
    let errorName;
    const encodes = () => t.trace().filter((line) => line.startsWith('encode ')).length;
    let stopped;
    const done = new Promise((resolve) => { stopped = resolve; });
    m.startCapture({}, (buffer, keyframe) => {
      const frame = t.frameOf(buffer);
      packets.push({ frame, keyframe, size: buffer.length });
      if (frame % 10 === 0 && frame <= 30) reached[frame] = t.busyUntilSettled(encodes);
      if (frame === 0) { m.requestKeyframe(); m.requestKeyframe(); m.setBitrate(0); m.setBitrate(-5); }
      if (frame === 10) { m.setBitrate(3000000); m.setBitrate(4000000); }
      if (frame === 20) { m.setBitrate(5000000); try { m.setBitrate('x'); } catch (e) { errorName = e.name; } m.setBitrate(); }
      if (frame === 30) { m.setBitrate(6000000); m.setBitrate(0); } // the 0 cancels the 6000000
      if (frame === 60) { m.stopCapture(); stopped(); }
    });
    await done;
    m.setBitrate(1); m.requestKeyframe(); // no stream: ignored
    return { packets, reached, errorName };`, { scenario: freeRunning });
  const { packets, reached, errorName } = result;
  assert.equal(errorName, 'TypeError');
  assert.deepEqual(packets.map((p) => p.frame), [...Array(61).keys()]);
  assert.deepEqual(packets.filter((p) => p.keyframe).map((p) => p.frame), [0, reached[0]]);
  const rates = settings(trace, 'encoder').filter((line) => /Bitrate/.test(line));
  assert.deepEqual(rates, ['TargetBitrate int64 8000000', 'PeakBitrate int64 8000000',
    'TargetBitrate int64 4000000', 'PeakBitrate int64 4000000']);
  // The stand-in sizes packets by the target rate at 60 fps: 8 Mbit/s, then 4.
  const at = reached[10];
  assert.deepEqual([packets[at - 1].size, packets[at].size, packets[60].size], [16666, 8333, 8333]);

  // A request made before the first frame marks the frame after it (paced at 10 fps).
  const early = runModule(`${streamFor(3, '{ fps: 10 }').replace('if (started)', 'm.requestKeyframe(); if (started)')}`, { scenario: machine });
  assert.deepEqual(early.result.packets.map((p) => p.keyframe), [true, true, false]);
});

test('a key frame survives the encoder refusing the frame that was to carry it', () => {
  // Frame f is the encoder's submit f + 1; AMF_INPUT_FULL is 25.
  const refuse = (frame) => `amf-fail SubmitInput AMFVideoEncoderVCE_AVC 25 #${frame + 1}\n`;
  const cases = [
    // [what, refused frames, request before the start, packets kept, key frames wanted]
    ['the first frame', [0], false, 4, [1]],
    ['the first frame, twice', [0, 1], false, 4, [2]],
    ['a request', [1], true, 4, [0, 2]],
    ['a periodic key frame (every 20 frames at 10 fps)', [20], false, 24, [0, 21]],
  ];
  for (const [what, refused, early, count, keys] of cases) {
    const body = streamFor(count, '{ fps: 10 }').replace('if (started)', `${early ? 'm.requestKeyframe(); ' : ''}if (started)`);
    const { result, trace } = runModule(body, { scenario: freeRunning + refused.map(refuse).join('') });
    const frames = result.packets.map((p) => p.frame);
    assert.deepEqual(frames.filter((f) => refused.includes(f)), [], `${what}: refused frames are lost`);
    assert.deepEqual(result.packets.filter((p) => p.keyframe).map((p) => p.frame).filter((f) => f <= Math.max(...keys)), keys, what);
    assert.ok(result.packets.filter((p) => p.keyframe).every((p) => p.nal.join() === '7,8,5'), what);
    assertTornDown(trace);
  }
});

test('the keyframe argument follows OutputDataType: true for an IDR picture (0) only', () => {
  const script = `${freeRunning}capture frames 6\nencoder type 1 1\nencoder type 2 3\nencoder type 3 -1\nencoder type 4 0\nencoder type 5 4\n`;
  const typed = runModule(streamFor(6), { scenario: script });
  // An I picture (1) that is not an IDR does not start a sequence a decoder can join.
  assert.deepEqual(typed.result.packets.map((p) => p.keyframe), [true, false, false, false, true, false]);
  for (const report of ['missing', 'size']) {
    const { result } = runModule(streamFor(3), { scenario: `${freeRunning}capture frames 3\nencoder output-type ${report}\n` });
    assert.deepEqual(result.packets.map((p) => p.keyframe), [false, false, false], report);
    assert.deepEqual(result.packets[0].nal, [7, 8, 5]); // an IDR all the same
  }
});

test('encoder outputs: every one read out in order, none or two per frame, non-buffers skipped', () => {
  const { result, trace } = runModule(streamFor(4), {
    scenario: `${freeRunning}capture frames 6\nencoder outputs 1 0\nencoder outputs 2 2\nencoder not-buffer 3\nencoder packet-bytes 128\namf-fail SubmitInput AMFVideoConverter 1 #5\n`,
  });
  // Frame 1 gave nothing, frame 2 two packets, frame 3 no buffer; the converter
  // refused frame 4, which the encoder never saw and which did not count.
  assert.deepEqual(result.packets.map((p) => [p.frame, p.size]), [[0, 128], [2, 128], [2, 128], [5, 128]]);
  assert.deepEqual(traced(trace, 'refuse '), ['refuse converter#3 frame 4 -> 1']);
  assert.deepEqual(traced(trace, 'encode ').map((line) => line.split(' ')[3]), ['0', '1', '2', '3', '5']);
  // Each output was moved to host memory, the non-buffer too, and released.
  assert.equal(traced(trace, 'convert output#').length, 5);
  assert.equal(assertTornDown(trace).filter((name) => name.startsWith('output#')).length, 5);
});

test('delivery: a copied Buffer, this undefined, throwing callbacks, back-pressure without loss', () => {
  const { result, trace } = runModule(`
    let uncaught = 0;
    process.on('uncaughtException', () => { uncaught++; });
    const frames = [];
    let receiver = 'unset';
    let encodedWhileBusy = -1;
    let stopped;
    const done = new Promise((resolve) => { stopped = resolve; });
    m.startCapture({}, function (buffer, keyframe) {
      'use strict';
      if (frames.length === 0) {
        receiver = this;
        // Hold the JavaScript thread until the worker is stuck, and a while longer.
        t.busyUntil(() => t.trace().filter((line) => line.startsWith('encode ')).length >= 9);
        t.busy(300);
        encodedWhileBusy = t.trace().filter((line) => line.startsWith('encode ')).length;
        buffer.fill(0);
      }
      frames.push(t.frameOf(buffer));
      if (frames.length === 40) { m.stopCapture(); stopped(); }
      if (frames.length <= 3) throw new Error('callback failure ' + frames.length);
    });
    await done;
    return { frames, receiver: String(receiver), encodedWhileBusy, uncaught };`, { scenario: `${freeRunning}capture frames 40\n` });
  assert.equal(result.receiver, 'undefined');
  // 8 pending (the one being delivered counts until its callback returns) and one in hand.
  assert.equal(result.encodedWhileBusy, 9);
  assert.deepEqual(result.frames, [-1, ...Array.from({ length: 39 }, (_, i) => i + 1)]);
  assert.equal(result.uncaught, 3);
  assertTornDown(trace);
});

test('after a JavaScript stall the capture hands the latest frames, not a backlog of stale ones', () => {
  // 30 fps; the first callback holds the JavaScript thread for 1.5 s. The
  // worker fills the queue and then waits for room; the frames that fell due
  // meanwhile are never seen.
  const { result, trace } = runModule(`
    const nowUs = () => Number(process.hrtime.bigint() / 1000n);
    const packets = [];
    let stallEndUs = 0;
    m.startCapture({ fps: 30, timestamps: true }, (buffer, keyframe, timeUs) => {
      if (packets.length === 0) { t.busy(1500); stallEndUs = nowUs(); }
      packets.push({ frame: t.frameOf(buffer), timeUs, arrivedUs: nowUs() });
    });
    await t.waitFor(() => stallEndUs > 0);
    await t.sleep(1300);
    m.stopCapture();
    return { packets, stallEndUs };`, { scenario: `${machine}capture repeat-at-once\nencoder packet-bytes 64\n` });
  const { packets, stallEndUs } = result;
  const period = 1e6 / 30;
  const after = packets.slice(1).filter((p) => p.arrivedUs >= stallEndUs);
  // Queued before the stall: the channel's 8 (the first among them) and the one in the worker's hand.
  const stale = after.filter((p) => p.timeUs < stallEndUs - 3 * period);
  assert.ok(stale.length <= 8, `${stale.length} packets captured during the stall: ${stale.map((p) => p.frame)}`);
  const fresh = after.slice(stale.length);
  assert.ok(Math.abs(fresh[0].timeUs - stallEndUs) < 3 * period,
    `the first frame captured after the stall was presented ${(fresh[0].timeUs - stallEndUs) / 1000} ms from its end`);
  // Frames that fell due while nobody asked are never seen: their numbers are
  // skipped, one for each frame interval between the two capture times (how
  // many that is depends on how long the worker took to fill the queue).
  const fellDue = Math.round((fresh[0].timeUs - stale.at(-1).timeUs) / period) - 1;
  assert.ok(fellDue > 10 && Math.abs(fresh[0].frame - stale.at(-1).frame - 1 - fellDue) <= 1,
    `frame ${stale.at(-1).frame}, then ${fresh[0].frame}, ${fellDue} frame intervals later`);
  assert.ok(packets.every((p, i) => i === 0 || p.frame > packets[i - 1].frame), 'frame numbers rise');
  for (const p of fresh) {
    assert.ok(p.arrivedUs - p.timeUs < 4 * period, `frame ${p.frame} arrived ${(p.arrivedUs - p.timeUs) / 1000} ms after its capture`);
  }
  const nextSecond = fresh.filter((p) => p.arrivedUs < stallEndUs + 1e6).length;
  assert.ok(nextSecond >= 22 && nextSecond <= 36, `${nextSecond} packets in the second after the stall at 30 fps`);
  if (!onWindows) assert.ok(traced(trace, 'skip display-capture#').length >= 1, 'the capture traced what it skipped');
  assertTornDown(trace);
});

test('a stall skips frames but not a signalled mode change or the lost device; unsignalled modes apply by frame number', () => {
  // The 1 s stall holds the worker from about frame 9 to frame 30; the change is scripted at frame 20.
  const cases = [
    // The stall does not skip past the signalled change: it comes at frame 20 (the
    // first picture after it may be a later one, as the capture hands its newest).
    ['capture mode 20 1280 720 3 signal', { next: (f) => f >= 20, widths: [1920, 1280], signals: 1, contexts: 1, signalledAt: ['20'] }],
    ['capture mode 20 1280 720', { next: (f) => f > 25, widths: [1920, 1280], signals: 0, contexts: 1 }],
    // The rebuilt pipeline's capture counts from 0 again.
    ['capture device-lost 20', { next: (f) => f === 0, widths: [1920, 1920], signals: 0, contexts: 2 }],
  ];
  for (const [line, want] of cases) {
    const { result, trace } = runModule(`
      const frames = [];
      const widths = [];
      m.startCapture({ fps: 30, onFormat: (f) => widths.push(f.captureWidth) }, (buffer) => {
        if (frames.length === 0) t.busy(1000);
        frames.push(t.frameOf(buffer));
      });
      await t.waitFor(() => frames.length >= 20);
      m.stopCapture();
      return { frames, widths };`, { scenario: `${machine}capture repeat-at-once\nencoder packet-bytes 64\n${line}\n` });
    const { frames, widths } = result;
    // Nine frames were queued or in the worker's hand before the stall held it:
    // the channel's 8 (the one being delivered counts) and one. The tenth is the
    // first acquired after the stall. A slow start may skip frames among the nine.
    const beforeStall = frames.slice(0, 9);
    assert.ok(beforeStall.every((f, i) => i === 0 || f > beforeStall[i - 1]) && beforeStall[8] < 20, `${line}: ${frames}`);
    assert.ok(want.next(frames[9]), `${line}: ${frames}`);
    assert.deepEqual(widths, want.widths, line);
    assert.equal(traced(trace, 'resolution-changed').length, want.signals, line);
    if (want.signalledAt) assert.deepEqual(traced(trace, 'resolution-changed').map((l) => l.split(' frame ')[1]), want.signalledAt, line);
    assert.equal(traced(trace, 'CreateContext').length, want.contexts, line);
    assertTornDown(trace);
  }
});

test('the process stays alive while a stream runs and ends by itself after the stop', () => {
  // No timer or promise holds the loop: only the open stream does.
  const { result } = runModule(`
    let count = 0;
    m.startCapture({}, () => { if (++count === 5) { m.stopCapture(); report(count); } });`, { scenario: machine });
  assert.equal(result, 5);
});

test('lifecycle: a second start is refused, stops are idempotent, failed pipelines stop cleanly', () => {
  const second = runModule(`
    const frames = [];
    m.startCapture({}, (b) => frames.push(t.frameOf(b)));
    const again = m.startCapture({ fps: 5 }, () => { throw new Error('never'); });
    await t.waitFor(() => frames.length >= 20);
    m.stopCapture(); m.stopCapture();
    return { again, gapless: frames.every((f, i) => f === i), afterStop: m.startCapture({}, () => {}) && (m.stopCapture(), true) };`,
  { scenario: freeRunning });
  assert.deepEqual(second.result, { again: false, gapless: true, afterStop: true });
  assert.equal(traced(second.trace, 'CreateContext').length, 2);
  assertTornDown(second.trace);

  const failures = [
    ['InitDX11 fails: the context is released without Terminate', 'amf-fail InitDX11 18\n', ['context#1'], []],
    ['the capture Init fails', 'amf-fail Init AMFDisplayCapture 17\n', ['context#1', 'display-capture#2'], ['display-capture#2', 'context#1']],
    ['the converter cannot be made', 'amf-fail CreateComponent AMFVideoConverter 10\n', ['context#1', 'display-capture#2'], ['display-capture#2', 'context#1']],
    // The low-latency usage is tried on a second encoder before the Init counts as failed.
    ['the encoder Init fails', 'encoder-init * 36\n', ['context#1', 'display-capture#2', 'converter#3', 'encoder#4', 'encoder#5'],
      ['encoder#5', 'converter#3', 'display-capture#2', 'context#1']],
  ];
  for (const [title, failure, made, terminated] of failures) {
    const { result, trace } = runModule(`
      let packets = 0;
      let ended;
      const end = new Promise((resolve) => { ended = resolve; });
      const started = m.startCapture({ onEnd: ended }, () => { packets++; });
      await end; // a failed set-up ends the stream by itself
      m.stopCapture();
      m.stopCapture();
      return { started, packets };`, { scenario: freeRunning + failure });
    assert.deepEqual(result, { started: true, packets: 0 }, title);
    const created = traced(trace, 'create ').map((line) => line.slice(7)).filter((name) => pipelineObject.test(name));
    assert.deepEqual(created, made, title);
    for (const name of made) assert.deepEqual(traced(trace, `release ${name} `), [`release ${name} 0`], `${title}: ${name}`);
    assert.deepEqual(traced(trace, 'terminate ').map((line) => line.slice(10)), terminated, title);
    assert.deepEqual(traced(trace, 'alive'), []);
  }
});

test('stop with a full queue and a busy JavaScript thread returns; every packet encoded before it arrives', () => {
  const where = {
    'inside the callback': `
      m.startCapture({}, (buffer) => {
        const frame = t.frameOf(buffer);
        if (stoppedAt < 0) {
          t.busyUntilSettled(() => t.trace().filter((line) => line.startsWith('encode ')).length);
          m.stopCapture();
          stoppedAt = frames.length;
        }
        frames.push(frame);
      });`,
    'from a timer': `
      m.startCapture({}, (buffer) => { frames.push(t.frameOf(buffer)); });
      await t.waitFor(() => frames.length > 0);
      setImmediate(() => {
        t.busyUntilSettled(() => t.trace().filter((line) => line.startsWith('encode ')).length);
        m.stopCapture();
        stoppedAt = frames.length;
      });`,
  };
  for (const [title, body] of Object.entries(where)) {
    const { result, trace } = runModule(`
      const frames = [];
      let stoppedAt = -1;
      ${body}
      await t.waitFor(() => stoppedAt >= 0);
      await t.sleep(300);
      const encoded = t.trace().filter((line) => line.startsWith('encode ')).length;
      return { frames, stoppedAt, encoded };`, { scenario: freeRunning });
    const { frames, stoppedAt, encoded } = result;
    // What was pending at the stop (at most the queue's 8; for the callback,
    // counting itself) still came, and so did the one in the worker's hand;
    // nothing was made after it.
    assert.deepEqual(frames, [...Array(frames.length).keys()], title);
    const queued = frames.length - stoppedAt;
    assert.ok(queued >= (title === 'inside the callback' ? 2 : 1) && queued <= 9, `${title}: ${queued}`);
    assert.equal(encoded, frames.length, title);
    assertTornDown(trace);
  }
});

test('re-entry: option getters may call every capture export without deadlock', () => {
  const calls = {
    startCapture: 'm.startCapture({}, () => {})',
    stopCapture: 'm.stopCapture()',
    requestKeyframe: 'm.requestKeyframe()',
    setBitrate: 'm.setBitrate(1000)',
  };
  for (const [name, call] of Object.entries(calls)) {
    const { result, trace } = runModule(`
      let inner;
      const options = { get fps() { inner = ${call}; return 30; } };
      const outer = m.startCapture(options, () => {});
      m.stopCapture();
      const proxied = m.startCapture(new Proxy({}, { has: () => { m.stopCapture(); return false; } }), () => {});
      m.stopCapture();
      const afterwards = m.startCapture({}, () => {});
      m.stopCapture();
      return { inner: inner === undefined ? null : inner, outer, proxied, afterwards };`, { scenario: freeRunning });
    const innerStarts = name === 'startCapture';
    assert.deepEqual(result, { inner: innerStarts ? true : null, outer: !innerStarts, proxied: true, afterwards: true }, name);
    assertTornDown(trace);
  }
  const throwing = runModule(`
    let error;
    try { m.startCapture({ get fps() { throw new RangeError('no fps'); } }, () => {}); } catch (e) { error = e.name; }
    const running = !m.startCapture({}, () => {});
    m.stopCapture();
    return { error, running };`, { scenario: freeRunning });
  assert.deepEqual(throwing.result, { error: 'RangeError', running: true });
  assertTornDown(throwing.trace);
});

test('a worker thread that cannot start: false, nothing registered, nothing left open', { skip: withoutRefusalShim }, () => {
  const { result, trace } = runRefusingOneStart('m.startCapture({}, () => {})', `
    let packets = 0;
    const started = m.startCapture({}, () => { if (++packets === 3) { m.stopCapture(); report({ refused, started, packets }); } });`,
  { scenario: freeRunning });
  assert.deepEqual(result, { refused: false, started: true, packets: 3 });
  assert.equal(traced(trace, 'CreateContext').length, 1);
  assertTornDown(trace);
});

test('exit with a stream running: the chosen status, the pipeline torn down', () => {
  const exits = [
    ['process.exit from a timer', 'let timer; m.startCapture({}, () => { timer = timer || setTimeout(() => process.exit(7), 100); });', 7],
    ['process.exit in the callback', 'let n = 0; m.startCapture({}, () => { if (++n === 10) process.exit(9); });', 9],
    ['an uncaught exception', 'let n = 0; m.startCapture({}, () => { if (++n === 10) throw new Error("boom"); });', 1],
    ['with a busy JavaScript thread and a full queue', 'm.startCapture({}, () => { t.busy(300); process.exit(4); });', 4],
  ];
  for (const [title, body, status] of exits) {
    const { trace } = runModule(body, { scenario: freeRunning, status });
    assert.ok(traced(trace, 'drain encoder').length === 1, title);
    assertTornDown(trace);
  }
});

test('a slow callback leaves the event loop its turns: a timer fires within a queue of callbacks', () => {
  // 40 ms a packet; no turn runs more than a queue's worth (8) of callbacks,
  // and a busy machine may let one more turn end by its grace before the
  // timers' phase: without turns the timer waited for a thousand.
  const { result } = runModule(`
    const called = [];
    m.startCapture({}, () => { called.push(Date.now()); t.busy(40); });
    // From the first packet: building the pipeline is no delivery.
    await t.waitFor(() => called.length > 0);
    const due = Date.now() + 300;
    const fired = await new Promise((resolve) => setTimeout(() => resolve(Date.now()), 300));
    m.stopCapture();
    return { afterDue: called.filter((at) => at >= due && at < fired).length, delivered: called.length };`, { scenario: freeRunning });
  assert.ok(result.afterDue <= 2 * 8, `${result.afterDue} callbacks began after the timer was due, before it fired`);
  assert.ok(result.delivered >= 8, `${result.delivered} packets delivered`);
});

test('starts from an exit listener are refused, whether or not a stream ran before', () => {
  for (const before of ['m.startCapture({}, () => {}); m.stopCapture();', '']) {
    const { result, trace } = runModule(`
      ${before}
      process.on('exit', () => report({ capture: m.startCapture({}, () => {}), loopback: m.startLoopback(() => {}) }));`,
    { scenario: `${freeRunning}tone 48 10\nendpoint present\n` });
    assert.deepEqual(result, { capture: false, loopback: false }, before || 'no stream before');
    assert.deepEqual(traced(trace, 'alive'), []);
  }
});

test('between frames the loop waits instead of spinning on a capture that answers AMF_REPEAT at once', () => {
  const { result, trace } = runModule(`
    let packets = 0;
    m.startCapture({ fps: 60 }, () => { packets++; });
    // Measured once frames flow: building the pipeline is work of its own.
    await t.waitFor(() => packets > 0);
    await t.sleep(100);
    const before = process.cpuUsage();
    const from = packets;
    await t.sleep(1000);
    const used = process.cpuUsage(before);
    m.stopCapture();
    return { cpuMs: Math.round((used.user + used.system) / 1000), packets: packets - from };`,
  { scenario: `${machine}capture repeat-at-once\n` });
  assert.ok(result.cpuMs < 250, `${result.cpuMs} ms of CPU in 1 s`);
  assert.ok(result.packets >= 50, `${result.packets} packets in 1 s at 60 fps`);
  // Under Windows the timer is the real one, which no trace sees.
  if (!onWindows) assert.deepEqual(traced(trace, 'CreateWaitableTimerExW'), ['CreateWaitableTimerExW flags 0x2']);
  assertTornDown(trace);
});

test('a display capture that keeps failing is retried without spinning a core', () => {
  const { result, trace } = runModule(`
    m.startCapture({}, () => {});
    // Measured once the pipeline is up and its capture failing (building it is work of its own).
    await t.waitFor(() => t.trace().some((line) => line.startsWith('fault QueryOutput AMFDisplayCapture')));
    const before = process.cpuUsage();
    await t.sleep(1000);
    const used = process.cpuUsage(before);
    m.stopCapture();
    return Math.round((used.user + used.system) / 1000);`, { scenario: `${machine}amf-fail QueryOutput AMFDisplayCapture 1\n` });
  assert.ok(result < 250, `${result} ms of CPU in 1 s`);
  assertTornDown(trace);
});

test('worker threads: an ending environment stops its stream and frees the slot; stop works across environments', () => {
  const workerCode = `
    const { parentPort } = require('worker_threads');
    const m = require(${JSON.stringify(require('./helpers').modulePath)});
    parentPort.on('message', () => process.exit(0));
    parentPort.unref();
    m.startCapture({}, () => parentPort.postMessage('packet'));`;
  const endings = {
    'worker.terminate()': 'await worker.terminate();',
    'process.exit() in the worker': 'worker.postMessage("exit"); await ended;',
    'stopCapture from the main thread': 'm.stopCapture(); await ended;',
  };
  for (const [title, ending] of Object.entries(endings)) {
    const { result, trace } = runModule(`
      const { Worker } = require('worker_threads');
      const worker = new Worker(${JSON.stringify(workerCode)}, { eval: true });
      const ended = new Promise((resolve) => worker.once('exit', resolve));
      let packets = 0;
      worker.on('message', () => { packets++; });
      await t.waitFor(() => packets > 3);
      ${ending}
      const again = m.startCapture({}, () => {});
      m.stopCapture();
      return { again };`, { scenario: freeRunning });
    assert.deepEqual(result, { again: true }, title);
    assert.equal(traced(trace, 'CreateContext').length, 2, title);
    assertTornDown(trace);
  }
});
