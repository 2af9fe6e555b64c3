'use strict';
// openCapture and openLoopback over a scripted native handle: the queue and
// its bound, pausing, the reader (onChunk or iteration), the end, stop(),
// the signal and errors, judged by counts and order.
const assert = require('node:assert/strict');
const path = require('node:path');
const { test } = require('node:test');
const { root } = require('./helpers');
const { createStreams, QUEUE_BOUND } = require(path.join(root, 'streams.js'));

// Taken at load: some cases replace the globals.
const later = setImmediate;
const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));
const nowUs = () => Number(process.hrtime.bigint() / 1000n);
const CHANNEL = 8;

const format = (extra = {}) => ({ width: 640, height: 360, fps: 50, codec: 'h264', codecString: 'avc1.42C01E', ...extra });

// A native stream as the contract describes it: a worker hands packets into
// a channel of CHANNEL while it is not paused and the channel has room; the
// JavaScript thread gets what the channel holds on a later turn. A stop ends
// the worker, the channel is still delivered, then onEnd.
function scriptedCapture({ packets = 200, keyEvery = 25, canPause = true, refuse, failAfter, formats = [[0, format()]], stats, webcodecs } = {}) {
  const made = { options: null, calls: [], handedOver: 0, paused: false, pauses: 0, keyRequests: 0 };
  const open = (options, listeners) => {
    made.options = options;
    if (refuse) {
      later(() => listeners.onError(refuse));
      return { stop() { made.calls.push('stop'); }, setPaused() {}, requestKeyframe() {}, setBitrate() { return true; } };
    }
    const channel = [];
    let produced = 0;
    let stopped = false;
    let ended = false;
    let forceKey = false;
    let delivering = false;
    const deliver = () => {
      delivering = false;
      if (ended) return;
      while (channel.length > 0) {
        const [kind, ...args] = channel.shift();
        if (kind === 'format') listeners.onFormat(...args);
        else { made.handedOver++; listeners.onPacket(...args); }
      }
      if (failAfter !== undefined && produced >= failAfter) {
        ended = true;
        listeners.onError({ kind: 'ERR_DEVICE_LOST', message: 'device lost' });
        listeners.onEnd();
        return;
      }
      if (stopped || produced >= packets) {
        ended = true;
        listeners.onEnd();
        return;
      }
      work();
    };
    const work = () => {
      while (!stopped && !made.paused && produced < packets && channel.length < CHANNEL && !(failAfter !== undefined && produced >= failAfter)) {
        const change = formats.find(([at]) => at === produced);
        if (change) channel.push(['format', change[1]]);
        const key = produced % keyEvery === 0 || forceKey || !!change;
        forceKey = false;
        const data = Buffer.from(`packet ${produced}`);
        channel.push(['packet', data, key, nowUs() - 5000]);
        produced++;
      }
      if (!delivering) { delivering = true; later(deliver); }
    };
    later(work);
    const handle = {
      stop() { made.calls.push('stop'); stopped = true; if (!delivering) { delivering = true; later(deliver); } },
      requestKeyframe() { made.keyRequests++; forceKey = true; },
      setBitrate(bps) { made.calls.push(`bitrate ${bps}`); return true; },
      stats: stats && (() => stats),
    };
    if (canPause) {
      handle.setPaused = (paused) => {
        if (paused) made.pauses++;
        made.paused = paused;
        if (!paused) later(work);
      };
    }
    return handle;
  };
  return { made, streams: createStreams({ native: {}, webcodecs, fallback: { openCaptureStream: open, openLoopbackStream: open } }) };
}

const packetNumber = (chunk) => Number(String(chunk.data).split(' ')[1]);

