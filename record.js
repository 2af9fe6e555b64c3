'use strict';
// Records the screen stream and a loopback stream into one MP4 file: the
// H.264 packets as they come, each at its frame's capture time, and the audio
// encoded to AAC, placed by its blocks' capture times. Both streams run on
// the clock of process.hrtime(), so a picture and the sound captured at the
// same moment play together, however the two devices' rates drift apart.
//
// The file is a fragmented MP4 by default: every fragment (about a second)
// is written to the file as it closes, so whatever happens to the process
// the file plays up to its last fragment (record-file.js).
//
//   const { startRecording } = require('tarvim-native/record');
//   const recording = await startRecording('out.mp4', { audio: { targetPid: 4242, includeTree: true } });
//   ...
//   const summary = await recording.stop();
const fs = require('fs');
const path = require('path');
const native = require('./index.js');
const { makeError, fromNative } = require('./errors.js');
const timing = require('./record-timing.js');
const { fileSink, inBandHevcPatches } = require('./record-file.js');

const SAMPLE_RATE = timing.SAMPLE_RATE;
// Silence and padding are written a second at a time, so no write holds an
// array of more than a second of sound, however long the pause it fills.
const SILENCE_BLOCK_FRAMES = SAMPLE_RATE;
// Audio that arrives before the first picture waits for it, at most this long.
const EARLY_AUDIO_LIMIT_US = 10e6;
// The capture is asked for a key frame this often, so that fragments close
// about once a second (a fragment starts with one).
const FRAGMENT_US = 0.9e6;

let mediaLibraries = null;
// mediabunny and its AAC encoder are ES modules; they are loaded on the
// first recording, once.
function loadMedia() {
  if (!mediaLibraries) {
    mediaLibraries = Promise.all([import('mediabunny'), import('@mediabunny/aac-encoder')]).then(([mb, aac]) => {
      if (!mb.canEncodeAudio || typeof aac.registerAacEncoder !== 'function') throw new Error('mediabunny is missing its encoder API');
      aac.registerAacEncoder();
      return mb;
    });
    mediaLibraries.catch(() => { mediaLibraries = null; });
  }
  return mediaLibraries;
}

// "avc1.PPCCLL" from the first SPS of an Annex-B access unit.
function avcCodecString(annexB) {
  for (let i = 0; i + 7 < annexB.length; i++) {
    const startCode = annexB[i] === 0 && annexB[i + 1] === 0 && annexB[i + 2] === 1;
    if (startCode && (annexB[i + 3] & 0x1f) === 7) {
      const hex = (byte) => byte.toString(16).padStart(2, '0');
      return `avc1.${hex(annexB[i + 4])}${hex(annexB[i + 5])}${hex(annexB[i + 6])}`;
    }
  }
  return null;
}

// An AV1 temporal unit without its temporal delimiter: an MP4 sample holds
// the OBUs of one temporal unit, and no delimiters.
function withoutTemporalDelimiters(temporalUnit) {
  const kept = [];
  let at = 0;
  while (at < temporalUnit.length) {
    const start = at;
    const header = temporalUnit[at++];
    if (header & 0x04) at++; // the extension header
    let size = 0;
    for (let shift = 0; at < temporalUnit.length; shift += 7) {
      const byte = temporalUnit[at++];
      size += (byte & 0x7f) * 2 ** shift;
      if (!(byte & 0x80)) break;
    }
    if (!(header & 0x02)) size = temporalUnit.length - at; // no size field: the rest
    at = Math.min(temporalUnit.length, at + size);
    if ((header >> 3 & 0x0f) !== 2) kept.push(temporalUnit.subarray(start, at));
  }
  if (kept.length === 1) return kept[0];
  const whole = new Uint8Array(kept.reduce((sum, part) => sum + part.length, 0));
  let offset = 0;
  for (const part of kept) { whole.set(part, offset); offset += part.length; }
  return whole;
}

// The track's codec as mediabunny names it, from the capture's "codec".
const trackCodecs = { h264: 'avc', hevc: 'hevc', av1: 'av1' };

