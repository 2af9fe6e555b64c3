'use strict';
// onError and onEnd of both streams: a worker that gives up says why, once,
// and every stream says when its last delivery has come.
const assert = require('node:assert/strict');
const { after, before, test } = require('node:test');
const { runModule, traced, needsStandIns, onWindows, installRuntime } = require('./helpers');

before(() => installRuntime(true));
after(() => installRuntime(false));

const machine = 'adapter 0x1002 AMD\noutput 1 0 0\namf-runtime present\ncapture free-running\nencoder packet-bytes 128\n';
const audio = 'endpoint present\ntone 480 10\n';

// Starts a stream whose listeners note what happens, in order; onError stops
// the stream from inside; the child ends once onEnd came.
const listen = (start, stop, stopAfter = 0) => `
  const events = [];
  let ended;
  const done = new Promise((resolve) => { ended = resolve; });
  const listeners = {
    onError(error) {
      events.push({ error: error instanceof Error && error.message, code: error.code });
      ${stop};
    },
    onEnd() { events.push('end'); ended(); },
  };
  let data = 0;
  const started = ${start}(() => {
    data++;
    if (events.includes('end')) events.push('data after the end');
    if (data === ${stopAfter}) ${stop};
  }, listeners);
  const timer = setTimeout(ended, 8000);
  await done;
  clearTimeout(timer);
  await t.sleep(50);
  return { started, events, data };`;
const capture = (stopAfter) => listen('((cb, l) => m.startCapture({ fps: 30, ...l }, cb))', 'm.stopCapture()', stopAfter);
const loopback = (stopAfter) => listen('((cb, l) => m.startLoopback(cb, undefined, undefined, l))', 'm.stopLoopback()', stopAfter);

test('capture: a failed set-up step reaches onError with its name and code, then onEnd', () => {
  const cases = [
    ['amf-fail InitDX11 18', 'InitDX11 falhou', 18],
    ['amf-fail CreateComponent AMFDisplayCapture 17', 'CreateComponent(DisplayCapture) falhou', 17],
    ['amf-fail Init AMFVideoConverter 14', 'Converter Init falhou', 14],
    ['amf-fail Init AMFVideoEncoderVCE_AVC 30', 'Encoder Init falhou', 30],
  ];
  for (const [line, message, code] of cases) {
    const { result, trace } = runModule(capture(), { scenario: `${machine}${line}\n` });
    assert.deepEqual(result, { started: true, events: [{ error: message, code }, 'end'], data: 0 }, line);
    assert.deepEqual(traced(trace, 'alive'), []);
  }
});

test('capture: a display capture that keeps failing reports once and delivers nothing more', () => {
  const { result, trace } = runModule(capture(), { scenario: `${machine}amf-fail QueryOutput AMFDisplayCapture 18\n` });
  assert.deepEqual(result.events, [{ error: 'DisplayCapture QueryOutput falhou', code: 18 }, 'end']);
  assert.deepEqual(traced(trace, 'alive'), []);
});

test('onEnd follows the last delivery after a stop; without listeners nothing changes', () => {
  const { result } = runModule(capture(20), { scenario: machine });
  assert.equal(result.events.at(-1), 'end');
  assert.deepEqual(result.events, ['end']);
  assert.ok(result.data >= 20 && result.data <= 28, `${result.data} packets`); // the stop's, then at most a queue
  const silent = runModule(`
    const started = m.startCapture({}, () => {});
    await t.sleep(200);
    m.stopCapture();
    return started;`, { scenario: `${machine}amf-fail InitDX11 18\n` });
  assert.equal(silent.result, true);
});

