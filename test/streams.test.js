'use strict';
// openCapture and openLoopback on the stand-in machine: what they resolve
// with, what they reject with, and that a rejection leaves nothing running
// (the one-at-a-time startCapture starts right after it). What is refused
// before anything starts is checked inside Windows' node.exe too.
const assert = require('node:assert/strict');
const path = require('node:path');
const { test } = require('node:test');
const { root, runModule, needsStandIns } = require('./helpers');

const skip = needsStandIns;
const machine = 'adapter 0x1002 AMD\noutput 1 0 0\namf-runtime present\n';
const streamsModule = JSON.stringify(path.join(root, 'streams.js'));
// In the child: `s` is the stream API over the module `m`; `startsNow()` says
// whether startCapture starts a stream (and stops it again).
const prelude = `
  const s = require(${streamsModule}).createStreams({ native: m });
  const startsNow = async () => {
    let format = null;
    const started = m.startCapture({ fps: 30, onFormat: (f) => { format = f; } }, () => {});
    for (let i = 0; i < 100 && started && !format; i++) await t.sleep(20);
    m.stopCapture();
    await t.sleep(50);
    return started && format !== null;
  };
  // An invalid option may be a TypeError or a RangeError; an abort is an AbortError.
  const refusal = (error) => ({ code: error.code, isError: error instanceof Error, ...(error.option === undefined ? {} : { option: error.option }),
    ...(error.name === 'AbortError' ? { name: error.name } : {}) });`;

test('openCapture rejects with a coded error and leaves nothing running', { skip }, () => {
  const cases = [
    [{ monitor: 5 }, machine, { code: 'ERR_MONITOR_NOT_FOUND' }],
    [{ fps: '30' }, machine, { code: 'ERR_INVALID_OPTION', option: 'fps' }],
    [{ codec: 'av1' }, `${machine}amf-codecs h264 hevc\n`, { code: 'ERR_NO_ENCODER' }],
    // Neither AMF nor Media Foundation's only transform has AV1.
    [{ codec: 'av1', encoder: 'auto' }, `${machine}amf-codecs h264 hevc\nmft sync software Microsoft H264 Encoder\n`, { code: 'ERR_NO_ENCODER' }],
  ];
  for (const [options, scenario, expected] of cases) {
    const { result } = runModule(`${prelude}
      const error = await s.openCapture(${JSON.stringify(options)}).then(() => null, (e) => e);
      return { error: error && refusal(error), startsAfter: await startsNow() };`, { scenario });
    assert.deepEqual(result, { error: { isError: true, ...expected }, startsAfter: true }, JSON.stringify(options));
  }
});

test('a wrong-typed option, a getter that throws, a bad new option and an aborted signal reject before anything starts', () => {
  const { result } = runModule(`${prelude}
    const outcomes = [];
    for (const options of [{ fps: '30' }, { get bitrate() { throw new Error('no'); } }, { keyframeInterval: 'soon' },
      { avc: { format: 'length' } }, { signal: AbortSignal.abort() }]) {
      outcomes.push(await s.openCapture(options).then(() => null, refusal));
    }
    return outcomes;`, { scenario: machine });
  const invalid = (option) => ({ code: 'ERR_INVALID_OPTION', option, isError: true });
  assert.deepEqual(result, [invalid('fps'), invalid('bitrate'), invalid('keyframeInterval'), invalid('avc.format'),
    { code: 'ABORT_ERR', name: 'AbortError', isError: true }]);
});

test('aborted while it starts: it rejects once the stream is gone', { skip }, () => {
  const { result } = runModule(`${prelude}
    const controller = new AbortController();
    const opening = s.openCapture({ fps: 30, signal: controller.signal });
    controller.abort();
    return { outcome: await opening.then(() => null, refusal), startsAfter: await startsNow() };`, { scenario: machine });
  assert.deepEqual(result, { outcome: { code: 'ABORT_ERR', name: 'AbortError', isError: true }, startsAfter: true });
});

