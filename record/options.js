'use strict';
// The options a recording or a replay buffer takes, read and checked before
// anything is opened or started: a bad one rejects the start and touches
// nothing. Every getter runs once, here.
const native = require('../index.js');
const { makeError } = require('../errors.js');

// A refused option: ERR_INVALID_OPTION naming it, a TypeError (a RangeError
// for a value out of range) with the message given.
const invalid = (call, option, message, range = false) => makeError('ERR_INVALID_OPTION', { option, message: `${call}: ${message}`, range });

// Reads `object[key]` once; a getter that throws refuses the option, with
// what it threw as the cause.
function readOption(call, object, key, option) {
  try {
    return object[key];
  } catch (cause) {
    throw makeError('ERR_INVALID_OPTION', { option, message: `${call}: reading ${option} threw`, cause });
  }
}

function readCapture(call, given) {
  const capture = given.capture === undefined ? {} : given.capture;
  if (capture === false) return null;
  if (capture === null || typeof capture !== 'object') throw invalid(call, 'capture', 'capture must be an object, or false for sound only');
  const captureOptions = {};
  for (const key of Reflect.ownKeys(capture)) {
    if (Object.prototype.propertyIsEnumerable.call(capture, key)) captureOptions[key] = readOption(call, capture, key, `capture.${String(key)}`);
  }
  for (const key of ['monitor', 'fps', 'maxHeight', 'bitrate']) {
    if (captureOptions[key] !== undefined && typeof captureOptions[key] !== 'number')
      throw invalid(call, `capture.${key}`, `capture.${key} must be a number`);
  }
  if (captureOptions.size !== undefined) {
    const size = captureOptions.size;
    if (size === null || typeof size !== 'object' || typeof size.width !== 'number' || typeof size.height !== 'number')
      throw invalid(call, 'capture.size', 'capture.size must be { width, height }');
    captureOptions.size = { width: size.width, height: size.height };
  }
  if (captureOptions.encoder === undefined) captureOptions.encoder = 'auto';
  return captureOptions;
}

// One source of a list: a process tree's sound, a microphone or the whole
// system's sound, with its gain.
function readSource(call, source, at) {
  const name = `audio[${at}]`;
  if (source === null || typeof source !== 'object') throw invalid(call, name, `${name} must be { processId }, { microphone } or { system: true }`);
  const read = {};
  for (const key of ['processId', 'includeTree', 'microphone', 'system', 'gain']) read[key] = readOption(call, source, key, `${name}.${key}`);
  const kinds = ['processId', 'microphone', 'system'].filter((key) => read[key] !== undefined && read[key] !== false);
  if (kinds.length !== 1) throw invalid(call, name, `${name} must name one source: processId, microphone or system`);
  const gain = read.gain === undefined ? 1 : read.gain;
  if (typeof gain !== 'number' || !Number.isFinite(gain)) throw invalid(call, `${name}.gain`, `${name}.gain must be a number`);
  if (gain < 0 || gain > 16) throw invalid(call, `${name}.gain`, `${name}.gain must be 0 to 16`, true);
  if (kinds[0] === 'processId') {
    if (typeof read.processId !== 'number') throw invalid(call, `${name}.processId`, `${name}.processId must be a number`);
    if (read.includeTree !== undefined && typeof read.includeTree !== 'boolean') throw invalid(call, `${name}.includeTree`, `${name}.includeTree must be a boolean`);
    return { kind: 'process', processId: read.processId, includeTree: read.includeTree !== false, gain };
  }
  if (kinds[0] === 'microphone') {
    if (read.microphone !== true && typeof read.microphone !== 'string') throw invalid(call, `${name}.microphone`, `${name}.microphone must be true or a device id from listAudioDevices()`);
    return { kind: 'microphone', device: read.microphone === true ? undefined : read.microphone, gain };
  }
  if (read.system !== true) throw invalid(call, `${name}.system`, `${name}.system must be true`);
  return { kind: 'system', gain };
}

