'use strict';
// A recording: the screen stream and its sound sources into one MP4 file,
// each picture at its capture time and the sound placed by its blocks'
// capture times, all on the clock of process.hrtime().
const { makeError, fromNative } = require('../errors.js');
const { Muxer, trackCodecs, FRAGMENT_US, SAMPLE_RATE } = require('./muxer.js');
const { soundTracks } = require('./audio-placement.js');
const { openSound, openPictures, sourceName } = require('./sources.js');
const { defaultSize } = require('./options.js');

// Audio that arrives before the first picture waits for it, at most this long.
const EARLY_AUDIO_LIMIT_US = 10e6;
// Times only go forward, by at least one unit of the file's timescale.
const MINIMUM_STEP_US = 20;

const nowUs = () => Number(process.hrtime.bigint() / 1000n);
const callIfFunction = (fn, ...args) => { if (typeof fn === 'function') fn(...args); };

class Recording {
  constructor(file, settings, mb) {
    this.file = file;
    this.settings = settings;
    this.mb = mb;
    const capture = settings.capture;
    const audio = settings.audio;
    this.sources = audio ? audio.sources : [];
    this.channels = audio ? audio.channels : 0;
    this.fps = capture && typeof capture.fps === 'number' && capture.fps >= 1 ? Math.min(capture.fps, 120) : 60;
    this.codec = !capture ? null : Object.hasOwn(trackCodecs, capture.codec) ? capture.codec : 'h264';
    this.sound = audio
      ? soundTracks({ sources: this.sources, channels: this.channels, mixed: !audio.separate, write: (track, data, frames) => this.muxer.addSound(track, data, frames) })
      : null;
    this.muxer = new Muxer(mb, file, {
      codec: this.codec, soundTracks: this.sound ? this.sound.tracks : 0, channels: this.channels, audioBitrate: settings.audioBitrate,
      fragmented: settings.fragmented, overwrite: settings.overwrite, onFailed: (error) => this.fileFailed(error),
    });
    this.failure = null;
    this.originUs = null; // the capture time at the file's 0
    this.pausedUs = 0; // paused time before now, taken out of the file's times
    this.pausedAtUs = null;
    this.resumedAtUs = this.sources.map(() => null); // each source's sound captured before this is not the file's
    this.videoNeedsKey = true; // until the next key frame (at the start, after a pause)
    this.format = null;
    this.heldPacket = null; // the last picture, until the next one gives its duration
    this.firstFrameUs = null;
    this.lastVideoUs = null; // capture time of the latest picture taken
    this.videoEndFileUs = null; // where the last written picture ends in the file
    this.lastKeyUs = null;
    this.keyRequested = false;
    this.earlyAudio = [];
    this.lastProgressUs = nowUs();
    this.videoStream = null; // the pictures' capture stream, started by this recording
    this.soundStreams = this.sources.map(() => null);
    this.ended = { video: true, sound: this.sources.map(() => true) };
    this.endWaiters = [];
    this.stopping = null;
    this.started = false; // resolved to the caller: failures go to onError from then on
    this.earlyFailure = null; // a stream's failure before then, which the start rejects with
    // Settles once the pictures' first format is known (at once without
    // pictures), or a stream failed first.
    this.firstFormat = new Promise((resolve, reject) => { this.formatKnown = resolve; this.failedEarly = reject; });
    this.firstFormat.catch(() => {});
    if (!capture) this.formatKnown();
  }

  get allEnded() { return this.ended.video && this.ended.sound.every(Boolean); }

  // Starts the picture, then each sound source; rejects (with what started
  // stopped again) when one could not start.
  async startStreams() {
    if (this.settings.capture) await this.startPicture();
    for (const [index, source] of this.sources.entries()) {
      this.ended.sound[index] = false;
      try {
        this.soundStreams[index] = await openSound(source, { channels: this.channels, bufferMs: this.settings.audio.bufferMs }, {
          onData: (samples, frames, channels, timeUs, followsGap, timeUncertain) => this.onAudio(index, samples, frames, channels, timeUs, followsGap, timeUncertain),
          onError: (error) => this.streamFailed(sourceName(source, index), error, index),
          onEnd: () => this.streamEnded(index),
        });
      } catch (error) {
        this.ended.sound[index] = true;
        throw error;
      }
      if (this.failure || this.earlyFailure) break;
    }
  }

  async startPicture() {
    this.ended.video = false;
    try {
      this.videoStream = await openPictures({ ...this.settings.capture, size: defaultSize(this.settings.capture) }, {
        onFormat: (format) => {
          this.format = format;
          this.formatKnown();
          callIfFunction(this.settings.userOnFormat, format);
        },
        onPacket: (packet, keyframe, timeUs) => this.onPacket(packet, keyframe, timeUs),
        onError: (error) => this.streamFailed('video', error),
        onEnd: () => this.streamEnded('video'),
      });
    } catch (error) {
      this.ended.video = true;
      throw error;
    }
  }

