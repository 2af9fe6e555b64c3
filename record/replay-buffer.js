'use strict';
// A replay buffer: the capture and its sound sources run as stream objects
// (any number run at once, so a buffer runs beside a recording) into a ring
// of the last seconds; save() writes a copy of the ring as one MP4 while the
// ring goes on filling.
const native = require('../index.js');
const { makeError, fromNative } = require('../errors.js');
const { Muxer, loadMedia, trackCodecs, SAMPLE_RATE } = require('./muxer.js');
const { soundTracks } = require('./audio-placement.js');
const { openSound, sourceName } = require('./sources.js');
const { readOptions, invalid, defaultSize } = require('./options.js');
const { newReplayRing, addPicture, addSound, snapshot } = require('./replay-ring.js');

const CALL = 'startReplayBuffer';
// A saved clip starts at a key frame at most this long before the start
// asked for: the capture makes one at least this often.
const KEYFRAME_INTERVAL_MS = 1000;
const MINIMUM_STEP_US = 20;

const callIfFunction = (fn, ...args) => { if (typeof fn === 'function') fn(...args); };

function readSeconds(options) {
  let seconds;
  try {
    seconds = options.seconds;
  } catch (cause) {
    throw makeError('ERR_INVALID_OPTION', { option: 'seconds', message: `${CALL}: reading seconds threw`, cause });
  }
  if (typeof seconds !== 'number' || !Number.isFinite(seconds)) throw invalid(CALL, 'seconds', 'seconds must be a number');
  if (seconds < 1 || seconds > 3600) throw invalid(CALL, 'seconds', 'seconds must be 1 to 3600', true);
  return seconds;
}

// The first form of `audio` names one loopback; here it runs as a stream
// object of its own instead of the module's one slot.
const asStreamSource = (source) => (source.kind !== 'loopback' ? source
  : { kind: 'process', processId: source.targetPid === undefined ? process.pid : source.targetPid, includeTree: source.includeTree === true, gain: 1 });

class ReplayBuffer {
  constructor(settings, seconds, mb) {
    this.settings = settings;
    this.seconds = seconds;
    this.mb = mb;
    this.sources = settings.audio ? settings.audio.sources.map(asStreamSource) : [];
    this.channels = settings.audio ? settings.audio.channels : 0;
    this.codec = settings.capture ? (Object.hasOwn(trackCodecs, settings.capture.codec) ? settings.capture.codec : 'h264') : null;
    this.fps = settings.capture && typeof settings.capture.fps === 'number' && settings.capture.fps >= 1 ? Math.min(settings.capture.fps, 120) : 60;
    this.ring = newReplayRing(seconds * 1e6, this.sources.length, settings.capture !== null);
    this.capture = null;
    this.soundStreams = [];
    this.lastKeyUs = null;
    this.lastPictureUs = null;
    this.stopping = null;
  }

  async start() {
    const capture = this.settings.capture;
    if (capture) {
      const options = { ...capture, size: defaultSize(capture) };
      for (const key of ['onFormat', 'onError', 'onEnd', 'timestamps']) delete options[key];
      const given = capture.keyframeInterval;
      options.keyframeInterval = typeof given === 'number' && given > 0 && given < KEYFRAME_INTERVAL_MS ? given : KEYFRAME_INTERVAL_MS;
      options.onChunk = (chunk) => this.onPicture(chunk);
      this.capture = await native.openCapture(options);
      this.capture.on('format', (format) => callIfFunction(this.settings.userOnFormat, format));
      this.capture.on('error', (error) => this.failed('video', error));
      callIfFunction(this.settings.userOnFormat, this.capture.format);
    }
    for (const [index, source] of this.sources.entries()) {
      this.soundStreams.push(await openSound(source, { channels: this.channels, bufferMs: this.settings.audio.bufferMs }, {
        onData: (samples, frames, channels, timeUs, followsGap) => addSound(this.ring, index, { samples, frames, channels, timeUs, followsGap }, SAMPLE_RATE),
        onError: (error) => this.failed(sourceName(source, index), error, index),
        onEnd: () => {},
      }));
    }
  }

  onPicture(chunk) {
    let timeUs = chunk.timestamp;
    if (this.lastPictureUs !== null && timeUs < this.lastPictureUs + MINIMUM_STEP_US) timeUs = this.lastPictureUs + MINIMUM_STEP_US;
    this.lastPictureUs = timeUs;
    const keyframe = chunk.type === 'key';
    if (keyframe) this.lastKeyUs = timeUs;
    else if (this.lastKeyUs !== null && timeUs - this.lastKeyUs > KEYFRAME_INTERVAL_MS * 1000) this.capture.requestKeyframe();
    const data = chunk.data instanceof Uint8Array ? chunk.data : new Uint8Array(chunk.data);
    addPicture(this.ring, data, keyframe, timeUs);
    callIfFunction(this.settings.onPacket, data, keyframe, chunk.timestamp);
  }

  failed(which, error, source) {
    const failure = fromNative(error);
    failure.stream = which === 'video' ? 'video' : 'audio';
    if (source !== undefined) failure.source = source;
    callIfFunction(this.settings.onError, failure);
  }

