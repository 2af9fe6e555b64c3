'use strict';
// The key-frame cadence: keyframeInterval (milliseconds, 2000 by default, 0:
// periodic key frames off) on both paths and for H.264 and HEVC, judged by
// the packets' own timestamps; a requested key frame starts the interval
// again; the option's refusals.
const assert = require('node:assert/strict');
const { spawnSync } = require('node:child_process');
const fs = require('node:fs');
const path = require('node:path');
const { test } = require('node:test');
const { runModule, needsStandIns, buildDir, onWindows } = require('./helpers');

const skip = needsStandIns;
const amd = 'adapter 0x1002 AMD Radeon RX 7800 XT\noutput 1 0 0\namf-runtime present\n';
const nvidia = 'adapter 0x10DE NVIDIA GeForce RTX 4070\noutput 1 0 0 640 360\ndesktop background 202020\n' +
  'mft sync software H264 Encoder MFT\nmft sync software hevc HEVC Encoder MFT\n';
const fps = 30;
const frameMs = 1000 / fps;

const scheduleTool = path.join(buildDir, 'tools', `keyframe_schedule${onWindows ? '.exe' : ''}`);
const noTool = !fs.existsSync(scheduleTool) && `needs ${path.basename(scheduleTool)} (a build with the test tools)`;

// Frames at 30 fps from `from` ms, `count` of them, `every` frame periods apart.
const frames = (from, count, every = 1) => Array.from({ length: count }, (_, i) => (from + i * every * frameMs).toFixed(3));

test('the schedule alone: by the frames\' time to the nearest frame, or by their count at the nominal rate, from the latest key frame', { skip: noTool }, () => {
  const cases = [
    // [what, interval ms, events, letters]
    ['500 ms at 30 fps: every 15th frame', 500, frames(0, 31), `F${'-'.repeat(14)}P${'-'.repeat(14)}P`],
    ['a request starts the interval again', 500, [...frames(0, 5), 'r', ...frames(5 * frameMs, 20)],
      `F----R${'-'.repeat(14)}P----`],
    // Frames 200 ms apart (a source that skips): by time, the first frame 500 ms on, not every 15 frames.
    ['a slow source keeps the interval', 500, frames(0, 8, 6), 'F--P--P-'],
    // Twice the nominal rate: 15 frames at the nominal rate make the interval first.
    ['a fast source, by its frames at the nominal rate', 500, frames(0, 31, 0.5), `F${'-'.repeat(14)}P${'-'.repeat(14)}P`],
    ['0: the first and the requested only', 0, [...frames(0, 40), 'r', ...frames(40 * frameMs, 40)], `F${'-'.repeat(39)}R${'-'.repeat(39)}`],
    // A refused frame keeps its key frame for the next one; nothing counts it.
    ['a refused periodic key frame comes on the next frame', 500, [...frames(0, 15), `x${(15 * frameMs).toFixed(3)}`, ...frames(16 * frameMs, 2)],
      `F${'-'.repeat(14)}pP-`],
    ['a refused request stays standing', 500, [...frames(0, 3), 'r', `x${(3 * frameMs).toFixed(3)}`, ...frames(4 * frameMs, 2)], 'F--rR-'],
  ];
  for (const [what, interval, events, letters] of cases) {
    const run = spawnSync(scheduleTool, [String(interval), String(fps), ...events], { encoding: 'utf8' });
    assert.equal(run.status, 0, what);
    assert.equal(run.stdout.trim(), letters, what);
  }
});

