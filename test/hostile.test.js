'use strict';
// Every export called with values a careless or hostile caller may pass:
// each call answers what the export defines or throws a JavaScript error,
// nothing crashes, hangs or leaks, and the module keeps working afterwards.
const assert = require('node:assert/strict');
const { test } = require('node:test');
const { runModule, traced, needsStandIns } = require('./helpers');

const scenario = 'adapter 0x1002 AMD\noutput 1 0 0\namf-runtime present\ncapture free-running\nencoder packet-bytes 64\n' +
  'tone 48 1\nendpoint present\nsession 4242 1\nprocess 4242 C:\\app.exe\nwindow 4242 0 0 640 480 App\n';

// The values, made in the child; `reenter` Proxies and getters call back into the module.
const values = `
  const throwing = new Proxy({}, { get() { throw new RangeError('trap'); }, has() { throw new RangeError('trap'); } });
  const reentering = new Proxy({}, { has: (t, key) => { m.stopCapture(); m.startCapture({}, () => {}); m.stopLoopback(); return key === 'fps'; },
    get: () => { m.setBitrate(5); m.requestKeyframe(); return 30; } });
  const getters = { get fps() { throw new Error('getter'); }, get bitrate() { m.stopCapture(); return 1; } };
  const values = [undefined, null, NaN, Infinity, -Infinity, -0, 2 ** 31, 2 ** 53, 2 ** 63, -(2 ** 63), 10n, -(2n ** 70n),
    '', '123', 'x', Symbol('s'), [], [1, 2], () => {}, function named() {}, Object.freeze({ fps: 5 }), Object.create(null),
    throwing, reentering, getters, new Date(0), /re/, new Proxy(() => {}, { apply() { throw new Error('apply'); } })];`;

