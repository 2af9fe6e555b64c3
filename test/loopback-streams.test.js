'use strict';
// Loopback captures as objects (openLoopbackStream) on the stand-in Windows:
// several at once, each hearing its own processes, beside startLoopback's
// slot; pauses that never keep the worker from reading; refusals; and every
// stream stopped at an environment's end or the process's exit.
const assert = require('node:assert/strict');
const { test } = require('node:test');
const { runModule, runRefusingOneStart, withoutRefusalShim, traced, assertReleased, amplitudeAt, needsStandIns, onWindows, modulePath } = require('./helpers');

// Child code: `open(name, options)` opens a stream whose events land in
// `streams[name]`: its format, its mono samples since the last gap (the left
// channel in stereo), its blocks' counts and flags, and what it was told.
const recorder = `
  const streams = {};
  function open(name, options, extra = {}) {
    const s = streams[name] = { events: [], samples: [], blocks: 0, frames: 0, gaps: 0, dataAfterEnd: 0, ended: false };
    s.listeners = {
      onFormat(format) { s.events.push({ format, beforeData: s.blocks === 0 }); },
      onData(samples, frames, time, gap) {
        if (s.ended) s.dataAfterEnd++;
        if (gap) { s.gaps++; s.samples.length = 0; }
        const step = samples.length / frames;
        for (let i = 0; i < samples.length; i += step) s.samples.push(samples[i]);
        s.blocks++;
        s.frames += frames;
        if (extra.onData) extra.onData(samples, frames, time, gap);
      },
      onError(error) { s.events.push({ error: error.message, code: error.code, self: this === s.listeners }); },
      onEnd() { s.ended = true; s.events.push('end'); },
    };
    s.handle = m.openLoopbackStream(options, s.listeners);
    return s;
  }
  const heard = (s) => s.samples.length >= 14400;
  const summary = (s) => ({ events: s.events, blocks: s.blocks, dataAfterEnd: s.dataAfterEnd, gaps: s.gaps, tail: s.samples.slice(-14400) });`;

const activations = (trace) => traced(trace, 'ActivateAudioInterfaceAsync').map((line) => line.replace(/^.* params 1 (\d+) (\d).*$/, '$1 $2')).sort();

test('streams of different processes at once: each hears only its own tree, or all but it, in its own format', { skip: needsStandIns }, () => {
  // The default machine: toneplayer.exe (4242) at 330 Hz, 0.25; voicechat.exe (5150) at 880 Hz, 0.125.
  const cases = [
    ['4242 alone', { processId: 4242 }, { 330: 0.25, 880: 0 }, 1],
    ['5150 alone, in stereo', { processId: 5150, channels: 2 }, { 330: 0, 880: 0.125 }, 2],
    ['all but 4242', { processId: 4242, includeTree: false, bufferMs: 500 }, { 330: 0, 880: 0.125 }, 1],
    ['all but this process', { includeTree: false }, { 330: 0.25, 880: 0.125 }, 1],
    ['this process alone', {}, { 330: 0, 880: 0 }, 1],
  ];
  const { result, trace } = runModule(`${recorder}
    const names = ${JSON.stringify(cases.map(([name, options]) => [name, options]))};
    for (const [name, options] of names) open(name, options);
    await t.waitFor(() => Object.values(streams).every(heard));
    for (const s of Object.values(streams)) s.handle.stop();
    await t.waitFor(() => Object.values(streams).every((s) => s.ended));
    return Object.fromEntries(Object.entries(streams).map(([name, s]) => [name, summary(s)]));`, { scenario: 'default' });
  for (const [name, , expected, channels] of cases) {
    const s = result[name];
    assert.deepEqual(s.events, [{ format: { channels, sampleRate: 48000 }, beforeData: true }, 'end'], name);
    for (const [hz, amplitude] of Object.entries(expected)) {
      const found = amplitudeAt(s.tail, Number(hz));
      assert.ok(Math.abs(found - amplitude) < 0.02, `${name}: ${hz} Hz at ${found.toFixed(3)}, not ${amplitude}`);
    }
    assert.equal(s.dataAfterEnd, 0, name);
  }
  // One activation each, with its own target and mode.
  const pids = activations(trace);
  assert.equal(pids.length, cases.length);
  assert.deepEqual(pids.filter((p) => p.startsWith('4242 ') || p.startsWith('5150 ')), ['4242 0', '4242 1', '5150 0']);
  assertReleased(trace);
});