// `count` packets of one stream, each { key, ms } (its timestamp in ms from
// the first packet's), a key frame asked for at the first packet from
// `requestAt` on (-1: none) that comes less than `quietMs` after a key
// frame, so that no periodic one is due before the request is taken;
// `requested` is the first key frame after `askedAt`, where it was asked.
function keyStream(options, scenario, { count, requestAt = -1, quietMs = Infinity }) {
  const { result } = runModule(`
    const packets = [];
    let errors = [], stopped, askedAt = -1, lastKeyUs = 0;
    const done = new Promise((resolve) => { stopped = resolve; });
    const started = m.startCapture({ fps: ${fps}, maxHeight: 360, timestamps: true, ...${JSON.stringify(options)},
      onError: (e) => errors.push(e.message), onEnd: () => stopped() },
    (buffer, keyframe, timeUs) => {
      packets.push({ key: keyframe, us: timeUs });
      const n = packets.length;
      if (keyframe) lastKeyUs = timeUs;
      else if (askedAt < 0 && ${requestAt} >= 0 && n >= ${requestAt} && timeUs - lastKeyUs < ${quietMs * 1000}) {
        askedAt = n - 1;
        m.requestKeyframe();
      }
      if (packets.length === ${count}) m.stopCapture();
    });
    if (started) await done;
    return { started, errors, packets, askedAt };`, { scenario });
  assert.deepEqual([result.started, result.errors], [true, []], JSON.stringify(options));
  const packets = result.packets.slice(0, count).map((p) => ({ key: p.key, ms: (p.us - result.packets[0].us) / 1000 }));
  const requested = result.askedAt < 0 ? -1 : packets.findIndex((p, i) => i > result.askedAt && p.key);
  return { packets, requested, askedAt: result.askedAt };
}

// Every key frame but the first and the requested one comes at least the
// interval (less a frame) after the key frame before it, and every other
// packet less than the interval (and a frame) after it: the interval, to
// within a frame, counted again from each key frame whatever made it.
function assertCadence(packets, requested, interval, what) {
  let last = 0;
  const gaps = [];
  for (const [i, p] of packets.entries()) {
    const since = p.ms - packets[last].ms;
    if (i === 0 || i === requested) {
      assert.equal(p.key, true, `${what}: packet ${i}`);
    } else if (p.key) {
      assert.ok(since >= interval - frameMs, `${what}: key frame ${i} only ${since} ms after key frame ${last}`);
      gaps.push(since);
    } else {
      assert.ok(since < interval + frameMs, `${what}: packet ${i} ${since} ms after key frame ${last}, and no key frame`);
    }
    if (p.key) last = i;
  }
  return gaps;
}

const keys = (packets) => packets.map((p, i) => (p.key ? i : -1)).filter((i) => i >= 0);

const paths = [
  ['AMF H.264', { codec: 'h264' }, amd],
  ['AMF HEVC', { codec: 'hevc' }, amd],
  ['Media Foundation H.264', { codec: 'h264', encoder: 'mediafoundation' }, nvidia],
  ['Media Foundation HEVC', { codec: 'hevc', encoder: 'mediafoundation' }, nvidia],
];

for (const [name, options, scenario] of paths) {
  test(`${name}: keyframeInterval 500 gives a key frame every 500 ms, counted again from a requested one`, { skip }, () => {
    // 2.5 s at 30 fps; the request lands between two periodic key frames.
    const { packets, requested, askedAt } = keyStream({ ...options, keyframeInterval: 500 }, scenario,
      { count: 75, requestAt: 25, quietMs: 150 });
    assert.ok(requested > askedAt && requested <= askedAt + 9, `${name}: key frame asked for at ${askedAt}, came at ${requested} of ${keys(packets)}`);
    const gaps = assertCadence(packets, requested, 500, name);
    // About 2.5 s of stream: the first, the requested and three or four
    // periodic ones. A loaded machine spaces the pictures out, and each
    // interval then ends on the first picture past it: at most the longest
    // step between two packets of this run later.
    const span = packets[packets.length - 1].ms;
    const longestStep = Math.max(...packets.slice(1).map((p, i) => p.ms - packets[i].ms));
    assert.ok(gaps.length >= Math.floor(span / (500 + longestStep)) - 1 && gaps.length <= Math.ceil(span / 500),
      `${name}: ${gaps.length} periodic key frames in ${span} ms (${keys(packets)})`);
    // The requested one moved the cadence: the next comes 500 ms after it,
    // not on the grid of the first.
    const next = packets.findIndex((p, i) => i > requested && p.key);
    const after = packets[next].ms - packets[requested].ms;
    assert.ok(after >= 500 - frameMs && after - 500 <= Math.max(frameMs, longestStep),
      `${name}: ${after} ms from the requested key frame to the next`);
  });

  test(`${name}: keyframeInterval 0 gives the first key frame and the requested ones only`, { skip }, () => {
    const { packets, requested, askedAt } = keyStream({ ...options, keyframeInterval: 0 }, scenario, { count: 80, requestAt: 40 });
    assert.ok(askedAt >= 39 && requested > askedAt && requested <= askedAt + 9, `${name}: key frame asked for at ${askedAt}, came at ${requested}`);
    assert.deepEqual(keys(packets), [0, requested], name);
  });
}