test('a capture: its first format and decoderConfig at once, key frame first, stop() after the last chunk and none after it', { skip }, () => {
  for (const reader of ['iteration', 'onChunk']) {
    const { result } = runModule(`${prelude}
      const events = [];
      const onChunk = ${reader === 'onChunk'} ? (chunk) => events.push(chunk) : undefined;
      const capture = await s.openCapture({ fps: 30, maxHeight: 360, onChunk });
      const first = { format: capture.format && capture.format.height, decoderConfig: capture.decoderConfig };
      capture.on('end', () => events.push('end'));
      let stopped = false;
      const stop = async () => { await capture.stop(); events.push('stopped'); stopped = true; };
      if (onChunk) {
        while (events.length < 10) await t.sleep(10);
        await stop();
      } else {
        for await (const chunk of capture) {
          events.push(chunk);
          if (events.length === 10) stop();
        }
        while (!stopped) await t.sleep(10);
      }
      await t.sleep(300);
      const chunks = events.filter((e) => typeof e === 'object');
      const now = Number(process.hrtime.bigint() / 1000n);
      return {
        first,
        codecString: capture.format.codecString,
        after: events.slice(chunks.length),
        types: chunks.map((c) => c.type),
        increasing: chunks.every((c, i) => i === 0 || c.timestamp > chunks[i - 1].timestamp),
        recent: chunks.every((c) => c.timestamp <= now && c.timestamp > now - 30e6),
        durations: [...new Set(chunks.map((c) => c.duration))],
        bytes: chunks.every((c) => c.data instanceof Uint8Array && c.data.length > 0),
        delivered: capture.stats().chunksDelivered === chunks.length,
        startsAfter: await startsNow(),
      };`, { scenario: machine });
    assert.equal(result.first.format, 360, reader);
    assert.deepEqual(result.first.decoderConfig && [result.first.decoderConfig.codec, result.first.decoderConfig.codedHeight], [result.codecString, 360]);
    assert.deepEqual(result.after, ['end', 'stopped'], reader);
    assert.equal(result.types[0], 'key');
    assert.ok(result.types.length >= 10);
    assert.deepEqual([result.increasing, result.recent, result.bytes, result.delivered, result.startsAfter], [true, true, true, true, true], reader);
    assert.deepEqual(result.durations, [33333]);
  }
});

test('a reader slower than the capture: the queue keeps its bound, the chunks keep their order, the rest is counted', { skip }, () => {
  const { result } = runModule(`${prelude}
    const { QUEUE_BOUND, createStreams } = require(${streamsModule});
    // Each packet the module hands over is numbered, so a chunk the layer dropped shows as a gap.
    let handedOver = 0;
    const numbered = (onPacket) => (packet, ...rest) => { packet.seq = handedOver++; return onPacket(packet, ...rest); };
    const native = Object.create(m);
    native.startCapture = (options, onPacket) => m.startCapture(options, numbered(onPacket));
    if (m.openCaptureStream) native.openCaptureStream = (options, l) => m.openCaptureStream(options, { ...l, onPacket: numbered(l.onPacket) });
    const capture = await createStreams({ native }).openCapture({ fps: 60, maxHeight: 240 });
    let longest = 0;
    const chunks = [];
    setTimeout(() => capture.stop(), 1500);
    for await (const chunk of capture) {
      longest = Math.max(longest, capture._queue.length);
      chunks.push(chunk);
      await t.sleep(30);
    }
    const stats = capture.stats();
    const afterGaps = chunks.filter((c, i) => i > 0 && c.data.seq !== chunks[i - 1].data.seq + 1).map((c) => c.type);
    return { QUEUE_BOUND, longest, n: chunks.length, stats, afterGaps, pausing: typeof m.openCaptureStream === 'function',
      increasing: chunks.every((c, i) => i === 0 || c.timestamp > chunks[i - 1].timestamp) };`, { scenario: `${machine}encoder packet-bytes 128\n` });
  console.log(`# slow reader: ${result.n} chunks read, queue at most ${result.longest}, stats ${JSON.stringify(result.stats)}`);
  // Paused at the bound, the channel's 8 and the one being handed over still come.
  assert.ok(result.longest <= result.QUEUE_BOUND + 9, `queue ${result.longest}`);
  assert.ok(result.n >= 10 && result.increasing);
  assert.equal(result.stats.chunksDelivered, result.n);
  if (result.pausing) {
    // The capture waited for the reader: nothing was made that was not read.
    assert.equal(result.stats.picturesEncoded, result.n);
    assert.deepEqual(result.afterGaps, []);
  } else {
    // startCapture's stream cannot wait for a reader: what did not fit was dropped up to a key frame.
    assert.ok(result.stats.picturesDropped > 0);
    assert.equal(result.stats.chunksDelivered + result.stats.picturesDropped, result.stats.picturesEncoded);
    assert.ok(result.afterGaps.length > 0 && result.afterGaps.every((type) => type === 'key'), result.afterGaps.join());
  }
});