test('loopback: a failed activation or set-up reaches onError, then onEnd', { skip: needsStandIns }, () => {
  const cases = [
    ['activation refuse 0x80070005', 'ActivateAudioInterfaceAsync falhou', 0x80070005],
    ['activation code 0x80070002', 'GetActivateResult falhou', 0x80070002],
    ['audio-fail Initialize 0x88890008', 'IAudioClient Initialize falhou', 0x88890008],
    ['audio-fail GetService 0x80004002', 'GetService falhou', 0x80004002],
    // A build before process loopback's says which one it needs; later steps' failures do not.
    ['windows-build 19045\nactivation code 0x80070002',
      'GetActivateResult falhou: loopback por processo requer o Windows build 20348 ou mais novo (este e o build 19045)', 0x80070002],
    ['windows-build 18362\nactivation refuse 0x80070005',
      'ActivateAudioInterfaceAsync falhou: loopback por processo requer o Windows build 20348 ou mais novo (este e o build 18362)', 0x80070005],
    ['windows-build 19045\naudio-fail Initialize 0x88890008', 'IAudioClient Initialize falhou', 0x88890008],
  ];
  for (const [line, message, code] of cases) {
    const { result, trace } = runModule(loopback(), { scenario: `${audio}${line}\n` });
    assert.deepEqual(result, { started: true, events: [{ error: message, code }, 'end'], data: 0 }, line);
    assert.deepEqual(traced(trace, 'alive'), []);
  }
  const stopped = runModule(loopback(10), { scenario: audio });
  assert.deepEqual(stopped.result.events, ['end']);
  assert.ok(stopped.result.data >= 10 && stopped.result.data <= 26, `${stopped.result.data} blocks`);
});

test('under Windows, Wine\'s failed activation reaches onError with its code and the build it needs', { skip: !onWindows && 'needs Wine\'s real activation' }, () => {
  const { result } = runModule(loopback());
  assert.equal(result.events.length, 2);
  assert.equal(result.events[1], 'end');
  assert.equal(result.events[0].code, 0x80070002);
  const build = /^GetActivateResult falhou: loopback por processo requer o Windows build 20348 ou mais novo \(este e o build (\d+)\)$/.exec(result.events[0].error);
  assert.ok(build && Number(build[1]) < 20348, result.events[0].error);
});

// Each delivery with its time: [microseconds of process.hrtime() at the callback, the arguments],
// and the reading of that clock just before the start.
const stamped = (start, stop, count) => `
  const seen = [];
  // The stand-in encoder's packets name their frame's hand-over and encoding times (ns).
  const videoStamps = (text) => ({ handedNs: Number((/handed (\\d+);/.exec(text) || [])[1]),
    capturedNs: Number((/captured (\\d+);/.exec(text) || [])[1]),
    encodedNs: Number((/;time (\\d+);/.exec(text) || [])[1]) });
  let done;
  const finished = new Promise((resolve) => { done = resolve; });
  const startedUs = Number(process.hrtime.bigint() / 1000n);
  ${start}((...args) => {
    const now = Number(process.hrtime.bigint() / 1000n);
    seen.push({ now, argc: args.length, frames: args[1], time: args[2], gap: args[3], uncertain: args[4],
      ...(args[0] instanceof Uint8Array ? videoStamps(args[0].toString('latin1', 0, 128)) : {}),
      stampedAt: args[0] instanceof Float32Array && args[0].length >= 3 ? (args[0][0] * 2 ** 34 + args[0][1] * 2 ** 17 + args[0][2]) / 1000 : undefined });
    if (seen.length === ${count}) { ${stop}; done(); }
  });
  await finished;
  return { startedUs, seen };`;
const median = (values) => [...values].sort((a, b) => a - b)[Math.floor(values.length / 2)];
const steps = (seen) => seen.slice(1).map((s, i) => s.time - seen[i].time);

test('capture timestamps: the capture moment on the clock of process.hrtime, one frame interval apart', () => {
  // With "FlipTimesamp" the time is the present's; without it, the loop's reading once the frame was handed over.
  for (const flip of ['present', 'none']) {
    const { result: { startedUs, seen: result } } = runModule(stamped('((cb) => m.startCapture({ fps: 30, timestamps: true }, cb))', 'm.stopCapture()', 15),
      { scenario: `adapter 0x1002 AMD\noutput 1 0 0\namf-runtime present\ncapture repeat-at-once\ncapture hand-late 20\ncapture flip-time ${flip}\n` });
    assert.ok(result.every((s) => s.argc === 3 && Number.isInteger(s.time)), flip);
    assert.ok(steps(result).every((step) => step > 0), `${flip}: rising`);
    assert.ok(Math.abs(median(steps(result)) - 1e6 / 30) < 2000, `${flip}: median step ${median(steps(result))} us at 30 fps`);
    for (const s of result) {
      // One clock with process.hrtime: each capture lies between the start and its callback.
      assert.ok(startedUs <= s.time && s.time <= s.now, `${flip}: captured ${s.time - startedUs} us after the start, called back ${s.now - s.time} us later`);
      // The stand-in names when its frame was presented, when its display capture handed it over
      // (20 ms later) and when its encoder took it.
      if (onWindows) continue;
      if (flip === 'present') {
        assert.equal(s.time, Math.floor(s.capturedNs / 1000), `${flip}: read at ${s.time} us, presented at ${s.capturedNs / 1000}`);
      } else {
        assert.ok(Math.floor(s.handedNs / 1000) <= s.time && s.time <= Math.ceil(s.encodedNs / 1000),
          `${flip}: read at ${s.time} us, handed over at ${s.handedNs / 1000}, encoded at ${s.encodedNs / 1000}`);
      }
    }
  }
});