const nowUs = () => Number(process.hrtime.bigint() / 1000n);
const callIfFunction = (fn, ...args) => { if (typeof fn === 'function') fn(...args); };

// A refused option: ERR_INVALID_OPTION naming it, a TypeError (a RangeError
// for a value out of range) with the message given.
const invalid = (option, message, range = false) => makeError('ERR_INVALID_OPTION', { option, message: `startRecording: ${message}`, range });

// Reads `object[key]` once; a getter that throws refuses the option, with
// what it threw as the cause.
function readOption(object, key, option) {
  try {
    return object[key];
  } catch (cause) {
    throw makeError('ERR_INVALID_OPTION', { option, message: `startRecording: reading ${option} threw`, cause });
  }
}

// The options a recording takes, checked before anything is opened or
// started: a bad one rejects the start and touches nothing.
function readOptions(options) {
  if (options === null || typeof options !== 'object') throw invalid('options', 'options must be an object');
  const given = {}; // every getter runs once, here
  for (const key of ['capture', 'window', 'audio', 'audioBitrate', 'fragmented', 'overwrite', 'onError', 'onPacket', 'onAudio', 'onProgress'])
    given[key] = readOption(options, key, key);
  options = given;
  const capture = options.capture === undefined ? {} : options.capture;
  if (capture === null || typeof capture !== 'object') throw invalid('capture', 'capture must be an object');
  const captureOptions = {};
  for (const key of Reflect.ownKeys(capture)) {
    if (Object.prototype.propertyIsEnumerable.call(capture, key)) captureOptions[key] = readOption(capture, key, `capture.${String(key)}`);
  }
  for (const key of ['monitor', 'fps', 'maxHeight', 'bitrate']) {
    if (captureOptions[key] !== undefined && typeof captureOptions[key] !== 'number')
      throw invalid(`capture.${key}`, `capture.${key} must be a number`);
  }
  if (captureOptions.size !== undefined) {
    const size = captureOptions.size;
    if (size === null || typeof size !== 'object' || typeof size.width !== 'number' || typeof size.height !== 'number')
      throw invalid('capture.size', 'capture.size must be { width, height }');
    captureOptions.size = { width: size.width, height: size.height };
  }
  if (captureOptions.encoder === undefined) captureOptions.encoder = 'auto';
  // One application: its window, and unless told otherwise its process tree's sound.
  const window = options.window !== undefined ? options.window : captureOptions.window;
  if (window !== undefined) {
    if (typeof window !== 'number') throw invalid('window', 'window must be a handle from listWindows()');
    if (captureOptions.monitor !== undefined || captureOptions.region !== undefined)
      throw invalid('window', 'window records a window: no capture.monitor or capture.region with it');
    captureOptions.window = window;
  }
  let audio = options.audio === undefined ? {} : options.audio;
  if (audio !== false) {
    if (audio === null || typeof audio !== 'object') throw invalid('audio', 'audio must be an object or false');
    const copy = {};
    for (const key of ['targetPid', 'includeTree', 'channels', 'bufferMs']) copy[key] = readOption(audio, key, `audio.${key}`);
    for (const key of Object.keys(copy)) if (copy[key] === undefined) delete copy[key];
    audio = copy;
    if (window !== undefined && audio.targetPid === undefined) {
      const listed = native.listWindows().find((w) => w.handle === window);
      if (!listed) {
        throw makeError('ERR_WINDOW_UNAVAILABLE', { message: `startRecording: window ${window} is not one listWindows() lists: give audio.targetPid, or audio: false` });
      }
      audio.targetPid = listed.processId;
      if (audio.includeTree === undefined) audio.includeTree = true;
    }
    if (audio.channels === undefined) audio.channels = 2;
    if (audio.channels !== 1 && audio.channels !== 2) throw invalid('audio.channels', 'audio.channels must be 1 or 2', true);
    if (audio.targetPid !== undefined && typeof audio.targetPid !== 'number') throw invalid('audio.targetPid', 'audio.targetPid must be a number');
  }
  const audioBitrate = options.audioBitrate === undefined ? 128000 : options.audioBitrate;
  if (typeof audioBitrate !== 'number' || !Number.isFinite(audioBitrate)) throw invalid('audioBitrate', 'audioBitrate must be a number');
  if (audioBitrate < 8000 || audioBitrate > 512000) throw invalid('audioBitrate', 'audioBitrate must be 8000 to 512000 bit/s', true);
  for (const key of ['onError', 'onPacket', 'onAudio', 'onProgress']) {
    if (options[key] !== undefined && typeof options[key] !== 'function') throw invalid(key, `${key} must be a function`);
  }
  return {
    capture: captureOptions,
    userOnFormat: captureOptions.onFormat,
    audio,
    audioBitrate,
    fragmented: options.fragmented !== false,
    overwrite: options.overwrite === true,
    onError: options.onError,
    onPacket: options.onPacket,
    onAudio: options.onAudio,
    onProgress: options.onProgress,
  };
}

