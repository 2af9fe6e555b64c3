'use strict';
// Audio is never lost to a busy JavaScript thread: the loopback worker reads
// the client whenever it has a packet (the stand-in engine, like the real
// one, keeps only about 10 ms and overwrites what is not read in time) and
// keeps its own buffer towards JavaScript. Streams keep delivering when
// setImmediate is replaced, as fake timers do.
const assert = require('node:assert/strict');
const { after, before, test } = require('node:test');
const { runModule, traced, needsStandIns, installRuntime } = require('./helpers');

before(() => installRuntime(true));
after(() => installRuntime(false));

const video = 'adapter 0x1002 AMD\noutput 1 0 0\namf-runtime present\ncapture repeat-at-once\nencoder packet-bytes 64\n';

// Collects every block with its time while the JavaScript thread stalls once
// for `stallMs`, then for `afterMs` more; answers what is needed to tell
// whether any audio was lost.
const stalled = (stallMs, afterMs, options = '') => `
  const blocks = [];
  const began = Date.now();
  m.startLoopback((samples, n, time, gap) => { blocks.push({ n, time, gap }); }, undefined, undefined,
    { timestamps: true ${options} });
  await t.waitFor(() => blocks.length >= 5);
  const stallFrom = blocks.length;
  t.busy(${stallMs});
  await t.sleep(${afterMs});
  m.stopLoopback();
  await t.sleep(50);
  return { blocks, stallFrom, seconds: (Date.now() - began) / 1000 };`;

// Blocks whose time does not follow on from the previous block's samples.
function breaks(blocks) {
  const found = [];
  for (let i = 1; i < blocks.length; i++) {
    const expected = blocks[i - 1].time + (blocks[i - 1].n * 1e6) / 48000;
    if (Math.abs(blocks[i].time - expected) > 500) found.push({ at: i, jumpMs: (blocks[i].time - expected) / 1000 });
  }
  return found;
}

test('a stall of the JavaScript thread within the buffer loses nothing; the backlog comes in a few merged blocks', { skip: needsStandIns }, () => {
  // An engine buffer of 100 ms, far below the stall, spares the case the worker's own lateness on a loaded machine.
  const { result, trace } = runModule(stalled(1500, 400), { scenario: 'endpoint present\naudio-buffer 100\ntone 480 10\n' });
  const { blocks, stallFrom } = result;
  assert.deepEqual(breaks(blocks), [], 'every block follows on from the one before');
  assert.deepEqual(blocks.filter((b) => b.gap), [], 'no gap flagged');
  assert.deepEqual(traced(trace, 'overwritten'), [], 'the engine never overwrote a packet');
  const merged = blocks.slice(stallFrom).filter((b) => b.n > 480);
  assert.ok(merged.length >= 1 && merged.length <= 6, `${merged.length} merged blocks: ${merged.map((b) => b.n)}`);
  assert.ok(merged.every((b) => b.n % 480 === 0 && b.n <= 24000));
  // Everything captured over the run arrived: from the first block's start to
  // the last one's end (a busy machine may merge the last ones too).
  const frames = blocks.reduce((sum, b) => sum + b.n, 0);
  const spanMs = (blocks.at(-1).time - blocks[0].time) / 1000 + blocks.at(-1).n / 48;
  assert.ok(Math.abs(frames / 48 - spanMs) < 1, `${frames / 48} ms of samples over ${spanMs} ms`);
});

test('a stall longer than the buffer drops the oldest audio and flags the block after the gap', { skip: needsStandIns }, () => {
  const { result } = runModule(stalled(1200, 300, ', bufferMs: 300'), { scenario: 'endpoint present\naudio-buffer 100\ntone 480 10\n' });
  const { blocks } = result;
  const gaps = blocks.map((b, i) => (b.gap ? i : -1)).filter((i) => i >= 0);
  const jumps = breaks(blocks);
  assert.equal(gaps.length, 1, `gaps at ${gaps}`);
  assert.deepEqual(jumps.map((j) => j.at), gaps, 'the flagged block is where time jumps');
  // About stall - buffer was lost, less what the queue of 16 held.
  assert.ok(jumps[0].jumpMs > 500 && jumps[0].jumpMs < 1000, `${jumps[0].jumpMs} ms lost`);
});

