'use strict';
// benchCapture on the stand-in runtime: failure reasons and their clean-up,
// arguments, sizes, and figures checked against the stand-in's own counts.
const assert = require('node:assert/strict');
const { after, before, test } = require('node:test');
const { runModule, traced, installRuntime, onWindows } = require('./helpers');

// Under Windows the stand-in runtime sits in system32 for this file.
before(() => installRuntime(true));
after(() => installRuntime(false));

const machine = 'adapter 0x1002 AMD\noutput 1 0 0\namf-runtime present\n';
const resultKeys = ['ok', 'resolution', 'targetFps', 'captured', 'encoded', 'seconds', 'realFps', 'avgKB', 'mbps'];
const bench = (args) => `const r = m.benchCapture(${args}); return { r, keys: Object.keys(r) };`;
const amfObject = /^(context|display-capture|converter|encoder|surface|converted|output)#/;
const created = (trace) => traced(trace, 'create ').map((line) => line.slice(7)).filter((name) => amfObject.test(name));
const settings = (trace, kind) => traced(trace, `set ${kind}#`).map((line) => line.replace(/^set \S+ /, ''));

test('without the runtime: exactly the reason, and no AMF object', () => {
  installRuntime(false);
  try {
    const { result, trace } = runModule(bench(''), { scenario: 'adapter 0x1002 AMD\noutput 1 0 0\n' });
    assert.deepEqual(result, { r: { ok: false, reason: 'AMF nao inicializou' }, keys: ['ok', 'reason'] });
    assert.deepEqual(traced(trace, 'CreateContext'), []);
  } finally {
    installRuntime(true);
  }
});

