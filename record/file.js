'use strict';
// The recording's MP4 file as it goes to the disk. Every write goes to the
// system at once (no buffering in this process), so a process that dies
// leaves everything written so far in the file. A fragmented file is known
// to be whole up to the end of its last complete fragment; a write that
// fails (a full disk) cuts the file back there, so that what stays decodes
// and plays to its end instead of stopping in a half-written fragment.
const fs = require('fs');
const path = require('path');
const { makeError } = require('../errors.js');
const { WritableStream } = require('stream/web');

const boxType = (bytes, at) => String.fromCharCode(bytes[at], bytes[at + 1], bytes[at + 2], bytes[at + 3]);
const u32 = (bytes, at) => ((bytes[at] << 24) >>> 0) + (bytes[at + 1] << 16) + (bytes[at + 2] << 8) + bytes[at + 3];

// Follows the top-level boxes as their bytes reach the file, in order (a
// fragmented file is written front to back). The file is whole at the end of
// every box but a moof, whose samples are in the mdat after it.
function newBoxWalk() {
  return { nextBox: 0, header: new Uint8Array(16), headerBytes: 0, boxEnd: null, isMoof: false, wholeEnd: 0, walkedTo: 0, lost: false };
}

// `count` bytes of `data` reached the file at `position`. A write out of
// order loses the walk: the file is then left as it is when a write fails.
function walkWritten(walk, data, position, count) {
  if (walk === null || walk.lost) return;
  if (position !== walk.walkedTo) {
    walk.lost = true;
    return;
  }
  const end = position + count;
  walk.walkedTo = end;
  for (;;) {
    if (walk.boxEnd === null) {
      // The box header, which may come in two writes.
      let from = walk.nextBox + walk.headerBytes - position;
      const wanted = () => (walk.headerBytes >= 8 && u32(walk.header, 0) === 1 ? 16 : 8);
      while (walk.headerBytes < wanted() && from < count) walk.header[walk.headerBytes++] = data[from++];
      if (walk.headerBytes < wanted()) return;
      const size32 = u32(walk.header, 0);
      const size = size32 === 1 ? u32(walk.header, 8) * 2 ** 32 + u32(walk.header, 12) : size32;
      // Size 0, a box to the end of the file, is never whole before the end.
      walk.boxEnd = size === 0 ? Infinity : walk.nextBox + size;
      walk.isMoof = boxType(walk.header, 4) === 'moof';
    }
    if (walk.boxEnd > end) return;
    if (!walk.isMoof) walk.wholeEnd = walk.boxEnd;
    walk.nextBox = walk.boxEnd;
    walk.boxEnd = null;
    walk.headerBytes = 0;
  }
}

// The file behind one descriptor, as mediabunny's StreamTarget writes it.
// `onWritten(end)` after each write; `onFailed(error)` once, after the file
// was cut back to its last whole fragment (a plain MP4 is left as it is:
// without its index nothing in it plays anyway). `patches` are bytes laid
// over what the muxer writes at their positions.
function fileSink(fd, { fragmented, onWritten, onFailed }) {
  const walk = fragmented ? newBoxWalk() : null;
  const patches = [];
  let end = 0;
  let failure = null;
  const fail = (error) => {
    failure = error;
    if (walk && !walk.lost) {
      try {
        fs.ftruncateSync(fd, walk.wholeEnd);
        end = walk.wholeEnd;
        fs.fdatasyncSync(fd);
      } catch {} // a cut that fails leaves the file as it is
    }
    onWritten(end);
    onFailed(error);
  };
  const stream = new WritableStream({
    write(chunk) {
      if (failure) throw failure;
      const { data, position } = chunk;
      for (const patch of patches) {
        const from = Math.max(patch.position, position);
        const to = Math.min(patch.position + patch.bytes.length, position + data.length);
        if (from < to) data.set(patch.bytes.subarray(from - patch.position, to - patch.position), from - position);
      }
      let done = 0;
      try {
        while (done < data.length) done += fs.writeSync(fd, data, done, data.length - done, position + done);
      } catch (error) {
        // What reached the file before the failure counts: a fragment it completed stays.
        walkWritten(walk, data, position, done);
        fail(error);
        throw error;
      }
      walkWritten(walk, data, position, data.length);
      end = Math.max(end, position + data.length);
      onWritten(end);
    },
  });
  return { stream, patches };
}