test('a slow reader pauses the handle: the queue stays within its bound and the channel, every chunk comes, in order', async () => {
  const { made, streams } = scriptedCapture({ packets: 150 });
  const capture = await streams.openCapture({});
  const read = [];
  let backlog = 0;
  for await (const chunk of capture) {
    backlog = Math.max(backlog, made.handedOver - read.length);
    read.push(packetNumber(chunk));
    await sleep(1);
  }
  assert.deepEqual(read, [...Array(150).keys()]);
  assert.ok(made.pauses >= 3, `${made.pauses} pauses`);
  assert.ok(backlog <= QUEUE_BOUND + CHANNEL, `backlog ${backlog}`);
  assert.ok(backlog >= QUEUE_BOUND, `backlog ${backlog}: the bound was never met`);
  assert.equal(capture.stats().picturesDropped, 0);
});

test('a handle that cannot pause: past the bound chunks are dropped up to a key frame, which is asked for, and counted', async () => {
  const { made, streams } = scriptedCapture({ packets: 200, keyEvery: 1000, canPause: false });
  const capture = await streams.openCapture({});
  const read = [];
  let backlog = 0;
  for await (const chunk of capture) {
    backlog = Math.max(backlog, made.handedOver - read.length - capture.stats().picturesDropped);
    read.push(chunk);
    await sleep(1);
  }
  const stats = capture.stats();
  assert.ok(backlog <= QUEUE_BOUND, `backlog ${backlog}`);
  assert.ok(stats.picturesDropped > 0 && made.keyRequests > 0);
  assert.equal(read.length + stats.picturesDropped, 200);
  assert.equal(stats.chunksDelivered, read.length);
  // Where a chunk is missing, the next one read is a key frame.
  for (let i = 1; i < read.length; i++) {
    if (packetNumber(read[i]) !== packetNumber(read[i - 1]) + 1) assert.equal(read[i].type, 'key', `chunk ${packetNumber(read[i])}`);
  }
});

test('stop() resolves after the last chunk, and none comes after it, with onChunk; with iteration once the last one is queued', async () => {
  for (const reader of ['onChunk', 'iteration']) {
    const { made, streams } = scriptedCapture({ packets: 1e6 });
    const events = [];
    const onChunk = reader === 'onChunk' ? () => events.push('chunk') : undefined;
    const capture = await streams.openCapture({ onChunk });
    capture.on('end', () => events.push('end'));
    let stopped;
    later(() => { stopped = capture.stop().then(() => events.push('stopped')); });
    if (reader === 'iteration') for await (const chunk of capture) { assert.ok(chunk.data); events.push('chunk'); }
    await new Promise((resolve) => later(resolve));
    await stopped;
    await sleep(20);
    const chunks = events.filter((e) => e === 'chunk').length;
    if (reader === 'onChunk') assert.deepEqual(events.slice(chunks), ['end', 'stopped'], reader);
    else assert.deepEqual(events.filter((e) => e !== 'stopped').slice(chunks), ['end'], reader);
    assert.equal(chunks, made.handedOver, `${reader}: everything handed over was read`);
    assert.ok(chunks > 0);
  }
});

test('stop() awaited inside a for await loop over the same stream resolves, and the loop still reads every chunk', async () => {
  const { made, streams } = scriptedCapture({ packets: 1e6 });
  const capture = await streams.openCapture({});
  let read = 0;
  let stopped = false;
  for await (const chunk of capture) {
    assert.ok(chunk.data);
    read++;
    if (read === 5) {
      await capture.stop();
      stopped = true;
    }
  }
  assert.ok(stopped);
  assert.equal(read, made.handedOver, 'everything handed over was read');
});

test('onChunk takes the chunks and an iterator ends at once; leaving a loop early stops the stream', async () => {
  const { streams } = scriptedCapture({ packets: 1e6 });
  const got = [];
  const withCallback = await streams.openCapture({ onChunk: (chunk) => got.push(chunk) });
  let iterated = 0;
  for await (const chunk of withCallback) iterated += chunk ? 1 : 1;
  await sleep(20);
  await withCallback.stop();
  assert.equal(iterated, 0);
  assert.ok(got.length > 0 && got[0].type === 'key');

  const looped = scriptedCapture({ packets: 1e6 });
  const capture = await looped.streams.openCapture({});
  let ended = false;
  capture.on('end', () => { ended = true; });
  let n = 0;
  for await (const chunk of capture) { assert.ok(chunk); if (++n === 5) break; }
  assert.ok(ended);
  assert.deepEqual(looped.made.calls, ['stop']);
});

