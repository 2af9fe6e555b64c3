'use strict';
// The handles streams.js opens: the native module's own stream exports
// (openCaptureStream, openLoopbackStream) where it has them, otherwise a
// stand-in over the one-at-a-time exports (startCapture, startLoopback),
// with the same listeners and handle, one stream of each kind at a time.
//
// The stand-in's handle has no setPaused: startCapture's worker waits on its
// own full channel, but a JavaScript reader slower than the capture cannot
// make it wait. streams.js then keeps its queue to its bound by dropping
// chunks up to the next key frame (asked for at once), or the next audio
// block, which then follows a gap; stats() counts them.

// The numeric options startCapture reads; it throws for another type only
// after its stream started, so they are checked first.
const captureNumbers = ['monitor', 'fps', 'maxHeight', 'bitrate', 'window', 'keyframeInterval'];
const loopbackNumbers = ['processId', 'bufferMs', 'channels'];

function checkNumbers(options, names, errors) {
  for (const name of names) {
    if (options[name] !== undefined && typeof options[name] !== 'number') {
      throw errors.makeError('ERR_INVALID_OPTION', { message: `${name} must be a number`, option: name });
    }
  }
}

// The kind of a refusal from a module whose errors carry none yet, from
// the few messages the stand-in's callers meet.
function withKind(error) {
  if (!error || typeof error !== 'object' || typeof error.kind === 'string') return error;
  const message = String(error.message);
  const invalidOption = /^(\w+) invalido/.exec(message);
  let kind;
  let option;
  if (/^Monitor -?\d+ nao existe/.test(message)) kind = 'ERR_MONITOR_NOT_FOUND';
  else if (/nao tem encoder|nao aceita 10 bits|vai ate \d+ fps|^Nenhum codificador/.test(message)) kind = 'ERR_NO_ENCODER';
  else if (/^bitDepth 10 pede/.test(message)) [kind, option] = ['ERR_INVALID_OPTION', 'bitDepth'];
  else if (invalidOption) [kind, option] = ['ERR_INVALID_OPTION', invalidOption[1]];
  else if (/^Janela fechada/.test(message)) kind = 'ERR_WINDOW_CLOSED';
  if (!kind) return error;
  try {
    return Object.assign(error, { kind }, option ? { option } : {});
  } catch {
    return error;
  }
}

// Runs `start`; a start that throws after its stream began (the stream then
// shows itself through a listener) is stopped as soon as it does.
function startOnce(start, stop, listeners, errors) {
  let ended = false;
  let thrown = false;
  const stopIfThrown = () => {
    if (thrown && !ended) {
      ended = true;
      stop();
    }
    return thrown;
  };
  const wrapped = {
    data: (...args) => { if (!stopIfThrown()) listeners.data(...args); },
    format: (format) => { if (!stopIfThrown() && listeners.format) listeners.format(format); },
    error: (error) => {
      if (thrown) return;
      ended = true; // a refusal, or the last word but the end
      listeners.error(withKind(error));
    },
    end: () => {
      ended = true;
      if (!thrown) listeners.end();
    },
  };
  try {
    start(wrapped);
  } catch (error) {
    thrown = true;
    const known = withKind(error);
    if (known && typeof known.kind === 'string') throw errors.fromNative(known);
    throw errors.makeError('ERR_INVALID_OPTION', { message: String(error && error.message), option: 'options', cause: error });
  }
  return { stopOnce: () => { if (!ended) { ended = true; stop(); } } };
}

function captureStandIn(native, errors) {
  return (options, listeners) => {
    checkNumbers(options, captureNumbers, errors);
    let started = false;
    const { stopOnce } = startOnce((wrapped) => {
      started = native.startCapture({
        ...options,
        timestamps: true,
        onFormat: wrapped.format,
        onError: wrapped.error,
        onEnd: wrapped.end,
      }, wrapped.data);
    }, () => native.stopCapture(), {
      data: listeners.onPacket, format: listeners.onFormat, error: listeners.onError, end: listeners.onEnd,
    }, errors);
    return {
      stop: () => { if (started) stopOnce(); },
      requestKeyframe: () => { if (started) native.requestKeyframe(); },
      setBitrate: (bitsPerSecond) => {
        if (!started) return false;
        native.setBitrate(bitsPerSecond);
        return true;
      },
    };
  };
}

function loopbackStandIn(native, errors) {
  return (options, listeners) => {
    checkNumbers(options, loopbackNumbers, errors);
    let started = false;
    const { stopOnce } = startOnce((wrapped) => {
      started = native.startLoopback((samples, frames, timeUs, followsGap) => wrapped.data(samples, frames, timeUs, followsGap === true),
        options.processId, options.includeTree === true, {
          ...(options.channels !== undefined ? { channels: options.channels } : {}),
          ...(options.bufferMs !== undefined ? { bufferMs: options.bufferMs } : {}),
          timestamps: true,
          onError: wrapped.error,
          onEnd: wrapped.end,
        });
    }, () => native.stopLoopback(), { data: listeners.onData, error: listeners.onError, end: listeners.onEnd }, errors);
    return { stop: () => { if (started) stopOnce(); } };
  };
}

function backends(native, errors) {
  return {
    openCaptureStream: typeof native.openCaptureStream === 'function'
      ? (options, listeners) => native.openCaptureStream(options, listeners) : captureStandIn(native, errors),
    openLoopbackStream: typeof native.openLoopbackStream === 'function'
      ? (options, listeners) => native.openLoopbackStream(options, listeners) : loopbackStandIn(native, errors),
  };
}

module.exports = { backends };