  // Once each.
  stopOwnStreams() {
    for (const [index, stream] of this.soundStreams.entries()) {
      if (stream && !this.ended.sound[index]) stream.stop();
      this.soundStreams[index] = null;
    }
    if (this.videoStream && !this.ended.video) this.videoStream.stop();
    this.videoStream = null;
  }

  // The file cannot be written (a full disk, a removed drive): the recording
  // ends now. The sink has already cut a fragmented file back to its last
  // whole fragment, which plays.
  fileFailed(error) {
    if (this.failure) return;
    this.failure = error;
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
    if (this.failure || this.pausedAtUs !== null || this.muxer.videoClosed) return;
    if (this.videoNeedsKey) {
      if (!keyframe) return; // a file, and a resumed stretch, start with a key frame
      this.videoNeedsKey = false;
    }
    if (this.originUs === null) {
      this.originUs = timeUs;
      this.flushEarlyAudio();
    }
    if (this.firstFrameUs === null) this.firstFrameUs = timeUs;
    if (this.lastVideoUs !== null && timeUs < this.lastVideoUs + MINIMUM_STEP_US) timeUs = this.lastVideoUs + MINIMUM_STEP_US;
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
    // Ended sound keeps going in silence, so that the file's fragments keep closing.
    if (this.sound) this.sound.padEnded(Math.floor((next.fileUs * SAMPLE_RATE) / 1e6));
    callIfFunction(this.settings.onPacket, packet, keyframe, timeUs);
    this.progress();
  }

  writePacket(held, durationUs) {
    this.videoEndFileUs = held.fileUs + durationUs;
    this.muxer.addPicture(held.data, held.keyframe, held.fileUs, durationUs, this.format);
  }

  // The held picture goes into the file, lasting `untilFileUs` (at least a
  // frame).
  writeHeldPacket(untilFileUs) {
    if (!this.heldPacket) return;
    const held = this.heldPacket;
    this.heldPacket = null;
    this.writePacket(held, Math.max(1e6 / this.fps, untilFileUs - held.fileUs));
  }

  onAudio(index, samples, frames, channels, timeUs, followsGap, timeUncertain) {
    if (frames === 0 || this.failure || this.pausedAtUs !== null) return;
    const resumedAtUs = this.resumedAtUs[index];
    if (resumedAtUs !== null) {
      // Sound from before the resume is not the file's.
      const skip = Math.ceil(((resumedAtUs - timeUs) * SAMPLE_RATE) / 1e6);
      if (skip >= frames) return;
      if (skip > 0) {
        samples = samples.subarray(skip * channels);
        frames -= skip;
        timeUs += (skip * 1e6) / SAMPLE_RATE;
      }
      this.resumedAtUs[index] = null;
      timeUncertain = false;
      followsGap = true; // the pause is a gap the file skips
    }
    const block = { index, samples, frames, channels, timeUs, followsGap, timeUncertain };
    if (this.originUs === null) {
      // Before the first picture; a recording without pictures starts with its sound.
      if (!this.ended.video) {
        this.earlyAudio.push(block);
        while (this.earlyAudio.length > 1 && timeUs - this.earlyAudio[0].timeUs > EARLY_AUDIO_LIMIT_US) this.earlyAudio.shift();
        return;
      }
      this.originUs = timeUs;
    }
    this.placeAudio(block);
    this.progress();
  }

  flushEarlyAudio() {
    const early = this.earlyAudio;
    this.earlyAudio = [];
    for (const block of early) this.placeAudio(block);
  }

  placeAudio({ index, samples, frames, channels, timeUs, followsGap, timeUncertain }) {
    const atFrame = Math.round((this.fileTimeUs(timeUs) * SAMPLE_RATE) / 1e6);
    this.sound.place(index, samples, frames, channels, atFrame, { followsGap, timeUncertain });
    callIfFunction(this.settings.onAudio, samples, frames, timeUs, index);
  }

  progress() {
    const now = nowUs();
    if (now - this.lastProgressUs < 1e6 || typeof this.settings.onProgress !== 'function') return;
    this.lastProgressUs = now;
    this.settings.onProgress({ durationMs: this.durationUs() / 1000, bytes: this.muxer.bytes });
  }

  soundEndUs() {
    return this.sound ? (this.sound.frames * 1e6) / SAMPLE_RATE : 0;
  }

  durationUs() {
    const videoUs = this.heldPacket ? this.heldPacket.fileUs + 1e6 / this.fps : (this.videoEndFileUs || 0);
    return Math.max(videoUs, this.soundEndUs());
  }

