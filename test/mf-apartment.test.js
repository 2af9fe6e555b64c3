'use strict';
// The multithreaded apartment is kept for the process's life from the first
// Media Foundation stream (or listEncoders) on: otherwise COM unloads the
// transforms' DLLs each time the last thread leaves it, and each stream
// loads them again (under Wine, a statically linked transform DLL then
// keeps about 70 KiB at each unload: build-win/tools/mf_cycles.exe, from
// test/native/mf_cycles.cc, measures it).
const assert = require('node:assert/strict');
const { test } = require('node:test');
const { runModule, traced, onWindows } = require('./helpers');

const skip = onWindows ? 'counts calls on the stand-in COM' : false;
const machine = 'adapter 0x10DE NVIDIA GeForce RTX 4070\noutput 1 0 0 640 360\nmft sync software H264 Encoder MFT\n';

test('the apartment is kept once per process, before the first stream leaves it, across streams and listEncoders', { skip }, () => {
  const body = `
    const one = () => new Promise((resolve) => {
      let stopped = false;
      const started = m.startCapture({ encoder: 'mediafoundation', fps: 30, onEnd: resolve },
        () => { if (!stopped) { stopped = true; m.stopCapture(); } });
      if (!started) resolve();
    });
    const before = m.listEncoders().length;
    await one();
    await one();
    return { before, after: m.listEncoders().length };`;
  const { result, trace } = runModule(body, { scenario: machine });
  assert.ok(result.before > 0 && result.after === result.before);
  const calls = trace.filter((line) => line.startsWith('CoIncrementMTAUsage') || line.startsWith('CoUninitialize'));
  assert.equal(traced(calls, 'CoIncrementMTAUsage').length, 1);
  assert.equal(calls[0], 'CoIncrementMTAUsage -> 0x00000000');
  assert.ok(traced(calls, 'CoUninitialize').length >= 3, calls.join('\n')); // listEncoders' thread, two streams
  assert.deepEqual(traced(trace, 'alive'), []);
});
