'use strict';
// The whole system's sound (openLoopbackStream({ system: true }) and
// openLoopback({ system: true })) on the stand-in Windows: a loopback client
// of the default playback device hears every session mixed, names no
// process, runs beside process loopbacks, follows the default device when it
// changes, and is refused where it cannot be.
const assert = require('node:assert/strict');
const { test } = require('node:test');
const path = require('node:path');
const { runModule, traced, assertReleased, amplitudeAt, needsStandIns, onWindows, root } = require('./helpers');

// The default machine's two sessions (330 Hz at 0.25, 880 Hz at 0.125), and
// a third process on its own.
const machine = (extra = '') => `endpoint present
session 4242 1 tone 330
process 4242 C:\\Program Files\\Tone Player\\toneplayer.exe
session 5150 1 tone 880 level 0.125
process 5150 C:\\Program Files\\Voice Chat\\voicechat.exe
session 6060 1 tone 550 level 0.1
process 6060 C:\\Games\\game.exe
tone 480 10
${extra}`;

// Child code: `open(name, options)` keeps a stream's events, its mono
// samples (the left channel in stereo) since its last gap, and its blocks.
const recorder = `
  const streams = {};
  function open(name, options) {
    const s = streams[name] = { events: [], samples: [], all: [], blocks: 0, gaps: [], dataAfterEnd: 0, ended: false };
    s.handle = m.openLoopbackStream(options, {
      onFormat(format) { s.events.push({ format, beforeData: s.blocks === 0 }); },
      onData(samples, frames, time, gap) {
        if (s.ended) s.dataAfterEnd++;
        if (gap) { s.gaps.push(s.all.length); s.samples.length = 0; }
        const step = samples.length / frames;
        for (let i = 0; i < samples.length; i += step) { s.samples.push(samples[i]); s.all.push(samples[i]); }
        s.blocks++;
      },
      onError(error) { s.events.push({ error: error.message, kind: error.kind, call: error.call }); },
      onEnd() { s.ended = true; s.events.push('end'); },
    });
    return s;
  }
  const heard = (s) => s.samples.length >= 14400;`;

const tones = { 330: 0.25, 880: 0.125, 550: 0.1 };
function assertTones(samples, expected, label) {
  for (const [hz, amplitude] of Object.entries(expected)) {
    const found = amplitudeAt(samples, Number(hz));
    assert.ok(Math.abs(found - amplitude) < 0.02, `${label}: ${hz} Hz at ${found.toFixed(3)}, not ${amplitude}`);
  }
}

test('the whole system\'s sound: every session\'s tone, no process named, mono or stereo', { skip: needsStandIns }, () => {
  const { result, trace } = runModule(`${recorder}
    open('mono', { system: true });
    open('stereo', { system: true, channels: 2, bufferMs: 500 });
    await t.waitFor(() => Object.values(streams).every(heard));
    for (const s of Object.values(streams)) s.handle.stop();
    await t.waitFor(() => Object.values(streams).every((s) => s.ended));
    return Object.fromEntries(Object.entries(streams).map(([name, s]) => [name, { events: s.events, gaps: s.gaps, dataAfterEnd: s.dataAfterEnd, tail: s.samples.slice(-14400) }]));`,
  { scenario: machine() });
  for (const [name, channels] of [['mono', 1], ['stereo', 2]]) {
    const s = result[name];
    assert.deepEqual(s.events, [{ format: { channels, sampleRate: 48000 }, beforeData: true }, 'end'], name);
    assertTones(s.tail, tones, name);
    assert.deepEqual(s.gaps, [], name);
    assert.equal(s.dataAfterEnd, 0, name);
  }
  // No process activation: a loopback client of the default playback device,
  // in shared mode with the loopback, event and conversion flags.
  assert.deepEqual(traced(trace, 'ActivateAudioInterfaceAsync'), []);
  assert.equal(traced(trace, 'GetDefaultAudioEndpoint 0 0').length >= 2, true);
  const initialized = traced(trace, 'Initialize audio-client');
  assert.equal(initialized.length, 2);
  for (const line of initialized) assert.match(line, / mode 0 flags 0x88060000 .* format 3 2 48000 384000 8 32 0 .* -> 0x00000000$/);
  assertReleased(trace);
});

test('a playback device mixing in another format: the engine converts it to 48 kHz float, the tones\' pitch right', { skip: needsStandIns }, () => {
  const { result, trace } = runModule(`${recorder}
    const s = open('system', { system: true, channels: 2 });
    await t.waitFor(() => heard(s));
    s.handle.stop();
    await t.waitFor(() => s.ended);
    return { events: s.events, tail: s.samples.slice(-14400) };`,
  { scenario: machine().replace('endpoint present', 'endpoint present format 44100 6 16') });
  assert.deepEqual(result.events, [{ format: { channels: 2, sampleRate: 48000 }, beforeData: true }, 'end']);
  assertTones(result.tail, tones, '44.1 kHz 5.1 16-bit');
  // Asked for 48 kHz stereo float with the conversion flag, which this mix format needs.
  const [initialized] = traced(trace, 'Initialize audio-client');
  assert.match(initialized, / flags 0x88060000 .* format 3 2 48000 /);
  assert.deepEqual(traced(trace, 'Initialize audio-client').filter((line) => line.includes('refused')), []);
  assertReleased(trace);
});

