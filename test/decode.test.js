'use strict';
// On the embedded default machine the stand-in encoder makes real H.264
// (openh264): what the capture stream delivers must decode, frame for packet,
// with key frames exactly where `keyframe` was true, at the output size, and
// a lower bit rate must show in the packet sizes. Checked with ffprobe.
const assert = require('node:assert/strict');
const { spawnSync } = require('child_process');
const fs = require('fs');
const path = require('path');
const { test } = require('node:test');
const { runModule, onWindows, tempDir } = require('./helpers');

const ffprobe = spawnSync('ffprobe', ['-version'], { encoding: 'utf8' });
const skip = onWindows ? 'the real encoder is the Linux stand-in\'s'
  : ffprobe.status !== 0 ? 'needs ffprobe (apt-get install ffmpeg)' : false;

test('the default machine streams H.264 a decoder reads: frames, key frames, size, bit rate', { skip }, (t) => {
  const { result } = runModule(`
    const packets = [];
    let stopped;
    const done = new Promise((resolve) => { stopped = resolve; });
    m.startCapture({ fps: 30, maxHeight: 360, bitrate: 3000000 }, (packet, keyframe) => {
      packets.push({ hex: packet.toString('hex'), keyframe });
      if (packets.length === 10) m.requestKeyframe();
      if (packets.length === 30) m.setBitrate(300000);
      if (packets.length === 70) { m.stopCapture(); stopped(); }
    });
    await done;
    return packets;`, { scenario: 'default' });
  const packets = result.map((p) => ({ bytes: Buffer.from(p.hex, 'hex'), keyframe: p.keyframe }));
  if (packets[0].bytes.includes('frame 0;')) return t.skip('the stand-in was built without openh264 (apt-get install libopenh264-dev)');
  const dir = tempDir('decode');
  try {
    const file = path.join(dir, 'stream.h264');
    fs.writeFileSync(file, Buffer.concat(packets.map((p) => p.bytes)));
    const probe = spawnSync('ffprobe', ['-v', 'error', '-select_streams', 'v:0', '-show_entries', 'stream=width,height:frame=key_frame',
      '-of', 'json', file], { encoding: 'utf8' });
    assert.equal(probe.status, 0, probe.stderr);
    const { streams, frames } = JSON.parse(probe.stdout);
    assert.deepEqual([streams[0].width, streams[0].height], [640, 360]);
    assert.equal(frames.length, packets.length, 'one decoded frame per packet');
    assert.deepEqual(frames.map((f) => f.key_frame === 1), packets.map((p) => p.keyframe));
    assert.equal(packets[0].keyframe, true);
    assert.ok(packets.filter((p) => p.keyframe).length >= 2, 'the requested key frame came');
    // The stand-in encodes the frame after each request; from then on the lower rate.
    const mean = (list) => list.reduce((sum, p) => sum + p.bytes.length, 0) / list.length;
    const before = mean(packets.slice(12, 30).filter((p) => !p.keyframe));
    const after = mean(packets.slice(45, 70).filter((p) => !p.keyframe));
    assert.ok(after < 0.5 * before, `mean packet ${before.toFixed(0)} B at 3 Mbit/s, ${after.toFixed(0)} B at 0.3 Mbit/s`);
  } finally {
    fs.rmSync(dir, { recursive: true, force: true });
  }
});