// The boxes directly inside [from, to) of `bytes`: { type, start, end, body }.
function childBoxes(bytes, from, to) {
  const boxes = [];
  for (let at = from; at + 8 <= to;) {
    const size = u32(bytes, at);
    if (size < 8 || at + size > to) break;
    boxes.push({ type: boxType(bytes, at + 4), start: at, end: at + size, body: at + 8 });
    at += size;
  }
  return boxes;
}

// A visual sample entry's own fields before its boxes (ISO/IEC 14496-12).
const VISUAL_SAMPLE_ENTRY_FIELDS = 78;
// An HEVC decoder configuration record's fields before its arrays
// (ISO/IEC 14496-15), the last being numOfArrays.
const HEVC_RECORD_FIELDS = 23;

// The HEVC tracks of a moov as in-band tracks: sample entries 'hev1' instead
// of 'hvc1', each parameter-set array marked incomplete. The encoder repeats
// VPS, SPS and PPS on every key frame and they stay in the samples, which is
// what 'hev1' allows; it also keeps every picture decodable when a later
// key frame brings other parameter sets (a new encoder, HDR turned on).
// mediabunny writes 'hvc1' whatever the codec string; the box sizes stay.
// The patches, at file positions, for a moov written at `position`.
function inBandHevcPatches(moov, position) {
  const patches = [];
  const inside = (box, type) => childBoxes(moov, box.body, box.end).filter((b) => b.type === type);
  const [moovBox] = childBoxes(moov, 0, moov.length);
  if (!moovBox || moovBox.type !== 'moov') return patches;
  for (const trak of inside(moovBox, 'trak')) {
    for (const stsd of inside(trak, 'mdia').flatMap((b) => inside(b, 'minf')).flatMap((b) => inside(b, 'stbl')).flatMap((b) => inside(b, 'stsd'))) {
      // A full box: version, flags and the entry count before the entries.
      for (const entry of childBoxes(moov, stsd.body + 8, stsd.end).filter((b) => b.type === 'hvc1')) {
        patches.push({ position: position + entry.start + 4, bytes: Uint8Array.from('hev1', (c) => c.charCodeAt(0)) });
        for (const hvcC of childBoxes(moov, entry.body + VISUAL_SAMPLE_ENTRY_FIELDS, entry.end).filter((b) => b.type === 'hvcC')) {
          let at = hvcC.body + HEVC_RECORD_FIELDS;
          for (let array = moov[at - 1]; array > 0 && at + 3 <= hvcC.end; array--) {
            patches.push({ position: position + at, bytes: Uint8Array.of(moov[at] & 0x7f) }); // array_completeness 0
            const units = (moov[at + 1] << 8) | moov[at + 2];
            at += 3;
            for (let unit = 0; unit < units && at + 2 <= hvcC.end; unit++) at += 2 + ((moov[at] << 8) | moov[at + 1]);
          }
        }
      }
    }
  }
  return patches;
}

// The file could not be made or written: the system's error is the cause.
function writeFailure(error) {
  if (error && typeof error.code === 'string' && error.code.startsWith('ERR_')) return error;
  return makeError('ERR_RECORDING_WRITE', { cause: error, detail: error && error.message });
}

// Opens where `file` is written: made anew (never an existing file), or with
// `overwrite` a file beside it that replaces it at commitTarget(), so the old
// one stays until the new one runs. A device or pipe is written as it is.
async function openTarget(file, overwrite) {
  let writingTo = file;
  let flags = 'wx';
  if (overwrite) {
    const existing = await fs.promises.stat(file).catch(() => null);
    if (existing && !existing.isFile()) flags = 'w';
    else writingTo = path.join(path.dirname(file), `.${path.basename(file)}.${process.pid}.${++targetsOpened}.recording`);
  }
  const handle = await fs.promises.open(writingTo, flags);
  return { file, handle, fd: handle.fd, writingTo, createdPath: flags === 'wx' ? writingTo : null };
}
let targetsOpened = 0;

async function commitTarget(target) {
  if (target.writingTo === target.file) return;
  await fs.promises.rename(target.writingTo, target.file).catch((error) => { throw writeFailure(error); });
  target.writingTo = target.file;
  target.createdPath = target.file;
}

async function closeTarget(target) {
  const handle = target.handle;
  target.handle = null;
  if (handle) await handle.close().catch(() => {});
}

// Closes and removes what this target made.
async function removeTarget(target) {
  await closeTarget(target);
  if (target.createdPath) await fs.promises.rm(target.createdPath, { force: true }).catch(() => {});
  target.createdPath = null;
}

module.exports = { fileSink, inBandHevcPatches, writeFailure, openTarget, commitTarget, closeTarget, removeTarget };
