'use strict';
// openCaptureStream: any number of capture streams at once, each with its
// own channel, worker and end; streams of one monitor share one capture of
// it (the stand-ins trace each one made), each with its own converter,
// encoder, size, codec and bit rate. Beside them startCapture keeps its one
// slot and its refusal. An environment's end and the process's exit stop
// every stream; a paused stream hands nothing over until resumed.
const assert = require('node:assert/strict');
const { spawnSync } = require('node:child_process');
const { test } = require('node:test');
const { runModule, traced, onWindows, modulePath, decodeStream } = require('./helpers');

const skip = onWindows ? 'scripts the stand-in machine' : false;
const ffmpeg = spawnSync('ffmpeg', ['-version']);
const decodeSkip = skip || (ffmpeg.status !== 0 && 'needs ffmpeg (apt-get install ffmpeg)');

// An AMD adapter with two monitors side by side; the desktop picture is in
// desktop coordinates: monitor 0 blue with a red top-left quarter, monitor 1
// green.
const blue = [0x20, 0x60, 0xa0], red = [0xc0, 0x30, 0x20], green = [0x30, 0xc0, 0x40];
const amd = 'adapter 0x1002 AMD Radeon RX 7800 XT\noutput 1 0 0 1920 1080\noutput 1 1920 0 1280 720\n' +
  'amf-runtime present\nencoder real\ndesktop background 2060A0\ndesktop rect 0 0 960 540 C03020\n' +
  'desktop rect 1920 0 1280 720 30C040\n';

// In the child: opens a stream that keeps its packets (hex), formats,
// errors and end, and resolves `ended` at its end.
const opener = `
  const open = (options, extra = {}) => {
    const s = { packets: [], keys: [], times: [], formats: [], errors: [], ended: false };
    s.done = new Promise((resolve) => { s.resolve = resolve; });
    s.handle = m.openCaptureStream(options, {
      onPacket: (data, keyframe, timeUs) => {
        if (s.ended) s.errors.push('a packet after onEnd');
        s.packets.push(data.toString('hex')); s.keys.push(keyframe); s.times.push(timeUs);
        if (extra.onPacket) extra.onPacket(s);
      },
      onFormat: (f) => s.formats.push(f),
      onError: (e) => s.errors.push(e.message),
      onEnd: () => { s.ended = true; s.resolve(); },
    });
    return s;
  };
  const summary = (s) => ({ packets: s.packets, keys: s.keys, formats: s.formats, errors: s.errors,
    ended: s.ended, stats: s.handle.stats() });`;

const near = (actual, expected, within = 16) => actual.every((v, i) => Math.abs(v - expected[i]) <= within);


test('one monitor at 1280x720 H.264 and 640x360 HEVC at once from one display capture: each decodes to its own size and colours', { skip: decodeSkip }, () => {
  const { result, trace } = runModule(`${opener}
    const big = open({ fps: 30, size: { width: 1280, height: 720 }, bitrate: 6000000 });
    const small = open({ fps: 30, size: { width: 640, height: 360 }, codec: 'hevc', bitrate: 1000000 });
    await t.waitFor(() => big.packets.length >= 20 && small.packets.length >= 20);
    big.handle.stop(); small.handle.stop();
    await Promise.all([big.done, small.done]);
    return { big: summary(big), small: summary(small) };`, { scenario: amd });
  const { big, small } = result;
  assert.deepEqual([big.errors, small.errors], [[], []]);
  assert.deepEqual([big.formats[0].width, big.formats[0].height, big.formats[0].codec], [1280, 720, 'h264']);
  assert.deepEqual([small.formats[0].width, small.formats[0].height, small.formats[0].codec], [640, 360, 'hevc']);
  const quarter = [0.25, 0.25], rest = [0.75, 0.75];
  for (const [stream, codec, size] of [[big, 'h264', '1280x720'], [small, 'hevc', '640x360']]) {
    const decoded = decodeStream(stream.packets, codec, 5, [quarter, rest]);
    assert.deepEqual(decoded.sizes, [size]);
    assert.ok(near(decoded.colours[0], red), `${codec}: ${decoded.colours[0]}`);
    assert.ok(near(decoded.colours[1], blue), `${codec}: ${decoded.colours[1]}`);
    assert.equal(stream.keys[0], true);
  }
  // One capture of the monitor, two converters and two encoders of the streams' sizes.
  assert.equal(traced(trace, 'init display-capture').length, 1, traced(trace, 'init').join('\n'));
  assert.equal(traced(trace, 'init converter').length, 2);
  assert.deepEqual(traced(trace, 'init encoder').map((l) => l.split(' ').slice(3, 5).join('x')).filter((s) => s !== '640x480').sort(),
    ['1280x720', '640x360']);
  assert.deepEqual(traced(trace, 'alive'), []);
});

