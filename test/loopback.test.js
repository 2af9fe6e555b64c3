'use strict';
// Process loopback and the session list on the stand-in Windows: arguments,
// the activation, blocks, the stream's lifecycle, and the sessions.
const assert = require('node:assert/strict');
const { test } = require('node:test');
const { runModule, runRefusingOneStart, withoutRefusalShim, traced, assertReleased, amplitudeAt, needsStandIns, modulePath } = require('./helpers');

const tone = 'tone 480 10\n';

// Collects `count` blocks (as arrays) with their counts, then stops.
function blocksFor(count, args = '') {
  return `
    const blocks = [];
    let stopped;
    const done = new Promise((resolve) => { stopped = resolve; });
    const started = m.startLoopback((samples, n) => {
      blocks.push({ samples: Array.from(samples), n, isFloat32: samples instanceof Float32Array });
      if (blocks.length === ${count}) { m.stopLoopback(); stopped(); }
    }${args});
    if (started) await done;
    return { started, blocks, pid: process.pid };`;
}

const activationParams = (trace) => traced(trace, 'ActivateAudioInterfaceAsync').map((line) => line.replace(/ -> .*/, ''));

test('arguments: pid and mode reach the activation block; refusals start nothing', { skip: needsStandIns }, () => {
  const cases = [
    ['', 'PID 1'],
    [', -1', '4294967295 1'],
    [', 2 ** 32 + 7', '7 1'],
    [', 1234.9, true', '1234 0'],
    [', "1234"', 'PID 1'],
    [', NaN', 'PID 1'], // not a pid 0, which would record everything, this process included
    [', Infinity, true', 'PID 0'],
    [', -Infinity', 'PID 1'],
    [', 1234, 1', '1234 1'],
    [', 1234, false, "extra"', '1234 1'],
  ];
  for (const [args, params] of cases) {
    const { result, trace } = runModule(blocksFor(1, args), { scenario: tone });
    assert.equal(result.started, true, args);
    assert.deepEqual(activationParams(trace), [
      `ActivateAudioInterfaceAsync VAD\\Process_Loopback IAudioClient vt 65 params 1 ${params.replace('PID', result.pid)}`], args);
    assert.deepEqual(traced(trace, 'Initialize ').map((line) => line.replace(/#\d+/, '')), [
      'Initialize audio-client mode 0 flags 0x60000 buffer 2000000 period 0 format 3 2 48000 384000 8 32 0 session none -> 0x00000000']);
    assertReleased(trace);
  }
  const { result, trace } = runModule(`
    const first = [];
    const a = m.startLoopback((s) => first.push(s.length));
    const refusals = [m.startLoopback(), m.startLoopback(5), m.startLoopback({}), m.startLoopback(() => { throw new Error('never'); })];
    await t.waitFor(() => first.length >= 5);
    m.stopLoopback(); m.stopLoopback();
    return { a, refusals, first: first.slice(0, 5) };`, { scenario: tone });
  assert.deepEqual(result, { a: true, refusals: [false, false, false, false], first: [480, 480, 480, 480, 480] });
  assert.equal(traced(trace, 'ActivateAudioInterfaceAsync').length, 1);
  assertReleased(trace);
});

test('blocks: one per packet, mono in single precision, silent as zeros, empty packets, all drained in order', { skip: needsStandIns }, () => {
  const scenario = [
    'packet 4 values 1.0 -1.0 0.25 0.75',
    'packet 3 silent values 0.9 0.9',
    'packet 0 announce 1',
    'packet 2 values 0.1 0.2 after 0',
    'packet 1 values -1 -1 after 0',
    'packet 5 values -0.5 0.25',
  ].join('\n') + '\n';
  const { result, trace } = runModule(blocksFor(6), { scenario });
  const f32 = (x) => Math.fround(x);
  assert.deepEqual(result.blocks, [
    { samples: [0, 0.5, 0, 0.5], n: 4, isFloat32: true },
    { samples: [0, 0, 0], n: 3, isFloat32: true },
    { samples: [], n: 0, isFloat32: true },
    { samples: [f32(f32(f32(0.1) + f32(0.2)) * 0.5), f32(f32(f32(0.1) + f32(0.2)) * 0.5)], n: 2, isFloat32: true },
    { samples: [-1], n: 1, isFloat32: true },
    { samples: Array(5).fill(-0.125), n: 5, isFloat32: true },
  ]);
  assert.deepEqual(traced(trace, 'ReleaseBuffer').map((line) => line.split(' ')[2]), ['4', '3', '0', '2', '1', '5']);
  assertReleased(trace);
});

test('a slow callback leaves the event loop its turns: a timer fires within a queue of callbacks', { skip: needsStandIns }, () => {
  // 15 ms a block; no turn runs more than a queue's worth (16) of callbacks,
  // and a busy machine may let one more turn end by its grace before the
  // timers' phase: without turns the timer waited for a thousand.
  const { result } = runModule(`
    const due = Date.now() + 300;
    const called = [];
    m.startLoopback(() => { called.push(Date.now()); t.busy(15); });
    const fired = await new Promise((resolve) => setTimeout(() => resolve(Date.now()), 300));
    m.stopLoopback();
    return { afterDue: called.filter((at) => at >= due && at < fired).length, delivered: called.length };`, { scenario: 'endpoint present\ntone 48 0\n' });
  assert.ok(result.afterDue <= 2 * 16, `${result.afterDue} callbacks began after the timer was due, before it fired`);
  assert.ok(result.delivered >= 16, `${result.delivered} blocks delivered`);
});

test('a busy JavaScript thread loses nothing: the worker reads on, the backlog arrives merged and in order', { skip: needsStandIns }, () => {
  const packets = Array.from({ length: 60 }, (_, i) => `packet 1 values ${i} ${i} after 1`).join('\n');
  const { result, trace } = runModule(`
    const seen = [];
    const sizes = [];
    let readWhileBusy = -1;
    let stopped;
    const done = new Promise((resolve) => { stopped = resolve; });
    const reads = () => t.trace().filter((line) => line.startsWith('ReleaseBuffer')).length;
    m.startLoopback((samples) => {
      if (sizes.length === 0) {
        t.busyUntil(() => reads() >= 60);
        readWhileBusy = reads();
      }
      sizes.push(samples.length);
      seen.push(...samples);
      if (seen.length === 60) { m.stopLoopback(); stopped(); }
    });
    await done;
    return { seen, sizes, readWhileBusy };`, { scenario: `${packets}\n` });
  // The worker never waited for JavaScript: it read all 60 packets during the first callback.
  assert.equal(result.readWhileBusy, 60);
  assert.deepEqual(result.seen, [...Array(60).keys()]);
  // One block per packet while there was room (16 pending), then the rest together.
  assert.ok(result.sizes.length < 60 && result.sizes.length >= 17, `${result.sizes.length} blocks: ${result.sizes}`);
  assert.ok(result.sizes.some((n) => n > 1), `${result.sizes}`);
  assertReleased(trace);
});

test('a block whose time the system flags as unreliable says so; it merges like any other, a merged block keeps its first block\'s flag', { skip: needsStandIns }, () => {
  const scripted = runModule(`
    const blocks = [];
    m.startLoopback((s, n, time, gap, uncertain) => {
      blocks.push({ value: s[0], time, uncertain });
      if (blocks.length === 3) m.stopLoopback();
    }, undefined, undefined, { timestamps: true });
    await t.waitFor(() => blocks.length === 3);
    return blocks;`, { scenario: 'endpoint present\npacket 480 values 0.1 0.1\npacket 480 time-error values 0.2 0.2\npacket 480 values 0.3 0.3\n' });
  const blocks = scripted.result;
  assert.deepEqual(blocks.map((b) => [b.value, b.uncertain]), [[Math.fround(0.1), false], [Math.fround(0.2), true], [Math.fround(0.3), false]]);
  // The stand-in puts the flagged packet 50 ms late; the others keep their 10 ms steps.
  assert.ok(Math.abs(blocks[1].time - blocks[0].time - 60000) < 100, `${blocks[1].time - blocks[0].time} us`);
  assert.ok(Math.abs(blocks[2].time - blocks[0].time - 20000) < 100, `${blocks[2].time - blocks[0].time} us`);

  // 60 one-frame packets, the odd ones flagged, read while the JavaScript thread is busy.
  const packets = Array.from({ length: 60 }, (_, i) => `packet 1 values ${i} ${i} after 1${i % 2 ? ' time-error' : ''}`).join('\n');
  const merged = runModule(`
    const seen = [];
    const heads = [];
    const reads = () => t.trace().filter((line) => line.startsWith('ReleaseBuffer')).length;
    m.startLoopback((samples, n, time, gap, uncertain) => {
      if (heads.length === 0) t.busyUntil(() => reads() >= 60);
      heads.push({ first: samples[0], n, uncertain });
      seen.push(...samples);
      if (seen.length === 60) m.stopLoopback();
    }, undefined, undefined, { timestamps: true });
    await t.waitFor(() => seen.length === 60);
    return { seen, heads };`, { scenario: `${packets}\n` });
  assert.deepEqual(merged.result.seen, [...Array(60).keys()]);
  assert.ok(merged.result.heads.some((b) => b.n > 1), 'some blocks were merged');
  for (const b of merged.result.heads) assert.equal(b.uncertain, b.first % 2 === 1, `the block from packet ${b.first} (${b.n} frames)`);
});

test('audio-time-error: the flagged tone packets\' capture times are off, the others keep time', { skip: needsStandIns }, () => {
  const flagged = [3, 4, 9];
  const { result } = runModule(`
    const blocks = [];
    m.startLoopback((s, n, time, gap, uncertain) => {
      // The stand-in numbers the packets it hands out from 0, in the fourth frame.
      blocks.push({ read: s[3] + 1, n, time, uncertain });
      if (blocks.length === 15) m.stopLoopback();
    }, undefined, undefined, { timestamps: true });
    // What was queued at the stop still comes: a busy machine may hand more in the same turn.
    await t.waitFor(() => blocks.length >= 15);
    return blocks;`, { scenario: `endpoint present\naudio-buffer 200\ntone 480 10 stamped\naudio-time-error ${flagged.join(' ')}\n` });
  assert.ok(result.every((b) => b.n === 480), 'one block per packet');
  assert.deepEqual(result.filter((b) => b.uncertain).map((b) => b.read), flagged);
  // Packets are ready every 10 ms on the clock, and their position is when.
  const offset = (b) => b.time - (b.read - 1) * 10000;
  const base = offset(result[0]);
  for (const b of result) {
    const off = offset(b) - base;
    assert.ok(Math.abs(off - (b.uncertain ? 50000 : 0)) < 100, `packet ${b.read}: ${off} us from its place`);
  }
});

test('stereo: channels 2 keeps left and right apart, merged blocks count frames; other channel counts are refused', { skip: needsStandIns }, () => {
  const scripted = runModule(blocksFor(3, ', 0, false, { channels: 2 }'), {
    scenario: 'packet 4 values 1.0 -1.0 0.25 0.75\npacket 3 silent values 0.9 0.9\npacket 5 values -0.5 0.25\n' });
  assert.deepEqual(scripted.result.blocks, [
    { samples: [1, -1, 0.25, 0.75, 1, -1, 0.25, 0.75], n: 4, isFloat32: true },
    { samples: Array(6).fill(0), n: 3, isFloat32: true },
    { samples: [-0.5, 0.25, -0.5, 0.25, -0.5, 0.25, -0.5, 0.25, -0.5, 0.25], n: 5, isFloat32: true },
  ]);
  assertReleased(scripted.trace);

  // A JavaScript thread busy while 60 one-frame packets (left i, right -i) are read: merged, in order.
  const packets = Array.from({ length: 60 }, (_, i) => `packet 1 values ${i} ${-i} after 1`).join('\n');
  const merged = runModule(`
    const left = [], right = [], sizes = [];
    let stopped;
    const done = new Promise((resolve) => { stopped = resolve; });
    const reads = () => t.trace().filter((line) => line.startsWith('ReleaseBuffer')).length;
    m.startLoopback((samples, n) => {
      if (sizes.length === 0) t.busyUntil(() => reads() >= 60);
      sizes.push([samples.length, n]);
      for (let i = 0; i < n; i++) { left.push(samples[2 * i]); right.push(samples[2 * i + 1]); }
      if (left.length === 60) { m.stopLoopback(); stopped(); }
    }, 0, false, { channels: 2 });
    await done;
    return { left, right, sizes };`, { scenario: `${packets}\n` });
  assert.deepEqual(merged.result.left, [...Array(60).keys()]);
  assert.deepEqual(merged.result.right, [...Array(60).keys()].map((i) => 0 - i || 0));
  assert.ok(merged.result.sizes.every(([length, n]) => length === 2 * n), JSON.stringify(merged.result.sizes));
  assert.ok(merged.result.sizes.some(([, n]) => n > 1), 'some blocks were merged');

  const refused = runModule(`
    const answers = [];
    for (const channels of [3, 0, 1.5, -2, NaN, 6]) {
      const why = [];
      answers.push([channels, m.startLoopback(() => {}, 0, false, { channels, onError: (e) => why.push(e.message) })]);
      await t.sleep(20);
      answers.at(-1).push(why);
    }
    const mono = m.startLoopback(() => {}, 0, false, { channels: 1 });
    m.stopLoopback();
    return { answers, mono };`, { scenario: tone });
  for (const [channels, started, why] of refused.result.answers) {
    assert.equal(started, false, String(channels));
    assert.deepEqual(why, ['channels invalido (1 ou 2)'], String(channels));
  }
  assert.equal(refused.result.mono, true);
});

test('the stand-in machine: each session plays its own tone; a tree included or left out is heard as the mix would be', { skip: needsStandIns }, () => {
  // The default machine: toneplayer.exe (4242) at 330 Hz, 0.25; voicechat.exe (5150) at 880 Hz, 0.125.
  // A stretch without a gap: a machine too busy to read the engine in time
  // loses sound, and the tone's phase with it.
  const listen = (pid, include) => `
    const samples = [];
    m.startLoopback((s, n, time, gap) => { if (gap) samples.length = 0; samples.push(...s); }, ${pid}, ${include},
      { timestamps: true });
    await t.waitFor(() => samples.length >= 14400);
    m.stopLoopback();
    return samples.slice(0, 14400);`;
  const cases = [
    ['4242 alone', 4242, true, { 330: 0.25, 880: 0 }],
    ['5150 alone', 5150, true, { 330: 0, 880: 0.125 }],
    ['all but 4242', 4242, false, { 330: 0, 880: 0.125 }],
    ['all but this process', 'undefined', 'undefined', { 330: 0.25, 880: 0.125 }],
    ['an unknown pid: silence', 999999, true, { 330: 0, 880: 0 }],
    ['all but an unknown pid', 999999, false, { 330: 0.25, 880: 0.125 }],
  ];
  for (const [name, pid, include, expected] of cases) {
    const { result } = runModule(listen(pid, include), { scenario: 'default' });
    for (const [hz, amplitude] of Object.entries(expected)) {
      const found = amplitudeAt(result, Number(hz));
      assert.ok(Math.abs(found - amplitude) < 0.02, `${name}: ${hz} Hz at ${found.toFixed(3)}, not ${amplitude}`);
    }
    if (name.includes('silence')) assert.ok(result.every((v) => v === 0), name);
  }
  // A child process is in its parent's tree; a silent session plays nothing.
  const tree = 'endpoint present\ntone 480 10\nsession 100 1 tone 440\nsession 101 1 tone 660\nparent 101 100\n' +
    'session 200 1 tone 550\nsession 300 0 tone 770\n';
  const parent = runModule(listen(100, true), { scenario: tree }).result;
  assert.ok(amplitudeAt(parent, 440) > 0.23 && amplitudeAt(parent, 660) > 0.23 && amplitudeAt(parent, 550) < 0.02);
  const others = runModule(listen(100, false), { scenario: tree }).result;
  assert.ok(amplitudeAt(others, 550) > 0.23 && amplitudeAt(others, 440) < 0.02 && amplitudeAt(others, 770) < 0.02);
});

test('a stop, inside the callback or from a timer, returns at once; every block read before it still comes', { skip: needsStandIns }, () => {
  const packets = Array.from({ length: 200 }, (_, i) => `packet 1 values ${i} ${i} after 1`).join('\n');
  const where = {
    'inside the callback': `
      m.startLoopback((samples) => {
        if (stoppedAt < 0) {
          t.busyUntil(() => reads() >= 40);
          const began = Date.now();
          m.stopLoopback();
          stopMs = Date.now() - began;
          stoppedAt = seen.length;
        }
        seen.push(...samples);
      });`,
    'from a timer': `
      m.startLoopback((samples) => { seen.push(...samples); });
      await t.waitFor(() => seen.length > 0);
      setImmediate(() => {
        t.busyUntil(() => reads() >= 40);
        const began = Date.now();
        m.stopLoopback();
        stopMs = Date.now() - began;
        stoppedAt = seen.length;
      });`,
  };
  for (const [title, body] of Object.entries(where)) {
    const { result, trace } = runModule(`
      const seen = [];
      let stoppedAt = -1, stopMs = -1;
      const reads = () => t.trace().filter((line) => line.startsWith('ReleaseBuffer')).length;
      ${body}
      await t.waitFor(() => stoppedAt >= 0);
      await t.sleep(300);
      return { seen, stoppedAt, stopMs, read: reads() };`, { scenario: `${packets}\n` });
    const { seen, read, stopMs } = result;
    // A sanitizer's build runs several times slower; that the stop did not
    // wait for the rest is also seen in what was read.
    assert.ok(stopMs < (process.env.TARVIM_TEST_SANITIZER ? 1000 : 100), `${title}: the stop took ${stopMs} ms`);
    assert.ok(read >= 40 && read < 200, `${title}: ${read} read`);
    // What the worker had read when it saw the stop arrived, in order; nothing read later.
    assert.deepEqual(seen, [...Array(read).keys()], title);
    assertReleased(trace);
  }
});

test('activation and set-up failures: true, no block, everything given back', { skip: needsStandIns }, () => {
  const failures = [
    ['the activation is refused', 'activation refuse 0x80070005'],
    ['the completion carries a failure', 'activation code 0x80070002'],
    ['the completion has no object', 'activation no-object'],
    ['the object is no IAudioClient', 'activation no-audio-client'],
    ['Initialize fails', 'audio-fail Initialize 0x88890008'],
    ['GetService fails', 'audio-fail GetService 0x80004002'],
    ['the apartment cannot be entered', 'com-init 0x80010106\naudio-fail Initialize 0x88890008'],
  ];
  for (const [title, failure] of failures) {
    const { result, trace } = runModule(`
      let blocks = 0;
      const started = m.startLoopback(() => { blocks++; });
      await t.sleep(250);
      m.stopLoopback(); m.stopLoopback();
      return { started, blocks };`, { scenario: `${tone}${failure}\n` });
    assert.deepEqual(result, { started: true, blocks: 0 }, title);
    assert.deepEqual(traced(trace, 'Start '), [], title);
    assertReleased(trace);
  }
});

test('stops of a running stream wake its worker at once', { skip: needsStandIns }, () => {
  const { result } = runModule(`
    const times = [];
    for (let i = 0; i < 10; i++) {
      let blocks = 0;
      m.startLoopback(() => { blocks++; });
      await t.waitFor(() => blocks > 0);
      await t.sleep(Math.random() * 10);
      const began = process.hrtime.bigint();
      m.stopLoopback();
      times.push(Number(process.hrtime.bigint() - began) / 1e6);
    }
    return times;`, { scenario: tone.replace('tone 480 10', 'tone 480 100') });
  assert.ok(Math.max(...result) < 50, `stops took ${result.map((ms) => ms.toFixed(1)).join(', ')} ms`);
});

test('an activation that never completes, or completes after the stop, does not hold the stop', { skip: needsStandIns }, () => {
  const never = runModule(`
    m.startLoopback(() => {});
    await t.sleep(100);
    const began = process.hrtime.bigint();
    m.stopLoopback();
    const stopMs = Number(process.hrtime.bigint() - began) / 1e6;
    return { again: m.startLoopback(() => {}) && (m.stopLoopback(), true), stopMs };`, { scenario: `${tone}activation never\n` });
  assert.equal(never.result.again, true);
  // The stop wakes the worker's wait: it does not wait out a 200 ms step
  // (under half of one, whatever a busy machine adds).
  assert.ok(never.result.stopMs < 100, `the stop took ${never.result.stopMs} ms`);
  // What the platform still holds: the operation, and the handler with its marshaler and event.
  assertReleased(never.trace, { alive: ['activate-operation', 'activate-operation', 'free-threaded-marshaler', 'free-threaded-marshaler', 'event', 'event'] });

  const late = runModule(`
    m.startLoopback(() => {});
    await t.sleep(50);
    m.stopLoopback();
    const stoppedBeforeCompletion = !t.trace().includes('ActivateCompleted');
    await t.waitFor(() => t.trace().includes('ActivateCompleted'));
    await t.sleep(100);
    return stoppedBeforeCompletion;`, { scenario: `${tone}activation after 600\n` });
  assert.equal(late.result, true);
  assert.deepEqual(traced(late.trace, 'GetActivateResult'), []);
  assertReleased(late.trace);
});

test('exit and environment end with a capture running are clean', { skip: needsStandIns }, () => {
  const exits = [
    ['process.exit from a timer', 'm.startLoopback(() => {}); setTimeout(() => process.exit(6), 150);', 6],
    ['process.exit in the callback with a full queue', 'm.startLoopback(() => { t.busy(300); process.exit(3); });', 3],
  ];
  for (const [title, body, status] of exits) {
    const { trace } = runModule(body, { scenario: 'tone 480 1\n', status });
    assert.equal(traced(trace, 'Stop audio-client').length, 1, title);
    assertReleased(trace);
  }
  const workerCode = `
    const { parentPort } = require('worker_threads');
    const m = require(${JSON.stringify(modulePath)});
    parentPort.on('message', () => process.exit(0));
    parentPort.unref();
    m.startLoopback(() => parentPort.postMessage('block'));`;
  for (const ending of ['await worker.terminate();', 'worker.postMessage("exit"); await ended;', 'm.stopLoopback(); await ended;']) {
    const { result, trace } = runModule(`
      const { Worker } = require('worker_threads');
      const worker = new Worker(${JSON.stringify(workerCode)}, { eval: true });
      const ended = new Promise((resolve) => worker.once('exit', resolve));
      let blocks = 0;
      worker.on('message', () => { blocks++; });
      await t.waitFor(() => blocks > 3);
      ${ending}
      let mine = 0;
      const again = m.startLoopback(() => { mine++; });
      await t.waitFor(() => mine > 0);
      m.stopLoopback();
      return again;`, { scenario: tone });
    assert.equal(result, true, ending);
    assert.equal(traced(trace, 'Stop audio-client').length, 2, ending);
    assertReleased(trace);
  }
});

test('sessions: every session in order, "?" where the name cannot be had, UTF-8 names, peak levels', { skip: needsStandIns }, () => {
  const long = `C:\\${'d'.repeat(250)}\\x.exe`; // 257 units: fits 260 with its terminator
  const tooLong = `C:\\${'d'.repeat(252)}\\xy.exe`; // 260 units: does not
  const scenario = [
    'endpoint present',
    'session 100 1', 'session 100 0', 'session 0 1', 'session 200 2', 'session 300 1 level 0.7',
    'session 400 1 no-control2', 'session 500 1 fail', 'session 600 1 meter-fail', 'session 700 0', 'session 800 1 level 0.5',
    'process 100 C:\\Program Files\\Game\\game.exe',
    'process 200 open-fail',
    'process 300 C:\\Users\\José\\Música\\播放器.exe',
    `process 600 ${long}`,
    `process 700 ${tooLong}`,
    'process 800 /usr/bin/plain',
  ].join('\n') + '\n';
  const { result, trace } = runModule(`
    const list = m.listAudioSessions();
    return { list, keys: list.map(Object.keys) };`, { scenario });
  assert.deepEqual(result.list, [
    { pid: 100, name: 'game.exe', active: true, peak: 0.25 },
    { pid: 100, name: 'game.exe', active: false, peak: 0 },
    { pid: 0, name: '?', active: true, peak: 0.25 },
    { pid: 200, name: '?', active: false, peak: 0 },
    { pid: 300, name: '播放器.exe', active: true, peak: Math.fround(0.7) },
    { pid: 600, name: 'x.exe', active: true, peak: 0 }, // its meter cannot be had
    { pid: 700, name: '?', active: false, peak: 0 },
    { pid: 800, name: 'plain', active: true, peak: 0.5 },
  ]);
  assert.ok(result.keys.every((keys) => keys.join() === 'pid,name,active,peak'));
  assert.deepEqual(traced(trace, 'OpenProcess 0 '), []); // pid 0 opens nothing
  assert.ok(traced(trace, 'OpenProcess 200 ')[0].endsWith('access 0x1000 inherit 0 -> failed'));
  assertReleased(trace);
});

test('sessions: no endpoint gives []; the listing runs beside a running capture', { skip: needsStandIns }, () => {
  const none = runModule('return m.listAudioSessions();', { scenario: 'endpoint none\n' });
  assert.deepEqual(none.result, []);
  assertReleased(none.trace);

  const beside = runModule(`
    let blocks = 0;
    m.startLoopback(() => { blocks++; });
    await t.waitFor(() => blocks > 2);
    const list = m.listAudioSessions();
    await t.waitFor(() => blocks > 5);
    m.stopLoopback();
    return list;`, { scenario: 'default' });
  assert.deepEqual(beside.result, [{ pid: 4242, name: 'toneplayer.exe', active: true, peak: 0.25 },
    { pid: 5150, name: 'voicechat.exe', active: true, peak: 0.125 }]);
  assertReleased(beside.trace);
});

test('a worker thread that cannot start: false, nothing registered, no apartment touched', { skip: withoutRefusalShim }, () => {
  const { result, trace } = runRefusingOneStart('m.startLoopback(() => {})', `
    let blocks = 0;
    const started = m.startLoopback(() => { if (++blocks === 3) { m.stopLoopback(); report({ refused, started, blocks }); } });`,
  { scenario: tone });
  assert.deepEqual(result, { refused: false, started: true, blocks: 3 });
  assert.equal(traced(trace, 'CoInitializeEx').length, 1);
  assertReleased(trace);
});