// The one recording this process runs: the module has one capture and one
// loopback stream.
let activeRecording = null;

class Recording {
  constructor(file, settings, mb) {
    this.file = file;
    this.settings = settings;
    this.mb = mb;
    this.channels = settings.audio ? settings.audio.channels : 0;
    this.fps = typeof settings.capture.fps === 'number' && settings.capture.fps >= 1 ? Math.min(settings.capture.fps, 120) : 60;
    this.fd = null;
    this.createdPath = null; // the path this recording made, and may remove again
    this.bytes = 0;
    this.output = null;
    this.video = null;
    this.audio = null;
    this.writes = Promise.resolve();
    this.failure = null;
    this.originUs = null; // the capture time at the file's 0
    this.pausedUs = 0; // paused time before now, taken out of the file's times
    this.pausedAtUs = null;
    this.resumedAtUs = null; // sound captured before this is not the file's
    this.videoNeedsKey = true; // until the next key frame (at the start, after a pause)
    this.format = null;
    this.codec = Object.hasOwn(trackCodecs, settings.capture.codec) ? settings.capture.codec : 'h264';
    this.heldPacket = null; // the last picture, until the next one gives its duration
    this.videoFrames = 0;
    this.firstFrameUs = null;
    this.lastVideoUs = null; // capture time of the latest picture taken
    this.videoEndFileUs = null; // where the last written picture ends in the file
    this.videoClosed = false;
    this.lastKeyUs = null;
    this.keyRequested = false;
    this.earlyAudio = [];
    this.audioFrames = 0; // written, silence included
    this.sound = timing.newAudioPlacement();
    this.lastProgressUs = nowUs();
    this.streams = { video: false, audio: false }; // started by this recording and not yet ended
    this.ended = { video: true, audio: true };
    this.endWaiters = [];
    this.stopping = null;
    this.started = false; // resolved to the caller: failures go to onError from then on
    this.earlyFailure = null; // a stream's failure before then, which the start rejects with
    // Settles once the pictures' first format is known, or a stream failed first.
    this.firstFormat = new Promise((resolve, reject) => { this.formatKnown = resolve; this.failedEarly = reject; });
    this.firstFormat.catch(() => {});
  }