test('two monitors at once: a capture each, each stream its own monitor\'s size and colour', { skip: decodeSkip }, () => {
  const { result, trace } = runModule(`${opener}
    const first = open({ monitor: 0, fps: 30, maxHeight: 540 });
    const second = open({ monitor: 1, fps: 30 });
    await t.waitFor(() => first.packets.length >= 12 && second.packets.length >= 12);
    first.handle.stop(); second.handle.stop();
    await Promise.all([first.done, second.done]);
    return { first: summary(first), second: summary(second) };`, { scenario: amd });
  const { first, second } = result;
  assert.deepEqual([first.errors, second.errors], [[], []]);
  const a = decodeStream(first.packets, 'h264', 5, [[0.25, 0.25], [0.75, 0.75]]);
  const b = decodeStream(second.packets, 'h264', 5, [[0.25, 0.25], [0.75, 0.75]]);
  assert.deepEqual([a.sizes, b.sizes], [['960x540'], ['1280x720']]);
  assert.ok(near(a.colours[0], red) && near(a.colours[1], blue), JSON.stringify(a.colours));
  assert.ok(near(b.colours[0], green) && near(b.colours[1], green), JSON.stringify(b.colours));
  assert.equal(traced(trace, 'init display-capture').length, 2);
  assert.deepEqual(traced(trace, 'alive'), []);
});

test('a monitor and a window at once, each with its own pictures', { skip: decodeSkip }, () => {
  const machine = `${amd}process 4242 C:\\Apps\\paint.exe\nwindow 4242 1300 600 400 331 colour FFFF00 Paint\n`;
  const { result } = runModule(`${opener}
    const screen = open({ monitor: 0, fps: 30, maxHeight: 360 });
    const paint = open({ window: 0x10010, fps: 30 });
    await t.waitFor(() => screen.packets.length >= 12 && paint.packets.length >= 12);
    screen.handle.stop(); paint.handle.stop();
    await Promise.all([screen.done, paint.done]);
    return { screen: summary(screen), paint: summary(paint) };`, { scenario: machine });
  const { screen, paint } = result;
  assert.deepEqual([screen.errors, paint.errors], [[], []]);
  assert.equal(paint.formats[0].captureSource, 'window-wgc');
  const s = decodeStream(screen.packets, 'h264', 5, [[0.25, 0.25]]);
  const w = decodeStream(paint.packets, 'h264', 5, [[0.5, 0.5]]);
  assert.deepEqual([s.sizes, w.sizes], [['640x360'], ['400x300']]);
  assert.ok(near(s.colours[0], red), JSON.stringify(s.colours));
  assert.ok(near(w.colours[0], [255, 255, 0], 24), JSON.stringify(w.colours));
});

test('startCapture beside stream objects: each refuses only its own second start, and they share the capture', { skip }, () => {
  const { result, trace } = runModule(`${opener}
    const slot = [];
    const slotErrors = [];
    const started = m.startCapture({ fps: 30, maxHeight: 360, onError: (e) => slotErrors.push(e.message) }, (p) => slot.push(p.length));
    const streams = [open({ fps: 30 }), open({ fps: 30, maxHeight: 360 })];
    const again = m.startCapture({ fps: 30, onError: (e) => slotErrors.push(e.message) }, () => {});
    await t.waitFor(() => slot.length >= 10 && streams.every((s) => s.packets.length >= 10));
    const third = open({ fps: 30 });
    await t.waitFor(() => third.packets.length >= 5);
    m.stopCapture();
    for (const s of [...streams, third]) s.handle.stop();
    await Promise.all([...streams, third].map((s) => s.done));
    return { started, again, slotErrors, errors: [...streams, third].map((s) => s.errors) };`, { scenario: amd });
  assert.equal(result.started, true);
  assert.equal(result.again, false);
  assert.deepEqual(result.slotErrors, ['Captura ja esta rodando']);
  assert.deepEqual(result.errors, [[], [], []]);
  assert.equal(traced(trace, 'init display-capture').length, 1);
  assert.deepEqual(traced(trace, 'alive'), []);
});