test('a stream that fails: its chunks, then the error (to listeners, and thrown by the iterator), then end', async () => {
  for (const reader of ['listener', 'iteration']) {
    const { streams } = scriptedCapture({ packets: 1e6, failAfter: 30 });
    const capture = await streams.openCapture({});
    const events = [];
    if (reader === 'listener') capture.on('error', (error) => events.push(error.code));
    capture.on('end', () => events.push('end'));
    let thrown = null;
    try {
      for await (const chunk of capture) events.push(packetNumber(chunk));
    } catch (error) {
      thrown = error;
    }
    assert.deepEqual(events.filter((e) => typeof e === 'number'), [...Array(30).keys()], reader);
    assert.deepEqual(events.slice(30), reader === 'listener' ? ['ERR_DEVICE_LOST', 'end'] : ['end']);
    assert.equal(thrown && thrown.code, 'ERR_DEVICE_LOST', reader);
    await capture.stop();
  }
});

test('a refusal or a failed start rejects with its code; nothing is stopped that never ran', async () => {
  const { made, streams } = scriptedCapture({ refuse: { kind: 'ERR_MONITOR_NOT_FOUND', message: 'Monitor 5 nao existe' } });
  await assert.rejects(streams.openCapture({ monitor: 5 }), (error) => error.code === 'ERR_MONITOR_NOT_FOUND');
  assert.deepEqual(made.calls, []);
  const throwing = createStreams({ native: {}, fallback: { openCaptureStream: () => { throw Object.assign(new TypeError('fps'), { kind: 'ERR_INVALID_OPTION', option: 'fps' }); } } });
  await assert.rejects(throwing.openCapture({ fps: '30' }), (error) => error.code === 'ERR_INVALID_OPTION' && error.option === 'fps');
  const failing = scriptedCapture({ failAfter: 0 });
  await assert.rejects(failing.streams.openCapture({}), (error) => error.code === 'ERR_DEVICE_LOST');
});

test('options: every getter runs once, before the start; the new options are checked, naming the one at fault', async () => {
  const { made, streams } = scriptedCapture({ packets: 3 });
  let reads = 0;
  // Also an option an object has from its class.
  class Options { get bitrate() { reads++; return 4e6; } }
  const options = new Options();
  Object.defineProperty(options, 'fps', { get() { reads++; return 30; }, enumerable: true });
  options.size = { get width() { reads++; return 640; }, height: 360 };
  const capture = await streams.openCapture(options);
  await capture.stop();
  assert.equal(reads, 3);
  assert.deepEqual(made.options, { bitrate: 4e6, fps: 30, size: { width: 640, height: 360 }, keyframeInterval: 2000 });
  const refused = [
    [{ get monitor() { throw new Error('no'); } }, 'monitor'],
    [{ keyframeInterval: -1 }, 'keyframeInterval'],
    [{ keyframeInterval: '500' }, 'keyframeInterval'],
    [{ avc: { format: 'avcc' } }, 'avc.format'],
    [{ hevc: 'hevc' }, 'hevc'],
    [{ onChunk: 'no' }, 'onChunk'],
    [{ signal: {} }, 'signal'],
  ];
  for (const [options, option] of refused) {
    const fresh = scriptedCapture();
    await assert.rejects(fresh.streams.openCapture(options), (error) => error.code === 'ERR_INVALID_OPTION' && error.option === option, option);
    assert.equal(fresh.made.options, null, `${option}: nothing was started`);
  }
  const fresh = scriptedCapture();
  await assert.rejects(fresh.streams.openLoopback({ includeTree: 1 }), (error) => error.code === 'ERR_INVALID_OPTION' && error.option === 'includeTree');
});