test('the default interval is 2 s, on the frames\' timestamps, counted again from a requested key frame', { skip }, () => {
  const { packets, requested, askedAt } = keyStream({}, amd, { count: 130, requestAt: 20 });
  assert.ok(askedAt >= 19 && requested > askedAt && requested <= askedAt + 9, `key frame asked for at ${askedAt}, came at ${requested}`);
  const gaps = assertCadence(packets, requested, 2000, 'default');
  assert.equal(gaps.length, 1, `one periodic key frame, 2 s after the requested one: ${keys(packets)}`);
});

test('keyframeInterval: what is not 0 to 3600000 ms refuses the start, saying why; a value that is not a number also throws', { skip }, () => {
  const { result } = runModule(`
    const outcomes = [];
    const values = { 'minus one': -1, 'NaN': NaN, 'Infinity': Infinity, 'past an hour': 3600001, 'text': '500',
      'null': null, 'a boolean': true, 'an object': {} };
    for (const [what, value] of Object.entries(values)) {
      const heard = [];
      let started, thrown;
      try {
        started = m.startCapture({ fps: 30, keyframeInterval: value, onError: (e) => heard.push(e.message) }, () => {});
      } catch (e) { thrown = e.name + ': ' + e.message; }
      await t.sleep(30);
      m.stopCapture();
      outcomes.push({ what, started, thrown, heard });
    }
    // A getter that throws: its error comes out, and nothing started.
    const heard = [];
    let thrown;
    try {
      m.startCapture({ get keyframeInterval() { throw new RangeError('no interval'); }, onError: (e) => heard.push(e.message) }, () => {});
    } catch (e) { thrown = e.name + ': ' + e.message; }
    await t.sleep(30);
    outcomes.push({ what: 'a throwing getter', thrown, heard });
    // The bounds and a fraction are taken.
    for (const value of [0, 0.5, 3600000, undefined]) {
      let first;
      const done = new Promise((resolve) => { first = resolve; });
      const started = m.startCapture({ fps: 30, keyframeInterval: value }, (buffer, keyframe) => first(keyframe));
      outcomes.push({ value: value === undefined ? 'undefined' : value, started, key: started && await done });
      m.stopCapture();
    }
    return outcomes;`, { scenario: amd });
  const why = 'keyframeInterval invalido (0 a 3600000 ms)';
  const byWhat = Object.fromEntries(result.filter((o) => o.what).map((o) => [o.what, o]));
  for (const what of ['minus one', 'NaN', 'Infinity', 'past an hour']) {
    assert.deepEqual(byWhat[what], { what, started: false, heard: [why] }, what);
  }
  for (const what of ['text', 'null', 'a boolean', 'an object']) {
    assert.equal(byWhat[what].started, undefined, `${what}: the start throws`);
    assert.match(byWhat[what].thrown, /^TypeError: /, what);
    assert.deepEqual(byWhat[what].heard, [why], what);
  }
  assert.deepEqual(byWhat['a throwing getter'], { what: 'a throwing getter', thrown: 'RangeError: no interval', heard: [why] });
  assert.deepEqual(result.filter((o) => o.value !== undefined),
    [0, 0.5, 3600000, 'undefined'].map((value) => ({ value, started: true, key: true })));
});