  // The file: made anew (never an existing one, unless asked to replace it),
  // and its header on the disk before the start resolves, so a path that
  // cannot be written rejects now, not at the stop.
  async openFile() {
    const { overwrite } = this.settings;
    let target = this.file;
    let flags = 'wx';
    if (overwrite) {
      const existing = await fs.promises.stat(this.file).catch(() => null);
      if (existing && !existing.isFile()) {
        flags = 'w'; // a device or pipe is written as it is, never replaced
      } else {
        // The old file is replaced only once the recording runs.
        target = path.join(path.dirname(this.file), `.${path.basename(this.file)}.${process.pid}.recording`);
      }
    }
    const handle = await fs.promises.open(target, flags);
    this.fd = handle.fd;
    this.handle = handle;
    if (flags === 'wx') this.createdPath = target;
    this.writingTo = target;
    const mb = this.mb;
    const { fragmented } = this.settings;
    const sink = fileSink(this.fd, { fragmented, onWritten: (end) => { this.bytes = end; }, onFailed: (error) => this.fileFailed(error) });
    const onMoov = this.codec === 'hevc' ? (moov, position) => sink.patches.push(...inBandHevcPatches(moov, position)) : undefined;
    const format = new mb.Mp4OutputFormat(fragmented
      // Every key frame closes a fragment: the key frames come about a
      // second apart, some a little less.
      ? { fastStart: 'fragmented', minimumFragmentDuration: FRAGMENT_US / 2e6, onMoov }
      : { fastStart: false, onMoov });
    this.output = new mb.Output({ format, target: new mb.StreamTarget(sink.stream, { chunked: false }) });
    this.video = new mb.EncodedVideoPacketSource(trackCodecs[this.codec]);
    // No frame rate: pictures keep their own capture times.
    this.output.addVideoTrack(this.video);
    if (this.settings.audio) {
      this.audio = new mb.AudioSampleSource({ codec: 'aac', bitrate: this.settings.audioBitrate });
      this.output.addAudioTrack(this.audio);
    }
    await this.output.start();
    if (this.failure) throw this.failure;
    await this.handle.datasync().catch(() => {}); // a pipe or device cannot sync
  }

  async removeFile() {
    await this.output?.cancel().catch(() => {});
    await this.closeFile();
    if (this.createdPath) await fs.promises.rm(this.createdPath, { force: true }).catch(() => {});
    this.createdPath = null;
  }

  async closeFile() {
    const handle = this.handle;
    this.handle = null;
    if (handle) await handle.close().catch(() => {});
  }

  // Starts the streams; false (with what started stopped again) when one
  // could not start. The refusal's reason comes through onError.
  startStreams(onRefused) {
    const capture = this.settings.capture;
    const audio = this.settings.audio;
    this.ended.video = false;
    let videoStarted = false;
    try {
      videoStarted = native.startCapture({
        ...capture,
        // A window's stream keeps its first size by itself.
        size: capture.size || (capture.window !== undefined ? undefined : this.defaultSize()),
        timestamps: true,
        onFormat: (format) => {
          this.format = format;
          this.formatKnown();
          callIfFunction(this.settings.userOnFormat, format);
        },
        onError: (error) => (videoStarted ? this.streamFailed('video', error) : onRefused(fromNative(error))),
        onEnd: () => this.streamEnded('video'),
      }, (packet, keyframe, timeUs) => this.onPacket(packet, keyframe, timeUs));
    } catch (error) {
      onRefused(fromNative(error));
    }
    if (!videoStarted) {
      this.ended.video = true;
      return false;
    }
    this.streams.video = true;
    if (!audio) return true;
    this.ended.audio = false;
    let audioStarted = false;
    try {
      audioStarted = native.startLoopback((samples, frames, timeUs, followsGap, timeUncertain) =>
        this.onAudio(samples, frames, timeUs, followsGap === true, timeUncertain === true),
      audio.targetPid, audio.includeTree === true, {
        ...(audio.bufferMs !== undefined ? { bufferMs: audio.bufferMs } : {}),
        channels: this.channels,
        timestamps: true,
        onError: (error) => (audioStarted ? this.streamFailed('audio', error) : onRefused(fromNative(error))),
        onEnd: () => this.streamEnded('audio'),
      });
    } catch (error) {
      onRefused(fromNative(error));
    }
    if (!audioStarted) {
      this.ended.audio = true;
      this.stopOwnStreams();
      return false;
    }
    this.streams.audio = true;
    return true;
  }