test('beside process loopbacks: each hears its own, and the system stream hears them all', { skip: needsStandIns }, () => {
  const cases = [
    ['system', { system: true }, tones],
    ['4242 alone', { processId: 4242 }, { 330: 0.25, 880: 0, 550: 0 }],
    ['all but 4242', { processId: 4242, includeTree: false }, { 330: 0, 880: 0.125, 550: 0.1 }],
  ];
  const { result, trace } = runModule(`${recorder}
    let slotBlocks = 0;
    m.startLoopback(() => { slotBlocks++; }, 5150, true);
    for (const [name, options] of ${JSON.stringify(cases.map(([name, options]) => [name, options]))}) open(name, options);
    await t.waitFor(() => slotBlocks > 5 && Object.values(streams).every(heard));
    streams.system.handle.stop();
    await t.waitFor(() => streams.system.ended);
    // The others run on after the system stream's stop.
    const before = streams['4242 alone'].blocks;
    await t.waitFor(() => streams['4242 alone'].blocks > before + 5);
    m.stopLoopback();
    for (const s of Object.values(streams)) s.handle.stop();
    await t.waitFor(() => Object.values(streams).every((s) => s.ended));
    return Object.fromEntries(Object.entries(streams).map(([name, s]) => [name, { events: s.events, tail: s.samples.slice(-14400) }]));`,
  { scenario: machine() });
  for (const [name, , expected] of cases) {
    assert.deepEqual(result[name].events, [{ format: { channels: 1, sampleRate: 48000 }, beforeData: true }, 'end'], name);
    assertTones(result[name].tail, expected, name);
  }
  // Three process activations (the slot's and two streams'), none for the system stream.
  assert.equal(traced(trace, 'ActivateAudioInterfaceAsync').length, 3);
  assertReleased(trace);
});

test('the default playback device changing: the stream follows it, the first block after says it follows a gap', { skip: needsStandIns }, () => {
  const { result, trace } = runModule(`${recorder}
    const s = open('system', { system: true });
    await t.waitFor(() => s.gaps.length > 0 && heard(s));
    s.handle.stop();
    await t.waitFor(() => s.ended);
    return { events: s.events, gaps: s.gaps, before: s.all.slice(Math.max(0, s.gaps[0] - 14400), s.gaps[0]), after: s.samples.slice(-14400) };`,
  { scenario: machine('endpoint-default-change 600\n') });
  assert.deepEqual(result.events, [{ format: { channels: 1, sampleRate: 48000 }, beforeData: true }, 'end']);
  assert.equal(result.gaps.length, 1);
  assert.ok(result.before.length >= 4800, `${result.before.length} samples before the change`);
  assertTones(result.before, tones, 'before the change');
  assertTones(result.after, tones, 'on the new default');
  // Two clients, one per device, each released.
  assert.equal(traced(trace, 'Initialize audio-client').length, 2);
  assertReleased(trace);
});

test('the playback device removed and no default left: everything read is delivered, then the error and the end', { skip: needsStandIns }, () => {
  const { result, trace } = runModule(`${recorder}
    const s = open('system', { system: true });
    await t.waitFor(() => s.ended);
    return { events: s.events, frames: s.all.length, gaps: s.gaps, head: s.all.slice(0, 14400) };`,
  { scenario: machine('endpoint-default-change 500 none\n') });
  const [format, error, end] = result.events;
  assert.deepEqual(format, { format: { channels: 1, sampleRate: 48000 }, beforeData: true });
  assert.equal(error.kind, 'ERR_NO_AUDIO_DEVICE');
  assert.equal(end, 'end');
  assert.equal(result.events.length, 3);
  // What played before the removal came, tones and all.
  assert.ok(result.frames >= 14400, `${result.frames} frames before the removal`);
  assertTones(result.head, tones, 'before the removal');
  assert.deepEqual(result.gaps, []);
  assertReleased(trace);
});

test('paused: nothing is handed over, the worker reads on into its buffer, and what it dropped shows as a gap', { skip: needsStandIns }, () => {
  const { result } = runModule(`${recorder}
    const s = open('system', { system: true, bufferMs: 100 });
    await t.waitFor(() => s.blocks > 5);
    s.handle.setPaused(true);
    await new Promise((resolve) => setTimeout(resolve, 200)); // a block already handed over may still land
    const settled = s.blocks;
    await new Promise((resolve) => setTimeout(resolve, 500)); // more than the 100 ms buffer plays meanwhile
    const whilePaused = s.blocks - settled;
    const resumedAt = s.all.length;
    s.handle.setPaused(false);
    await t.waitFor(() => s.gaps.length > 0 && heard(s));
    s.handle.stop();
    await t.waitFor(() => s.ended);
    return { events: s.events, whilePaused, gapAtResume: s.gaps.includes(resumedAt), tail: s.samples.slice(-14400) };`,
  { scenario: machine() });
  assert.deepEqual(result.events, [{ format: { channels: 1, sampleRate: 48000 }, beforeData: true }, 'end']);
  assert.equal(result.whilePaused, 0);
  // The first block after the pause follows what the buffer dropped. (A
  // machine as slow as a sanitizer run's may drop more of its own elsewhere.)
  assert.equal(result.gapAtResume, true);
  assertTones(result.tail, tones, 'after the pause');
});

