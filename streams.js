'use strict';
// Stream objects over the native module: openCapture() and openLoopback()
// resolve with an EventEmitter whose chunks come through onChunk or async
// iteration, out of one bounded queue per stream. With onChunk given, the
// chunks go there and an iterator over the stream ends at once.
//
// Each stream is a native handle (openCaptureStream / openLoopbackStream)
// with its own worker and channel. When JavaScript falls behind, the queue
// fills to its bound and the handle is paused: the capture worker then waits
// as it does on a full channel, the loopback worker keeps the audio in its
// own buffer. Nothing here buffers without a bound.
//
// A stream whose object is dropped without stop() keeps running: the native
// handle holds its listeners, and so the object, and keeps the event loop
// alive. With nobody reading, its queue fills and the capture waits for good.
// Stop it, break out of its loop, or give it a signal.
//
// stop() resolves once the last chunk was handed over to onChunk. With an
// iterator it resolves once the last chunk has come and waits in the queue:
// the loop, which may be the very code awaiting stop(), reads the rest and
// then ends.
//
// Errors follow Node's streams: an iterator throws the stream's error after
// its last chunk; 'error' listeners get it too. With neither, the emitter's
// unhandled 'error' is thrown.
const { EventEmitter } = require('events');

// Chunks waiting for their reader, per stream. At the bound the handle is
// paused; what its channel already held still comes (for a capture 8 packets
// and the one being handed over, and at a stop what the encoder drains), so a
// paused stream's queue stays a few chunks past it.
const QUEUE_BOUND = 16;
const RESUME_AT = QUEUE_BOUND / 2;
// stats(): the latencies of the last deliveries.
const LATENCY_WINDOW = 1024;

// The clock of the chunks' timestamps, taken at load: fake timers may replace
// process.hrtime.
const hrtimeBigint = process.hrtime.bigint;
const nowUs = () => Number(hrtimeBigint() / 1000n);

function optionalRequire(name) {
  try {
    return require(name);
  } catch (error) {
    if (error && error.code === 'MODULE_NOT_FOUND' && String(error.message).includes(name)) return null;
    throw error;
  }
}

// The error table's module, or the least of it: an Error with `code`, an
// English message and the fields given, the module's own text as `detail`.
const fallbackMessages = {
  ERR_MONITOR_NOT_FOUND: 'The monitor does not exist',
  ERR_INVALID_OPTION: 'An option is invalid',
  ERR_NO_ENCODER: 'No encoder takes this codec, bit depth or size',
  ERR_WINDOW_CLOSED: 'The window was closed',
  ERR_DEVICE_LOST: 'The graphics device was lost',
  ERR_WINDOWS_BUILD: 'This Windows build lacks the feature',
  ERR_PLATFORM: 'A platform call failed',
};
function errorsModule() {
  const errors = optionalRequire('./errors.js');
  if (errors) return errors;
  const makeError = (kind, fields = {}) => {
    const { message, ...rest } = fields;
    for (const key of Object.keys(rest)) if (rest[key] === undefined) delete rest[key];
    return Object.assign(new Error(message || fallbackMessages[kind] || kind), { code: kind }, rest);
  };
  const fromNative = (error) => {
    const kind = error && typeof error.kind === 'string' ? error.kind : 'ERR_PLATFORM';
    const detail = error && error.message;
    return makeError(kind, {
      message: `${fallbackMessages[kind] || kind}${detail ? ` (${detail})` : ''}`,
      detail, option: error && error.option, call: error && error.call, platformCode: error && error.platformCode, cause: error,
    });
  };
  return { makeError, fromNative, kinds: fallbackMessages };
}

function abortError(signal) {
  const error = new Error('The operation was aborted');
  error.name = 'AbortError';
  error.code = 'ABORT_ERR';
  if (signal && signal.reason !== undefined) error.cause = signal.reason;
  return error;
}

const isAbortSignal = (value) => value !== null && typeof value === 'object' && typeof value.aborted === 'boolean' &&
  typeof value.addEventListener === 'function' && typeof value.removeEventListener === 'function';

