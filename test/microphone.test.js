'use strict';
// Capture devices on the stand-in Windows: the device list, a microphone
// stream converted by the engine to 48 kHz float, the default device
// followed when it is removed, a named device's removal ending the stream,
// and the stop and the process's exit with streams running.
const assert = require('node:assert/strict');
const { test } = require('node:test');
const { spawnSync } = require('node:child_process');
const fs = require('node:fs');
const path = require('node:path');
const { runModule, traced, needsStandIns, buildDir, onWindows, tempDir, modulePath } = require('./helpers');

const handles = /^(event|process|timer)#/;

// Every interface and handle made was given back once, and none was left.
function assertReleased(trace) {
  for (const name of traced(trace, 'create ').map((line) => line.slice(7))) {
    if (handles.test(name)) {
      assert.deepEqual(trace.filter((line) => line === `CloseHandle ${name}`), [`CloseHandle ${name}`], name);
    } else {
      assert.equal(traced(trace, `release ${name} `).at(-1), `release ${name} 0`, name);
    }
  }
  assert.deepEqual(traced(trace, 'alive'), []);
  assert.ok(trace.includes('exit windows'));
  assert.equal(traced(trace, 'RegisterEndpointNotificationCallback').length,
    traced(trace, 'UnregisterEndpointNotificationCallback').length);
}

// In the child: records a stream until `until(state)` is true (or `ms`
// passed), then stops it and reports what came. Each block keeps its frames,
// time, gap flag, the format in force and the tone's frequency measured by
// its rising zero crossings (first channel).
const recorder = `
  function record(options, { ms = 3000, until = () => false } = {}) {
    return new Promise((resolve) => {
      const state = { blocks: [], formats: [], errors: [], ended: false, afterEnd: 0 };
      let last = 0, crossings = 0, counted = 0, format = null;
      const handle = m.openMicrophoneStream(options, {
        onFormat(f) { format = f; state.formats.push(f); },
        onData(samples, frames, timeUs, followsGap) {
          if (state.ended) { state.afterEnd++; return; }
          const channels = format ? format.channels : 0;
          let rising = 0;
          for (let i = 0; i < frames; i++) {
            const v = samples[i * channels];
            if (last < 0 && v >= 0) rising++;
            last = v;
          }
          state.blocks.push({ frames, timeUs, followsGap, channels, length: samples.length,
            isFloat32: samples instanceof Float32Array, rising });
          if (until(state)) finish();
        },
        // A failure before the first onFormat is a refused start: no onEnd follows.
        onError(e) {
          state.errors.push({ message: e.message, kind: e.kind, code: e.code });
          if (state.formats.length === 0) setTimeout(() => resolve(state), 200);
        },
        onEnd() { state.ended = true; setTimeout(() => resolve(state), 50); },
      });
      const timer = setTimeout(finish, ms);
      function finish() { clearTimeout(timer); handle.stop(); }
    });
  }
  // The frequency over a run of blocks, from their rising crossings.
  function pitch(blocks) {
    const frames = blocks.reduce((n, b) => n + b.frames, 0);
    return blocks.reduce((n, b) => n + b.rising, 0) * 48000 / frames;
  }`;

const devices = `endpoint present
capture-endpoint mic-1 default tone 440 Microfone USB (Áudio) ção
capture-endpoint mic-2 default tone 1000 level 0.5 format 44100 1 16 Headset «2»
capture-endpoint line-1 other tone 300 format 96000 2 32 Line In
`;

test('listAudioDevices: both kinds, the default of each, states as words, names in UTF-8', { skip: needsStandIns }, () => {
  const { result, trace } = runModule(`${recorder}
    const before = m.listAudioDevices();
    // Removed 200 ms after the first activation.
    await record({}, { ms: 400 });
    return { before, after: m.listAudioDevices() };`,
  { scenario: `${devices}capture-endpoint-removed 200 mic-1\n` });
  const render = { id: '{0.0.0.00000000}.{render-1}', name: 'Alto-falantes (stand-in)', kind: 'render', isDefault: true, state: 'active' };
  assert.deepEqual(result.before, [
    { id: 'mic-1', name: 'Microfone USB (Áudio) ção', kind: 'capture', isDefault: true, state: 'active' },
    { id: 'mic-2', name: 'Headset «2»', kind: 'capture', isDefault: false, state: 'active' },
    { id: 'line-1', name: 'Line In', kind: 'capture', isDefault: false, state: 'active' },
    render,
  ]);
  assert.deepEqual(result.after.map((d) => [d.id, d.isDefault, d.state]), [
    ['mic-1', false, 'notPresent'], ['mic-2', true, 'active'], ['line-1', false, 'active'], [render.id, true, 'active'],
  ]);
  assertReleased(trace);
});