  // One size for the whole file: the output size of what the first mode
  // captures (the region, or the whole monitor), into which every later mode
  // is scaled.
  defaultSize() {
    const { region, monitor: index, maxHeight } = this.settings.capture;
    if (region !== undefined) {
      // A region the start refuses gets no size, so that the refusal names the region.
      const side = (v) => Number.isInteger(v) && v >= 64 && v <= 4096;
      if (region === null || typeof region !== 'object' || !side(region.width) || !side(region.height)) return undefined;
      return timing.outputSize(region.width, region.height, maxHeight || 0);
    }
    const monitor = native.listMonitors()[index === undefined ? 0 : index];
    if (!monitor) return undefined; // the start refuses the monitor itself
    return timing.outputSize(monitor.desktop.width, monitor.desktop.height, maxHeight || 0);
  }

  // Once each: after its own end a stream's slot may already be another's.
  stopOwnStreams() {
    if (this.streams.audio && !this.ended.audio) native.stopLoopback();
    if (this.streams.video && !this.ended.video) native.stopCapture();
    this.streams.audio = false;
    this.streams.video = false;
  }

  write(step) {
    this.writes = this.writes.then(() => (this.failure ? undefined : step())).catch((error) => this.fileFailed(error));
  }

  // The file cannot be written (a full disk, a removed drive): the recording
  // ends now. The sink has already cut a fragmented file back to its last
  // whole fragment, which plays.
  fileFailed(error) {
    if (this.failure) return;
    this.failure = writeFailure(error);
    this.stopOwnStreams();
    if (this.started) {
      this.failure.stream = 'file';
      callIfFunction(this.settings.onError, this.failure);
    }
  }

  fileTimeUs(captureUs) {
    return captureUs - this.originUs - this.pausedUs;
  }

  onPacket(packet, keyframe, timeUs) {
    if (this.failure || this.pausedAtUs !== null || this.videoClosed) return;
    if (this.videoNeedsKey) {
      if (!keyframe) return; // a file, and a resumed stretch, start with a key frame
      this.videoNeedsKey = false;
    }
    if (this.originUs === null) {
      this.originUs = timeUs;
      this.flushEarlyAudio();
    }
    if (this.firstFrameUs === null) this.firstFrameUs = timeUs;
    // Times only go forward, by at least one unit of the file's timescale.
    const minimumStepUs = 20;
    if (this.lastVideoUs !== null && timeUs < this.lastVideoUs + minimumStepUs) timeUs = this.lastVideoUs + minimumStepUs;
    this.lastVideoUs = timeUs;
    if (keyframe) {
      this.lastKeyUs = timeUs;
      this.keyRequested = false;
    } else if (!this.keyRequested && this.settings.fragmented && timeUs - this.lastKeyUs >= FRAGMENT_US) {
      this.keyRequested = true;
      this.requestKeyframe();
    }
    const next = { data: new Uint8Array(packet.buffer, packet.byteOffset, packet.length), keyframe, fileUs: this.fileTimeUs(timeUs) };
    if (this.heldPacket) this.writePacket(this.heldPacket, next.fileUs - this.heldPacket.fileUs);
    this.heldPacket = next;
    if (this.audio && this.ended.audio) this.padSoundTo(next.fileUs);
    callIfFunction(this.settings.onPacket, packet, keyframe, timeUs);
    this.progress();
  }

  writePacket(held, durationUs) {
    const data = this.codec === 'av1' ? withoutTemporalDelimiters(held.data) : held.data;
    const packet = new this.mb.EncodedPacket(data, held.keyframe ? 'key' : 'delta', held.fileUs / 1e6, durationUs / 1e6);
    let meta;
    if (this.videoFrames === 0) {
      // The codec string the stream's own headers give (onFormat), which
      // the track's configuration record is made from.
      const told = this.format && typeof this.format.codecString === 'string' ? this.format.codecString : '';
      let codec = told || avcCodecString(held.data) || 'avc1.640028';
      // The parameter sets stay in the samples: an in-band HEVC track.
      if (this.codec === 'hevc') codec = codec.replace(/^hvc1\./, 'hev1.');
      meta = { decoderConfig: { codec, codedWidth: this.format ? this.format.width : 0, codedHeight: this.format ? this.format.height : 0 } };
    }
    this.videoFrames++;
    this.videoEndFileUs = held.fileUs + durationUs;
    this.write(() => this.video.add(packet, meta));
  }