// The options each call reads, also where an object has them as inherited
// accessors; its own other keys are passed on as well.
const captureOptionNames = ['monitor', 'window', 'region', 'size', 'maxHeight', 'fps', 'bitrate', 'codec', 'bitDepth', 'cursor', 'encoder',
  'keyframeInterval', 'avc', 'hevc', 'onChunk', 'signal'];
const loopbackOptionNames = ['system', 'processId', 'includeTree', 'channels', 'bufferMs', 'onChunk', 'signal'];

// A copy of `options` that is plain data: every getter runs once, here, so
// none runs later inside the native module. A getter that throws names its
// option. Nested option objects (size, region, avc, hevc) are copied too.
function readOptions(options, names, errors) {
  if (options === undefined) return {};
  if (options === null || typeof options !== 'object') {
    throw errors.makeError('ERR_INVALID_OPTION', { message: 'options must be an object', option: 'options' });
  }
  const copy = {};
  for (const key of new Set([...names, ...Object.keys(options)])) {
    let value;
    try {
      value = options[key];
      if (value !== null && typeof value === 'object' && !Array.isArray(value) && key !== 'signal') {
        const inner = {};
        for (const innerKey of Object.keys(value)) inner[innerKey] = value[innerKey];
        value = inner;
      }
    } catch (cause) {
      throw errors.makeError('ERR_INVALID_OPTION', { message: `reading option ${key} threw: ${cause && cause.message}`, option: key, cause });
    }
    if (value !== undefined) copy[key] = value;
  }
  return copy;
}

function invalid(errors, option, message) {
  return errors.makeError('ERR_INVALID_OPTION', { message: `${option} ${message}`, option });
}

// The options only this layer reads.
function readStreamOptions(options, errors) {
  if (options.onChunk !== undefined && typeof options.onChunk !== 'function') throw invalid(errors, 'onChunk', 'must be a function');
  if (options.signal !== undefined && !isAbortSignal(options.signal)) throw invalid(errors, 'signal', 'must be an AbortSignal');
  return { onChunk: options.onChunk, signal: options.signal };
}

// The bitstream form of each codec: 'annexb', or the length-prefixed one.
function readForms(options, errors) {
  const forms = { h264: 'annexb', hevc: 'annexb', av1: 'annexb' };
  for (const [key, codec, prefixed] of [['avc', 'h264', 'avc'], ['hevc', 'hevc', 'hevc']]) {
    const value = options[key];
    if (value === undefined) continue;
    if (value === null || typeof value !== 'object') throw invalid(errors, key, "must be an object: { format: 'annexb' | '" + prefixed + "' }");
    if (value.format !== undefined && value.format !== 'annexb' && value.format !== prefixed) {
      throw invalid(errors, `${key}.format`, `must be 'annexb' or '${prefixed}'`);
    }
    if (value.format !== undefined) forms[codec] = value.format;
  }
  return forms;
}

function readKeyframeInterval(options, errors) {
  const value = options.keyframeInterval;
  if (value === undefined) return 2000;
  if (typeof value !== 'number' || !Number.isFinite(value) || value < 0) {
    throw invalid(errors, 'keyframeInterval', 'must be a number of milliseconds, 0 or more');
  }
  return value;
}

function percentile(sorted, fraction) {
  if (sorted.length === 0) return 0;
  return sorted[Math.min(sorted.length - 1, Math.ceil(fraction * sorted.length) - 1)];
}

// What a stream shares with the other kind: the queue, its reader (onChunk
// or an iterator), pausing, the end, stop() and the signal.
class Stream extends EventEmitter {
  constructor(onChunk, signal) {
    super();
    this.signal = signal;
    this._onChunk = onChunk;
    this._handle = null;
    this._open = false; // chunks are handed over once the open() promise resolved
    this._queue = []; // chunks, and { event } records in their order
    this._paused = false;
    this._waiting = null; // the iterator's pending next()
    this._iterating = false;
    this._delivering = false;
    this._ended = false; // the native side ended; 'end' is queued
    this._finished = false; // 'end' was delivered
    this._finishWaiters = [];
    this._stopAsked = false;
    this._droppingToKey = false;
    this._dropped = 0;
    this._received = 0;
    this._delivered = 0;
    this._deliveryTimes = [];
    this._latencies = [];
    this._error = null;
    this._latestFormat = null; // the native side's, which may not be delivered yet
    this._failed = false; // this layer ended the stream: what still comes is dropped
    this._onAbort = () => { this.stop(); };
  }