// The sound: false, one loopback as an object (the first form), or a list of
// sources, mixed into one track or each on its own.
function readAudio(call, given, window, hasPicture) {
  const audio = given.audio === undefined ? (hasPicture ? {} : undefined) : given.audio;
  if (audio === undefined) throw invalid(call, 'audio', 'capture: false records sound only: give audio');
  if (audio === false) {
    if (!hasPicture) throw invalid(call, 'audio', 'capture: false records sound only: audio cannot be false');
    return null;
  }
  const tracks = given.tracks === undefined ? 'mixed' : given.tracks;
  if (tracks !== 'mixed' && tracks !== 'separate') throw invalid(call, 'tracks', "tracks must be 'mixed' or 'separate'");
  if (Array.isArray(audio)) {
    if (audio.length === 0) throw invalid(call, 'audio', 'audio must list at least one source');
    const sources = audio.map((source, at) => readSource(call, source, at));
    return { sources, channels: 2, separate: tracks === 'separate' };
  }
  if (audio === null || typeof audio !== 'object') throw invalid(call, 'audio', 'audio must be an object, a list of sources or false');
  const copy = {};
  for (const key of ['targetPid', 'includeTree', 'channels', 'bufferMs']) copy[key] = readOption(call, audio, key, `audio.${key}`);
  for (const key of Object.keys(copy)) if (copy[key] === undefined) delete copy[key];
  if (window !== undefined && copy.targetPid === undefined) {
    const listed = native.listWindows().find((w) => w.handle === window);
    if (!listed) {
      throw makeError('ERR_WINDOW_UNAVAILABLE', { message: `${call}: window ${window} is not one listWindows() lists: give audio.targetPid, or audio: false` });
    }
    copy.targetPid = listed.processId;
    if (copy.includeTree === undefined) copy.includeTree = true;
  }
  if (copy.channels === undefined) copy.channels = 2;
  if (copy.channels !== 1 && copy.channels !== 2) throw invalid(call, 'audio.channels', 'audio.channels must be 1 or 2', true);
  if (copy.targetPid !== undefined && typeof copy.targetPid !== 'number') throw invalid(call, 'audio.targetPid', 'audio.targetPid must be a number');
  // The first form: one source, the module's one loopback.
  return { sources: [{ kind: 'loopback', ...copy, gain: 1 }], channels: copy.channels, separate: false, bufferMs: copy.bufferMs };
}

function readOptions(options, call = 'startRecording', extra = []) {
  if (options === null || typeof options !== 'object') throw invalid(call, 'options', 'options must be an object');
  const given = {};
  for (const key of ['capture', 'window', 'audio', 'tracks', 'audioBitrate', 'fragmented', 'overwrite', 'onError', 'onPacket', 'onAudio', 'onProgress', ...extra])
    given[key] = readOption(call, options, key, key);
  const capture = readCapture(call, given);
  // One application: its window, and unless told otherwise its process tree's sound.
  const window = given.window !== undefined ? given.window : capture ? capture.window : undefined;
  if (window !== undefined) {
    if (typeof window !== 'number') throw invalid(call, 'window', 'window must be a handle from listWindows()');
    if (!capture) throw invalid(call, 'window', 'window records a window: not with capture: false');
    if (capture.monitor !== undefined || capture.region !== undefined)
      throw invalid(call, 'window', 'window records a window: no capture.monitor or capture.region with it');
    capture.window = window;
  }
  const audio = readAudio(call, given, window, capture !== null);
  const audioBitrate = given.audioBitrate === undefined ? 128000 : given.audioBitrate;
  if (typeof audioBitrate !== 'number' || !Number.isFinite(audioBitrate)) throw invalid(call, 'audioBitrate', 'audioBitrate must be a number');
  if (audioBitrate < 8000 || audioBitrate > 512000) throw invalid(call, 'audioBitrate', 'audioBitrate must be 8000 to 512000 bit/s', true);
  for (const key of ['onError', 'onPacket', 'onAudio', 'onProgress']) {
    if (given[key] !== undefined && typeof given[key] !== 'function') throw invalid(call, key, `${key} must be a function`);
  }
  return {
    given,
    capture,
    userOnFormat: capture ? capture.onFormat : undefined,
    audio,
    audioBitrate,
    fragmented: given.fragmented !== false,
    overwrite: given.overwrite === true,
    onError: given.onError,
    onPacket: given.onPacket,
    onAudio: given.onAudio,
    onProgress: given.onProgress,
  };
}

// The capture's output size for a display of `width` x `height`, as the
// module picks it: at most `maxHeight` high (when positive; not below 64),
// 64 to 4096 a side, both even.
function outputSize(width, height, maxHeight) {
  let w = width;
  let h = height;
  if (maxHeight > 0 && h > maxHeight) {
    const limit = Math.max(64, Math.floor(maxHeight));
    if (h > limit) {
      w = Math.floor((limit * w) / h);
      h = limit;
    }
  }
  if (w > 4096) { h = Math.floor((h * 4096) / w); w = 4096; }
  if (h > 4096) { w = Math.floor((w * 4096) / h); h = 4096; }
  if (w < 64 && width > 0) { h = Math.max(h, Math.floor((64 * height) / width)); w = 64; }
  h = Math.min(4096, Math.max(64, h));
  return { width: w & ~1, height: h & ~1 };
}

// One size for the whole file: the output size of what the first mode
// captures (the region, or the whole monitor), into which every later mode
// is scaled. A window's stream keeps its first size by itself.
function defaultSize(capture) {
  if (capture.size || capture.window !== undefined) return capture.size;
  const { region, monitor: index, maxHeight } = capture;
  if (region !== undefined) {
    // A region the start refuses gets no size, so that the refusal names the region.
    const side = (v) => Number.isInteger(v) && v >= 64 && v <= 4096;
    if (region === null || typeof region !== 'object' || !side(region.width) || !side(region.height)) return undefined;
    return outputSize(region.width, region.height, maxHeight || 0);
  }
  const monitor = native.listMonitors()[index === undefined ? 0 : index];
  if (!monitor) return undefined; // the start refuses the monitor itself
  return outputSize(monitor.desktop.width, monitor.desktop.height, maxHeight || 0);
}

module.exports = { readOptions, invalid, outputSize, defaultSize };
