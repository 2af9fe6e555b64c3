'use strict';
// Every failure and refusal a stream can meet has a stable kind: real
// failures, made by the stand-ins' scenarios and heard through the existing
// exports, carry `kind` (and `call`, an unsigned `platformCode` where a
// platform call failed) beside their unchanged message and numeric code;
// errors.js turns each into the public Error with `code` and an English
// message; the recorder's errors carry the same codes.
const assert = require('node:assert/strict');
const fs = require('node:fs');
const path = require('node:path');
const { after, before, test } = require('node:test');
const { runModule, needsStandIns, onWindows, installRuntime, root, tempDir } = require('./helpers');
const { kinds, makeError, fromNative } = require('../errors.js');

before(() => installRuntime(true));
after(() => installRuntime(false));

const skip = needsStandIns;
const amd = 'adapter 0x1002 AMD\noutput 1 0 0\namf-runtime present\ncapture repeat-at-once\nencoder packet-bytes 64\n';
const nvidia = 'adapter 0x10DE NVIDIA GeForce RTX 4070\noutput 1 0 0 640 360\ndesktop background 202020\n';
const audio = 'endpoint present\naudio-buffer 200\ntone 480 10\n';
const windowMachine = 'adapter 0x10DE NVIDIA GeForce RTX 4070\noutput 1 0 0 1280 720\nmft sync software H264 Encoder MFT\n' +
  'process 4242 C:\\Apps\\paint.exe\ndesktop background 202020\n';

// What a child heard: the first onError (every own property of the error),
// what a start threw, whether onEnd came. `start` is an expression using
// `listeners` (onError, onEnd) that starts one stream.
const heardBody = (start, stop) => `
  const seen = { errors: [], thrown: null, end: false };
  const own = (e) => ({ ...Object.fromEntries(Object.entries(e)), message: e.message, name: e.name });
  const listeners = { onError: (e) => { seen.errors.push(own(e)); }, onEnd: () => { seen.end = true; } };
  let started;
  try { started = ${start}; } catch (e) { seen.thrown = typeof e === 'object' ? own(e) : e; }
  for (let waited = 0; waited < 15000 && seen.errors.length === 0; waited += 20) await t.sleep(20);
  ${stop};
  await t.sleep(50);
  return { ...seen, started };`;
const capture = (options) => heardBody(`m.startCapture({ ...listeners, ...${options} }, () => {})`, 'm.stopCapture()');
const loopback = (pid, tree = true) => heardBody(`m.startLoopback(() => {}, ${pid}, ${tree}, listeners)`, 'm.stopLoopback()');