  _canPause() {
    return !!this._handle && typeof this._handle.setPaused === 'function';
  }

  // From the native listeners; false when the chunk was dropped.
  _push(chunk) {
    this._received++;
    const full = this._queue.length >= QUEUE_BOUND;
    if (!this._canPause() && (full || (this._droppingToKey && !this._startsAgain(chunk)))) {
      // A handle that cannot pause: past the bound the chunks are dropped
      // until the stream can be read again from a clean point.
      this._droppingToKey = true;
      this._dropped++;
      this._askForCleanPoint();
      return false;
    }
    this._droppingToKey = false;
    this._queue.push(chunk);
    if (!this._paused && this._queue.length >= QUEUE_BOUND && this._canPause() && !this._ended) {
      this._paused = true;
      this._handle.setPaused(true);
    }
    this._drain();
    return true;
  }

  _pushEvent(event, value) {
    this._queue.push({ event, value });
    this._drain();
  }

  _nativeEnded() {
    if (this._ended) return;
    this._ended = true;
    if (this.signal) this.signal.removeEventListener('abort', this._onAbort);
    this._pushEvent('end');
    if (this._iterating) this._settleStops();
  }

  _settleStops() {
    for (const resolve of this._finishWaiters.splice(0)) resolve();
  }

  _resumeIfDrained() {
    if (this._paused && this._queue.length <= RESUME_AT && !this._ended) {
      this._paused = false;
      this._handle.setPaused(false);
    }
  }

  // Hands queued items over while someone takes them: onChunk at once, an
  // iterator one per next().
  _drain() {
    if (this._delivering || !this._open) return; // onChunk called stop() or re-entered
    this._delivering = true;
    try {
      while (this._queue.length > 0) {
        const head = this._queue[0];
        if (!this._onChunk && !this._waiting) {
          // Nobody reads now. An iterator's reader gets each event, as each
          // chunk, when it asks for the next: a new format is not told while
          // the chunk before it is still being handled. A stream stopped with
          // no reader drops its chunks and tells its events.
          if (!this._stopAsked || this._iterating) break;
          if (head.event === undefined) {
            this._queue.shift();
            continue;
          }
        }
        this._queue.shift();
        if (head.event !== undefined) {
          this._deliverEvent(head);
          continue;
        }
        this._noteDelivery(head);
        if (this._onChunk) {
          this._onChunk(head);
        } else {
          const waiting = this._waiting;
          this._waiting = null;
          waiting.resolve({ value: head, done: false });
        }
        this._resumeIfDrained();
      }
    } finally {
      this._delivering = false;
    }
  }

  _deliverEvent({ event, value }) {
    if (event === 'error') {
      this._error = value;
      // As a Node stream does: an iterator throws the error, listeners get it;
      // with neither, an emitter's unhandled 'error' is thrown.
      if (this.listenerCount('error') > 0 || !this._iterating) this.emit('error', value);
      return;
    }
    if (event === 'end') {
      this._finished = true;
      if (this._waiting) {
        const waiting = this._waiting;
        this._waiting = null;
        if (this._error && this._iterating) waiting.reject(this._error);
        else waiting.resolve({ value: undefined, done: true });
      }
      this.emit('end');
      this._settleStops();
      return;
    }
    this._applyEvent(event, value);
  }

  _noteDelivery(chunk) {
    const now = nowUs();
    this._delivered++;
    this._deliveryTimes.push(now);
    while (this._deliveryTimes.length > 0 && this._deliveryTimes[0] <= now - 1e6) this._deliveryTimes.shift();
    if (typeof chunk.timestamp === 'number') {
      this._latencies.push((now - chunk.timestamp) / 1000);
      if (this._latencies.length > LATENCY_WINDOW) this._latencies.shift();
    }
  }

