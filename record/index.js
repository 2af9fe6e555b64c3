'use strict';
// tarvim-native/record: the screen (or one window) and its sound into one
// MP4 file (startRecording), and the last seconds of them kept in memory,
// saved on demand (startReplayBuffer).
//
//   const { startRecording } = require('tarvim-native/record');
//   const recording = await startRecording('out.mp4', { audio: { targetPid: 4242, includeTree: true } });
//   ...
//   const summary = await recording.stop();
const { makeError } = require('../errors.js');
const { loadMedia, SAMPLE_RATE } = require('./muxer.js');
const { readOptions, invalid } = require('./options.js');
const { Recording } = require('./recording.js');
const { startReplayBuffer } = require('./replay-buffer.js');

// One recording of pictures or of the first form's sound runs at a time.
// Its streams are stream objects of their own, so it runs beside any other
// stream (startCapture's and startLoopback's included). A recording whose
// sound is a list of sources, without pictures, runs beside other recordings.
let activeRecording = null;
const holdsSlot = (settings) => settings.capture !== null || (settings.audio && settings.audio.sources[0].kind === 'loopback');

function alreadyRunning() {
  return makeError('ERR_ALREADY_RUNNING', { message: `startRecording: a recording is already running (${activeRecording.file}); stop it first` });
}

/**
 * Starts recording into `file`. Resolves with the recording once the file's
 * header is on the disk, every stream runs and the pictures' first format is
 * known; rejects, leaving no file and no stream, when the file cannot be made
 * or a stream could not start or failed first. Every rejection and onError
 * carries `code`, one of errors.js' kinds.
 */
async function startRecording(file, options = {}) {
  if (typeof file !== 'string' || file === '') throw invalid('startRecording', 'file', 'file must be a path');
  const settings = readOptions(options);
  const slot = holdsSlot(settings);
  const check = () => { if (slot && activeRecording) throw alreadyRunning(); };
  check();
  const mb = await loadMedia();
  check();
  if (settings.audio && !(await mb.canEncodeAudio('aac', { numberOfChannels: settings.audio.channels, sampleRate: SAMPLE_RATE, bitrate: settings.audioBitrate })))
    throw invalid('startRecording', 'audioBitrate', `AAC cannot be encoded at ${settings.audioBitrate} bit/s`, true);
  check();
  let recording = null;
  settings.onStopped = () => { if (activeRecording === recording) activeRecording = null; };
  recording = new Recording(file, settings, mb);
  if (slot) activeRecording = recording;
  try {
    await recording.muxer.open();
    if (recording.failure) throw recording.failure;
    await recording.startStreams();
    await recording.firstFormat;
    await recording.muxer.commit();
    if (recording.earlyFailure) throw recording.earlyFailure;
    recording.started = true;
    if (recording.failure) throw recording.failure;
    return recording;
  } catch (error) {
    recording.stopOwnStreams();
    await recording.muxer.remove();
    if (activeRecording === recording) activeRecording = null;
    throw error;
  }
}

module.exports = { startRecording, startReplayBuffer };