// [what, child body, scenario, the error onError hears (exactly its own properties), the public code]
const failures = [
  ['a monitor that does not exist', capture('{ monitor: 5 }'), amd,
    { message: 'Monitor 5 nao existe', kind: 'ERR_MONITOR_NOT_FOUND' }, 'ERR_MONITOR_NOT_FOUND'],
  ['a value out of range', capture('{ size: { width: 10, height: 10 } }'), amd,
    { message: 'size invalido (64 a 4096)', kind: 'ERR_INVALID_OPTION', option: 'size' }, 'ERR_INVALID_OPTION'],
  ['H.264 at 10 bits', capture('{ bitDepth: 10 }'), amd,
    { message: 'bitDepth 10 pede codec hevc ou av1', kind: 'ERR_INVALID_OPTION', option: 'bitDepth' }, 'ERR_INVALID_OPTION'],
  ['no encoder for the codec', capture('{ codec: "av1" }'), `${amd}amf-codecs h264 hevc\n`,
    { message: 'Esta placa nao tem encoder AV1 no AMF (CreateComponent: 36)', kind: 'ERR_NO_ENCODER' }, 'ERR_NO_ENCODER'],
  ['no AMF runtime', capture('{ encoder: "amf" }'), 'adapter 0x1002 AMD\noutput 1 0 0\n',
    { message: 'AMF nao inicializou (driver AMD?)', kind: 'ERR_AMF_UNAVAILABLE' }, 'ERR_AMF_UNAVAILABLE'],
  ['a window that is not listed', capture('{ window: 0x10099 }'), windowMachine,
    { message: 'Janela 65689 nao existe', kind: 'ERR_WINDOW_UNAVAILABLE' }, 'ERR_WINDOW_UNAVAILABLE'],
  ['an AMF call that fails at once', capture('{}'), `${amd}amf-fail Init AMFVideoEncoderVCE_AVC 30\n`,
    { message: 'Encoder Init falhou', kind: 'ERR_PLATFORM', code: 30, platformCode: 30, call: 'Encoder Init' }, 'ERR_PLATFORM'],
  // Media Foundation's HRESULT keeps its signed `code`; platformCode is its unsigned 32 bits.
  ['a Media Foundation call that keeps failing', capture('{ encoder: "mediafoundation" }'),
    `${nvidia}mft sync software fails-after 10 H264 Encoder MFT\n`,
    { message: 'Encoder ProcessInput falhou', kind: 'ERR_PLATFORM', code: 0x80004005 | 0, platformCode: 0x80004005, call: 'Encoder ProcessInput' },
    'ERR_PLATFORM'],
  ['a device lost for good', capture('{}'), `${amd.replace('capture repeat-at-once\n', 'capture free-running\n')}capture device-lost 5\nfail InitDX11 18 #2+\n`,
    { message: 'InitDX11 falhou', kind: 'ERR_DEVICE_LOST', code: 18, platformCode: 18, call: 'InitDX11' }, 'ERR_DEVICE_LOST'],
  ['the window closed', capture('{ window: 0x10010 }'), `${windowMachine}window 4242 100 100 400 331 closes-after 600 colour FF0000 Paint\n`,
    { message: 'Janela fechada', kind: 'ERR_WINDOW_CLOSED', code: 0x80070578 | 0, platformCode: 0x80070578 }, 'ERR_WINDOW_CLOSED'],
  ['a loopback call that keeps failing', loopback('process.pid'), `${audio}fail Start audio-client 0x88890002\n`,
    { message: 'IAudioClient Start falhou', kind: 'ERR_PLATFORM', code: 0x88890002, platformCode: 0x88890002, call: 'IAudioClient Start' },
    'ERR_PLATFORM'],
  // An invalidated client is made again for about 5 s; when that keeps failing the device is lost for good.
  ['an audio device lost for good', loopback('process.pid'),
    `${audio}fail GetBuffer capture-client 0x88890004 #10\nfail GetActivateResult activate-operation 0x88890004 #2+\n`,
    { message: 'GetActivateResult falhou', kind: 'ERR_DEVICE_LOST', code: 0x88890004, platformCode: 0x88890004, call: 'GetActivateResult' },
    'ERR_DEVICE_LOST'],
  ['a Windows build without process loopback', loopback('process.pid'), `${audio}windows-build 19045\nactivation code 0x80070002\n`,
    { message: 'GetActivateResult falhou: loopback por processo requer o Windows build 20348 ou mais novo (este e o build 19045)',
      kind: 'ERR_WINDOWS_BUILD', code: 0x80070002, platformCode: 0x80070002, call: 'GetActivateResult' }, 'ERR_WINDOWS_BUILD'],
  ['a process that does not exist', loopback(4242), `${audio}process 4242 gone\n`,
    { message: 'Processo alvo terminou', kind: 'ERR_PROCESS_NOT_FOUND' }, 'ERR_PROCESS_NOT_FOUND'],
  ['a process that exits', loopback(4242), `${audio}process 4242 exits-after 300 C:\\game.exe\n`,
    { message: 'Processo alvo terminou', kind: 'ERR_PROCESS_EXITED' }, 'ERR_PROCESS_EXITED'],
  ['a loopback already running', heardBody('(m.startLoopback(() => {}), m.startLoopback(() => {}, undefined, undefined, listeners))', 'm.stopLoopback()'),
    audio, { message: 'Loopback ja esta rodando', kind: 'ERR_ALREADY_RUNNING' }, 'ERR_ALREADY_RUNNING'],
];