  _deliveryStats() {
    const now = nowUs();
    const sorted = [...this._latencies].sort((a, b) => a - b);
    return {
      fps: this._deliveryTimes.filter((time) => time > now - 1e6).length,
      latencyMs: {
        p50: percentile(sorted, 0.5), p90: percentile(sorted, 0.9), p99: percentile(sorted, 0.99),
        max: sorted.length ? sorted[sorted.length - 1] : 0,
      },
    };
  }

  _nativeStats() {
    const stats = this._handle && typeof this._handle.stats === 'function' ? this._handle.stats() : null;
    return stats && typeof stats === 'object' ? stats : {};
  }

  // Ends the stream; resolves once its last chunk was handed over and 'end'
  // came, or for an iterator once its last chunk is queued for it. Chunks
  // still queued go to onChunk or to an iterator that is being read; with
  // neither they are dropped.
  stop() {
    if (!this._stopAsked) {
      this._stopAsked = true;
      if (this._handle && !this._ended) this._handle.stop();
      this._drain();
    }
    if (this._finished || (this._ended && this._iterating)) return Promise.resolve();
    return new Promise((resolve) => this._finishWaiters.push(resolve));
  }

  // With onChunk the chunks go there, and an iterator ends at once.
  [Symbol.asyncIterator]() {
    const stream = this;
    const iterateNothing = !!this._onChunk;
    if (!iterateNothing) this._iterating = true;
    return {
      next() {
        if (iterateNothing || stream._finished) {
          if (stream._finished && stream._error && !iterateNothing) return Promise.reject(stream._error);
          return Promise.resolve({ value: undefined, done: true });
        }
        if (stream._waiting) return Promise.reject(new Error('next() called again before the last one settled'));
        return new Promise((resolve, reject) => {
          stream._waiting = { resolve, reject };
          stream._drain();
        });
      },
      // A loop left early (break, a throw) stops the stream.
      async return() {
        stream._iterating = false;
        await stream.stop();
        return { value: undefined, done: true };
      },
      [Symbol.asyncIterator]() { return this; },
    };
  }
}

class Capture extends Stream {
  constructor(onChunk, signal, forms, webcodecs) {
    super(onChunk, signal);
    this.format = null;
    this.decoderConfig = null;
    this._forms = forms;
    this._webcodecs = webcodecs;
    this._nextFormat = null; // a format whose first key frame has not come
    this._form = 'annexb';
  }

  _startsAgain(chunk) { return chunk.type === 'key'; }

  _askForCleanPoint() { this.requestKeyframe(); }

  // A new format is told, with its decoder configuration, right before the
  // chunk of its first key frame.
  _packet(data, keyframe, timeUs) {
    if (this._nextFormat && keyframe) {
      const format = this._nextFormat;
      this._nextFormat = null;
      this._form = this._forms[format.codec] || 'annexb';
      this._pushEvent('format', { format, decoderConfig: decoderConfigOf(this._webcodecs, format, data, this._form) });
    }
    const fps = this._latestFormat ? this._latestFormat.fps : 60;
    const bytes = this._form === 'annexb' ? data : this._webcodecs.toLengthPrefixed(data);
    this._push({ type: keyframe ? 'key' : 'delta', timestamp: timeUs, duration: Math.round(1e6 / fps), data: bytes });
  }

  _newFormat(format) {
    this._nextFormat = format;
    this._latestFormat = format;
  }

  _applyEvent(event, value) {
    if (event !== 'format') return;
    this.format = value.format;
    this.decoderConfig = value.decoderConfig;
    this.emit('format', value.format);
  }

  requestKeyframe() {
    if (this._handle && !this._ended) this._handle.requestKeyframe();
  }

  setBitrate(bitsPerSecond) {
    if (!this._handle || this._ended) return false;
    return this._handle.setBitrate(bitsPerSecond) !== false;
  }