test('a stream stopped while another of its monitor goes on: its end, then none of its packets; the other keeps streaming; the capture goes with the last', { skip }, () => {
  const { result, trace } = runModule(`${opener}
    const a = open({ fps: 30 });
    const b = open({ fps: 30, maxHeight: 360 });
    await t.waitFor(() => a.packets.length >= 10 && b.packets.length >= 10);
    a.handle.stop();
    await a.done;
    const atEnd = { a: a.packets.length, b: b.packets.length };
    await t.waitFor(() => b.packets.length >= atEnd.b + 20);
    const traceBeforeB = t.trace();
    b.handle.stop();
    await b.done;
    return { atEnd, a: a.packets.length, b: b.packets.length, errors: [a.errors, b.errors],
      statsA: a.handle.stats(), terminatedBefore: traceBeforeB.filter((l) => l.startsWith('terminate display-capture')).length };`,
  { scenario: amd });
  assert.deepEqual(result.errors, [[], []]);
  assert.equal(result.a, result.atEnd.a, 'no packet of the stopped stream after its end');
  assert.ok(result.b >= result.atEnd.b + 20);
  assert.equal(result.terminatedBefore, 0, 'the capture lives while a stream is attached');
  assert.equal(traced(trace, 'terminate display-capture').length, 1);
  // Its counts stay readable after the end, and agree with what came.
  assert.equal(result.statsA.chunksDelivered, result.a);
  assert.ok(result.statsA.picturesEncoded >= result.a && result.statsA.picturesTaken >= result.a, JSON.stringify(result.statsA));
});

test('setPaused: nothing is handed over while paused (the other stream goes on), and everything after it resumes', { skip }, () => {
  const { result } = runModule(`${opener}
    const paused = open({ fps: 30, maxHeight: 360 });
    const running = open({ fps: 30, maxHeight: 360 });
    await t.waitFor(() => paused.packets.length >= 5);
    paused.handle.setPaused(true);
    // What was queued before the pause is delivered meanwhile (many turns of the loop).
    const atPause = running.packets.length;
    await t.waitFor(() => running.packets.length >= atPause + 10);
    const before = { paused: paused.packets.length, running: running.packets.length };
    await t.waitFor(() => running.packets.length >= before.running + 20);
    const during = { paused: paused.packets.length, running: running.packets.length };
    paused.handle.setPaused(false);
    await t.waitFor(() => paused.packets.length >= during.paused + 10);
    // A stop while paused ends the wait: what was made still comes, then the end.
    paused.handle.setPaused(true);
    await t.sleep(100);
    paused.handle.stop();
    running.handle.stop();
    await Promise.all([paused.done, running.done]);
    return { before, during, errors: [paused.errors, running.errors], ended: paused.ended };`, { scenario: amd });
  assert.deepEqual(result.errors, [[], []]);
  assert.equal(result.during.paused, result.before.paused, 'no packet while the other stream delivered 20');
  assert.equal(result.ended, true);
});

test('a wrong option throws at once, naming it; a refusal after the options were read is onError on a later turn, no onEnd; nothing is left running', { skip }, () => {
  const { result, trace } = runModule(`
    const thrown = [];
    for (const options of [{ fps: '30' }, { fps: 0 }, { codec: 'vp9' }, { bitDepth: 10 }, { get monitor() { throw new Error('getter'); } }]) {
      try { m.openCaptureStream(options, { onPacket() {} }); thrown.push(null); }
      catch (e) { thrown.push({ kind: e.kind, option: e.option }); }
    }
    let noListener;
    try { m.openCaptureStream({}, {}); } catch (e) { noListener = { kind: e.kind, option: e.option }; }
    const events = [];
    const handle = m.openCaptureStream({ monitor: 7 }, { onPacket() {}, onError: (e) => events.push(e.message), onEnd: () => events.push('end') });
    events.push('returned');
    await t.waitFor(() => events.length >= 2);
    await t.sleep(50); // an onEnd that should not come would be here by now
    handle.stop();
    return { thrown, noListener, events, stats: handle.stats(), bitrate: handle.setBitrate(1e6) };`, { scenario: amd });
  assert.deepEqual(result.thrown, [
    { kind: 'ERR_INVALID_OPTION', option: 'fps' },
    { kind: 'ERR_INVALID_OPTION', option: 'fps' },
    { kind: 'ERR_INVALID_OPTION', option: 'codec' },
    { kind: 'ERR_INVALID_OPTION', option: 'bitDepth' },
    { kind: 'ERR_INVALID_OPTION', option: 'monitor' },
  ]);
  assert.deepEqual(result.noListener, { kind: 'ERR_INVALID_OPTION', option: 'onPacket' });
  assert.deepEqual(result.events, ['returned', 'Monitor 7 nao existe']);
  assert.equal(result.stats.picturesTaken, 0);
  assert.equal(result.bitrate, false);
  assert.deepEqual(traced(trace, 'init display-capture'), []);
});

