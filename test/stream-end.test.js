'use strict';
// How a stream ends, the same for both streams: a worker that gives up ends
// its stream by itself (onError, then onEnd, the slot free, nothing keeping
// the process alive); a start that answers false says why on a later turn
// and never calls onEnd; onError and onEnd run with the options as `this`.
const assert = require('node:assert/strict');
const { after, before, test } = require('node:test');
const { runModule, runRefusingOneStart, withoutRefusalShim, traced, needsStandIns, onWindows, installRuntime } = require('./helpers');

before(() => installRuntime(true));
after(() => installRuntime(false));

const machine = 'adapter 0x1002 AMD\noutput 1 0 0\namf-runtime present\ncapture repeat-at-once\nencoder packet-bytes 64\n';
const audio = 'endpoint present\naudio-buffer 200\ntone 480 10\n';

// Runs a stream that is never stopped. The child reports what its listeners
// heard when it exits; it must exit by itself (an unref'd timer notes a
// process still alive after 10 s and ends it). onError starts a new stream of
// the same kind, which must be possible at once, and stops it again.
const unstopped = (start, stop, withOnError = true) => `
  const events = [];
  let data = 0;
  process.on('exit', () => report({ events, data }));
  setTimeout(() => { events.push('still alive'); process.exit(0); }, 10000).unref();
  const options = {
    ${withOnError ? `onError(error) {
      events.push({ error: error.message, code: error.code, self: this === options });
      events.push(${start.replace('CB', '() => {}').replace('OPTIONS', '{}')} ? 'restarted' : 'slot taken');
      ${stop};
    },` : ''}
    onEnd() { events.push(this === options ? 'end' : 'end without this'); ${stop}; },
  };
  events.push(${start.replace('CB', '() => { data++; }').replace('OPTIONS', 'options')} ? 'started' : 'refused');`;
const capture = (opts) => unstopped('m.startCapture(Object.assign(OPTIONS, { fps: 30 }), CB)', 'm.stopCapture()', opts);
// This process's own tree by default: a pid that exists on any machine (an included root that does
// not exist ends the stream at once).
const loopback = (opts, pid = 'process.pid') => unstopped(`m.startLoopback(CB, ${pid}, true, OPTIONS)`, 'm.stopLoopback()', opts);