  stats() {
    const native = this._nativeStats();
    const count = (name, otherwise) => (typeof native[name] === 'number' ? native[name] : otherwise);
    return {
      picturesTaken: count('picturesTaken', this._received),
      picturesEncoded: count('picturesEncoded', this._received),
      chunksDelivered: this._delivered,
      picturesDropped: count('picturesDropped', 0) + this._dropped,
      ...this._deliveryStats(),
    };
  }
}

function decoderConfigOf(webcodecs, format, keyData, form) {
  if (webcodecs) return webcodecs.decoderConfigOf(format, keyData, form);
  return { codec: format.codecString, codedWidth: format.width, codedHeight: format.height };
}

class AudioStream extends Stream {
  constructor(onChunk, signal) {
    super(onChunk, signal);
    this.format = null;
    this._gapPending = false;
  }

  _startsAgain() { return true; }

  // Audio dropped for a full queue: the next block follows a gap.
  _askForCleanPoint() { this._gapPending = true; }

  _data(samples, frames, timeUs, followsGap) {
    const format = this._latestFormat;
    const gap = followsGap === true || this._gapPending;
    if (this._push({ data: samples, frames, channels: format.channels, sampleRate: format.sampleRate, timestamp: timeUs, followsGap: gap })) {
      this._gapPending = false;
    }
  }

  _newFormat(format) {
    this._latestFormat = format;
    this._pushEvent('format', format);
  }

  _applyEvent(event, value) {
    if (event !== 'format') return;
    this.format = value;
    this.emit('format', value);
  }

  stats() {
    const native = this._nativeStats();
    return { ...native, chunksReceived: this._received, chunksDelivered: this._delivered, chunksDropped: this._dropped, ...this._deliveryStats() };
  }
}

// An error of this layer as it is, a native one made public.
const publicError = (error, errors) =>
  (error instanceof Error && typeof error.code === 'string' && error.code.startsWith('ERR_') ? error : errors.fromNative(error));

// Starts `stream` through `start(listeners)`; resolves once `isReady()` after
// a listener call, rejects (with nothing left running) on a refusal, a
// failure before that, or an abort.
function open(stream, start, errors, ready) {
  const signal = stream.signal;
  if (signal && signal.aborted) return Promise.reject(abortError(signal));
  return new Promise((resolve, reject) => {
    let settled = false;
    let aborted = false;
    let failure = null;
    const settle = (error) => {
      if (settled) return;
      settled = true;
      if (signal) signal.removeEventListener('abort', onEarlyAbort);
      if (error) {
        reject(error);
        return;
      }
      if (signal) signal.addEventListener('abort', stream._onAbort, { once: true });
      // The first format is the stream's as it resolves.
      if (stream._queue.length > 0 && stream._queue[0].event === 'format') stream._applyEvent('format', stream._queue.shift().value);
      resolve(stream);
      // After the code awaiting this promise has run up to its next await:
      // a reader it sets up there gets the first chunk.
      stream._open = true;
      Promise.resolve().then(() => stream._drain());
    };
    const onEarlyAbort = () => {
      aborted = true;
      if (stream._handle) stream._handle.stop();
      else settle(abortError(signal));
    };
    const listeners = {
      started: () => { if (!settled && !aborted && ready()) settle(null); },
      error: (nativeError) => {
        const error = publicError(nativeError, errors);
        if (!settled) {
          // A refusal ends with no onEnd: the stream is already gone.
          failure = error;
          stream._ended = true;
          settle(aborted ? abortError(signal) : error);
          return;
        }
        stream._pushEvent('error', error);
      },
      end: () => {
        if (!settled) {
          stream._ended = true;
          settle(aborted ? abortError(signal) : failure || errors.makeError('ERR_PLATFORM', { message: 'the stream ended before it started' }));
          return;
        }
        stream._nativeEnded();
      },
    };
    if (signal) signal.addEventListener('abort', onEarlyAbort, { once: true });
    try {
      stream._handle = start(listeners);
    } catch (error) {
      settle(publicError(error, errors));
    }
  });
}