test('beside startLoopback: its slot still refuses a second start, and neither kind stops the other', { skip: needsStandIns }, () => {
  const { result, trace } = runModule(`${recorder}
    let slotBlocks = 0;
    const why = [];
    const first = m.startLoopback(() => { slotBlocks++; }, 4242, true);
    const a = open('a', { processId: 5150 });
    const b = open('b', { processId: 4242 });
    const second = m.startLoopback(() => {}, 5150, true, { onError: (e) => why.push(e.message) });
    await t.waitFor(() => slotBlocks > 5 && a.blocks > 5 && b.blocks > 5);
    m.stopLoopback();
    const slotAtStop = slotBlocks;
    const aAtSlotStop = a.blocks;
    await t.waitFor(() => a.blocks > aAtSlotStop + 10);
    a.handle.stop();
    a.handle.stop();
    const bAtStop = b.blocks;
    await t.waitFor(() => b.blocks > bAtStop + 10);
    let again = 0;
    const third = m.startLoopback(() => { again++; }, 5150, true);
    await t.waitFor(() => again > 5);
    m.stopLoopback();
    b.handle.stop();
    await t.waitFor(() => a.ended && b.ended);
    return { first, second, third, why, slotAfterStop: slotBlocks - slotAtStop, a: summary(a), b: summary(b) };`, { scenario: 'default' });
  assert.deepEqual([result.first, result.second, result.third], [true, false, true]);
  assert.deepEqual(result.why, ['Loopback ja esta rodando']);
  // What was queued at the stop may still come; nothing read after it.
  assert.ok(result.slotAfterStop <= 16, `${result.slotAfterStop} slot blocks after its stop`);
  for (const name of ['a', 'b']) {
    assert.deepEqual(result[name].events.slice(1), ['end'], name);
    assert.equal(result[name].dataAfterEnd, 0, name);
  }
  assert.ok(amplitudeAt(result.b.tail, 330) > 0.23 && amplitudeAt(result.b.tail, 880) < 0.02);
  assert.equal(traced(trace, 'Stop audio-client').length, 4);
  assertReleased(trace);
});

test('one stream ends, by its stop or its root\'s exit, while the others go on', { skip: needsStandIns }, () => {
  // 4242 exits 400 ms after it is first opened (the stream of its tree watches it).
  const scenario = 'endpoint present\ntone 480 10\nsession 4242 1 tone 330\nprocess 4242 exits-after 400 C:\\game.exe\n' +
    'session 5150 1 tone 880 level 0.125\nprocess 5150 C:\\chat.exe\n';
  const { result, trace } = runModule(`${recorder}
    const game = open('game', { processId: 4242 });
    const chat = open('chat', { processId: 5150 });
    const others = open('all but chat', { processId: 5150, includeTree: false });
    const stopped = open('stopped', { processId: 5150 });
    await t.waitFor(() => stopped.blocks > 5);
    stopped.handle.stop();
    await t.waitFor(() => game.ended);
    const atEnd = { chat: chat.blocks, others: others.blocks };
    others.samples.length = 0; // from the game's exit on
    await t.waitFor(() => heard(chat) && heard(others) && chat.blocks > atEnd.chat + 30);
    chat.handle.stop(); others.handle.stop();
    await t.waitFor(() => chat.ended && others.ended);
    return Object.fromEntries(Object.entries(streams).map(([name, s]) => [name, summary(s)]));`, { scenario });
  const format = { format: { channels: 1, sampleRate: 48000 }, beforeData: true };
  assert.deepEqual(result.game.events, [format, { error: 'Processo alvo terminou', self: true }, 'end']);
  assert.deepEqual(result.stopped.events, [format, 'end']);
  assert.deepEqual(result.chat.events, [format, 'end']);
  for (const s of Object.values(result)) assert.equal(s.dataAfterEnd, 0);
  assert.ok(amplitudeAt(result.chat.tail, 880) > 0.115, 'the chat is still heard');
  // A process that has exited plays nothing: the rest of the machine is silent.
  assert.ok(result['all but chat'].tail.every((v) => v === 0), 'all but the chat after the game exited');
  assertReleased(trace);
});