  // Writes the ring as it is now into `file` (made anew; `overwrite`
  // replaces an existing one once the clip's header is written).
  async save(file, { overwrite = this.settings.overwrite } = {}) {
    if (typeof file !== 'string' || file === '') throw invalid('save', 'file', 'file must be a path');
    if (this.stopping) throw makeError('ERR_NOTHING_RECORDED', { message: 'save: the replay buffer was stopped' });
    const clip = snapshot(this.ring);
    if (!clip || (clip.pictures.length === 0 && clip.sound.every((blocks) => blocks.length === 0)))
      throw makeError('ERR_NOTHING_RECORDED', { message: 'save: the replay buffer holds nothing yet' });
    const format = this.capture ? this.capture.format : null;
    let sound = null;
    const muxer = new Muxer(this.mb, file, {
      codec: this.codec, soundTracks: this.sources.length === 0 ? 0 : !this.settings.audio.separate ? 1 : this.sources.length,
      channels: this.channels, audioBitrate: this.settings.audioBitrate, fragmented: this.settings.fragmented, overwrite,
    });
    if (this.sources.length > 0) {
      sound = soundTracks({ sources: this.sources, channels: this.channels, mixed: !this.settings.audio.separate, write: (track, data, frames) => muxer.addSound(track, data, frames) });
    }
    try {
      await muxer.open();
      await muxer.commit();
      const fileUs = (timeUs) => timeUs - clip.startUs;
      const { pictures } = clip;
      const frameUs = 1e6 / this.fps;
      let endUs = pictures.length > 0 ? fileUs(pictures[pictures.length - 1].timeUs) + frameUs : fileUs(clip.endUs);
      // Picture and sound interleaved by time, so the fragments close as they go.
      const blocks = clip.sound.flatMap((list, index) => list.map((block) => ({ ...block, index })));
      blocks.sort((a, b) => a.timeUs - b.timeUs);
      let next = 0;
      const placeUntil = (untilUs) => {
        for (; next < blocks.length && blocks[next].timeUs <= untilUs; next++) {
          const block = blocks[next];
          const atFrame = Math.round((fileUs(block.timeUs) * SAMPLE_RATE) / 1e6);
          sound.place(block.index, block.samples, block.frames, block.channels, atFrame, { followsGap: block.followsGap });
        }
      };
      for (let i = 0; i < pictures.length; i++) {
        const picture = pictures[i];
        const durationUs = i + 1 < pictures.length ? pictures[i + 1].timeUs - picture.timeUs : frameUs;
        muxer.addPicture(picture.data, picture.keyframe, fileUs(picture.timeUs), durationUs, format);
        if (sound) placeUntil(picture.timeUs);
        // Each fragment's worth goes out before the next is queued.
        if (i % 30 === 29) await muxer.writes;
      }
      if (sound) {
        placeUntil(clip.endUs);
        sound.flush(Math.floor((endUs * SAMPLE_RATE) / 1e6));
        endUs = Math.max(endUs, (sound.frames * 1e6) / SAMPLE_RATE);
      }
      await muxer.finish();
      const totals = sound ? sound.totals() : { gapFrames: 0, droppedFrames: 0, driftFrames: 0 };
      return {
        file,
        videoFrames: muxer.pictures,
        audioFrames: sound ? sound.frames : 0,
        durationMs: endUs / 1000,
        audioGapMs: (totals.gapFrames * 1000) / SAMPLE_RATE,
        audioDroppedMs: (totals.droppedFrames * 1000) / SAMPLE_RATE,
        audioDriftMs: (totals.driftFrames * 1000) / SAMPLE_RATE,
        startTimeUs: clip.startUs,
        firstFrameTimeUs: pictures.length > 0 ? pictures[0].timeUs : null,
        lastFrameTimeUs: pictures.length > 0 ? pictures[pictures.length - 1].timeUs : null,
        bytes: muxer.bytes,
        fragmented: this.settings.fragmented,
      };
    } catch (error) {
      if (!muxer.failure) await muxer.remove();
      throw error;
    }
  }

  // What the ring holds now.
  stats() {
    return { bytes: this.ring.bytes, groups: this.ring.groups.length, spanMs: this.ring.groups.length > 0 ? (this.ring.latestUs - this.ring.groups[0].keyUs) / 1000 : 0 };
  }

  requestKeyframe() { if (this.capture) this.capture.requestKeyframe(); }

  setBitrate(bitsPerSecond) { if (this.capture) this.capture.setBitrate(bitsPerSecond); }

  stop() {
    if (!this.stopping) this.stopping = this.stopStreams();
    return this.stopping;
  }

  async stopStreams() {
    for (const stream of this.soundStreams) stream.stop();
    if (this.capture) await this.capture.stop();
    this.ring = newReplayRing(this.ring.windowUs, this.sources.length, this.settings.capture !== null);
  }
}

/**
 * Keeps the last `seconds` of the screen and its sound in memory; save(file)
 * writes them as one MP4, any number of times, while the buffer runs.
 */
async function startReplayBuffer(options) {
  if (options === null || typeof options !== 'object') throw invalid(CALL, 'options', 'options must be an object');
  const seconds = readSeconds(options);
  const settings = readOptions(options, CALL);
  const mb = await loadMedia();
  if (settings.audio && !(await mb.canEncodeAudio('aac', { numberOfChannels: settings.audio.channels, sampleRate: SAMPLE_RATE, bitrate: settings.audioBitrate })))
    throw invalid(CALL, 'audioBitrate', `AAC cannot be encoded at ${settings.audioBitrate} bit/s`, true);
  const buffer = new ReplayBuffer(settings, seconds, mb);
  try {
    await buffer.start();
  } catch (error) {
    await buffer.stop().catch(() => {});
    throw fromNative(error);
  }
  return buffer;
}

module.exports = { startReplayBuffer };