  // The held picture goes into the file, lasting `untilFileUs` (at least a
  // frame).
  writeHeldPacket(untilFileUs) {
    if (!this.heldPacket) return;
    const held = this.heldPacket;
    this.heldPacket = null;
    this.writePacket(held, Math.max(1e6 / this.fps, untilFileUs - held.fileUs));
  }

  onAudio(samples, frames, timeUs, followsGap, timeUncertain) {
    if (frames === 0 || this.failure || this.pausedAtUs !== null) return;
    if (this.resumedAtUs !== null) {
      // Sound from before the resume is not the file's.
      const skip = Math.ceil(((this.resumedAtUs - timeUs) * SAMPLE_RATE) / 1e6);
      if (skip >= frames) return;
      if (skip > 0) {
        samples = samples.subarray(skip * this.channels);
        frames -= skip;
        timeUs += (skip * 1e6) / SAMPLE_RATE;
      }
      this.resumedAtUs = null;
      timeUncertain = false;
      followsGap = true; // the pause is a gap the file skips
    }
    if (this.originUs === null) {
      // Before the first picture; a recording without pictures starts with its sound.
      if (!this.ended.video) {
        this.earlyAudio.push({ samples, frames, timeUs, followsGap, timeUncertain });
        while (this.earlyAudio.length > 1 && timeUs - this.earlyAudio[0].timeUs > EARLY_AUDIO_LIMIT_US) this.earlyAudio.shift();
        return;
      }
      this.originUs = timeUs;
    }
    this.placeAudio(samples, frames, timeUs, followsGap, timeUncertain);
    callIfFunction(this.settings.onAudio, samples, frames, timeUs);
    this.progress();
  }

  flushEarlyAudio() {
    const early = this.earlyAudio;
    this.earlyAudio = [];
    for (const block of early) {
      this.placeAudio(block.samples, block.frames, block.timeUs, block.followsGap, block.timeUncertain);
      callIfFunction(this.settings.onAudio, block.samples, block.frames, block.timeUs);
    }
  }

  // Puts the block where its time says: after silence for a gap, without
  // what overlaps, or stretched or shrunk by a few single samples to follow
  // a sound card's clock.
  placeAudio(samples, frames, timeUs, followsGap, timeUncertain) {
    const atFrame = Math.round((this.fileTimeUs(timeUs) * SAMPLE_RATE) / 1e6);
    const placed = timing.placeBlock(this.sound, samples, frames, this.channels, atFrame, this.audioFrames, { followsGap, timeUncertain });
    if (placed.silenceFrames > 0) this.writeSilence(placed.silenceFrames);
    if (placed.frames > 0) this.writeAudio(placed.samples, placed.frames);
  }

  writeSilence(frames) {
    while (frames > 0) {
      const block = Math.min(frames, SILENCE_BLOCK_FRAMES);
      this.writeAudio(new Float32Array(block * this.channels), block);
      frames -= block;
    }
  }

  // The sound track kept going in silence up to `fileUs` once the sound
  // stream has ended, so that the file's fragments keep closing.
  padSoundTo(fileUs) {
    const frames = Math.floor((fileUs * SAMPLE_RATE) / 1e6) - this.audioFrames;
    if (frames > 0) this.writeSilence(frames);
  }

  writeAudio(data, frames) {
    const sample = new this.mb.AudioSample({
      data, format: 'f32', numberOfChannels: this.channels, sampleRate: SAMPLE_RATE,
      timestamp: this.audioFrames / SAMPLE_RATE,
    });
    this.audioFrames += frames;
    this.write(async () => {
      try { await this.audio.add(sample); } finally { sample.close(); }
    });
  }

  progress() {
    const now = nowUs();
    if (now - this.lastProgressUs < 1e6 || typeof this.settings.onProgress !== 'function') return;
    this.lastProgressUs = now;
    this.settings.onProgress({ durationMs: this.durationUs() / 1000, bytes: this.bytes });
  }