test('a wrong option throws ERR_INVALID_OPTION naming it, and starts nothing', () => {
  const wrong = [
    ['{ processId: "4242" }', 'processId'],
    ['{ processId: -1 }', 'processId'],
    ['{ processId: 1.5 }', 'processId'],
    ['{ processId: 2 ** 32 }', 'processId'],
    ['{ processId: NaN }', 'processId'],
    ['{ includeTree: 1 }', 'includeTree'],
    ['{ channels: 3 }', 'channels'],
    ['{ channels: "2" }', 'channels'],
    ['{ bufferMs: 50 }', 'bufferMs'],
    ['{ bufferMs: 60001 }', 'bufferMs'],
    ['{ bufferMs: "500" }', 'bufferMs'],
    ['{ get channels() { throw new Error("getter"); } }', 'channels'],
    ['new Proxy({}, { get() { throw new Error("trap"); } })', 'processId'],
    ['5', 'options'],
  ];
  const badListeners = [
    ['undefined', 'listeners'],
    ['{}', 'onData'],
    ['{ onData: 5 }', 'onData'],
    ['{ onData() {}, onError: "x" }', 'onError'],
    ['{ onData() {}, get onEnd() { throw new Error("getter"); } }', 'onEnd'],
  ];
  // A stream that started would keep the child running: it ends by itself.
  const thrown = runModule(`
    const outcomes = [];
    const attempt = (call) => { try { call(); outcomes.push('no throw'); } catch (e) { outcomes.push({ kind: e.kind, option: e.option, isError: e instanceof Error }); } };
    ${wrong.map(([options]) => `attempt(() => m.openLoopbackStream(${options}, { onData() {} }));`).join('\n')}
    ${badListeners.map(([listeners]) => `attempt(() => m.openLoopbackStream({}, ${listeners}));`).join('\n')}
    const handle = m.openLoopbackStream({}, { onData() {} });
    attempt(() => handle.setPaused('yes'));
    handle.stop();
    return outcomes;`);
  const expected = [...wrong, ...badListeners, [null, 'paused']].map(([, option]) => ({ kind: 'ERR_INVALID_OPTION', option, isError: true }));
  assert.deepEqual(thrown.result, expected);
});

test('a failed activation or set-up calls onError alone, without onFormat or onEnd, while the others go on', { skip: needsStandIns }, () => {

  const failures = [
    ['refused', 'activation refuse 0x80070005 for 999', 999, { error: 'ActivateAudioInterfaceAsync falhou', code: 0x80070005 }],
    ['failed on completion', 'activation code 0x80070057 for 998', 998, { error: 'GetActivateResult falhou', code: 0x80070057 }],
    ['an Initialize that fails', 'audio-fail Initialize 0x88890008', null, { error: 'IAudioClient Initialize falhou', code: 0x88890008 }],
  ];
  for (const [title, line, pid, error] of failures) {
    const { result, trace } = runModule(`${recorder}
      const failed = open('failed', { processId: ${pid === null ? 4242 : pid} });
      const other = ${pid === null ? 'null' : "open('other', { processId: 4242 })"};
      await t.waitFor(() => failed.events.length > 0);
      await t.sleep(100);
      failed.handle.stop(); failed.handle.setPaused(true);
      if (other) { await t.waitFor(() => heard(other)); other.handle.stop(); await t.waitFor(() => other.ended); }
      return { failed: summary(failed), other: other && summary(other) };`, { scenario: `endpoint present\ntone 480 10\nsession 4242 1 tone 330\n${line}\n` });
    assert.deepEqual(result.failed.events, [{ ...error, self: true }], title);
    assert.equal(result.failed.blocks, 0, title);
    if (pid !== null) {
      assert.deepEqual(result.other.events, [{ format: { channels: 1, sampleRate: 48000 }, beforeData: true }, 'end'], title);
      assert.ok(amplitudeAt(result.other.tail, 330) > 0.23, title);
    }
    assertReleased(trace);
  }
});

