'use strict';
const assert = require('node:assert/strict');
const { execFileSync } = require('node:child_process');
const { test } = require('node:test');
const { Worker } = require('node:worker_threads');
const { modulePath, apiVersionProbe } = require('./helpers');

const exportNames = [
  'hello',
  'amfAvailable',
  'primaryGpu',
  'probeAmf',
  'benchCapture',
  'startCapture',
  'stopCapture',
  'requestKeyframe',
  'setBitrate',
  'startLoopback',
  'stopLoopback',
  'listAudioSessions',
  'listMonitors',
  'listWindows',
  'listEncoders',
  'openLoopbackStream',
  'listAudioDevices',
  'openMicrophoneStream',
];
// What the package entry adds beside them, written in JavaScript.
const streamNames = ['openCapture', 'openLoopback', 'openMicrophone'];

const greeting = { ok: true, msg: 'tarvim native carregado', platform: 'win32' };

const sanitizerBuild = process.env.TARVIM_TEST_BUILD_DIR ? 'the package entry loads build/Release, not the sanitizer build' : false;
test('the package entry hands over the module exports object itself, with the stream functions added', { skip: sanitizerBuild }, () => {
  assert.equal(require('..'), require(modulePath));
  assert.deepEqual(Object.keys(require('..')), [...exportNames, ...streamNames]);
  for (const name of streamNames) assert.equal(typeof require('..')[name], 'function', name);
});

// The package entry, when this process loaded it, added its own.
const loadedNames = () => (sanitizerBuild ? exportNames : [...exportNames, ...streamNames]);

test('exports are the functions in table order, each with an empty name', () => {
  const m = require(modulePath);
  assert.deepEqual(Object.keys(m), loadedNames());
  for (const name of exportNames) {
    assert.equal(typeof m[name], 'function', name);
    assert.equal(m[name].name, '', name);
  }
});

test('hello answers the greeting with its keys in order, whatever it is given', () => {
  const m = require(modulePath);
  for (const args of [[], [1, 'x', null], [{ a: 1 }, () => {}, undefined, Symbol('s')]]) {
    const answer = m.hello(...args);
    assert.deepEqual(answer, greeting);
    assert.deepEqual(Object.keys(answer), ['ok', 'msg', 'platform']);
  }
  assert.notEqual(m.hello(), m.hello());
});

test('the module answers Node-API version 8 before any registration', () => {
  const out = execFileSync(apiVersionProbe, [modulePath], { encoding: 'utf8' });
  assert.equal(out.trim(), '8');
});

test('a worker thread gets its own set of function objects', async () => {
  const m = require(modulePath);
  const worker = new Worker(
    `const { parentPort, workerData } = require('worker_threads');
     const m = require(workerData);
     parentPort.postMessage({ keys: Object.keys(m), hello: m.hello(), gpu: m.primaryGpu(),
       names: Object.values(m).map((f) => f.name) });`,
    { eval: true, workerData: modulePath });
  const [message] = await Promise.all([
    new Promise((resolve, reject) => { worker.once('message', resolve); worker.once('error', reject); }),
    new Promise((resolve) => worker.once('exit', resolve)),
  ]);
  assert.deepEqual(message.keys, exportNames);
  assert.deepEqual(message.hello, greeting);
  assert.deepEqual(message.gpu, m.primaryGpu());
  assert.ok(message.names.every((name) => name === ''));
  // Functions cannot cross threads, so compare against a second load here:
  // the main thread's set stays usable and unchanged after the worker ends.
  assert.deepEqual(Object.keys(m), loadedNames());
  assert.deepEqual(m.hello(), greeting);
});