test('listAudioDevices: a machine without sound devices lists none; one without a default capture device marks none', { skip: needsStandIns }, () => {
  assert.deepEqual(runModule('return m.listAudioDevices();', { scenario: '' }).result, []);
  const { result } = runModule('return m.listAudioDevices();', { scenario: 'capture-endpoint line-1 other tone 300 Line In\n' });
  assert.deepEqual(result, [{ id: 'line-1', name: 'Line In', kind: 'capture', isDefault: false, state: 'active' }]);
});

// A device in its own format is recorded at 48 kHz float in its channel count
// (or the channels asked for), its tone at its own pitch.
const formats = [
  // [format line, options, channels heard, tone]
  ['format 44100 1 16', {}, 1, 1000],
  ['format 96000 2 32', {}, 2, 1000],
  ['format 22050 2 16', {}, 2, 440],
  ['', {}, 2, 440], // the default: 48000 2 float
  ['format 44100 1 16', { channels: 2 }, 2, 1000],
  ['format 48000 2 32', { channels: 1 }, 1, 1000],
  ['format 16000 4 16', {}, 4, 440], // more than two channels: the extensible form
];
test('a device in its own format records at 48 kHz float with its tone at the right pitch', { skip: needsStandIns }, () => {
  for (const [format, options, channels, hz] of formats) {
    const title = `${format || 'default format'} ${JSON.stringify(options)}`;
    const { result, trace } = runModule(`${recorder}
      const state = await record(${JSON.stringify(options)}, { until: (s) => s.blocks.length >= 120 });
      return { state, measured: pitch(state.blocks.slice(2)) };`,
    { scenario: `capture-endpoint mic-1 default tone ${hz} ${format} Microfone\n` });
    const { state, measured } = result;
    assert.deepEqual(state.formats, [{ channels, sampleRate: 48000 }], title);
    assert.deepEqual(state.errors, [], title);
    assert.ok(state.blocks.every((b) => b.isFloat32 && b.channels === channels && b.length === b.frames * channels), title);
    assert.ok(Math.abs(measured - hz) / hz < 0.01, `${title}: ${measured} Hz for ${hz} Hz`);
    // About 48 000 frames a second of the device's time, whatever its rate.
    const first = state.blocks[0], lastBlock = state.blocks.at(-1);
    const frames = state.blocks.slice(0, -1).reduce((n, b) => n + b.frames, 0);
    const rate = frames / ((lastBlock.timeUs - first.timeUs) / 1e6);
    assert.ok(Math.abs(rate - 48000) < 480, `${title}: ${rate} frames/s`);
    // Shared mode, event-driven, with the engine's conversion to float at 48 kHz.
    assert.deepEqual(traced(trace, 'Initialize capture-endpoint-client').map((line) => line.replace(/#\d+/, '')),
      [`Initialize capture-endpoint-client flags 0x88040000 format ${channels > 2 ? 65534 : 3} ${channels} 48000 32 -> 0x00000000`], title);
    assertReleased(trace);
  }
});

test('removing the default device mid-stream: the next default takes over, the first block after follows a gap', { skip: needsStandIns }, () => {
  const { result, trace } = runModule(`${recorder}
    const state = await record({}, { until: (s) => s.blocks.filter((b) => b.channels === 1).length >= 60 });
    const gap = state.blocks.findIndex((b) => b.followsGap);
    return { state, gap, before: pitch(state.blocks.slice(2, gap)), after: pitch(state.blocks.slice(gap + 2)) };`,
  { scenario: `${devices}capture-endpoint-removed 300 mic-1\n` });
  const { state, gap, before, after } = result;
  assert.deepEqual(state.errors, []);
  // mic-1 is stereo, mic-2 mono: onFormat tells the change before its first block.
  assert.deepEqual(state.formats, [{ channels: 2, sampleRate: 48000 }, { channels: 1, sampleRate: 48000 }]);
  assert.ok(gap > 10, `the gap at block ${gap}`);
  assert.equal(state.blocks.filter((b) => b.followsGap).length, 1);
  assert.ok(state.blocks.slice(0, gap).every((b) => b.channels === 2));
  assert.ok(state.blocks.slice(gap).every((b) => b.channels === 1));
  assert.ok(Math.abs(before - 440) < 5, `${before} Hz before`);
  assert.ok(Math.abs(after - 1000) < 10, `${after} Hz after`);
  // Time goes on across the switch.
  assert.ok(state.blocks[gap].timeUs > state.blocks[gap - 1].timeUs);
  assert.equal(traced(trace, 'Initialize capture-endpoint-client').length, 2);
  assertReleased(trace);
});

const lost = [
  // [title, scenario, options, kind]
  ['a named device removed', `${devices}capture-endpoint-removed 300 line-1\n`, { device: 'line-1' }, 'ERR_DEVICE_LOST'],
  ['the default removed with no other default', 'capture-endpoint mic-1 default tone 440 Mic\ncapture-endpoint line-1 other tone 300 Line\ncapture-endpoint-removed 300 mic-1\n', {},
    'ERR_NO_AUDIO_DEVICE'],
];
for (const [title, scenario, options, kind] of lost) {
  test(`${title}: the stream ends with ${kind} after what was recorded`, { skip: needsStandIns }, () => {
    const { result, trace } = runModule(`${recorder}
      return await record(${JSON.stringify(options)}, { ms: 5000 });`, { scenario });
    assert.equal(result.errors.length, 1);
    assert.equal(result.errors[0].kind, kind);
    assert.match(result.errors[0].message, /^(Dispositivo de captura removido|Nenhum dispositivo de captura padrao)$/);
    assert.ok(result.ended);
    assert.equal(result.afterEnd, 0);
    // About 300 ms of sound came first, none after a gap.
    const frames = result.blocks.reduce((n, b) => n + b.frames, 0);
    assert.ok(frames > 0.2 * 48000 && frames < 0.5 * 48000, `${frames} frames`);
    assert.ok(result.blocks.every((b) => !b.followsGap));
    assertReleased(trace);
  });
}

test('a device that does not exist, or no capture device at all, refuses the start with ERR_NO_AUDIO_DEVICE', { skip: needsStandIns }, () => {
  for (const [scenario, options, message] of [
    [devices, { device: 'nope' }, 'Dispositivo de captura nao encontrado'],
    ['endpoint present\n', {}, 'Nenhum dispositivo de captura padrao'],
  ]) {
    const { result, trace } = runModule(`${recorder} return await record(${JSON.stringify(options)});`, { scenario });
    assert.deepEqual(result.errors.map((e) => [e.kind, e.message]), [['ERR_NO_AUDIO_DEVICE', message]]);
    assert.deepEqual(result.blocks, []);
    assert.deepEqual(result.formats, []);
    assert.equal(result.ended, false);
    assertReleased(trace);
  }
});

test('two streams at once, each of its own device', { skip: needsStandIns }, () => {
  const { result, trace } = runModule(`${recorder}
    const enough = { until: (s) => s.blocks.length >= 60 };
    const [a, b] = await Promise.all([record({ device: 'mic-2' }, enough), record({ device: 'line-1' }, enough)]);
    return [pitch(a.blocks.slice(2)), pitch(b.blocks.slice(2)), a.formats, b.formats];`, { scenario: devices });
  assert.ok(Math.abs(result[0] - 1000) < 10, `${result[0]} Hz`);
  assert.ok(Math.abs(result[1] - 300) < 3, `${result[1]} Hz`);
  assert.deepEqual(result.slice(2), [[{ channels: 1, sampleRate: 48000 }], [{ channels: 2, sampleRate: 48000 }]]);
  assertReleased(trace);
});

test('stop: onEnd follows the last block, nothing after it; a second stop and setPaused after it do nothing', { skip: needsStandIns }, () => {
  const { result, trace } = runModule(`
    const seen = [];
    await new Promise((resolve) => {
      const h = m.openMicrophoneStream(undefined, {
        onData(s, frames) { seen.push('data'); if (seen.length === 5) { h.stop(); h.stop(); h.setPaused(true); seen.push('stopped'); } },
        onEnd() { seen.push('end'); setTimeout(resolve, 100); },
      });
    });
    return seen;`, { scenario: devices });
  assert.equal(result.at(-1), 'end');
  const stopped = result.indexOf('stopped');
  // What was handed over before the stop still comes, then onEnd.
  assert.ok(result.slice(stopped + 1, -1).every((entry) => entry === 'data'));
  assertReleased(trace);
});

test('setPaused: nothing more is handed over while paused; what the buffer could not keep is a gap in the device\'s time, flagged', { skip: needsStandIns }, () => {
  const { result } = runModule(`
    const blocks = [];
    let phase = 'before', pausedAt = 0, resumedAt = 0;
    await new Promise((resolve) => {
      const h = m.openMicrophoneStream({ bufferMs: 100 }, {
        onData(s, frames, timeUs, gap) { blocks.push({ frames, gap, timeUs, phase }); },
        onEnd: resolve,
      });
      setTimeout(() => { h.setPaused(true); phase = 'paused'; pausedAt = performance.now(); }, 200);
      setTimeout(() => { h.setPaused(false); phase = 'after'; resumedAt = performance.now(); }, 700);
      setTimeout(() => h.stop(), 900);
    });
    return { blocks, pausedMs: resumedAt - pausedAt };`, { scenario: devices });
  const { blocks, pausedMs } = result;
  // While paused, at most what the channel held already (16 deliveries).
  assert.ok(blocks.filter((b) => b.phase === 'paused').length <= 16);
  const gap = blocks.findIndex((b) => b.gap && b.phase === 'after');
  assert.ok(gap > 0, 'a block after the pause follows a gap');
  // The device's time missing there: the pause less the 100 ms the buffer kept.
  const before = blocks[gap - 1];
  const missingMs = (blocks[gap].timeUs - before.timeUs) / 1000 - before.frames / 48;
  assert.ok(missingMs >= 350 && missingMs <= pausedMs + 20, `${missingMs} ms missing of a ${pausedMs} ms pause`);
  assert.ok(blocks.slice(gap).some((b) => b.phase === 'after'));
});

test('process exit with streams running ends them: the workers joined, everything released', { skip: needsStandIns }, () => {
  for (const exit of ['process.exit(0);', 'process.exitCode = 0; /* the loop ends by itself */ h1.stop(); h2.stop();']) {
    const { trace } = runModule(`
      let blocks = 0;
      const h1 = m.openMicrophoneStream({}, { onData() { blocks++; } });
      const h2 = m.openMicrophoneStream({ device: 'line-1' }, { onData() { blocks++; } });
      await new Promise((resolve) => setTimeout(resolve, 150));
      ${exit}`, { scenario: devices });
    assert.ok(traced(trace, 'Initialize capture-endpoint-client').length === 2, exit);
    assertReleased(trace);
  }
});

test('a worker thread that ends with streams running stops them as its environment ends', { skip: needsStandIns }, () => {
  const { result, trace } = runModule(`
    const { Worker } = require('worker_threads');
    const w = new Worker(\`
      const { parentPort } = require('worker_threads');
      const m = require(\${JSON.stringify(${JSON.stringify(modulePath)})});
      let blocks = 0;
      m.openMicrophoneStream({}, { onData() { if (++blocks === 5) parentPort.postMessage('running'); } });
      m.openMicrophoneStream({ device: 'line-1' }, { onData() {} });\`, { eval: true });
    await new Promise((resolve) => w.once('message', resolve));
    return await w.terminate();`, { scenario: devices });
  assert.equal(result, 1);
  assert.equal(traced(trace, 'Initialize capture-endpoint-client').length, 2);
  assertReleased(trace);
});

test('wrong options and listeners throw at once with ERR_INVALID_OPTION naming them; nothing starts', { skip: needsStandIns }, () => {
  const { result, trace } = runModule(`
    const onData = () => {};
    const cases = [
      [{ device: 42 }, { onData }],
      [{ device: '' }, { onData }],
      [{ channels: 0 }, { onData }],
      [{ channels: 1.5 }, { onData }],
      [{ bufferMs: '100' }, { onData }],
      [{ bufferMs: 50 }, { onData }],
      [{ get device() { throw new Error('getter'); } }, { onData }],
      [7, { onData }],
      [{}, {}],
      [{}, { onData, onError: 'no' }],
      [{}, undefined],
    ];
    return cases.map(([options, listeners]) => {
      try { m.openMicrophoneStream(options, listeners); return 'started'; } catch (e) { return [e.kind, e.option]; }
    });`, { scenario: devices });
  assert.deepEqual(result, [
    ['ERR_INVALID_OPTION', 'device'], ['ERR_INVALID_OPTION', 'device'], ['ERR_INVALID_OPTION', 'channels'],
    ['ERR_INVALID_OPTION', 'channels'], ['ERR_INVALID_OPTION', 'bufferMs'], ['ERR_INVALID_OPTION', 'bufferMs'],
    ['ERR_INVALID_OPTION', 'device'],
    ['ERR_INVALID_OPTION', 'options'], ['ERR_INVALID_OPTION', 'onData'], ['ERR_INVALID_OPTION', 'onError'],
    ['ERR_INVALID_OPTION', 'listeners'],
  ]);
  assert.deepEqual(traced(trace, 'Activate'), []);
});

test('the stand-in engine refuses a format other than the mix format unless asked to convert', { skip: needsStandIns }, () => {
  const tool = path.join(buildDir, 'tools', 'capture_endpoint_check');
  const dir = tempDir('endpoint');
  const scenario = path.join(dir, 'scenario.txt');
  fs.writeFileSync(scenario, 'capture-endpoint mic-1 default tone 1000 format 44100 1 16 Mic\n');
  const cases = [
    // [rate, channels, bits, convert, result]
    [44100, 1, 32, 0, '0x00000000'], // the mix format: float at the device's rate and channels
    [48000, 2, 32, 0, '0x88890008'], // AUDCLNT_E_UNSUPPORTED_FORMAT
    [44100, 1, 16, 0, '0x88890008'], // the device's own 16 bits are not its mix format
    [44100, 2, 32, 0, '0x88890008'],
    [48000, 2, 32, 1, '0x00000000'],
    [44100, 1, 16, 1, '0x00000000'],
  ];
  const run = spawnSync(tool, cases.flatMap((c) => c.slice(0, 4).map(String)),
    { env: { ...process.env, TARVIM_SIM_SCENARIO: scenario }, encoding: 'utf8' });
  fs.rmSync(dir, { recursive: true, force: true });
  assert.equal(run.status, 0, run.stderr);
  assert.deepEqual(run.stdout.trim().split('\n'), cases.map((c) => c[4]));
});

// On the real platform too (Windows, Wine): the list's shape, and a stream
// of a device that does not exist ending with a reason.
test('on any platform: the list has one default at most per kind, and an unknown device ends its stream', (t) => {
  const { result } = runModule(`
    const list = m.listAudioDevices();
    const ended = await new Promise((resolve) => {
      const errors = [];
      m.openMicrophoneStream({ device: 'no such device' }, {
        onData() {}, onError(e) { errors.push([e.kind, e.message, e.code]); setTimeout(() => resolve(errors), 200); },
        onEnd() { errors.push('end'); },
      });
    });
    return { list, ended };`, onWindows ? {} : { scenario: devices });
  for (const device of result.list) {
    assert.deepEqual(Object.keys(device), ['id', 'name', 'kind', 'isDefault', 'state']);
    assert.ok(['capture', 'render'].includes(device.kind));
    assert.ok(['active', 'disabled', 'notPresent', 'unplugged'].includes(device.state), device.state);
    assert.equal(typeof device.id, 'string');
    assert.equal(typeof device.name, 'string');
  }
  for (const kind of ['capture', 'render'])
    assert.ok(result.list.filter((d) => d.kind === kind && d.isDefault).length <= 1, kind);
  t.diagnostic(`devices: ${result.list.length}; an unknown device: ${JSON.stringify(result.ended)}`);
  assert.equal(result.ended.length, 1); // a refused start: no onEnd
  assert.deepEqual(result.ended[0].slice(0, 2), ['ERR_NO_AUDIO_DEVICE', 'Dispositivo de captura nao encontrado'], JSON.stringify(result.ended));
});