test('a worker thread that cannot start: onError says so on a later turn, no onEnd, nothing registered', { skip: withoutRefusalShim }, () => {
  const { result, trace } = runRefusingOneStart(`(() => {
      const events = [];
      const listeners = { onData() { events.push('data'); }, onError(e) { events.push(e.message); }, onEnd() { events.push('end'); } };
      const handle = m.openLoopbackStream({}, listeners);
      const synchronous = events.slice();
      handle.stop(); handle.setPaused(true);
      return { events, synchronous };
    })()`, `
    await t.sleep(100);
    let blocks = 0;
    const other = m.openLoopbackStream({}, { onData() { blocks++; } });
    await t.waitFor(() => blocks >= 3);
    other.stop();
    report({ events: refused.events, synchronous: refused.synchronous });`, { scenario: 'tone 480 10\n' });
  assert.deepEqual(result, { events: ['Thread nao pode ser criada'], synchronous: [] });
  assert.equal(traced(trace, 'CoInitializeEx').length, 1, 'only the second stream ran');
  assertReleased(trace);
});

test('a paused stream reads on: nothing is handed over, its own buffer keeps the newest audio, the first block after a loss says so', { skip: needsStandIns }, () => {
  // Every packet (480 frames, 10 ms) carries its number in its fourth frame;
  // the paused stream keeps at most 200 ms (20 packets). Alone, the reads
  // traced are its own; beside it, a stream that is never paused.
  const run = (withSibling) => runModule(`
    const reads = () => t.trace().filter((line) => line.startsWith('ReleaseBuffer')).length;
    const open = (bufferMs) => {
      const s = { packets: [], gaps: [], ended: false };
      s.handle = m.openLoopbackStream({ bufferMs }, {
        onData(samples, frames, time, gap) {
          if (gap) s.gaps.push(s.packets.length);
          for (let i = 0; i < frames; i += 480) s.packets.push(samples[i + 3]);
        },
        onEnd() { s.ended = true; },
      });
      return s;
    };
    const paused = open(200);
    const steady = ${withSibling} ? open(200) : null;
    await t.waitFor(() => paused.packets.length > 10);
    paused.handle.setPaused(true);
    const readAtPause = reads();
    await t.sleep(100); // what was queued before the pause
    const deliveredAtPause = paused.packets.length;
    await t.waitFor(() => reads() > readAtPause + ${withSibling ? 120 : 60}); // 60 packets each
    const deliveredWhilePaused = paused.packets.length - deliveredAtPause;
    const readBeforeResume = reads();
    paused.handle.setPaused(false);
    const resumedAt = paused.packets.length;
    await t.waitFor(() => paused.packets.length > resumedAt + 30);
    paused.handle.setPaused(true);
    await t.sleep(150);
    const secondPause = paused.packets.length;
    paused.handle.stop(); // delivers what the pause kept
    if (steady) steady.handle.stop();
    await t.waitFor(() => paused.ended && (!steady || steady.ended));
    return { paused, steady, deliveredWhilePaused, readBeforeResume, resumedAt, secondPause };`,
  { scenario: 'endpoint present\ntone 480 10 stamped\n' });
  const consecutive = (list) => list.every((n, i) => i === 0 || n === list[i - 1] + 1);
  for (const withSibling of [false, true]) {
    const { result, trace } = run(withSibling);
    const { paused, steady, deliveredWhilePaused, resumedAt, secondPause, readBeforeResume } = result;
    const title = withSibling ? 'beside a steady stream' : 'alone';
    // The engine never overwrote a packet: the worker read on through the pause.
    assert.deepEqual(traced(trace, 'overwritten'), [], title);
    assert.equal(deliveredWhilePaused, 0, title);
    // Everything up to the pause, then a gap, then what was kept and what came after, in order.
    const before = paused.packets.slice(0, resumedAt);
    const after = paused.packets.slice(resumedAt);
    assert.ok(consecutive(before) && before[0] === 0, `${title}: in order up to the pause`);
    assert.deepEqual(paused.gaps, [resumedAt], `${title}: one gap, at the first block after the resume`);
    assert.ok(after[0] > before.at(-1) + 1, `${title}: audio was dropped`);
    assert.ok(consecutive(after), `${title}: in order after the resume`);
    assert.ok(paused.packets.length > secondPause, `${title}: the stop delivered what the second pause kept`);
    if (withSibling) {
      assert.ok(consecutive(steady.packets) && steady.gaps.length === 0 && steady.packets.length > 60, `the steady stream lost nothing: ${steady.gaps} ${JSON.stringify(steady.packets)}`);
    } else {
      // Packet n is the (n + 1)-th read: those read before the resume that came after it are the newest 20 at most.
      const kept = after.filter((n) => n < readBeforeResume).length;
      assert.ok(kept > 0 && kept <= 20, `${kept} packets kept`);
    }
    assertReleased(trace);
  }
});