test('the stand-in engine keeps what Initialize asked for, or a scripted buffer: packets not read in time are overwritten and the next follows a gap', { skip: needsStandIns }, () => {
  // Five packets become ready at once: a 10 ms engine holds only the newest;
  // the 200 ms the module asks for holds them all.
  const packets = 'packet 480 values 0.1 0.1\npacket 480 after 50 values 0.2 0.2\n' +
    'packet 480 after 0 values 0.3 0.3\npacket 480 after 0 values 0.4 0.4\npacket 480 after 0 values 0.5 0.5\n';
  const read = (count, scenario) => runModule(`
    const blocks = [];
    m.startLoopback((s, n, time, gap) => { blocks.push({ value: s[0], n, gap }); if (blocks.length === ${count}) m.stopLoopback(); },
      undefined, undefined, { timestamps: true });
    await t.waitFor(() => blocks.length === ${count});
    return blocks;`, { scenario });
  const small = read(2, `endpoint present\naudio-buffer 10\n${packets}`);
  assert.deepEqual(small.result, [{ value: Math.fround(0.1), n: 480, gap: false }, { value: Math.fround(0.5), n: 480, gap: true }]);
  assert.deepEqual(traced(small.trace, 'overwritten'), ['overwritten 1440']);
  const asked = read(5, `endpoint present\n${packets}`);
  assert.deepEqual(asked.result.map((b) => [b.value, b.gap]), [0.1, 0.2, 0.3, 0.4, 0.5].map((v) => [Math.fround(v), false]));
  assert.deepEqual(traced(asked.trace, 'overwritten'), []);
});

test('samples and timestamps keep time with the clock: the engine\'s packets are on absolute deadlines', { skip: needsStandIns }, () => {
  const { result } = runModule(`
    const lags = [];
    const blocks = [];
    m.startLoopback((s, n, time, gap) => {
      // The stand-in stamps when the worker read the packet (ns) into its first samples.
      const readUs = (s[0] * 2 ** 34 + s[1] * 2 ** 17 + s[2]) / 1000;
      lags.push(readUs - time);
      blocks.push({ n, time, gap });
    }, undefined, undefined, { timestamps: true, bufferMs: 5000 });
    await t.sleep(4000);
    m.stopLoopback();
    return { lags, blocks };`, { scenario: 'endpoint present\naudio-buffer 200\ntone 480 10 stamped\n' });
  const { lags, blocks } = result;
  assert.deepEqual(breaks(blocks), []);
  // Every packet is read after its position; the promptest read of the first
  // second and of the last show how far the positions drifted from the clock,
  // whatever a busy machine adds to the others.
  assert.ok(lags.every((lag) => lag >= 0), `a packet read before its position: ${Math.min(...lags)} us`);
  const early = Math.min(...lags.slice(0, 100));
  const late = Math.min(...lags.slice(-100));
  const spanUs = blocks.at(-1).time - blocks[0].time;
  // A source 1% slow falls 40 ms behind in 4 s; on deadlines the lag stays put (under a tenth of that).
  assert.ok(Math.abs(late - early) < spanUs / 1000, `read ${early} us after the position at first, ${late} us at the end, ${spanUs} us apart`);
  assert.ok(spanUs > 3.5e6, `${spanUs / 1e6} s`);
});

test('a slow video callback beside audio: every audio sample arrives, in order, without gaps', { skip: needsStandIns }, () => {
  for (const callbackMs of [25, 40]) {
    const { result } = runModule(`
      const blocks = [];
      let packets = 0;
      m.startCapture({ fps: 60 }, () => { packets++; t.busy(${callbackMs}); });
      const began = Date.now();
      m.startLoopback((s, n, time, gap) => { blocks.push({ n, time, gap }); }, undefined, undefined, { timestamps: true });
      await t.sleep(2000);
      m.stopCapture();
      m.stopLoopback();
      await t.sleep(100);
      return { blocks, packets, seconds: (Date.now() - began) / 1000 };`, { scenario: `${video}endpoint present\naudio-buffer 100\ntone 480 10\n` });
    const { blocks, seconds } = result;
    assert.deepEqual(breaks(blocks), [], `${callbackMs} ms`);
    assert.deepEqual(blocks.filter((b) => b.gap), [], `${callbackMs} ms`);
    const audioSeconds = blocks.reduce((sum, b) => sum + b.n, 0) / 48000;
    assert.ok(audioSeconds > seconds - 0.4, `${callbackMs} ms video callback: ${audioSeconds.toFixed(2)} s of audio in ${seconds} s`);
  }
});

test('with setImmediate replaced by one that never runs (fake timers), both streams keep delivering', () => {
  const { result } = runModule(`
    const held = [];
    global.setImmediate = (fn) => { held.push(fn); return held.length; };
    let packets = 0;
    let frames = 0;
    m.startCapture({ fps: 60 }, () => { packets++; });
    const audio = m.startLoopback((s, n) => { frames += n; });
    // A second's worth of each, however long a busy machine takes for it
    // (without turns ending, each stopped at its first queue's worth).
    await t.waitFor(() => packets >= 60 && frames >= ${needsStandIns ? 0 : 48000});
    m.stopCapture();
    m.stopLoopback();
    return { packets, frames, audio, held: held.length };`, { scenario: `${video}endpoint present\ntone 480 10\n` });
  assert.ok(result.packets >= 60, `${result.packets} packets`);
  if (!needsStandIns) assert.ok(result.frames >= 48000, `${result.frames} audio frames`);
  // One request waits in the replaced function per stream, not one per turn.
  assert.ok(result.held <= 2, `${result.held} callbacks held`);
});