test('every real failure and refusal reaches onError with its kind, its message and numeric code unchanged', { skip }, () => {
  for (const [what, body, scenario, expected, code] of failures) {
    const { result } = runModule(body, { scenario });
    assert.equal(result.thrown, null, what);
    assert.deepEqual(result.errors, [{ ...expected, name: 'Error' }], what);
    // A refusal answers false and never calls onEnd; a stream that ran ends with onEnd.
    assert.equal(result.end, result.started, what);
    const error = fromNative(Object.assign(new Error(expected.message), result.errors[0]));
    assert.equal(error.code, code, what);
    assert.equal(error.message.startsWith(kinds[code]), true, `${what}: ${error.message}`);
    assert.equal(error.detail, expected.message, what);
    if (expected.platformCode !== undefined) {
      assert.ok(error.platformCode >= 0 && error.platformCode <= 0xFFFFFFFF, what);
      assert.deepEqual([error.platformCode, error.call], [expected.platformCode, expected.call], what);
    }
  }
});

// What needs no scripted machine, so that it runs on Windows' real platform too.
test('on any platform: refusals name their kind, and Wine\'s failed process loopback names the build it lacks', () => {
  const refusals = [
    [capture('{ monitor: 99 }'), { message: 'Monitor 99 nao existe', kind: 'ERR_MONITOR_NOT_FOUND' }],
    [capture('{ size: { width: 10, height: 10 } }'), { message: 'size invalido (64 a 4096)', kind: 'ERR_INVALID_OPTION', option: 'size' }],
    [heardBody('m.startCapture({ ...listeners }, 5)', 'm.stopCapture()'), { message: 'callback nao e uma funcao', kind: 'ERR_INVALID_OPTION', option: 'callback' }],
  ];
  for (const [body, expected] of refusals) {
    const { result } = runModule(body, { scenario: onWindows ? undefined : amd });
    assert.deepEqual([result.started, result.errors, result.end], [false, [{ ...expected, name: 'Error' }], false], expected.message);
  }
  if (!onWindows) return;
  const { result } = runModule(loopback('process.pid'));
  const [failure] = result.errors;
  assert.deepEqual([failure.kind, failure.code, failure.platformCode, failure.call], ['ERR_WINDOWS_BUILD', 0x80070002, 0x80070002, 'GetActivateResult']);
});

test('a region a mode change leaves outside the monitor ends the stream with its own kind', { skip }, () => {
  const desktop = 'output 1 0 0 640 360\noutput 1 640 120 640 360\ndesktop background 202020\n';
  for (const [what, machine, encoder] of [
    ['amf', `adapter 0x1002 AMD Radeon RX 7800 XT\n${desktop}amf-runtime present\nencoder real\ncapture mode 12 480 360\n`, 'amf'],
    ['mf', `adapter 0x10DE NVIDIA GeForce RTX 4070\n${desktop}mft sync software H264 Encoder MFT\ndesktop mode 12 480 360\n`, 'mediafoundation']]) {
    const { result } = runModule(capture(`{ encoder: "${encoder}", fps: 30, region: { left: 500, top: 0, width: 128, height: 128 } }`), { scenario: machine });
    assert.deepEqual(result.errors.map((e) => [e.message, e.kind]), [['Regiao fora do monitor apos mudanca de modo', 'ERR_REGION_OUTSIDE']], what);
  }
});