test('the process exits, or an environment ends, with several streams running: every one is stopped and released', { skip: needsStandIns }, () => {
  const exits = [
    ['process.exit from a timer', `open('a', { processId: 4242 }); open('b', { processId: 5150, channels: 2 }); open('c', { includeTree: false });
      m.startLoopback(() => {});
      setTimeout(() => process.exit(6), 150);`, 6, 4],
    ['process.exit in a callback, a stream paused', `open('a', { processId: 4242 }).handle.setPaused(true);
      open('b', { processId: 5150 }, { onData: () => { t.busy(200); process.exit(3); } });`, 3, 2],
  ];
  for (const [title, body, status, clients] of exits) {
    const { trace } = runModule(`${recorder}\n${body}`, { scenario: 'default', status });
    assert.equal(traced(trace, 'Stop audio-client').length, clients, title);
    assertReleased(trace);
  }
  const workerCode = `
    const { parentPort } = require('worker_threads');
    const m = require(${JSON.stringify(modulePath)});
    parentPort.on('message', () => process.exit(0));
    parentPort.unref();
    for (const processId of [4242, 5150]) m.openLoopbackStream({ processId }, { onData: () => parentPort.postMessage(processId) });
    m.openLoopbackStream({ processId: 4242 }, { onData() {} }).setPaused(true);`;
  for (const ending of ['await worker.terminate();', 'worker.postMessage("exit"); await ended;']) {
    const { result, trace } = runModule(`${recorder}
      const { Worker } = require('worker_threads');
      const worker = new Worker(${JSON.stringify(workerCode)}, { eval: true });
      const ended = new Promise((resolve) => worker.once('exit', resolve));
      const fromWorker = { 4242: 0, 5150: 0 };
      worker.on('message', (pid) => { fromWorker[pid]++; });
      const mine = open('mine', { processId: 5150 });
      await t.waitFor(() => fromWorker[4242] > 3 && fromWorker[5150] > 3);
      ${ending}
      const stoppedByNow = t.trace().filter((line) => line.startsWith('Stop audio-client')).length;
      const mineAtEnd = mine.blocks;
      await t.waitFor(() => mine.blocks > mineAtEnd + 10);
      mine.handle.stop();
      await t.waitFor(() => mine.ended);
      return { stoppedByNow, mine: summary(mine) };`, { scenario: 'default' });
    assert.equal(result.stoppedByNow, 3, `${ending}: the worker's three streams were stopped with its environment`);
    assert.deepEqual(result.mine.events.slice(1), ['end'], ending);
    assert.equal(traced(trace, 'Stop audio-client').length, 4, ending);
    assertReleased(trace);
  }
});

test('under Windows, the failed activation of every stream calls its onError alone, and the process exits', { skip: !onWindows && 'needs Wine\'s real activation' }, () => {
  const { result } = runModule(`${recorder}
    open('a', { processId: process.pid });
    open('b', { includeTree: false, channels: 2 });
    process.on('exit', () => report(Object.fromEntries(Object.entries(streams).map(([name, s]) => [name, s.events]))));`);
  for (const events of Object.values(result)) {
    assert.equal(events.length, 1, JSON.stringify(events));
    const [failure] = events;
    // Wine reports a build before process loopback's, and the message names it.
    assert.deepEqual([failure.code, failure.self], [0x80070002, true]);
    assert.match(failure.error, /^GetActivateResult falhou: loopback por processo requer o Windows build 20348 ou mais novo \(este e o build \d+\)$/);
  }
});