test('setup failures: the step named, components released newest first without Terminate', () => {
  const failures = [
    ['amf-fail CreateContext', 'CreateContext falhou', []],
    ['amf-fail InitDX11 18', 'InitDX11 falhou', ['context#1']],
    ['amf-fail CreateComponent AMFDisplayCapture', 'CreateComponent(DisplayCapture) falhou', ['context#1']],
    ['amf-fail Init AMFDisplayCapture 17', 'DisplayCapture Init falhou', ['context#1', 'display-capture#2']],
    ['amf-fail CreateComponent AMFVideoConverter', 'CreateComponent(Converter) falhou', ['context#1', 'display-capture#2']],
    ['amf-fail Init AMFVideoConverter 14', 'Converter Init falhou', ['context#1', 'display-capture#2', 'converter#3']],
    ['amf-fail CreateComponent AMFVideoEncoderVCE_AVC 30', 'CreateComponent(Encoder) falhou', ['context#1', 'display-capture#2', 'converter#3']],
    // The low-latency usage is tried once more before the encoder's Init counts as failed.
    ['encoder-init * 36', 'Encoder Init falhou', ['context#1', 'display-capture#2', 'converter#3', 'encoder#4', 'encoder#5']],
    ['fail SetProperty encoder TargetBitrate 5', 'Encoder SetProperty(TargetBitrate) falhou', ['context#1', 'display-capture#2', 'converter#3', 'encoder#4']],
    // Only the stand-in's device creation fails on request.
    ...(onWindows ? [] : [['fail D3D11CreateDevice 0x887A0004', 'D3D11CreateDevice falhou', []]]),
  ];
  for (const [failure, reason, made] of failures) {
    const { result, trace } = runModule(bench('0, 60, 100'), { scenario: `${machine + failure}\n` });
    assert.deepEqual(result, { r: { ok: false, reason }, keys: ['ok', 'reason'] }, reason);
    assert.deepEqual(created(trace), made, reason);
    // The first encoder went when the second was made.
    const components = made.slice(1).reverse().filter((name) => !(name === 'encoder#4' && made.includes('encoder#5')));
    // A context that never started (InitDX11 failed) is only released.
    const context = made.length === 0 ? [] : reason === 'InitDX11 falhou' ? ['release context#1 0'] : ['terminate context#1', 'release context#1 0'];
    const teardown = trace.filter((line) => /^(release|terminate) (context|display-capture|converter|encoder)#/.test(line) && !line.startsWith('release encoder#4 0') || line === 'release encoder#4 0' && !made.includes('encoder#5'));
    assert.deepEqual(teardown, [...components.map((name) => `release ${name} 0`), ...context], reason);
    // The device goes after the context (the stand-in's; Windows' own is not traced).
    if (made.length > 0 && !onWindows) assert.ok(trace.indexOf('release d3d11-device#6 0') > trace.lastIndexOf('release context#1 0'), reason);
    assert.deepEqual(traced(trace, 'alive'), [], reason);
  }
});

test('defaults: display 0 at 120 fps for 3000 ms, four encoder settings, nothing forced', () => {
  const { result, trace } = runModule(bench(''), { scenario: machine });
  const { r, keys } = result;
  assert.deepEqual(keys, resultKeys);
  assert.equal(r.ok, true);
  assert.equal(r.targetFps, 120);
  assert.equal(r.resolution, '1920x1080');
  assert.ok(r.seconds >= 3 && r.seconds < 10, `${r.seconds} s`);
  assert.deepEqual(settings(trace, 'display-capture'), ['MonitorIndex int64 0', 'FrameRate rate 120 1', 'CaptureMode int64 0']);
  assert.deepEqual(settings(trace, 'converter'), ['MemoryType int64 3', 'OutputFormat int64 1', 'OutputSize size 1920 1080']);
  assert.deepEqual(settings(trace, 'encoder'), ['Usage int64 1', 'FrameSize size 1920 1080', 'FrameRate rate 120 1', 'TargetBitrate int64 20000000']);
  assert.deepEqual(settings(trace, 'converted'), []);
  assert.equal(r.captured, traced(trace, 'create surface#').length);
  assert.equal(r.encoded, traced(trace, 'create output#').length);
  // Outputs are counted and sized, never moved to host memory.
  assert.deepEqual(traced(trace, 'convert '), []);
  const order = ['drain encoder#4', 'terminate encoder#4', 'release encoder#4 0', 'terminate converter#3', 'release converter#3 0',
    'terminate display-capture#2', 'release display-capture#2 0', 'terminate context#1', 'release context#1 0'];
  assert.deepEqual(trace.filter((line) => order.includes(line)), order);
  assert.deepEqual(traced(trace, 'alive'), []);
});

test('figures: exact counts and their arithmetic', () => {
  // 50 frames; frame 3 gives two outputs, frame 9 none, frame 7 no buffer; the
  // converter refuses frame 10; the drain gives two more.
  const scenario = `${machine}capture free-running\ncapture frames 50\nencoder packet-bytes 1000\nencoder outputs 3 2\n` +
    'encoder outputs 9 0\nencoder not-buffer 7\namf-fail SubmitInput AMFVideoConverter 1 #11\nencoder drain-outputs 2\n';
  const { result, trace } = runModule(bench('0, 30, 400'), { scenario });
  const { r } = result;
  assert.equal(r.captured, 50);
  assert.equal(r.encoded, 51);
  assert.equal(r.captured, traced(trace, 'create surface#').length);
  assert.equal(r.encoded, traced(trace, 'create output#').length);
  const bytes = 50 * 1000;
  assert.equal(r.realFps, 51 / r.seconds);
  assert.equal(r.avgKB, bytes / 51 * (1 / 1024));
  assert.equal(r.mbps, bytes * 8.0 / 1000000.0 / r.seconds);
  assert.ok(r.seconds >= 0.4);
});

test('a duration of 0 or less runs no iteration; only the drain is read out', () => {
  const scenario = `${machine}capture free-running\nencoder packet-bytes 1000\nencoder drain-outputs 2\n`;
  for (const duration of [0, -5, -1e13]) {
    const { result, trace } = runModule(bench(`0, 60, ${duration}`), { scenario });
    const { r } = result;
    assert.deepEqual([r.captured, r.encoded, r.avgKB], [0, 2, 2000 / 2 * (1 / 1024)], `duration ${duration}`);
    assert.deepEqual(traced(trace, 'create surface#'), [], `duration ${duration}`);
  }
  const { result } = runModule(bench('0, 60, 0'), { scenario: `${machine}capture free-running\n` });
  assert.deepEqual([result.r.encoded, result.r.avgKB, result.r.mbps], [0, 0, 0]);
});

test('sizes and arguments: odd and missing resolutions, 64-bit monitor, 32-bit fps', () => {
  const odd = runModule(bench('0, 60, 50'), { scenario: `${machine}capture resolution 1365 767\n` });
  assert.equal(odd.result.r.resolution, '1365x767');
  assert.ok(settings(odd.trace, 'converter').includes('OutputSize size 1365 767'));
  assert.deepEqual(traced(odd.trace, 'init '), ['init display-capture#2 0 0 0 -> 0', 'init converter#3 3 1365 767 -> 0', 'init encoder#4 1 1365 767 -> 0']);

  const none = runModule(bench('0, 60, 50'), { scenario: `${machine}capture resolution none\n` });
  assert.equal(none.result.r.resolution, '1920x1080');

  const wide = runModule(bench(`${2 ** 32 + 5}, 30, 50, 'ignored'`), { scenario: machine });
  assert.equal(wide.result.r.targetFps, 30);
  assert.deepEqual(settings(wide.trace, 'display-capture').slice(0, 2), [`MonitorIndex int64 ${2 ** 32 + 5}`, 'FrameRate rate 30 1']);
  // A rate past 32 bits is refused, not cut to its low 32 bits: nothing is opened.
  const past = runModule(bench(`0, ${2 ** 32 + 30}, 50`), { scenario: machine });
  assert.deepEqual(past.result, { r: { ok: false, reason: 'fps invalido' }, keys: ['ok', 'reason'] });
  assert.deepEqual(traced(past.trace, 'CreateContext'), []);
});

test('a string as fps throws the number-expected TypeError after a set-up at frame rate 0, which the encoder refuses', () => {
  const { result, trace } = runModule(`
    try { m.benchCapture(0, 'fast', 100); return 'no exception'; } catch (e) { return [e.name, e.message]; }`, { scenario: machine });
  assert.deepEqual(result, ['TypeError', 'A number was expected']);
  assert.ok(trace.includes('refuse-set encoder#4 FrameRate rate 0 1 -> 5'));
  assert.ok(trace.includes('release encoder#4 0') && trace.includes('release context#1 0'));
  assert.deepEqual(traced(trace, 'alive'), []);
});
