'use strict';
// The last seconds of pictures and sound in memory. Pictures are kept in
// whole key-frame groups (a key frame and the pictures after it up to the
// next one), so that what is kept always starts at a key frame; the oldest
// group goes once the group after it starts early enough to cover the
// window alone. The ring holds the window and at most one group more: about
// the bit rate times the seconds, plus one key-frame interval.

// Sound older than the first kept picture by more than this is dropped.
const SOUND_MARGIN_US = 0.2e6;

// `sources`: how many sound sources; `withPictures`: false for sound only.
function newReplayRing(windowUs, sources, withPictures) {
  return { windowUs, withPictures, groups: [], sound: Array.from({ length: sources }, () => []), latestUs: null, bytes: 0 };
}

function blockBytes(block) {
  return block.samples.byteLength;
}

function evict(ring) {
  const since = ring.latestUs - ring.windowUs;
  while (ring.groups.length >= 2 && ring.groups[1].keyUs <= since) {
    ring.bytes -= ring.groups.shift().bytes;
  }
  let soundSince = since - SOUND_MARGIN_US;
  if (ring.withPictures) soundSince = ring.groups.length > 0 ? ring.groups[0].keyUs - SOUND_MARGIN_US : Infinity;
  for (const blocks of ring.sound) {
    while (blocks.length > 0 && blocks[0].endUs < soundSince) ring.bytes -= blockBytes(blocks.shift());
  }
}

// A picture; a delta before the first key frame is of no use and dropped.
function addPicture(ring, data, keyframe, timeUs) {
  if (keyframe) ring.groups.push({ keyUs: timeUs, pictures: [], bytes: 0 });
  const group = ring.groups[ring.groups.length - 1];
  if (!group) return;
  group.pictures.push({ data, keyframe, timeUs });
  group.bytes += data.byteLength;
  ring.bytes += data.byteLength;
  ring.latestUs = Math.max(ring.latestUs === null ? timeUs : ring.latestUs, timeUs);
  evict(ring);
}

// A block of source `index`: { samples, frames, channels, timeUs, followsGap }.
function addSound(ring, index, block, sampleRate) {
  const endUs = block.timeUs + (block.frames * 1e6) / sampleRate;
  ring.sound[index].push({ ...block, endUs });
  ring.bytes += blockBytes(block);
  if (!ring.withPictures) ring.latestUs = Math.max(ring.latestUs === null ? endUs : ring.latestUs, endUs);
  if (ring.latestUs !== null) evict(ring);
}

// What a save writes: the pictures from the last key frame at or before the
// window's start (the first kept one when none is that early) to the latest,
// and the sound from there on, each list a copy the ring's later changes
// leave alone. `startUs` is where the file's 0 is.
function snapshot(ring) {
  if (ring.latestUs === null) return null;
  const since = ring.latestUs - ring.windowUs;
  let pictures = [];
  let startUs = since;
  if (ring.withPictures) {
    let first = 0;
    for (let i = 0; i < ring.groups.length; i++) if (ring.groups[i].keyUs <= since) first = i;
    const groups = ring.groups.slice(first);
    if (groups.length === 0) return null;
    pictures = groups.flatMap((group) => group.pictures.slice());
    startUs = groups[0].keyUs;
  }
  const sound = ring.sound.map((blocks) => blocks.filter((block) => block.endUs > startUs && block.timeUs <= ring.latestUs));
  return { startUs, endUs: ring.latestUs, pictures, sound };
}

module.exports = { newReplayRing, addPicture, addSound, snapshot };
