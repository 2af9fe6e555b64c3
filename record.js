'use strict';
// Records the screen stream and a loopback stream into one MP4 file: the
// H.264 packets as they come, each at its frame's capture time, and the audio
// encoded to AAC, placed by its blocks' capture times. Both streams run on
// the clock of process.hrtime(), so a picture and the sound captured at the
// same moment play together, however the two devices' rates drift apart.
//
//   const { startRecording } = require('tarvim-native/record');
//   const recording = await startRecording('out.mp4', { audio: { targetPid: 4242, includeTree: true } });
//   ...
//   const summary = await recording.stop();
const fs = require('fs');
const native = require('./index.js');

const SAMPLE_RATE = 48000;
// Audio whose time is off from where the samples so far would put it by more
// than this many frames (5 ms) is moved there: a gap is filled with silence,
// an overlap is dropped.
const AUDIO_SLACK_FRAMES = 240;
// Audio that arrives before the first picture waits for it, at most this long.
const EARLY_AUDIO_LIMIT_US = 10e6;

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

function positiveNumber(value, fallback) {
  return typeof value === 'number' && Number.isFinite(value) && value > 0 ? value : fallback;
}

class Recording {
  constructor(file, options, mb) {
    this.file = file;
    this.options = options;
    this.mb = mb;
    this.channels = options.audio && options.audio.channels === 2 ? 2 : 1;
    this.fps = positiveNumber(options.capture && options.capture.fps, 60);
    this.output = new mb.Output({
      format: new mb.Mp4OutputFormat({ fastStart: false }),
      target: new mb.FilePathTarget(file),
    });
    this.video = new mb.EncodedVideoPacketSource('avc');
    this.output.addVideoTrack(this.video, { frameRate: this.fps });
    this.audio = null;
    if (options.audio !== false) {
      this.audio = new mb.AudioSampleSource({ codec: 'aac', bitrate: positiveNumber(options.audioBitrate, 128000) });
      this.output.addAudioTrack(this.audio);
    }
    // Writes to the file happen one after another, in this chain, after
    // the file has been started.
    this.writes = this.output.start();
    this.failure = null;
    this.originUs = null; // the capture time at the file's 0
    this.format = null;
    this.heldPacket = null; // the last picture, until the next one gives its duration
    this.videoFrames = 0;
    this.lastVideoUs = null;
    this.lastVideoEndUs = null; // where the last picture ends, once known
    this.earlyAudio = [];
    this.audioFrames = 0; // written, silence included
    this.gapFrames = 0;
    this.droppedFrames = 0;
    this.ended = { video: false, audio: this.audio === null };
    this.endWaiters = [];
    this.stopping = null;
  }

  start() {
    const capture = this.options.capture || {};
    const audio = this.options.audio || {};
    const videoStarted = native.startCapture({
      ...capture,
      timestamps: true,
      onFormat: (format) => {
        this.format = format;
        if (typeof capture.onFormat === 'function') capture.onFormat.call(capture, format);
      },
      onError: (error) => this.streamFailed('video', error),
      onEnd: () => this.streamEnded('video'),
    }, (packet, keyframe, timeUs) => this.onPacket(packet, keyframe, timeUs));
    if (!videoStarted) return false;
    if (this.audio) {
      const audioStarted = native.startLoopback((samples, frames, timeUs) => this.onAudio(samples, frames, timeUs),
        audio.targetPid, audio.includeTree === true, {
          ...(audio.bufferMs !== undefined ? { bufferMs: audio.bufferMs } : {}),
          channels: this.channels,
          timestamps: true,
          onError: (error) => this.streamFailed('audio', error),
          onEnd: () => this.streamEnded('audio'),
        });
      if (!audioStarted) {
        native.stopCapture();
        return false;
      }
    }
    return true;
  }

  write(step) {
    this.writes = this.writes.then(() => (this.failure ? undefined : step())).catch((error) => {
      if (!this.failure) this.failure = error;
    });
  }

  onPacket(packet, keyframe, timeUs) {
    if (this.originUs === null) {
      if (!keyframe) return; // a file starts with a key frame
      this.originUs = timeUs;
      this.flushEarlyAudio();
    }
    // Times only go forward, by at least 1 us.
    if (this.lastVideoUs !== null && timeUs <= this.lastVideoUs) timeUs = this.lastVideoUs + 1;
    this.lastVideoUs = timeUs;
    const next = { data: new Uint8Array(packet), keyframe, timeUs };
    if (this.heldPacket) this.writePacket(this.heldPacket, timeUs - this.heldPacket.timeUs);
    this.heldPacket = next;
  }

  writePacket(held, durationUs) {
    const packet = new this.mb.EncodedPacket(held.data, held.keyframe ? 'key' : 'delta',
      (held.timeUs - this.originUs) / 1e6, durationUs / 1e6);
    let meta;
    if (this.videoFrames === 0) {
      const codec = avcCodecString(held.data) || 'avc1.640028';
      meta = { decoderConfig: { codec, codedWidth: this.format ? this.format.width : 0, codedHeight: this.format ? this.format.height : 0 } };
    }
    this.videoFrames++;
    this.write(() => this.video.add(packet, meta));
  }