  // Before the start resolved, the start rejects with the failure instead.
  streamFailed(which, error, source) {
    const failure = fromNative(error);
    failure.stream = which === 'video' ? 'video' : 'audio';
    if (source !== undefined && this.sources[source].kind !== 'loopback') failure.source = source;
    if (!this.started) {
      if (!this.earlyFailure) this.earlyFailure = failure;
      this.failedEarly(this.earlyFailure);
      return;
    }
    callIfFunction(this.settings.onError, failure);
  }

  streamEnded(which) {
    const name = which === 'video' ? 'video' : 'audio';
    if (which === 'video') this.ended.video = true;
    else {
      this.ended.sound[which] = true;
      this.sound.ended(which);
    }
    if (!this.started && !this.earlyFailure && (which === 'video' ? !this.format : true))
      this.earlyFailure = this.failure || makeError('ERR_STALLED', { message: `startRecording: the ${name} stream ended as it started`, stream: name });
    if (this.earlyFailure) this.failedEarly(this.earlyFailure);
    if (which === 'video') this.videoEnded();
    if (this.allEnded) for (const resolve of this.endWaiters.splice(0)) resolve();
  }

  // The pictures ended before the recording. In a plain file the last one
  // waits for the stop and lasts until the end. A fragmented file cannot wait
  // (its fragments need every open track): the last picture lasts until the
  // sound written so far, and the picture track closes so that the sound goes
  // on reaching the file; players keep showing that picture.
  videoEnded() {
    if (this.stopping || this.muxer.videoClosed || !this.muxer.output || !this.settings.fragmented) return;
    this.originFromEarlyAudio();
    this.writeHeldPacket(this.soundEndUs());
    this.muxer.closeVideo();
  }

  originFromEarlyAudio() {
    if (this.originUs === null && this.earlyAudio.length > 0) {
      this.originUs = this.earlyAudio[0].timeUs;
      this.flushEarlyAudio();
    }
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
    this.resumedAtUs = this.sources.map(() => now);
    this.videoNeedsKey = true;
    this.requestKeyframe();
  }

  requestKeyframe() {
    if (this.videoStream && !this.ended.video) this.videoStream.requestKeyframe();
  }

  setBitrate(bitsPerSecond) {
    if (this.videoStream && !this.ended.video) this.videoStream.setBitrate(bitsPerSecond);
  }

  stop() {
    if (!this.stopping) this.stopping = this.finish().finally(() => this.settings.onStopped());
    return this.stopping;
  }

  async finish() {
    // The sound first: what it captured then ends by the last picture.
    this.stopOwnStreams();
    // What was queued before the stops still comes, then each stream's onEnd.
    if (!this.allEnded) await new Promise((resolve) => this.endWaiters.push(resolve));
    if (this.pausedAtUs !== null) this.pausedAtUs = null;
    this.originFromEarlyAudio();
    if (this.sound) this.sound.flush();
    // The last picture stays until the sound captured with it has played.
    if (this.heldPacket) this.writeHeldPacket(this.soundEndUs());
    if (!this.muxer.videoClosed && this.muxer.pictures === 0) this.muxer.closeVideo();
    // Sound that stopped before the last picture ends in silence, so both
    // tracks end together.
    if (this.sound && this.videoEndFileUs !== null) this.sound.flush(Math.floor((this.videoEndFileUs * SAMPLE_RATE) / 1e6));
    const soundFrames = this.sound ? this.sound.frames : 0;
    if (!this.failure && this.muxer.pictures === 0 && soundFrames === 0) {
      await this.muxer.writes;
      await this.muxer.remove();
      throw makeError('ERR_NOTHING_RECORDED', { message: 'nothing was recorded: neither stream delivered anything' });
    }
    await this.muxer.finish();
    if (this.failure) throw this.failure;
    const sound = this.sound ? this.sound.totals() : { gapFrames: 0, droppedFrames: 0, driftFrames: 0 };
    return {
      file: this.file,
      videoFrames: this.muxer.pictures,
      audioFrames: soundFrames,
      durationMs: this.durationUs() / 1000,
      audioGapMs: (sound.gapFrames * 1000) / SAMPLE_RATE,
      audioDroppedMs: (sound.droppedFrames * 1000) / SAMPLE_RATE,
      audioDriftMs: (sound.driftFrames * 1000) / SAMPLE_RATE,
      firstFrameTimeUs: this.firstFrameUs,
      lastFrameTimeUs: this.firstFrameUs === null ? null : this.lastVideoUs,
      bytes: this.muxer.bytes,
      fragmented: this.settings.fragmented,
    };
  }
}

module.exports = { Recording };