  durationUs() {
    const videoUs = this.heldPacket ? this.heldPacket.fileUs + 1e6 / this.fps : (this.videoEndFileUs || 0);
    return Math.max(videoUs, (this.audioFrames * 1e6) / SAMPLE_RATE);
  }

  // Before the start resolved, the start rejects with the failure instead.
  streamFailed(which, error) {
    const failure = fromNative(error);
    failure.stream = which;
    if (!this.started) {
      if (!this.earlyFailure) this.earlyFailure = failure;
      this.failedEarly(this.earlyFailure);
      return;
    }
    callIfFunction(this.settings.onError, failure);
  }

  streamEnded(which) {
    this.ended[which] = true;
    if (!this.started && !this.earlyFailure && (which === 'video' ? !this.format : true))
      this.earlyFailure = this.failure || makeError('ERR_STALLED', { message: `startRecording: the ${which} stream ended as it started`, stream: which });
    if (this.earlyFailure) this.failedEarly(this.earlyFailure);
    if (which === 'video') this.videoEnded();
    if (this.ended.video && this.ended.audio) for (const resolve of this.endWaiters.splice(0)) resolve();
  }

  // The pictures ended before the recording. In a plain file the last one
  // waits for the stop and lasts until the end. A fragmented file cannot wait
  // (its fragments need every open track): the last picture lasts until the
  // sound written so far, and the picture track closes so that the sound goes
  // on reaching the file; players keep showing that picture.
  videoEnded() {
    if (this.stopping || this.videoClosed || !this.output || !this.settings.fragmented) return;
    if (this.originUs === null && this.earlyAudio.length > 0) {
      this.originUs = this.earlyAudio[0].timeUs;
      this.flushEarlyAudio();
    }
    this.writeHeldPacket((this.audioFrames * 1e6) / SAMPLE_RATE);
    this.closeVideo();
  }

  closeVideo() {
    if (this.videoClosed) return;
    this.videoClosed = true;
    this.write(() => this.video.close());
  }

  pause() {
    if (this.stopping || this.pausedAtUs !== null) return;
    this.pausedAtUs = nowUs();
    if (this.originUs !== null) this.writeHeldPacket(this.fileTimeUs(this.pausedAtUs));
  }

  resume() {
    if (this.stopping || this.pausedAtUs === null) return;
    const now = nowUs();
    if (this.originUs !== null) this.pausedUs += now - this.pausedAtUs;
    this.pausedAtUs = null;
    this.resumedAtUs = now;
    this.videoNeedsKey = true;
    this.requestKeyframe();
  }

  requestKeyframe() {
    if (this.streams.video && !this.ended.video) native.requestKeyframe();
  }

  setBitrate(bitsPerSecond) {
    if (this.streams.video && !this.ended.video) native.setBitrate(bitsPerSecond);
  }

  stop() {
    if (!this.stopping) this.stopping = this.finish().finally(() => {
      if (activeRecording === this) activeRecording = null;
    });
    return this.stopping;
  }