  onAudio(samples, frames, timeUs) {
    if (frames === 0) return;
    if (this.originUs === null) {
      // Before the first picture; a recording without pictures starts with its sound.
      if (this.ended.video) {
        this.originUs = timeUs;
      } else {
        this.earlyAudio.push({ samples, frames, timeUs });
        while (this.earlyAudio.length > 1 && timeUs - this.earlyAudio[0].timeUs > EARLY_AUDIO_LIMIT_US) this.earlyAudio.shift();
        return;
      }
    }
    this.placeAudio(samples, frames, timeUs);
  }

  flushEarlyAudio() {
    const early = this.earlyAudio;
    this.earlyAudio = [];
    for (const block of early) this.placeAudio(block.samples, block.frames, block.timeUs);
  }

  // Puts the block where its time says: after silence for a gap, or without
  // the frames that overlap what is written already.
  placeAudio(samples, frames, timeUs) {
    const at = Math.round(((timeUs - this.originUs) * SAMPLE_RATE) / 1e6);
    let skip = 0;
    const off = at - this.audioFrames;
    if (off > AUDIO_SLACK_FRAMES) {
      this.gapFrames += off;
      this.writeAudio(new Float32Array(off * this.channels), off);
    } else if (off < -AUDIO_SLACK_FRAMES) {
      skip = Math.min(frames, -off);
      this.droppedFrames += skip;
    }
    if (skip === frames) return;
    const kept = skip === 0 ? samples : samples.subarray(skip * this.channels);
    this.writeAudio(new Float32Array(kept), frames - skip);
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

  streamFailed(which, error) {
    if (typeof this.options.onError === 'function') {
      error.stream = which;
      this.options.onError(error);
    }
  }

  streamEnded(which) {
    this.ended[which] = true;
    if (which === 'video' && this.originUs === null && this.earlyAudio.length > 0) {
      this.originUs = this.earlyAudio[0].timeUs;
      this.flushEarlyAudio();
    }
    if (this.ended.video && this.ended.audio) for (const resolve of this.endWaiters.splice(0)) resolve();
  }

  stop() {
    if (!this.stopping) this.stopping = this.finish();
    return this.stopping;
  }

  async finish() {
    // The sound first: what it captured then ends by the last picture.
    if (this.audio) native.stopLoopback();
    native.stopCapture();
    // What was queued before the stops still comes, then each stream's onEnd.
    if (!(this.ended.video && this.ended.audio)) await new Promise((resolve) => this.endWaiters.push(resolve));
    if (this.heldPacket) {
      // The last picture stays until the sound captured with it has played.
      const soundEndUs = this.originUs + (this.audioFrames * 1e6) / SAMPLE_RATE;
      const lastUs = Math.min(Math.max(1e6 / this.fps, soundEndUs - this.heldPacket.timeUs), 1e6);
      this.lastVideoEndUs = this.heldPacket.timeUs + lastUs;
      this.writePacket(this.heldPacket, lastUs);
      this.heldPacket = null;
    }
    // Sound that stopped before the last picture ends in silence, so both
    // tracks end together.
    if (this.audio && this.lastVideoEndUs !== null) {
      const videoEnd = Math.round(((this.lastVideoEndUs - this.originUs) * SAMPLE_RATE) / 1e6);
      if (videoEnd > this.audioFrames) this.writeAudio(new Float32Array((videoEnd - this.audioFrames) * this.channels), videoEnd - this.audioFrames);
    }
    await this.writes;
    if (this.failure) {
      await this.output.cancel().catch(() => {});
      throw this.failure;
    }
    if (this.videoFrames === 0 && this.audioFrames === 0) {
      await this.output.cancel().catch(() => {});
      throw new Error('nothing was recorded: neither stream delivered anything');
    }
    await this.output.finalize();
    return {
      file: this.file,
      videoFrames: this.videoFrames,
      audioFrames: this.audioFrames,
      durationMs: Math.max(this.lastVideoEndUs === null ? 0 : (this.lastVideoEndUs - this.originUs) / 1000,
        (this.audioFrames * 1000) / SAMPLE_RATE),
      audioGapMs: (this.gapFrames * 1000) / SAMPLE_RATE,
      audioDroppedMs: (this.droppedFrames * 1000) / SAMPLE_RATE,
      firstFrameTimeUs: this.originUs,
      lastFrameTimeUs: this.lastVideoUs,
    };
  }
}

/**
 * Starts recording into `file` (written as it goes). Resolves with the
 * recording once both streams have started; rejects when one could not start
 * (the other is stopped again) or the file cannot be made.
 */
async function startRecording(file, options = {}) {
  if (typeof file !== 'string' || file === '') throw new TypeError('startRecording: file must be a path');
  const mb = await loadMedia();
  const recording = new Recording(file, options, mb);
  let refusal = null;
  recording.options = { ...options, onError: (error) => { if (!refusal) refusal = error; } };
  const started = recording.start();
  if (!started) {
    await new Promise((resolve) => setImmediate(resolve)); // the refusal's onError comes on a later turn
    await recording.writes;
    await recording.output.cancel().catch(() => {});
    await fs.promises.rm(file, { force: true });
    throw refusal || new Error('startRecording: a stream could not start');
  }
  recording.options = options;
  await recording.writes;
  if (recording.failure) {
    await recording.stop().catch(() => {});
    throw recording.failure;
  }
  return recording;
}

module.exports = { startRecording };