test('capture: a call that keeps failing after set-up ends the stream by itself, naming the call', () => {
  const cases = [
    ['amf-fail Init AMFVideoEncoderVCE_AVC 30', 'Encoder Init falhou', 30],
    ['fail SubmitInput AMFVideoConverter 4', 'Converter SubmitInput falhou', 4],
    ['fail QueryOutput AMFVideoConverter', 'Converter QueryOutput falhou', 1],
    ['fail SubmitInput AMFVideoEncoderVCE_AVC 18', 'Encoder SubmitInput falhou', 18],
    ['fail QueryOutput AMFVideoEncoderVCE_AVC #3+', 'Encoder QueryOutput falhou', 1],
    ['fail QueryInterface output', 'Output QueryInterface(AMFBuffer) falhou', 1],
    ['fail Convert output 18', 'Output Convert falhou', 18],
  ];
  for (const [line, message, code] of cases) {
    const began = Date.now();
    const { result, trace } = runModule(capture(), { scenario: `${machine}${line}\n` });
    assert.deepEqual(result.events, ['started', { error: message, code, self: true }, 'restarted', 'end'], line);
    // A call that works at first delivers what it made before it failed for good.
    assert.equal(result.data > 0, /#3\+/.test(line), `${line}: ${result.data} packets`);
    if (!/Init/.test(line)) assert.ok(Date.now() - began > 1900, `${line}: gave up after about 2 s, not at once`);
    assert.deepEqual(traced(trace, 'alive'), [], line);
  }
});

test('capture: a failure that comes and goes ends nothing; without onError a failing stream ends quietly', () => {
  const transient = runModule(`
    const events = [];
    let packets = 0;
    m.startCapture({ fps: 60, onError: (e) => events.push(e.message), onEnd: () => events.push('end') }, () => { packets++; });
    await t.waitFor(() => packets >= 40);
    m.stopCapture();
    await t.waitFor(() => events.includes('end'));
    return events;`, { scenario: `${machine}fail SubmitInput AMFVideoConverter #3 #4 #5\nfail QueryOutput AMFVideoEncoderVCE_AVC #10 #11\n` });
  assert.deepEqual(transient.result, ['end']);
  const quiet = runModule(capture(false), { scenario: `${machine}fail SubmitInput AMFVideoEncoderVCE_AVC\n` });
  assert.deepEqual(quiet.result.events, ['started', 'end']);
});

test('loopback: set-up steps and reading calls that keep failing end the stream by itself', { skip: needsStandIns }, () => {
  const cases = [
    ['fail SetEventHandle audio-client 0x80070006', 'SetEventHandle falhou', 0x80070006, false],
    ['fail Start audio-client 0x88890002', 'IAudioClient Start falhou', 0x88890002, false],
    ['fail GetBuffer capture-client #5+', 'GetBuffer falhou', 0x80004005, true],
    ['fail GetNextPacketSize capture-client 0x88890003 #5+', 'GetNextPacketSize falhou', 0x88890003, true],
    ['fail ReleaseBuffer capture-client #5+', 'ReleaseBuffer falhou', 0x80004005, true],
  ];
  for (const [line, message, code, delivers] of cases) {
    const { result, trace } = runModule(loopback(), { scenario: `${audio}${line}\n` });
    assert.deepEqual(result.events, ['started', { error: message, code, self: true }, 'restarted', 'end'], line);
    // Reading failures come after some blocks, which were all delivered first.
    assert.equal(result.data > 0, delivers, `${line}: ${result.data} blocks`);
    assert.deepEqual(traced(trace, 'alive'), [], line);
  }
});

test('loopback: an invalidated client is made again and the stream goes on after a gap; an included root that exits ends it', { skip: needsStandIns }, () => {
  const { result, trace } = runModule(`
    const events = [];
    const blocks = [];
    m.startLoopback((samples, n, time, gap) => { blocks.push({ n, gap }); }, 4242, true,
      { timestamps: true, onError: (e) => events.push(e.message), onEnd: () => events.push('end') });
    await t.waitFor(() => blocks.length >= 40);
    m.stopLoopback();
    await t.waitFor(() => events.includes('end'));
    return { events, gaps: blocks.map((b, i) => (b.gap ? i : -1)).filter((i) => i >= 0) };`,
  { scenario: `${audio}fail GetBuffer capture-client 0x88890004 #10\nfail GetActivateResult activate-operation 0x88890010 #2\n` });
  assert.deepEqual(result.events, ['end']);
  // Made again twice (the first new activation fails, as while the audio service restarts).
  assert.equal(traced(trace, 'ActivateAudioInterfaceAsync').length, 3);
  assert.equal(result.gaps.length, 1, `gaps at ${result.gaps}`);
  assert.deepEqual(traced(trace, 'alive'), []);

  const exits = runModule(loopback(true, 4242), { scenario: `${audio}process 4242 exits-after 300 C:\\game.exe\n` });
  assert.deepEqual(exits.result.events, ['started', { error: 'Processo alvo terminou', self: true }, 'restarted', 'end']);
  assert.ok(exits.result.data > 10, `${exits.result.data} blocks before the exit`);
  const gone = runModule(loopback(true, 4242), { scenario: `${audio}process 4242 gone\n` });
  assert.deepEqual(gone.result.events.slice(0, 2), ['started', { error: 'Processo alvo terminou', self: true }]);
  // Excluding the tree goes on after its root exits.
  const excluded = runModule(`
    let blocks = 0;
    m.startLoopback(() => { blocks++; }, 4242, false);
    await t.sleep(600);
    m.stopLoopback();
    return blocks;`, { scenario: `${audio}process 4242 exits-after 100 C:\\game.exe\n` });
  assert.ok(excluded.result > 40, `${excluded.result} blocks`);
  const invalidated = runModule(loopback(), { scenario: `${audio}fail GetBuffer capture-client 0x88890004 #10\nfail GetActivateResult activate-operation 0x88890004 #2+\n` });
  assert.deepEqual(invalidated.result.events.slice(0, 2), ['started', { error: 'GetActivateResult falhou', code: 0x88890004, self: true }]);
});

test('under Windows, the failed activation ends the stream by itself: onError, onEnd, the process exits', { skip: !onWindows && 'needs Wine\'s real activation' }, () => {
  const { result } = runModule(loopback());
  // Wine reports a build before process loopback's, and the message names it.
  const [started, failure, ...rest] = result.events;
  assert.deepEqual([started, failure.code, failure.self, ...rest], ['started', 0x80070002, true, 'restarted', 'end']);
  assert.match(failure.error, /^GetActivateResult falhou: loopback por processo requer o Windows build 20348 ou mais novo \(este e o build \d+\)$/);
});

// Starts that answer false, each with why: none of them calls onEnd.
test('a start that answers false calls onError once on a later turn with why, and never onEnd', () => {
  const { result } = runModule(`
    const heard = [];
    const listen = (name) => ({ onError(e) { heard.push([name, e.message, this.name]); }, onEnd() { heard.push([name, 'end']); }, name });
    const answers = [];
    answers.push(m.startCapture({ fps: 30 }, () => {}));
    answers.push(m.startCapture({ ...listen('capture running') }, () => {}));
    answers.push(m.startCapture({ ...listen('capture no callback') }, 5));
    answers.push(m.startLoopback(() => {}, undefined, undefined, {}));
    answers.push(m.startLoopback(() => {}, undefined, undefined, listen('loopback running')));
    answers.push(m.startLoopback(5, undefined, undefined, listen('loopback no callback')));
    // A getter that starts a stream while the start reads its options.
    m.stopCapture();
    answers.push(m.startCapture({ ...listen('nested'), get fps() { m.startCapture({}, () => {}); return 30; } }, () => {}));
    const sync = heard.length;
    await t.sleep(100);
    m.stopCapture(); m.stopLoopback();
    await t.sleep(50);
    return { answers, sync, heard };`, { scenario: `${machine}${onWindows ? '' : audio}` });
  assert.deepEqual(result.answers, [true, false, false, true, false, false, false]);
  assert.equal(result.sync, 0);
  assert.deepEqual(result.heard.sort(), [
    ['capture no callback', 'callback nao e uma funcao', 'capture no callback'],
    ['capture running', 'Captura ja esta rodando', 'capture running'],
    ['loopback no callback', 'callback nao e uma funcao', 'loopback no callback'],
    ['loopback running', 'Loopback ja esta rodando', 'loopback running'],
    ['nested', 'Captura ja esta rodando', 'nested'],
  ]);
});

test('without the AMF runtime a capture start says so', { skip: onWindows && 'the runtime is installed for this file' }, () => {
  const noRuntime = runModule(`
    const heard = [];
    const started = m.startCapture({ onError: (e) => heard.push(e.message), onEnd: () => heard.push('end') }, () => {});
    await t.sleep(50);
    return { started, heard };`, { scenario: 'adapter 0x1002 AMD\noutput 1 0 0\n' });
  assert.deepEqual(noRuntime.result, { started: false, heard: ['AMF nao inicializou (driver AMD?)'] });
});

test('two worker threads racing for the slot: the loser never hears onEnd', () => {
  const { result } = runModule(`
    const { Worker } = require('worker_threads');
    const code = \`
      const { parentPort, workerData } = require('worker_threads');
      const m = require(workerData);
      const heard = [];
      const started = m.startCapture({ onError: (e) => heard.push(e.message), onEnd: () => heard.push('end') }, () => {});
      // The winner hears onEnd after its stop, the loser its refusal; then a little longer for anything else.
      const report = () => heard.length > 0 ? setTimeout(() => parentPort.postMessage({ started, heard }), 50) : setTimeout(report, 10);
      setTimeout(() => { m.stopCapture(); report(); }, 100);\`;
    const rounds = [];
    for (let round = 0; round < 20; round++) {
      const runs = await Promise.all([0, 1].map(() => new Promise((resolve) => {
        const worker = new Worker(code, { eval: true, workerData: ${JSON.stringify(require('./helpers').modulePath)} });
        worker.once('message', (message) => { resolve(message); worker.terminate(); });
      })));
      rounds.push(runs);
    }
    return rounds;`, { scenario: machine });
  for (const runs of result) {
    const losers = runs.filter((r) => !r.started);
    for (const loser of losers) assert.deepEqual(loser.heard, ['Captura ja esta rodando']);
    for (const winner of runs.filter((r) => r.started)) assert.deepEqual(winner.heard, ['end']);
  }
});

test('a worker thread that cannot start: false, onError says so, no onEnd', { skip: withoutRefusalShim }, () => {
  const listeners = '{ onError: (e) => heard.push(e.message), onEnd: () => heard.push("end") }';
  const { result } = runRefusingOneStart(`(globalThis.heard = [],
    [m.startCapture(${listeners}, () => {}), m.startLoopback(() => {}, 1, false, ${listeners})])`, `
    await t.sleep(100);
    return { refused, heard };`, { scenario: `${machine}${audio}` });
  assert.deepEqual(result, { refused: [false, false], heard: ['Thread nao pode ser criada', 'Thread nao pode ser criada'] });
});