test('requestKeyframe and setBitrate act on their own stream only', { skip }, () => {
  const { result } = runModule(`${opener}
    // No periodic key frames: a slow machine's stream would have some within 30 packets.
    const asked = open({ fps: 30, maxHeight: 360, keyframeInterval: 0 }, { onPacket: (s) => {
      if (s.packets.length === 15) { s.handle.requestKeyframe(); s.posted = s.handle.setBitrate(2000000); }
    } });
    const other = open({ fps: 30, maxHeight: 360, keyframeInterval: 0 });
    await t.waitFor(() => asked.packets.length >= 30 && other.packets.length >= 30);
    asked.handle.stop(); other.handle.stop();
    await Promise.all([asked.done, other.done]);
    const keys = (s) => s.keys.slice(0, 30).map((k, i) => (k ? i : -1)).filter((i) => i >= 0);
    return { asked: keys(asked), other: keys(other), posted: asked.posted,
      rates: [asked.formats.map((f) => f.bitrate), other.formats.map((f) => f.bitrate)],
      afterStop: asked.handle.setBitrate(1000000) };`, { scenario: amd });
  assert.equal(result.posted, true);
  assert.equal(result.afterStop, false);
  assert.equal(result.asked[0], 0);
  assert.ok(result.asked.some((i) => i >= 15 && i <= 18), JSON.stringify(result.asked));
  assert.deepEqual(result.other, [0]);
  assert.deepEqual(result.rates[0].slice(-1), [2000000]);
  assert.deepEqual(result.rates[1], [8000000]);
});

// The stand-in refuses a second DuplicateOutput of an output while the first
// lives, as Windows does: one duplication traced proves the sharing. The
// first stream's processor works on the GPU until the second comes, then
// both take their pictures in memory; each crops and scales for itself.
const nvidia = 'adapter 0x10DE NVIDIA GeForce RTX 4070\noutput 1 0 0 1280 720\n' +
  'desktop background 2060A0\ndesktop rect 0 0 640 360 C03020\n';
const inMemory = `${nvidia}mft sync software H264 Encoder MFT\n`;
const onGpu = `${nvidia}video-processor d3d11\nmft async hardware d3d11 NVIDIA H.264 Encoder MFT\n`;
for (const [name, machine, wholeFormats] of [['processor in memory', inMemory, 1], ['processor on the GPU', onGpu, 2]]) {
  test(`Media Foundation, ${name}: streams of one monitor share its one duplication, each at its own size and region`, { skip: decodeSkip }, () => {
    const { result, trace } = runModule(`${opener}
      const whole = open({ fps: 30, encoder: 'mediafoundation', maxHeight: 360 });
      await t.waitFor(() => whole.packets.length >= 5);
      const corner = open({ fps: 30, encoder: 'mediafoundation', region: { left: 0, top: 0, width: 640, height: 360 }, size: { width: 320, height: 180 } });
      await t.waitFor(() => whole.packets.length >= 25 && corner.packets.length >= 10);
      whole.handle.stop();
      await whole.done;
      const afterFirst = corner.packets.length;
      await t.waitFor(() => corner.packets.length >= afterFirst + 10);
      corner.handle.stop();
      await corner.done;
      return { whole: summary(whole), corner: summary(corner) };`, { scenario: machine });
    const { whole, corner } = result;
    assert.deepEqual([whole.errors, corner.errors], [[], []]);
    assert.deepEqual([whole.formats[0].captureSource, corner.formats[0].captureSource], ['duplication', 'duplication']);
    assert.equal(traced(trace, 'DuplicateOutput -> 0x00000000').length, 1, traced(trace, 'DuplicateOutput').join('\n'));
    assert.deepEqual(traced(trace, 'DuplicateOutput refused'), []);
    // On the GPU the first stream's transforms are made again for pictures in memory when the second comes.
    assert.equal(whole.formats.length, wholeFormats);
    assert.equal(traced(trace, 'VideoProcessor output textures').length, wholeFormats - 1);
    // The whole desktop: red top-left quarter, blue elsewhere, from its last packets (after the second came).
    const w = decodeStream(whole.packets, 'h264', -2, [[0.25, 0.25], [0.75, 0.75]]);
    assert.deepEqual(w.sizes, ['640x360']);
    assert.ok(near(w.colours[0], red, 24) && near(w.colours[1], blue, 24), JSON.stringify(w.colours));
    // The corner region is all red.
    const c = decodeStream(corner.packets, 'h264', 5, [[0.25, 0.25], [0.75, 0.75]]);
    assert.deepEqual(c.sizes, ['320x180']);
    assert.ok(near(c.colours[0], red, 24) && near(c.colours[1], red, 24), JSON.stringify(c.colours));
    assert.deepEqual(traced(trace, 'alive'), []);
  });
}

