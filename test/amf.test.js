'use strict';
const assert = require('node:assert/strict');
const { test } = require('node:test');
const { runModule, traced, needsStandIns } = require('./helpers');

const amdPrimary = 'adapter 0x1002 AMD Radeon RX 7800 XT\noutput 1 0 0\n';
const runtime = 'amf-runtime present\n';
const noRuntimeReason = { ok: false, reason: 'AMF nao inicializou (driver AMD?)' };
const resTexts = ['1920x1080@60', '1920x1080@120', '2560x1440@60', '3840x2160@60', '3840x2160@120'];

// Every AMF object made was released exactly once, down to no reference, and
// nothing was left when the process exited.
function assertAllReleased(trace) {
  const created = traced(trace, 'create ').map((line) => line.slice('create '.length))
    .filter((name) => /^(context|encoder|converter|display-capture)#/.test(name));
  for (const name of created) {
    assert.deepEqual(traced(trace, `release ${name} `), [`release ${name} 0`], name);
  }
  assert.deepEqual(traced(trace, 'alive'), []);
  assert.ok(trace.includes('exit amf') || !trace.some((line) => line.startsWith('AMFInit')), 'the stand-in runtime saw the exit');
  return created;
}

// Terminate comes before Release for each object named.
function assertTerminatedThenReleased(trace, name) {
  const terminate = trace.indexOf(`terminate ${name}`);
  const release = trace.indexOf(`release ${name} 0`);
  assert.ok(terminate >= 0, `${name} terminated`);
  assert.ok(release > terminate, `${name} released after Terminate`);
}

test('without a scenario: no runtime, no availability, no probe', { skip: needsStandIns }, () => {
  const { result, trace } = runModule('return [m.amfAvailable(), m.probeAmf(), Object.keys(m.probeAmf())];');
  assert.deepEqual(result, [false, noRuntimeReason, ['ok', 'reason']]);
  // The runtime is looked for first, so no DXGI walk happens without it.
  assert.deepEqual(traced(trace, 'CreateDXGIFactory1'), []);
});

test('the runtime is loaded from the system directory only, with the 1.5.2.0 version', { skip: needsStandIns }, () => {
  const { result, trace } = runModule('return m.amfAvailable();', { scenario: amdPrimary + runtime });
  assert.equal(result, true);
  assert.deepEqual(traced(trace, 'LoadLibraryExW'), ['LoadLibraryExW amfrt64.dll 2048 -> loaded']);
  assert.deepEqual(traced(trace, 'AMFInit'), ['AMFInit 0x0001000500020000 -> 0']);
});

const unavailable = [
  ['runtime missing', amdPrimary],
  ['runtime without AMFInit', `${amdPrimary}amf-runtime no-init\n`],
  ['AMFInit failing', `${amdPrimary + runtime}amf-init 1\n`],
];
for (const [title, scenario] of unavailable) {
  test(`${title}: amfAvailable is false and the next AmfLoader call loads again`, { skip: needsStandIns }, () => {
    const { result, trace } = runModule('return [m.amfAvailable(), m.amfAvailable(), m.probeAmf()];', { scenario });
    assert.deepEqual(result, [false, false, noRuntimeReason]);
    // One load for the first amfAvailable, none for the cached second, one for probeAmf.
    assert.equal(traced(trace, 'LoadLibraryExW').length, 2);
    assert.deepEqual(traced(trace, 'CreateDXGIFactory1'), []);
  });
}

test('a load that failed once succeeds on a later call; the availability answer stays', { skip: needsStandIns }, () => {
  const { result, trace } = runModule('return [m.amfAvailable(), m.probeAmf().ok, m.amfAvailable(), m.probeAmf().ok];', {
    scenario: `${amdPrimary + runtime}amf-init 4 1\n`,
  });
  assert.deepEqual(result, [false, true, false, true]);
  assert.deepEqual(traced(trace, 'AMFInit'), ['AMFInit 0x0001000500020000 -> 4', 'AMFInit 0x0001000500020000 -> 0']);
  assert.equal(traced(trace, 'LoadLibraryExW').length, 2);
  assertAllReleased(trace);
});

test('the first answer is cached: later calls touch neither DXGI nor AMF', { skip: needsStandIns }, () => {
  for (const [scenario, expected] of [[amdPrimary + runtime, true], ['adapter 0x10DE NVIDIA\noutput 1 0 0\n' + runtime, false]]) {
    const { result, trace } = runModule('return [m.amfAvailable(), m.amfAvailable(), m.amfAvailable()];', { scenario });
    assert.deepEqual(result, [expected, expected, expected]);
    assert.equal(traced(trace, 'CreateDXGIFactory1').length, 1);
    assert.equal(traced(trace, 'AMFInit').length, 1);
    assert.equal(traced(trace, 'CreateContext').length, expected ? 1 : 0);
    assert.equal(traced(trace, 'init encoder').length, expected ? 1 : 0);
  }
});

test('the trial encoder: settings in order, then Init, then teardown', { skip: needsStandIns }, () => {
  const { result, trace } = runModule('return m.amfAvailable();', { scenario: amdPrimary + runtime });
  assert.equal(result, true);
  assert.deepEqual(traced(trace, 'set encoder#'), [
    'set encoder#2 Usage int64 1',
    'set encoder#2 FrameSize size 640 480',
    'set encoder#2 FrameRate rate 30 1',
    'set encoder#2 TargetBitrate int64 2000000',
  ]);
  assert.deepEqual(traced(trace, 'init '), ['init encoder#2 1 640 480 -> 0']);
  assert.deepEqual(traced(trace, 'InitDX11'), ['InitDX11 context#1 null 110 -> 0']);
  assertTerminatedThenReleased(trace, 'encoder#2');
  assertTerminatedThenReleased(trace, 'context#1');
  assert.ok(trace.indexOf('release encoder#2 0') < trace.indexOf('terminate context#1'));
  assertAllReleased(trace);
});

const vendorCases = [
  ['another vendor at the origin, AMD on a secondary display', 'adapter 0x10DE NVIDIA\noutput 1 0 0\nadapter 0x1002 AMD\noutput 1 1920 0\n', false],
  ['AMD first of two adapters at the origin', 'adapter 0x1002 AMD\noutput 1 0 0\nadapter 0x10DE NVIDIA\noutput 1 0 0\n', true],
  ['AMD last of two adapters at the origin', 'adapter 0x8086 Intel\noutput 1 0 0\nadapter 0x1002 AMD\noutput 1 0 0\n', true],
  ['AMD adapter with a detached output at the origin', 'adapter 0x1002 AMD\noutput 0 0 0\n', false],
  ['no DXGI at all', 'dxgi-factory fail\n', false],
];
for (const [title, machine, expected] of vendorCases) {
  test(`amfAvailable: ${title}`, { skip: needsStandIns }, () => {
    const { result, trace } = runModule('return m.amfAvailable();', { scenario: machine + runtime });
    assert.equal(result, expected);
    assert.equal(traced(trace, 'CreateContext').length, expected ? 1 : 0);
    assertAllReleased(trace);
  });
}

const trialFailures = [
  ['CreateContext fails', 'amf-fail CreateContext 1\n', []],
  ['InitDX11 fails', 'amf-fail InitDX11 18\n', ['context#1']],
  ['the encoder cannot be created', 'amf-fail CreateComponent AMFVideoEncoderVCE_AVC 30\n', ['context#1']],
  ['the encoder Init fails', 'encoder-init 640x480@30 36\n', ['context#1', 'encoder#2']],
];
for (const [title, failure, torn] of trialFailures) {
  test(`amfAvailable: ${title}: false, and what was created is terminated and released`, { skip: needsStandIns }, () => {
    const { result, trace } = runModule('return m.amfAvailable();', { scenario: amdPrimary + runtime + failure });
    assert.equal(result, false);
    const created = assertAllReleased(trace);
    assert.deepEqual(created, torn);
    for (const name of torn) assertTerminatedThenReleased(trace, name);
  });
}

test('worker threads asking at once share one load and one answer', { skip: needsStandIns }, () => {
  const { result, trace } = runModule(`
    const { Worker } = require('worker_threads');
    const shared = new Int32Array(new SharedArrayBuffer(4 * 9));
    const code = \`const { workerData } = require('worker_threads');
      const m = require(workerData.path);
      const flags = workerData.shared;
      Atomics.add(flags, 0, 1);
      while (Atomics.load(flags, 0) < 8) {}
      Atomics.store(flags, workerData.index, m.amfAvailable() ? 1 : 2);\`;
    const workers = [];
    for (let i = 1; i <= 8; i++) workers.push(new Worker(code, { eval: true, workerData: { path: ${JSON.stringify(require('./helpers').modulePath)}, shared, index: i } }));
    while (Array.from(shared.slice(1)).some((v) => v === 0)) Atomics.wait(shared, 0, 0, 5);
    return Array.from(shared.slice(1)).concat([m.amfAvailable() ? 1 : 2]);`,
  { scenario: amdPrimary + runtime });
  assert.deepEqual(result, [1, 1, 1, 1, 1, 1, 1, 1, 1]);
  assert.equal(traced(trace, 'LoadLibraryExW').length, 1);
  assert.equal(traced(trace, 'AMFInit').length, 1);
  assert.equal(traced(trace, 'init encoder').length, 1);
});

test('probeAmf: five cases with their settings, each on a fresh encoder of one context', { skip: needsStandIns }, () => {
  const { result, trace } = runModule('const r = m.probeAmf(); return { r, keys: Object.keys(r), caseKeys: r.cases.map(Object.keys) };', {
    scenario: amdPrimary + runtime,
  });
  assert.deepEqual(result.keys, ['dx11', 'ok', 'cases', 'codecs', 'bitDepths']);
  assert.deepEqual(result.r, {
    dx11: 'ok', ok: true, cases: resTexts.map((res) => ({ res, ok: true, code: 0 })),
    codecs: ['h264', 'hevc', 'av1'], bitDepths: { h264: [8], hevc: [8, 10], av1: [8, 10] },
  });
  assert.ok(result.caseKeys.every((keys) => keys.join() === 'res,ok,code'));
  // The five cases' encoders; then the availability's trial encoder, and one of each codec asked
  // what it takes: each on a context of its own (the probe's, the trial's and the three codecs').
  const all = assertAllReleased(trace).filter((name) => name.startsWith('encoder'));
  assert.equal(all.length, 9);
  const encoders = all.slice(0, 5);
  assert.deepEqual(traced(trace, 'CreateComponent AMFVideoEncoder').slice(5).map((line) => line.split(' ')[1]),
    ['AMFVideoEncoderVCE_AVC', 'AMFVideoEncoderVCE_AVC', 'AMFVideoEncoderHW_HEVC', 'AMFVideoEncoderHW_AV1']);
  encoders.forEach((name, i) => {
    const [w, rest] = resTexts[i].split('x');
    const [h, fps] = rest.split('@');
    assert.deepEqual(traced(trace, `set ${name} `), [
      `set ${name} Usage int64 1`,
      `set ${name} FrameSize size ${w} ${h}`,
      `set ${name} FrameRate rate ${fps} 1`,
      `set ${name} TargetBitrate int64 10000000`,
    ]);
    assert.deepEqual(traced(trace, `init ${name} `), [`init ${name} 1 ${w} ${h} -> 0`]);
    assertTerminatedThenReleased(trace, name);
  });
  assert.equal(traced(trace, 'CreateContext').length, 5);
  assertTerminatedThenReleased(trace, 'context#1');
});

test('probeAmf: failing cases report their code and do not stop the later ones', { skip: needsStandIns }, () => {
  const { result, trace } = runModule('return m.probeAmf();', {
    scenario: amdPrimary + runtime +
      'encoder-init 1920x1080@120 29\nencoder-init 3840x2160@120 10\namf-fail CreateComponent AMFVideoEncoderVCE_AVC 30 #3\n',
  });
  assert.deepEqual(result.cases, [
    { res: resTexts[0], ok: true, code: 0 },
    { res: resTexts[1], ok: false, code: 29 },
    { res: resTexts[2], ok: false, code: 1 }, // no component: AMF_FAIL whatever the runtime said
    { res: resTexts[3], ok: true, code: 0 },
    { res: resTexts[4], ok: false, code: 10 },
  ]);
  assert.equal(traced(trace, 'terminate encoder').length, 4 + 1); // and the availability's trial
  // A GPU without AV1: probeAmf says so without starting anything.
  const noAv1 = runModule('return m.probeAmf();', { scenario: `${amdPrimary + runtime}amf-codecs h264 hevc 8bit-only\n` });
  assert.deepEqual([noAv1.result.codecs, noAv1.result.bitDepths], [['h264', 'hevc'], { h264: [8], hevc: [8] }]);
  assert.match(noAv1.result.codecReasons.av1, /^Esta placa nao tem encoder AV1 no AMF \(CreateComponent: 36\)$/);
  assertAllReleased(trace);
});

test('probeAmf: early failures and a failed InitDX11', { skip: needsStandIns }, () => {
  const createContext = runModule('const r = m.probeAmf(); return [r, Object.keys(r)];', {
    scenario: `${amdPrimary + runtime}amf-fail CreateContext 1\n`,
  });
  assert.deepEqual(createContext.result, [{ ok: false, reason: 'CreateContext falhou' }, ['ok', 'reason']]);

  const dx11 = runModule('return m.probeAmf();', { scenario: `${amdPrimary + runtime}amf-fail InitDX11 18\n` });
  assert.equal(dx11.result.dx11, 'falhou');
  assert.equal(dx11.result.ok, true);
  assert.deepEqual(dx11.result.cases.map((c) => c.res), resTexts);
  assertAllReleased(dx11.trace);
});

test('probeAmf ignores the vendor and caches nothing', { skip: needsStandIns }, () => {
  const { result, trace } = runModule('const a = m.probeAmf(); const b = m.probeAmf(); return [a, b, a === b];', {
    scenario: `adapter 0x10DE NVIDIA\noutput 1 0 0\n${runtime}encoder-init 2560x1440@60 29 \n`,
  });
  assert.deepEqual(result[0], result[1]);
  assert.equal(result[0].cases[2].code, 29);
  assert.equal(traced(trace, 'CreateContext').length, 2);
  assert.equal(traced(trace, 'init encoder').length, 10);
  assert.equal(traced(trace, 'AMFInit').length, 1); // one factory for the process
  assertAllReleased(trace);
});