function createStreams({ native, errors = errorsModule(), webcodecs = optionalRequire('./webcodecs.js'), fallback }) {
  const backends = fallback || require('./streams-fallback.js').backends(native, errors);

  function openCapture(options) {
    let settings;
    let stream;
    try {
      settings = readOptions(options, captureOptionNames, errors);
      const { onChunk, signal } = readStreamOptions(settings, errors);
      const forms = readForms(settings, errors);
      if (!webcodecs && (forms.h264 !== 'annexb' || forms.hevc !== 'annexb')) {
        throw invalid(errors, forms.h264 !== 'annexb' ? 'avc' : 'hevc', 'format needs the webcodecs module of this package');
      }
      const keyframeInterval = readKeyframeInterval(settings, errors);
      const nativeOptions = { ...settings, keyframeInterval };
      for (const key of ['onChunk', 'signal', 'avc', 'hevc', 'onFormat', 'onError', 'onEnd', 'timestamps']) delete nativeOptions[key];
      stream = new Capture(onChunk, signal, forms, webcodecs);
      return open(stream, (listeners) => backends.openCaptureStream(nativeOptions, {
        onPacket: (data, keyframe, timeUs) => {
          if (stream._failed) return;
          try {
            stream._packet(data, keyframe, timeUs);
          } catch (cause) {
            // A key frame the chosen form cannot be made from (no parameter
            // sets for its decoder record): the stream ends with why.
            stream._failed = true;
            listeners.error(errors.makeError('ERR_PLATFORM', { message: `The stream's packets cannot be put in the form asked for: ${cause && cause.message}`, cause }));
            stream._handle.stop();
            return;
          }
          listeners.started();
        },
        onFormat: (format) => stream._newFormat(format),
        onError: listeners.error,
        onEnd: listeners.end,
      }), errors, () => stream._queue.some((item) => item.event === 'format'));
    } catch (error) {
      return Promise.reject(error);
    }
  }

  function openLoopback(options) {
    let stream;
    try {
      const settings = readOptions(options, loopbackOptionNames, errors);
      const { onChunk, signal } = readStreamOptions(settings, errors);
      if (settings.includeTree !== undefined && typeof settings.includeTree !== 'boolean') throw invalid(errors, 'includeTree', 'must be a boolean');
      if (settings.system !== undefined && typeof settings.system !== 'boolean') throw invalid(errors, 'system', 'must be a boolean');
      const system = settings.system === true;
      if (system && (settings.processId !== undefined || settings.includeTree !== undefined)) {
        throw invalid(errors, 'system', 'names no process: it takes neither processId nor includeTree');
      }
      // The whole mix of the default playback device, or one process tree (or all but it).
      const nativeOptions = system ? { system: true, channels: settings.channels, bufferMs: settings.bufferMs } : {
        processId: settings.processId,
        includeTree: settings.includeTree !== false,
        channels: settings.channels,
        bufferMs: settings.bufferMs,
      };
      for (const key of Object.keys(nativeOptions)) if (nativeOptions[key] === undefined) delete nativeOptions[key];
      stream = new AudioStream(onChunk, signal);
      let formatKnown = false;
      return open(stream, (listeners) => backends.openLoopbackStream(nativeOptions, {
        onData: (samples, frames, timeUs, followsGap) => {
          if (!formatKnown) {
            // A handle that tells no format: mono or the stereo asked for, at the system's 48000.
            formatKnown = true;
            stream._newFormat({ channels: nativeOptions.channels === 2 ? 2 : 1, sampleRate: 48000 });
          }
          stream._data(samples, frames, timeUs, followsGap);
          listeners.started();
        },
        onFormat: (format) => {
          formatKnown = true;
          stream._newFormat({ channels: format.channels, sampleRate: format.sampleRate });
          listeners.started();
        },
        onError: listeners.error,
        onEnd: listeners.end,
      }), errors, () => formatKnown);
    } catch (error) {
      return Promise.reject(error);
    }
  }

  return { openCapture, openLoopback };
}

module.exports = { createStreams, QUEUE_BOUND };