test('an option that makes a start throw still throws its own error, marked with the option it came from', () => {
  const { result } = runModule(`
    const own = (e) => ({ message: e.message, name: e.name, kind: e.kind, option: e.option });
    const out = {};
    const boom = new Error('boom');
    try { m.startCapture({ fps: '30' }, () => {}); } catch (e) { out.type = own(e); }
    m.stopCapture();
    await t.sleep(50);
    try { m.startCapture({ monitor: 0, get bitrate() { throw boom; }, get codec() { throw new Error('later'); } }, () => {}); } catch (e) { out.getter = { ...own(e), same: e === boom }; }
    m.stopCapture();
    await t.sleep(50);
    try { m.startCapture({ get cursor() { throw 'text'; } }, () => {}); } catch (e) { out.primitive = own(e); }
    m.stopCapture();
    try { m.startLoopback(() => {}, undefined, undefined, { bufferMs: 'x' }); } catch (e) { out.loopback = own(e); }
    m.stopLoopback();
    try { m.benchCapture(0, 'x', 100); } catch (e) { out.bench = own(e); }
    m.startCapture({}, () => {});
    try { m.setBitrate('x'); } catch (e) { out.setBitrate = own(e); }
    m.stopCapture();
    return out;`, { scenario: onWindows ? undefined : `${amd}${audio}` });
  const typeError = (option) => ({ message: 'A number was expected', name: 'TypeError', kind: 'ERR_INVALID_OPTION', option });
  assert.deepEqual(result.type, typeError('fps'));
  // The first option that failed names it: the getter's own error, thrown as it was.
  assert.deepEqual(result.getter, { message: 'boom', name: 'Error', kind: 'ERR_INVALID_OPTION', option: 'bitrate', same: true });
  // A primitive a getter throws reaches the caller as the Error it always became, naming the option.
  assert.deepEqual(result.primitive, { message: 'Invalid argument', name: 'Error', kind: 'ERR_INVALID_OPTION', option: 'cursor' });
  assert.deepEqual(result.loopback, typeError('bufferMs'));
  assert.deepEqual(result.bench, typeError('fps'));
  assert.deepEqual(result.setBitrate, typeError('bitsPerSecond'));
});

test('errors.js: the public Error of each kind, and of what the native module throws', () => {
  for (const [code, message] of Object.entries(kinds)) {
    assert.match(code, /^ERR_[A-Z_]+$/);
    assert.equal(typeof message, 'string');
    assert.doesNotMatch(message, /\b(nao|falhou|ja)\b/, `${code} is English`);
  }
  // [what, made, expected own fields, its class]
  const getterError = new Error('boom');
  getterError.kind = 'ERR_INVALID_OPTION';
  getterError.option = 'bitrate';
  const cases = [
    ['an option', makeError('ERR_INVALID_OPTION', { option: 'fps' }), { code: 'ERR_INVALID_OPTION', option: 'fps', message: 'Invalid option: fps' }, TypeError],
    ['an option out of range', makeError('ERR_INVALID_OPTION', { option: 'fps', range: true }), { code: 'ERR_INVALID_OPTION', option: 'fps', message: 'Invalid option: fps' }, RangeError],
    ['a platform call, signed', makeError('ERR_PLATFORM', { call: 'Encoder ProcessInput', platformCode: -2147467259 }),
      { code: 'ERR_PLATFORM', call: 'Encoder ProcessInput', platformCode: 2147500037, message: 'A platform call failed (Encoder ProcessInput 0x80004005)' }, Error],
    ['a message of its own', makeError('ERR_NOTHING_RECORDED', { message: 'nothing', stream: 'video' }), { code: 'ERR_NOTHING_RECORDED', message: 'nothing', stream: 'video' }, Error],
    ['a getter\'s error', fromNative(getterError), { code: 'ERR_INVALID_OPTION', option: 'bitrate', detail: 'boom', message: 'Invalid option: bitrate' }, TypeError],
    ['an onError error', fromNative(Object.assign(new Error('GetBuffer falhou'), { kind: 'ERR_PLATFORM', code: 0x80004005, platformCode: 0x80004005, call: 'GetBuffer' })),
      { code: 'ERR_PLATFORM', call: 'GetBuffer', platformCode: 0x80004005, detail: 'GetBuffer falhou', message: 'A platform call failed (GetBuffer 0x80004005)' }, Error],
    ['a native error of no kind', fromNative(Object.assign(new Error('x'), { code: -1072875851 })),
      { code: 'ERR_PLATFORM', platformCode: 3222091445, detail: 'x', message: 'A platform call failed (0xC00D36B5)' }, Error],
    ['a thrown string', fromNative('text'), { code: 'ERR_INVALID_OPTION', message: 'Invalid option' }, TypeError],
  ];
  for (const [what, error, fields, Type] of cases) {
    assert.equal(error instanceof Type, true, `${what}: ${error.name}`);
    assert.deepEqual({ ...error, message: error.message }, fields, what);
  }
  assert.equal(cases[4][1].cause, getterError);
  assert.equal(cases[7][1].cause, 'text');
  const made = makeError('ERR_STALLED');
  assert.equal(fromNative(made), made, 'a public Error is kept as it is');
  assert.throws(() => makeError('ERR_NOT_A_KIND'), TypeError);
});

