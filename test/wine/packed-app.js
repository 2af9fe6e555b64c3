'use strict';
// An application's first run of the installed package, in Windows' node.exe:
// copied into a fresh application folder after `npm install <tarball>` and run
// there, so `require('tarvim-native')` resolves as in any app. Every export
// must answer with its documented shape:
//   node packed-app.js bare   a machine without the AMF runtime
//   node packed-app.js amf    the stand-in AMF runtime in system32
// Prints one line per export and exits non-zero on the first wrong answer.
// With the runtime, the packets go to capture.h264 for the test to decode.
const assert = require('assert/strict');
const fs = require('fs');
const native = require('tarvim-native');

const withRuntime = process.argv[2] === 'amf';

function check(name, fn) {
  const answer = fn();
  console.log(`packed app: ${name} -> ${JSON.stringify(answer)}`);
  return answer;
}

function waitFor(predicate, ms) {
  return new Promise((resolve, reject) => {
    const started = Date.now();
    const timer = setInterval(() => {
      if (predicate()) { clearInterval(timer); resolve(); }
      else if (Date.now() - started > ms) { clearInterval(timer); reject(new Error(`nothing after ${ms} ms`)); }
    }, 10);
  });
}

async function main() {
  console.log(`packed app: node ${process.version}, ${withRuntime ? 'with' : 'without'} the AMF runtime`);
  assert.deepEqual(Object.keys(native).sort(), ['amfAvailable', 'benchCapture', 'hello', 'listAudioDevices', 'listAudioSessions',
    'listEncoders', 'listMonitors', 'listWindows', 'openCapture', 'openLoopback', 'openLoopbackStream', 'openMicrophone', 'openMicrophoneStream',
    'primaryGpu', 'probeAmf', 'requestKeyframe', 'setBitrate', 'startCapture', 'startLoopback', 'stopCapture', 'stopLoopback']);
  assert.deepEqual(check('hello', () => native.hello()), { ok: true, msg: 'tarvim native carregado', platform: 'win32' });
  const gpu = check('primaryGpu', () => native.primaryGpu());
  assert.equal(typeof gpu.name, 'string');
  assert.ok(['AMD', 'NVIDIA', 'Intel', 'outro', '?'].includes(gpu.vendor), gpu.vendor);
  // An encoder opens only with the runtime, on the AMD adapter the test prefix shows.
  assert.equal(check('amfAvailable', () => native.amfAvailable()), withRuntime && gpu.vendor === 'AMD');
  const monitors = check('listMonitors', () => native.listMonitors());
  assert.ok(monitors.length >= 1 && monitors[0].primary, JSON.stringify(monitors));
  const windows = check('listWindows', () => native.listWindows());
  assert.ok(Array.isArray(windows) && windows.every((w) => typeof w.handle === 'number' && w.title.length > 0),
    JSON.stringify(windows));

  const probe = check('probeAmf', () => native.probeAmf());
  const bench = check('benchCapture', () => native.benchCapture(0, 30, 300));
  if (withRuntime) {
    assert.equal(probe.ok, true);
    assert.deepEqual(probe.cases.map((c) => c.res),
      ['1920x1080@60', '1920x1080@120', '2560x1440@60', '3840x2160@60', '3840x2160@120']);
    assert.equal(bench.ok, true);
    assert.ok(bench.encoded > 0, 'benchCapture encoded nothing');
  } else {
    assert.deepEqual(probe, { ok: false, reason: 'AMF nao inicializou (driver AMD?)' });
    assert.deepEqual(bench, { ok: false, reason: 'AMF nao inicializou' });
  }

  const packets = [];
  let captureEnded = false;
  const started = check('startCapture', () => native.startCapture({ fps: 30, onEnd: () => { captureEnded = true; } },
    (packet, keyframe) => packets.push({ packet, keyframe })));
  assert.equal(started, withRuntime && monitors[0].amf);
  if (started) {
    assert.equal(native.requestKeyframe(), undefined);
    assert.equal(native.setBitrate(2e6), undefined);
    await waitFor(() => packets.length >= 5, 10000);
    assert.equal(native.stopCapture(), undefined);
    await waitFor(() => captureEnded, 5000);
    assert.equal(packets[0].keyframe, true);
    assert.ok(packets.every((p) => p.packet.length > 0));
    fs.writeFileSync('capture.h264', Buffer.concat(packets.map((p) => p.packet)));
    console.log(`packed app: capture delivered ${packets.length} packets, then onEnd`);
  } else {
    assert.equal(native.stopCapture(), undefined);
  }

  // Wine's process-loopback activation fails; that must reach onError, and the stream end cleanly.
  let loopbackError = null;
  let loopbackEnded = false;
  assert.equal(check('startLoopback', () => native.startLoopback(() => {}, process.pid, true, {
    onError: (error) => { loopbackError = error; },
    onEnd: () => { loopbackEnded = true; },
  })), true);
  await waitFor(() => loopbackError !== null, 10000);
  assert.ok(loopbackError instanceof Error && typeof loopbackError.code === 'number');
  console.log(`packed app: startLoopback onError "${loopbackError.message}" code 0x${loopbackError.code.toString(16)}`);
  assert.equal(native.stopLoopback(), undefined);
  await waitFor(() => loopbackEnded, 5000);

  const sessions = check('listAudioSessions', () => native.listAudioSessions());
  assert.ok(Array.isArray(sessions));
  for (const s of sessions) {
    assert.equal(typeof s.pid, 'number');
    assert.equal(typeof s.name, 'string');
    assert.equal(typeof s.active, 'boolean');
  }
  console.log('packed app: every export answered');
}

main().catch((error) => {
  console.error(`packed app: ${error.stack || error}`);
  process.exit(1);
});
