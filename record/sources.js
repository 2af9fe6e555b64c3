'use strict';
// The streams a recording or a replay buffer reads: its pictures, and its sound sources
// (a process tree's loopback, the whole system's sound, a microphone), each
// opened as a stream of its own with its own clock, behind one interface:
//   openSound(source, { channels, bufferMs }, { onData, onError, onEnd }) → Promise<{ stop() }>
// onData(samples, frames, channels, timeUs, followsGap, timeUncertain) gets each block; a source that
// fails calls onError then onEnd, one that ends calls onEnd; either leaves the others running.
const native = require('../index.js');
const { makeError, fromNative } = require('../errors.js');

// The pictures, as a capture stream object of their own (openCaptureStream),
// so that a recording runs beside any other stream, startCapture's included:
// `handlers` { onFormat, onPacket, onError, onEnd }. A refusal is an onError
// before the first format, with no onEnd; the recording's start rejects with it.
async function openPictures(options, handlers) {
  let handle;
  try {
    handle = native.openCaptureStream(options, {
      onFormat: handlers.onFormat,
      onPacket: handlers.onPacket,
      onError: (error) => handlers.onError(fromNative(error)),
      onEnd: handlers.onEnd,
    });
  } catch (error) {
    throw fromNative(error);
  }
  let stopped = false;
  return {
    stop() { if (!stopped) { stopped = true; handle.stop(); } },
    requestKeyframe: () => handle.requestKeyframe(),
    setBitrate: (bitsPerSecond) => handle.setBitrate(bitsPerSecond),
  };
}

// A stream object (openLoopback's AudioStream).
async function openStreamObject(open, options, handlers) {
  const stream = await open({
    ...options,
    onChunk: (chunk) => handlers.onData(chunk.data, chunk.frames, chunk.channels, chunk.timestamp, chunk.followsGap === true, false),
  });
  stream.on('error', (error) => handlers.onError(error));
  stream.on('end', () => handlers.onEnd());
  return { stop: () => { stream.stop().catch(() => {}); } };
}

// A native stream handle (openLoopbackStream, openMicrophoneStream): running once its first format or block comes; a refusal before
// that rejects.
function openNativeHandle(open, options, handlers) {
  return new Promise((resolve, reject) => {
    let running = false;
    let failed = false;
    let handle = null;
    const started = () => {
      if (running || failed) return;
      running = true;
      resolve({ stop: () => handle.stop() });
    };
    const listeners = {
      onFormat: () => started(),
      onData: (samples, frames, timeUs, followsGap, timeUncertain) => {
        started();
        const channels = frames > 0 ? samples.length / frames : options.channels;
        handlers.onData(samples, frames, channels, timeUs, followsGap === true, timeUncertain === true);
      },
      onError: (error) => {
        if (running) return handlers.onError(fromNative(error));
        failed = true;
        reject(fromNative(error));
      },
      onEnd: () => {
        if (running) handlers.onEnd();
        else if (!failed) { failed = true; reject(makeError('ERR_STALLED', { message: 'the sound stream ended as it started' })); }
      },
    };
    try {
      handle = open(options, listeners);
    } catch (error) {
      reject(fromNative(error));
    }
  });
}

const missing = (what, exportName) => makeError('ERR_WINDOWS_BUILD', { message: `${what} needs ${exportName}, which this build of the module lacks` });

function openSound(source, { channels, bufferMs }, handlers) {
  const buffer = bufferMs !== undefined ? { bufferMs } : {};
  switch (source.kind) {
    case 'loopback':
      // The first form of the audio option (its includeTree is false unless
      // given), on the native stream, which also tells a block's uncertain time.
      return openNativeHandle(native.openLoopbackStream, { processId: source.targetPid === undefined ? process.pid : source.targetPid,
        includeTree: source.includeTree === true, channels, ...(source.bufferMs !== undefined ? { bufferMs: source.bufferMs } : buffer) }, handlers);
    case 'process':
      return openStreamObject(native.openLoopback, { processId: source.processId, includeTree: source.includeTree, channels, ...buffer }, handlers);
    case 'microphone':
      if (typeof native.openMicrophoneStream !== 'function') return Promise.reject(missing('A microphone', 'openMicrophoneStream'));
      return openNativeHandle(native.openMicrophoneStream, { ...(source.device !== undefined ? { device: source.device } : {}), channels, ...buffer }, handlers);
    case 'system':
      if (typeof native.openLoopbackStream !== 'function') return Promise.reject(missing("The system's sound", 'openLoopbackStream'));
      return openStreamObject(native.openLoopback, { system: true, channels, ...buffer }, handlers);
    default:
      return Promise.reject(makeError('ERR_INVALID_OPTION', { option: 'audio', message: `unknown sound source ${source.kind}` }));
  }
}

// A source's name in an onError: 'audio' for the first form's one loopback,
// else what it is and where it is in the list.
function sourceName(source, index) {
  if (source.kind === 'loopback') return 'audio';
  if (source.kind === 'process') return `audio[${index}] (process ${source.processId})`;
  if (source.kind === 'microphone') return `audio[${index}] (microphone${source.device ? ` ${source.device}` : ''})`;
  return `audio[${index}] (system)`;
}

module.exports = { openSound, openPictures, sourceName };