test('the recorder: a video that fails as it starts rejects the start with its kind, and nothing stays running', { skip }, () => {
  const dir = tempDir('errors-record');
  const { result } = runModule(`
    const { startRecording } = require(${JSON.stringify(path.join(root, 'record.js'))});
    const began = Date.now();
    const outcome = await startRecording('take.mp4', { audio: false, capture: { fps: 30 } })
      .then(() => ({ resolved: true }), (e) => ({ code: e.code, stream: e.stream, detail: e.detail, call: e.call, platformCode: e.platformCode, ms: Date.now() - began }));
    // The capture's slot is free again.
    let packets = 0;
    const again = m.startCapture({ fps: 30 }, () => { packets++; });
    await t.sleep(300);
    m.stopCapture();
    return { outcome, again, files: require('fs').readdirSync('.').filter((f) => f.endsWith('.mp4')) };`,
  { scenario: `${amd}fail SubmitInput AMFVideoEncoderVCE_AVC 4\n`, cwd: dir });
  const { ms, ...outcome } = result.outcome;
  assert.deepEqual(outcome, { code: 'ERR_PLATFORM', stream: 'video', detail: 'Encoder SubmitInput falhou', call: 'Encoder SubmitInput', platformCode: 4 });
  assert.ok(ms > 1500, `rejected after ${ms} ms, once the stream gave up`);
  assert.equal(result.again, true);
  assert.deepEqual(result.files, []);
  fs.rmSync(dir, { recursive: true, force: true });
});

// docs/errors.md: each example runs as an app runs it, and prints what its comments say.
test('the examples of docs/errors.md run and print what they say', { skip }, () => {
  const page = fs.readFileSync(path.join(root, 'docs', 'errors.md'), 'utf8');
  const examples = [...page.matchAll(/```js\n([\s\S]*?)```/g)].map((m) => m[1]);
  assert.equal(examples.length, 2);
  const dir = tempDir('errors-docs');
  fs.mkdirSync(path.join(dir, 'node_modules'));
  fs.symlinkSync(root, path.join(dir, 'node_modules', 'tarvim-native'), 'junction');
  const expected = [['no such monitor: Monitor not found'],
    ['ERR_INVALID_OPTION fps', 'ERR_MONITOR_NOT_FOUND - Monitor 7 nao existe']];
  // Each example's lines, once it has printed as many as it should, and a
  // moment more for any that should not come.
  const printed = examples.map((code, i) => runModule(`
    const lines = [];
    const log = console.log;
    console.log = (...args) => lines.push(args.join(' '));
    require('fs').writeFileSync('example.js', ${JSON.stringify(code)});
    require(require('path').resolve('example.js'));
    await t.waitFor(() => lines.length >= ${expected[i].length});
    await t.sleep(100);
    console.log = log;
    return lines;`, { scenario: `${amd}${audio}`, cwd: dir }).result);
  assert.deepEqual(printed, expected);
  fs.rmSync(dir, { recursive: true, force: true });
});