test('loopback timestamps: the first frame\'s capture position, a block length apart; gaps are flagged', { skip: needsStandIns }, () => {
  const { result: { startedUs, seen: result } } = runModule(stamped('((cb) => m.startLoopback(cb, undefined, undefined, { timestamps: true }))', 'm.stopLoopback()', 20),
    { scenario: 'endpoint present\ntone 480 10 stamped\n' });
  assert.ok(result.every((s) => s.argc === 5 && Number.isInteger(s.time) && s.uncertain === false));
  // A gap is flagged exactly where sound was lost: where a block starts more
  // than half a packet after the previous one ended (on a machine too busy
  // to read the engine's 10 ms in time, the engine overwrites them).
  result.forEach((s, i) => {
    const lostUs = i === 0 ? 0 : s.time - (result[i - 1].time + (result[i - 1].frames * 1e6) / 48000);
    assert.equal(s.gap, lostUs > 5000, `block ${i}: gap ${s.gap}, ${lostUs} us after the previous block's end`);
  });
  assert.ok(steps(result).every((step) => step > 0), 'rising');
  assert.ok(Math.abs(median(steps(result)) - 10000) < 2000, `median step ${median(steps(result))} us for 480-frame blocks`);
  // One clock with process.hrtime: the stand-in stamped when it handed the
  // packet over, after it was ready at its position, and before the callback.
  for (const s of result) {
    assert.ok(startedUs <= s.time && s.time <= s.stampedAt && s.stampedAt <= s.now,
      `position ${s.time - startedUs} us after the start, handed over ${s.stampedAt - s.time} us later, called back ${s.now - s.stampedAt} us after that`);
  }
  const gaps = runModule(stamped('((cb) => m.startLoopback(cb, undefined, undefined, { timestamps: true }))', 'm.stopLoopback()', 3),
    { scenario: 'endpoint present\npacket 480\npacket 480 gap\npacket 480\n' });
  assert.deepEqual(gaps.result.seen.map((s) => s.gap), [false, true, false]);
  // Without the option: exactly the two arguments of before.
  const plain = runModule(stamped('((cb) => m.startLoopback(cb))', 'm.stopLoopback()', 2), { scenario: 'endpoint present\ntone 480 10\n' });
  assert.deepEqual(plain.result.seen.map((s) => s.argc), [2, 2]);
});

test('stopLoopback during the activation returns at once', (t) => {
  // On the stand-ins the completion is held back 500 ms; under Windows it is Wine's own.
  const { result } = runModule(`
    const times = [];
    for (let i = 0; i < 20; i++) {
      m.startLoopback(() => {});
      await t.sleep(5);
      const began = process.hrtime.bigint();
      m.stopLoopback();
      times.push(Number(process.hrtime.bigint() - began) / 1e6);
    }
    return times.sort((a, b) => a - b);`, { scenario: 'endpoint present\ntone 480 10\nactivation after 500\n' });
  // A stop that waited for the completion would take the 500 ms it is held
  // back; under half of that, whatever a busy machine adds.
  assert.ok(result[19] < 250, `stops took ${result.map((ms) => ms.toFixed(2)).join(', ')} ms`);
  t.diagnostic(`stopLoopback during the activation: median ${result[10].toFixed(3)} ms, max ${result[19].toFixed(3)} ms`);
});