test('hostile arguments to every export: defined results or errors, then a normal stream', { skip: needsStandIns }, () => {
  const { result, trace } = runModule(`
    ${values}
    let uncaught = 0;
    process.on('uncaughtException', () => { uncaught++; });
    const outcomes = {};
    const note = (name, kind) => { outcomes[name] = outcomes[name] || {}; outcomes[name][kind] = (outcomes[name][kind] || 0) + 1; };
    const call = (name, fn, expect) => {
      try {
        const answer = fn();
        note(name, expect(answer) ? 'answer' : 'WRONG ' + typeof answer);
      } catch (error) {
        note(name, error instanceof Error ? 'error:' + error.constructor.name : 'THREW A NON-ERROR');
      }
      m.stopCapture();
      m.stopLoopback();
    };
    const isBool = (v) => typeof v === 'boolean';
    const isUndefined = (v) => v === undefined;
    // A stream that started is stopped at once.
    const isHandle = (h) => {
      const shaped = typeof h === 'object' && typeof h.stop === 'function' && typeof h.setPaused === 'function';
      if (shaped) h.stop();
      return shaped;
    };
    const cb = () => {};
    const thrower = () => { throw new Error('callback'); };
    let calls = 0;
    for (const v of values) {
      const wrap = (name, fn, expect) => { calls++; call(name, fn, expect); };
      wrap('hello', () => m.hello(v, v), (r) => r.ok === true && r.msg === 'tarvim native carregado');
      wrap('amfAvailable', () => m.amfAvailable(v), isBool);
      wrap('primaryGpu', () => m.primaryGpu(v), (r) => Object.keys(r).join() === 'name,vendor');
      wrap('probeAmf', () => m.probeAmf(v), (r) => r.ok === true);
      wrap('benchCapture monitor', () => m.benchCapture(v, 60, 1), (r) => r.ok === true);
      // A rate outside the encoder's 1 to 120 is refused by it, with the reason.
      wrap('benchCapture fps', () => m.benchCapture(0, v, 1), (r) => r.ok === true || typeof r.reason === 'string');
      // Large positive durations would measure for that long: only the others here.
      if (!(typeof v === 'number' && v > 1000))
        wrap('benchCapture duration', () => m.benchCapture(0, 60, v), (r) => r.ok === true);
      wrap('startCapture options', () => m.startCapture(v, cb), isBool);
      wrap('startCapture callback', () => m.startCapture({}, v), isBool);
      wrap('startCapture both', () => m.startCapture(v, v), isBool);
      wrap('startCapture throwing callback', () => m.startCapture(v, thrower), isBool);
      wrap('stopCapture', () => m.stopCapture(v), isUndefined);
      wrap('requestKeyframe', () => { m.startCapture({}, cb); return m.requestKeyframe(v); }, isUndefined);
      wrap('setBitrate', () => { m.startCapture({}, cb); return m.setBitrate(v); }, isUndefined);
      wrap('startLoopback callback', () => m.startLoopback(v), isBool);
      wrap('startLoopback pid', () => m.startLoopback(cb, v), isBool);
      wrap('startLoopback mode', () => m.startLoopback(cb, 1, v), isBool);
      wrap('stopLoopback', () => m.stopLoopback(v), isUndefined);
      wrap('listAudioSessions', () => m.listAudioSessions(v), (r) => Array.isArray(r) && r.length === 1);
      wrap('listMonitors', () => m.listMonitors(v), (r) => Array.isArray(r) && r.length === 1);
      wrap('listWindows', () => m.listWindows(v), (r) => Array.isArray(r) && r.length === 1);
      wrap('listEncoders', () => m.listEncoders(v), (r) => Array.isArray(r) && r.length === 2);
      wrap('openLoopbackStream options', () => m.openLoopbackStream(v, { onData: cb }), isHandle);
      wrap('openLoopbackStream listeners', () => m.openLoopbackStream({}, v), isHandle);
      wrap('openLoopbackStream onData', () => m.openLoopbackStream({}, { onData: v }), isHandle);
      wrap('openLoopbackStream setPaused', () => {
        const handle = m.openLoopbackStream({}, { onData: cb });
        try { return handle.setPaused(v); } finally { handle.stop(); }
      }, isUndefined);
      wrap('listAudioDevices', () => m.listAudioDevices(v), Array.isArray);
      wrap('openMicrophoneStream options', () => m.openMicrophoneStream(v, { onData: cb }), isHandle);
      wrap('openMicrophoneStream listeners', () => m.openMicrophoneStream({}, v), isHandle);
      wrap('openMicrophoneStream onData', () => m.openMicrophoneStream({}, { onData: v }), isHandle);
      wrap('openMicrophoneStream setPaused', () => {
        const handle = m.openMicrophoneStream({}, { onData: cb });
        try { return handle.setPaused(v); } finally { handle.stop(); }
      }, isUndefined);
    }
    // A stream whose callback throws keeps delivering.
    let thrown = 0;
    m.startCapture({}, () => { thrown++; throw new Error('every time'); });
    await t.waitFor(() => thrown >= 20);
    m.stopCapture();
    // Afterwards both streams still work.
    let packets = 0;
    let blocks = 0;
    const capture = m.startCapture({ fps: 30 }, () => { packets++; });
    const loopback = m.startLoopback(() => { blocks++; });
    await t.waitFor(() => packets >= 10 && blocks >= 10);
    m.stopCapture();
    m.stopLoopback();
    return { outcomes, calls, capture, loopback, uncaughtAtLeast: uncaught >= 20 };`, { scenario });
  const { outcomes, calls, capture, loopback, uncaughtAtLeast } = result;
  assert.deepEqual({ capture, loopback, uncaughtAtLeast }, { capture: true, loopback: true, uncaughtAtLeast: true });
  assert.ok(calls > 500, `${calls} calls`);
  // Every call answered the export's kind of result or threw an Error.
  for (const [name, kinds] of Object.entries(outcomes)) {
    for (const kind of Object.keys(kinds)) assert.ok(kind === 'answer' || kind.startsWith('error:'), `${name}: ${kind}`);
  }
  // Those that read no argument never throw; the number readers throw TypeErrors on non-numbers.
  for (const name of ['hello', 'amfAvailable', 'primaryGpu', 'probeAmf', 'stopCapture', 'stopLoopback', 'listAudioSessions', 'listMonitors', 'listWindows', 'listEncoders',
    'startCapture callback', 'startLoopback callback', 'startLoopback pid', 'startLoopback mode']) {
    assert.deepEqual(Object.keys(outcomes[name]), ['answer'], name);
  }
  assert.ok(outcomes.setBitrate['error:TypeError'] > 0 && outcomes['benchCapture fps']['error:TypeError'] > 0);
  assert.deepEqual(traced(trace, 'alive'), []);
});
