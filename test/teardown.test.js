'use strict';
// An environment that ends while one of its threads is inside an export: a
// worker terminated mid-call, or the process exiting while a worker calls.
// The host must go on (or exit with its own status), never abort.
const assert = require('node:assert/strict');
const { after, before, test } = require('node:test');
const { runModule, traced, installRuntime, modulePath, onWindows } = require('./helpers');

// Under Windows the AMF paths use the stand-in runtime in system32 and the
// audio paths Wine's real Core Audio.
before(() => installRuntime(true));
after(() => installRuntime(false));

const scenario = 'adapter 0x1002 AMD\noutput 1 0 0\namf-runtime present\ncapture free-running\n' +
  'encoder packet-bytes 64\ntone 48 1\nendpoint present\nsession 4242 1\nprocess 4242 C:\\app.exe\n';

// Runs in the worker: `calls` in a loop, forever, with a turn of the event
// loop between rounds, as a worker that serves requests has. Options are
// read through getters, so a termination can also land inside an option read.
const workerBody = (calls) => `
  const { parentPort } = require('worker_threads');
  const m = require(process.env.TARVIM_MODULE);
  const options = { get fps() { return 30; }, get maxHeight() { return 360; }, get bitrate() { return 1e6; } };
  const cb = () => {};
  parentPort.postMessage('ready');
  (async () => { for (;;) { ${calls} await new Promise((resolve) => setImmediate(resolve)); } })();`;

const everyExport = `
  m.hello(); m.amfAvailable(); m.primaryGpu(); m.probeAmf(); m.benchCapture(0, 60, 20);
  m.startCapture(options, cb); m.setBitrate(2e6); m.requestKeyframe(); m.stopCapture();
  m.startLoopback(cb, 4242, true); m.stopLoopback(); m.listAudioSessions();
  const loop = m.openLoopbackStream({ get processId() { return 4242; } }, { onData: cb }); loop.setPaused(true); loop.stop();
  const mic = m.openMicrophoneStream({ get device() { return 'mic-1'; } }, { onData: cb }); mic.setPaused(true); mic.stop();
  m.listAudioDevices();`;

// Starts a worker on `calls`; resolves with it once it runs them.
const startWorker = `
  const { Worker } = require('worker_threads');
  const startWorker = (calls) => new Promise((resolve, reject) => {
    const w = new Worker(calls, { eval: true, env: { ...process.env, TARVIM_MODULE: ${JSON.stringify(modulePath)} } });
    w.once('message', () => resolve(w));
    w.once('error', reject);
  });`;

function run(body, options = {}) {
  return runModule(`${startWorker}\n${body}`,
    { scenario, ...options });
}

test('a worker terminated inside a long benchCapture leaves the process running', () => {
  const { result, trace } = run(`
    const w = await startWorker(${JSON.stringify(workerBody('m.benchCapture(0, 60, 500);'))});
    await t.sleep(100);
    await w.terminate();
    // The module still answers on the main thread.
    const bench = m.benchCapture(0, 60, 50);
    return { bench: bench.ok };`);
  assert.deepEqual(result, { bench: true });
  assert.deepEqual(traced(trace, 'alive'), []);
});

// Under Wine each round costs seconds (DXGI alone takes 170 ms a call).
const rounds = onWindows ? 8 : 40;

test('workers terminated at random moments inside every export', () => {
  const { result, trace } = run(`
    const rounds = ${rounds};
    for (let i = 0; i < rounds; i++) {
      const w = await startWorker(${JSON.stringify(workerBody(everyExport))});
      await t.sleep(Math.random() * 60);
      await w.terminate();
    }
    return { rounds, hello: m.hello().ok, started: m.startCapture({}, () => {}) && (m.stopCapture(), true) };`);
  assert.deepEqual(result, { rounds, hello: true, started: true });
  assert.deepEqual(traced(trace, 'alive'), []);
});

test('process.exit on the main thread while a worker is inside an export ends with that status', () => {
  for (const calls of ['m.benchCapture(0, 60, 500);', everyExport]) {
    const { trace } = run(`
      await startWorker(${JSON.stringify(workerBody(calls))});
      await t.sleep(50 + Math.random() * 100);
      process.exit(3);`, { status: 3 });
    assert.deepEqual(traced(trace, 'alive'), [], calls);
  }
});