test('signal: aborted before, during and after the start', async () => {
  const before = scriptedCapture();
  await assert.rejects(before.streams.openCapture({ signal: AbortSignal.abort() }), (error) => error.name === 'AbortError' && error.code === 'ABORT_ERR');
  assert.equal(before.made.options, null);

  const during = scriptedCapture({ packets: 1e6 });
  const controller = new AbortController();
  const opening = during.streams.openCapture({ signal: controller.signal });
  controller.abort();
  await assert.rejects(opening, (error) => error.code === 'ABORT_ERR');
  assert.deepEqual(during.made.calls, ['stop']);

  const afterwards = scriptedCapture({ packets: 1e6 });
  const running = new AbortController();
  const capture = await afterwards.streams.openCapture({ signal: running.signal });
  const ended = new Promise((resolve) => capture.on('end', resolve));
  let chunks = 0;
  const reading = (async () => { for await (const chunk of capture) chunks += chunk ? 1 : 0; })();
  later(() => running.abort());
  await ended;
  await reading;
  assert.deepEqual(afterwards.made.calls, ['stop']);
  assert.equal(chunks, afterwards.made.handedOver);
});

test('the streams take no timer, immediate or microtask global: fake timers leave them working', async () => {
  const names = ['setTimeout', 'setImmediate', 'setInterval', 'queueMicrotask'];
  const saved = names.map((name) => globalThis[name]);
  const { made, streams } = scriptedCapture({ packets: 40 });
  for (const name of names) globalThis[name] = () => { throw new Error(`${name} was called`); };
  let read = 0;
  try {
    const capture = await streams.openCapture({});
    for await (const chunk of capture) read += chunk.type ? 1 : 0;
    await capture.stop();
  } finally {
    names.forEach((name, i) => { globalThis[name] = saved[i]; });
  }
  assert.equal(read, 40);
  assert.equal(made.handedOver, 40);
});

test('format and decoderConfig change right before the key frame of a new format; the length-prefixed form converts', async () => {
  const calls = [];
  const webcodecs = {
    toLengthPrefixed: (data) => Buffer.concat([Buffer.from('LP:'), data]),
    decoderConfigOf: (f, keyData, form) => {
      calls.push([f.width, String(keyData), form]);
      return { codec: f.codecString, codedWidth: f.width, codedHeight: f.height, ...(form === 'avc' ? { description: Buffer.from('avcC') } : {}) };
    },
  };
  for (const form of ['annexb', 'avc']) {
    calls.length = 0;
    const { streams } = scriptedCapture({ packets: 60, keyEvery: 1000, webcodecs,
      formats: [[0, format()], [40, format({ width: 1280, height: 720 })]] });
    const capture = await streams.openCapture(form === 'avc' ? { avc: { format: 'avc' } } : {});
    assert.deepEqual([capture.format.width, capture.decoderConfig.codedWidth], [640, 640]);
    const seen = [];
    capture.on('format', (f) => seen.push(`format ${f.width} ${capture.decoderConfig.codedWidth}`));
    for await (const chunk of capture) {
      if (chunk.type === 'key') seen.push(`key ${String(chunk.data)} at ${capture.format.width}`);
      assert.equal(String(chunk.data).startsWith('LP:'), form === 'avc');
      assert.equal(chunk.duration, 20000);
    }
    const prefix = form === 'avc' ? 'LP:' : '';
    assert.deepEqual(seen, [`key ${prefix}packet 0 at 640`, 'format 1280 1280', `key ${prefix}packet 40 at 1280`], form);
    // The configuration is made from the key frame's own bytes, before any conversion.
    assert.deepEqual(calls, [[640, 'packet 0', form], [1280, 'packet 40', form]]);
    assert.equal('description' in capture.decoderConfig, form === 'avc');
  }
  // A key frame the form cannot be made from ends the stream with why, before or after it resolved.
  const refusing = { ...webcodecs, decoderConfigOf: (f) => { if (f.width === 1280) throw new RangeError('the key frame carries no SPS and PPS'); return {}; } };
  const failing = scriptedCapture({ packets: 1e6, keyEvery: 1000, webcodecs: refusing, formats: [[0, format()], [20, format({ width: 1280, height: 720 })]] });
  const capture = await failing.streams.openCapture({ avc: { format: 'avc' } });
  const events = [];
  capture.on('error', (error) => events.push(error.code));
  capture.on('end', () => events.push('end'));
  const thrown = await (async () => { for await (const chunk of capture) events.push(packetNumber(chunk)); })().then(() => null, (error) => error.code);
  assert.deepEqual(events, [...Array(20).keys(), 'ERR_PLATFORM', 'end']);
  assert.equal(thrown, 'ERR_PLATFORM');
  assert.deepEqual(failing.made.calls, ['stop']);
  const early = scriptedCapture({ packets: 1e6, webcodecs: { ...webcodecs, decoderConfigOf: () => { throw new RangeError('no SPS'); } } });
  await assert.rejects(early.streams.openCapture({ avc: { format: 'avc' } }), (error) => error.code === 'ERR_PLATFORM' && /no SPS/.test(error.message));
  assert.deepEqual(early.made.calls, ['stop']);
  // Without the webcodecs module the length-prefixed form is refused.
  const bare = scriptedCapture({ webcodecs: null });
  await assert.rejects(bare.streams.openCapture({ avc: { format: 'avc' } }), (error) => error.code === 'ERR_INVALID_OPTION' && error.option === 'avc');
});