test('a loopback: chunks of the format it resolves with, stop() after the last one', { skip }, () => {
  for (const channels of [1, 2]) {
    const { result } = runModule(`${prelude}
      const audio = await s.openLoopback({ channels: ${channels} });
      const format = audio.format;
      const events = [];
      audio.on('end', () => events.push('end'));
      for await (const chunk of audio) {
        events.push(chunk);
        if (events.length === 5) audio.stop().then(() => events.push('stopped'));
      }
      await t.sleep(200);
      const chunks = events.filter((e) => typeof e === 'object');
      return { format, after: events.slice(chunks.length),
        shapes: [...new Set(chunks.map((c) => [c.data instanceof Float32Array, c.data.length === c.frames * c.channels, c.channels, c.sampleRate,
          typeof c.timestamp, typeof c.followsGap].join()))] };`, { scenario: 'default' });
    assert.deepEqual(result, { format: { channels, sampleRate: 48000 }, after: ['end', 'stopped'], shapes: [`true,true,${channels},48000,number,boolean`] });
  }
});

test('openLoopback rejects a bad option with its name, and leaves nothing running', { skip }, () => {
  const { result } = runModule(`${prelude}
    const outcomes = [];
    for (const options of [{ channels: 3 }, { bufferMs: 'long' }, { includeTree: 'yes' }]) outcomes.push(await s.openLoopback(options).then(() => null, refusal));
    let blocks = 0;
    const started = m.startLoopback(() => { blocks++; }, undefined, undefined, {});
    while (started && blocks === 0) await t.sleep(10);
    m.stopLoopback();
    return { outcomes, startsAfter: started };`, { scenario: 'default' });
  const invalid = (option) => ({ code: 'ERR_INVALID_OPTION', option, isError: true });
  assert.deepEqual(result, { outcomes: [invalid('channels'), invalid('bufferMs'), invalid('includeTree')], startsAfter: true });
});

test('a microphone: openMicrophone resolves with the device\'s format at 48 kHz, its chunks hold its tone, a device that is not there rejects', { skip }, () => {
  const { result } = runModule(`${prelude}
    const mic = await s.openMicrophone({});
    const format = mic.format;
    let crossings = 0, frames = 0, previous = 0;
    for await (const chunk of mic) {
      for (let i = 0; i < chunk.frames; i++) {
        const sample = chunk.data[i * chunk.channels];
        if (previous < 0 && sample >= 0) crossings++;
        previous = sample;
      }
      frames += chunk.frames;
      if (frames >= 48000) break;
    }
    const missing = await s.openMicrophone({ device: 'no-such-device' }).then(() => null, refusal);
    return { format, hz: Math.round(crossings * 48000 / frames), missing };`,
  { scenario: 'capture-endpoint mic-1 default tone 440 format 44100 1 16 Microfone\n' });
  assert.deepEqual(result.format, { channels: 1, sampleRate: 48000 });
  assert.ok(Math.abs(result.hz - 440) <= 5, `${result.hz} Hz`);
  assert.deepEqual(result.missing, { code: 'ERR_NO_AUDIO_DEVICE', isError: true });
});