test('nothing playing: no data, and the stop is still seen and ends the stream', { skip: needsStandIns }, () => {
  const { result } = runModule(`${recorder}
    const s = open('system', { system: true });
    await t.waitFor(() => s.events.length > 0);
    // Several of the worker's bounded waits pass with no packet.
    await new Promise((resolve) => setTimeout(resolve, 700));
    const blocks = s.blocks;
    s.handle.stop();
    await t.waitFor(() => s.ended);
    return { events: s.events, blocks };`,
  { scenario: 'endpoint present\ntone 480 10\n' });
  assert.deepEqual(result.events, [{ format: { channels: 1, sampleRate: 48000 }, beforeData: true }, 'end']);
  assert.equal(result.blocks, 0);
});

test('refusals: system beside a process, a wrong system, and no playback device', { skip: needsStandIns }, () => {
  const thrown = [
    ['with processId', { system: true, processId: 4242 }, 'system'],
    ['with includeTree', { system: true, includeTree: false }, 'system'],
    ['with includeTree true', { system: true, includeTree: true }, 'system'],
    ['not a boolean', { system: 'yes' }, 'system'],
    ['a wrong channels', { system: true, channels: 3 }, 'channels'],
  ];
  const { result, trace } = runModule(`
    const { openLoopback } = require(${JSON.stringify(path.join(root, 'streams.js'))}).createStreams({ native: m });
    const out = {};
    for (const [name, options] of ${JSON.stringify(thrown.map(([name, options]) => [name, options]))}) {
      try { m.openLoopbackStream(options, { onData() {} }); out[name] = 'opened'; } catch (error) { out[name] = { kind: error.kind, option: error.option }; }
      out['js ' + name] = await openLoopback(options).then(() => 'opened', (error) => ({ code: error.code, option: error.option }));
    }
    const told = [];
    m.openLoopbackStream({ system: true }, { onData() { told.push('data'); }, onError(error) { told.push({ kind: error.kind, call: error.call, message: error.message }); }, onEnd() { told.push('end'); } });
    await t.waitFor(() => told.length > 0);
    await new Promise((resolve) => setTimeout(resolve, 100));
    out.native = told;
    out.js = await openLoopback({ system: true }).then(() => 'opened', (error) => ({ code: error.code, call: error.call, platformCode: error.platformCode, message: error.message }));
    return out;`, { scenario: 'session 4242 1 tone 330\ntone 480 10\n' });
  for (const [name, , option] of thrown) {
    assert.deepEqual(result[name], { kind: 'ERR_INVALID_OPTION', option }, name);
    assert.deepEqual(result[`js ${name}`], { code: 'ERR_INVALID_OPTION', option }, `js ${name}`);
  }
  // No default playback device: refused on a later turn, without onEnd.
  assert.equal(result.native.length, 1);
  assert.equal(result.native[0].kind, 'ERR_NO_AUDIO_DEVICE');
  assert.deepEqual(result.js.code, 'ERR_NO_AUDIO_DEVICE');
  assert.equal(result.js.platformCode, 0x80070490);
  assert.deepEqual(traced(trace, 'Initialize'), []);
  assertReleased(trace);
});

test('under Windows, the default playback device\'s loopback runs and stops, or is refused with its kind alone', { skip: !onWindows && 'needs Wine\'s real audio devices' }, () => {
  const { result } = runModule(`${recorder}
    const s = open('system', { system: true, channels: 2 });
    await t.waitFor(() => s.events.length > 0);
    // A while for data (Wine's device plays nothing, so little may come).
    await new Promise((resolve) => setTimeout(resolve, 500));
    s.handle.stop();
    await new Promise((resolve) => setTimeout(resolve, 200));
    return { events: s.events, blocks: s.blocks, dataAfterEnd: s.dataAfterEnd };`);
  console.log(`# under Windows: ${JSON.stringify(result)}`);
  const [first] = result.events;
  if (first.format) {
    assert.deepEqual(result.events, [{ format: { channels: 2, sampleRate: 48000 }, beforeData: true }, 'end']);
    assert.equal(result.dataAfterEnd, 0);
  } else {
    // A refusal comes alone, without onEnd.
    assert.equal(result.events.length, 1, JSON.stringify(result.events));
    assert.ok(['ERR_NO_AUDIO_DEVICE', 'ERR_PLATFORM'].includes(first.kind), JSON.stringify(first));
  }
});