test('stats(): the native counters, the chunks delivered, the delivered rate over the last second and the latency', async () => {
  const counters = { picturesTaken: 500, picturesEncoded: 480, picturesDropped: 20 };
  const { streams } = scriptedCapture({ packets: 30, stats: counters });
  const capture = await streams.openCapture({});
  for await (const chunk of capture) assert.ok(chunk);
  const stats = capture.stats();
  assert.deepEqual([stats.picturesTaken, stats.picturesEncoded, stats.picturesDropped, stats.chunksDelivered, stats.fps], [500, 480, 20, 30, 30]);
  // The packets were stamped 5 ms before they were handed over.
  assert.ok(stats.latencyMs.p50 >= 5 && stats.latencyMs.p50 <= stats.latencyMs.p90 && stats.latencyMs.p99 <= stats.latencyMs.max);
});

test('openLoopback: includeTree is true unless false, the chunks carry the format, a failure after the start ends it', async () => {
  const opened = [];
  const fallback = {
    openLoopbackStream(options, listeners) {
      opened.push(options);
      let n = 0;
      let stopped = false;
      const tick = () => {
        if (stopped) { listeners.onEnd(); return; }
        if (n === 0) listeners.onFormat({ channels: 2, sampleRate: 48000 });
        listeners.onData(new Float32Array(960), 480, nowUs(), n === 3);
        n++;
        later(tick);
      };
      later(tick);
      return { stop() { stopped = true; }, setPaused() {} };
    },
  };
  const streams = createStreams({ native: {}, fallback });
  const audio = await streams.openLoopback({ processId: 4242, channels: 2 });
  assert.deepEqual(audio.format, { channels: 2, sampleRate: 48000 });
  const chunks = [];
  for await (const chunk of audio) {
    chunks.push(chunk);
    if (chunks.length === 5) audio.stop();
  }
  assert.deepEqual(chunks.map((c) => [c.frames, c.channels, c.sampleRate, c.data.length, c.followsGap]).slice(0, 5),
    [[480, 2, 48000, 960, false], [480, 2, 48000, 960, false], [480, 2, 48000, 960, false], [480, 2, 48000, 960, true], [480, 2, 48000, 960, false]]);
  await (await streams.openLoopback({ includeTree: false })).stop();
  assert.deepEqual(opened, [{ processId: 4242, includeTree: true, channels: 2 }, { includeTree: false }]);
});
