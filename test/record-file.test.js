'use strict';
// The recorder's file sink without a recording: where a failed write cuts
// a fragmented file, whatever the writes' boundaries; and the HEVC sample
// entry turned into an in-band one.
const assert = require('node:assert/strict');
const fs = require('fs');
const path = require('path');
const { test } = require('node:test');
const { tempDir } = require('./helpers');
const { fileSink, inBandHevcPatches } = require('../record-file');

const box = (type, body, large = false) => {
  const header = Buffer.alloc(large ? 16 : 8);
  header.writeUInt32BE(large ? 1 : 8 + body.length);
  header.write(type, 4, 'latin1');
  if (large) header.writeBigUInt64BE(BigInt(16 + body.length), 8);
  return Buffer.concat([header, body]);
};
const filled = (n, value) => Buffer.alloc(n, value);

// ftyp, moov, then two fragments; the second fragment's mdat has a 64-bit size.
const parts = [box('ftyp', filled(16, 1)), box('moov', filled(100, 2)), box('moof', filled(60, 3)), box('mdat', filled(3000, 4)),
  box('moof', filled(60, 5)), box('mdat', filled(2000, 6), true)];
const ends = parts.reduce((list, part) => [...list, (list.at(-1) || 0) + part.length], []);
const file = Buffer.concat(parts);

// Writes `file` in pieces of `piece` bytes (so that headers fall across
// writes) onto a disk with room for `room` bytes: the size it is left at,
// the failure reported and the sizes told.
async function writeOnto(dir, piece, room) {
  const target = path.join(dir, `out-${piece}-${room}.mp4`);
  const fd = fs.openSync(target, 'wx');
  const writeSync = fs.writeSync;
  fs.writeSync = (handle, buffer, offset, length, position) => {
    if (position + length <= room) return writeSync(handle, buffer, offset, length, position);
    if (position < room) return writeSync(handle, buffer, offset, room - position, position);
    throw Object.assign(new Error('ENOSPC: no space left on device, write'), { code: 'ENOSPC' });
  };
  const failures = [];
  const told = [];
  try {
    const sink = fileSink(fd, { fragmented: true, onWritten: (end) => told.push(end), onFailed: (error) => failures.push(error.code) });
    const writer = sink.stream.getWriter();
    for (let at = 0; at < file.length; at += piece) {
      const data = new Uint8Array(file.subarray(at, at + piece));
      if (!(await writer.write({ type: 'write', data, position: at }).then(() => true, () => false))) break;
    }
  } finally {
    fs.writeSync = writeSync;
    fs.closeSync(fd);
  }
  return { size: fs.statSync(target).size, failures, lastTold: told.at(-1) };
}

test('record file: a failed write cuts the file back to the end of its last whole fragment', async () => {
  const dir = tempDir('record-file');
  const [ftyp, moov, , firstFragment, , secondFragment] = ends;
  // [room on the disk, the size left]
  const cases = [
    [10, 0], // not even the ftyp
    [ftyp + 4, ftyp],
    [moov + 30, moov], // in the first moof
    [firstFragment - 1, moov], // one byte short of the first fragment
    [firstFragment, firstFragment], // the next write fails at once
    [firstFragment + 70, firstFragment], // in the second fragment's 16-byte mdat header
    [secondFragment - 1, firstFragment],
  ];
  for (const piece of [7, 100, file.length]) {
    for (const [room, left] of cases) {
      const result = await writeOnto(dir, piece, room);
      assert.deepEqual(result, { size: left, failures: ['ENOSPC'], lastTold: left }, `writes of ${piece} bytes, room for ${room}`);
    }
    // Room enough: nothing fails, nothing is cut.
    assert.deepEqual(await writeOnto(dir, piece, secondFragment), { size: secondFragment, failures: [], lastTold: secondFragment });
  }
});

test('record file: an HEVC sample entry becomes an in-band one, its parameter-set arrays marked incomplete', () => {
  // hvcC: 23 bytes of fields, then three arrays (VPS, SPS, PPS) of one unit each, complete.
  const fields = filled(23, 0);
  fields[22] = 3;
  const arrays = [32, 33, 34].map((type, n) => Buffer.from([0x80 | type, 0, 1, 0, 2 + n, ...filled(2 + n, 0xaa)]));
  const hvcC = box('hvcC', Buffer.concat([fields, ...arrays]));
  const entry = box('hvc1', Buffer.concat([filled(78, 0), hvcC]));
  const stsd = box('stsd', Buffer.concat([Buffer.from([0, 0, 0, 0, 0, 0, 0, 1]), entry]));
  const moov = box('moov', Buffer.concat([box('mvhd', filled(100, 0)), box('trak', box('mdia', box('minf', box('stbl', stsd))))]));
  const at = 1000; // where the moov is in the file
  const patched = Buffer.from(moov);
  for (const patch of inBandHevcPatches(moov, at)) patched.set(patch.bytes, patch.position - at);
  const entryAt = moov.indexOf('hvc1') - 4;
  const arrayAt = moov.indexOf('hvcC') + 4 + 23;
  assert.equal(patched.toString('latin1', entryAt + 4, entryAt + 8), 'hev1');
  assert.deepEqual([arrayAt, arrayAt + 7, arrayAt + 15].map((i) => patched[i]), [32, 33, 34]);
  // Nothing else changed.
  const changed = [...patched.keys()].filter((i) => patched[i] !== moov[i]);
  assert.deepEqual(changed, [entryAt + 5, entryAt + 6, arrayAt, arrayAt + 7, arrayAt + 15]);
  // An H.264 track's moov is left alone.
  assert.deepEqual(inBandHevcPatches(Buffer.from(moov.toString('latin1').replace('hvc1', 'avc1').replace('hvcC', 'avcC'), 'latin1'), at), []);
});