  async finish() {
    // The sound first: what it captured then ends by the last picture.
    this.stopOwnStreams();
    // What was queued before the stops still comes, then each stream's onEnd.
    if (!(this.ended.video && this.ended.audio)) await new Promise((resolve) => this.endWaiters.push(resolve));
    if (this.pausedAtUs !== null) this.pausedAtUs = null;
    if (this.originUs === null && this.earlyAudio.length > 0) {
      this.originUs = this.earlyAudio[0].timeUs;
      this.flushEarlyAudio();
    }
    // The last picture stays until the sound captured with it has played.
    const soundEndUs = (this.audioFrames * 1e6) / SAMPLE_RATE;
    if (this.heldPacket) this.writeHeldPacket(soundEndUs);
    if (!this.videoClosed && this.videoFrames === 0) this.closeVideo();
    // Sound that stopped before the last picture ends in silence, so both
    // tracks end together.
    if (this.audio && this.videoEndFileUs !== null) this.padSoundTo(this.videoEndFileUs);
    await this.writes;
    if (this.failure) {
      await this.output.finalize().catch(() => {});
      await this.closeFile();
      throw this.failure;
    }
    if (this.videoFrames === 0 && this.audioFrames === 0) {
      await this.removeFile();
      throw makeError('ERR_NOTHING_RECORDED', { message: 'nothing was recorded: neither stream delivered anything' });
    }
    try {
      await this.output.finalize();
      await this.handle.datasync().catch(() => {});
    } finally {
      await this.closeFile();
    }
    return {
      file: this.file,
      videoFrames: this.videoFrames,
      audioFrames: this.audioFrames,
      durationMs: this.durationUs() / 1000,
      audioGapMs: (this.sound.gapFrames * 1000) / SAMPLE_RATE,
      audioDroppedMs: (this.sound.droppedFrames * 1000) / SAMPLE_RATE,
      audioDriftMs: (this.sound.driftFrames * 1000) / SAMPLE_RATE,
      firstFrameTimeUs: this.firstFrameUs,
      lastFrameTimeUs: this.firstFrameUs === null ? null : this.lastVideoUs,
      bytes: this.bytes,
      fragmented: this.settings.fragmented,
    };
  }
}

// The file could not be made or written: the system's error is the cause.
function writeFailure(error) {
  if (error && typeof error.code === 'string' && error.code.startsWith('ERR_')) return error;
  return makeError('ERR_RECORDING_WRITE', { cause: error, detail: error && error.message });
}

function alreadyRunning() {
  return makeError('ERR_ALREADY_RUNNING', { message: `startRecording: a recording is already running (${activeRecording.file}); stop it first` });
}

/**
 * Starts recording into `file`. Resolves with the recording once the file's
 * header is on the disk, both streams run and the pictures' first format is
 * known; rejects, leaving no file and no stream, when the file cannot be made
 * or a stream could not start or failed first. Every rejection and onError
 * carries `code`, one of errors.js' kinds.
 */
async function startRecording(file, options = {}) {
  if (typeof file !== 'string' || file === '') throw invalid('file', 'file must be a path');
  const settings = readOptions(options);
  if (activeRecording) throw alreadyRunning();
  const mb = await loadMedia();
  if (activeRecording) throw alreadyRunning();
  if (settings.audio && !(await mb.canEncodeAudio('aac', { numberOfChannels: settings.audio.channels, sampleRate: SAMPLE_RATE, bitrate: settings.audioBitrate })))
    throw invalid('audioBitrate', `AAC cannot be encoded at ${settings.audioBitrate} bit/s`, true);
  if (activeRecording) throw alreadyRunning();
  const recording = new Recording(file, settings, mb);
  activeRecording = recording;
  try {
    await recording.openFile().catch((error) => { throw writeFailure(error); });
    if (recording.failure) throw recording.failure;
    let refusal = null;
    const started = recording.startStreams((error) => { if (!refusal) refusal = error; });
    if (!started) {
      // The refusal's onError comes on a later turn of the event loop.
      for (let turn = 0; turn < 50 && !refusal; turn++) await new Promise((resolve) => setImmediate(resolve));
      throw refusal || makeError('ERR_PLATFORM', { message: 'startRecording: a stream could not start' });
    }
    await recording.firstFormat;
    if (recording.writingTo !== file) {
      // The replaced file goes now, not before.
      await fs.promises.rename(recording.writingTo, file).catch((error) => { throw writeFailure(error); });
      recording.writingTo = file;
      recording.createdPath = file;
    }
    if (recording.earlyFailure) throw recording.earlyFailure;
    recording.started = true;
    if (recording.failure) throw recording.failure;
    return recording;
  } catch (error) {
    recording.stopOwnStreams();
    await recording.removeFile();
    if (activeRecording === recording) activeRecording = null;
    throw error;
  }
}

module.exports = { startRecording };