// Several streams at once when their environment ends: a worker thread
// terminated, and process.exit() on the main thread.
test('a worker terminated with three streams running: every stream stops, the process goes on', { skip }, () => {
  const { result, trace } = runModule(`
    const { Worker } = require('worker_threads');
    const body = \`
      const { parentPort } = require('worker_threads');
      const m = require(process.env.TARVIM_MODULE);
      let packets = 0;
      for (const o of [{ fps: 30 }, { fps: 30, maxHeight: 360 }, { monitor: 1, fps: 30 }])
        m.openCaptureStream(o, { onPacket: () => { if (++packets === 30) parentPort.postMessage('streaming'); } });\`;
    const w = new Worker(body, { eval: true, env: { ...process.env, TARVIM_MODULE: ${JSON.stringify(modulePath)} } });
    await new Promise((resolve, reject) => { w.once('message', resolve); w.once('error', reject); });
    await w.terminate();
    const afterTerminate = t.trace().filter((l) => l.startsWith('terminate display-capture')).length;
    // The module still works on the main thread.
    let packets = 0;
    const h = m.openCaptureStream({ fps: 30 }, { onPacket: () => packets++ });
    await t.waitFor(() => packets >= 5);
    h.stop();
    return { afterTerminate };`, { scenario: amd });
  assert.equal(result.afterTerminate, 2, 'both captures went with the worker\'s streams');
  assert.deepEqual(traced(trace, 'alive'), []);
});

test('process.exit() with three streams running exits with its status, every stream stopped', { skip }, () => {
  const { trace } = runModule(`
    let packets = 0;
    for (const o of [{ fps: 30 }, { fps: 30, codec: 'hevc', maxHeight: 360 }, { monitor: 1, fps: 30 }])
      m.openCaptureStream(o, { onPacket: () => packets++ });
    await t.waitFor(() => packets >= 30);
    process.exit(4);`, { scenario: amd, status: 4 });
  assert.equal(traced(trace, 'terminate display-capture').length, 2);
  assert.deepEqual(traced(trace, 'alive'), []);
});

// Its channel keeps the process running too, as startCapture's does: the
// body ends it with process.exit().
test('a handle garbage-collected without stop() leaves its stream running until the environment ends', { skip }, () => {
  const { result, trace } = runModule(`
    const v8 = require('v8'); const vm = require('vm');
    v8.setFlagsFromString('--expose-gc');
    const gc = vm.runInNewContext('gc');
    let packets = 0;
    (() => { m.openCaptureStream({ fps: 30 }, { onPacket: () => packets++ }); })();
    await t.waitFor(() => packets >= 5);
    for (let i = 0; i < 5; i++) { gc(); await t.sleep(20); }
    const atGc = packets;
    await t.waitFor(() => packets >= atGc + 10);
    report({ atGc, later: packets });
    process.exit(0);`, { scenario: amd });
  assert.ok(result.later >= result.atGc + 10);
  assert.deepEqual(traced(trace, 'alive'), []);
});

// On every platform (under Wine too): what is refused before anything opens.
test('on any machine: a wrong option throws at once and a monitor that does not exist is refused on a later turn, with no end', () => {
  const { result } = runModule(`
    let thrown;
    try { m.openCaptureStream({ fps: 'fast' }, { onPacket() {} }); } catch (e) { thrown = { kind: e.kind, option: e.option }; }
    const events = [];
    const handle = m.openCaptureStream({ monitor: 99, encoder: 'mediafoundation' }, { onPacket() {}, onError: (e) => events.push(e.message), onEnd: () => events.push('end') });
    events.push('returned');
    await t.waitFor(() => events.length >= 2);
    await t.sleep(50); // an onEnd that should not come would be here by now
    handle.stop();
    return { thrown, events, posted: handle.setBitrate(1e6), stats: handle.stats() };`);
  assert.deepEqual(result.thrown, { kind: 'ERR_INVALID_OPTION', option: 'fps' });
  assert.deepEqual(result.events, ['returned', 'Monitor 99 nao existe']);
  assert.equal(result.posted, false);
  assert.deepEqual(result.stats, { picturesTaken: 0, picturesEncoded: 0, chunksDelivered: 0, picturesDropped: 0 });
});
