'use strict';
// Runs in Windows' node.exe under Wine (test/wine/media-foundation.js starts
// it): a capture with encoder "auto" on Wine's own adapter, its packets
// written to a file, what the stream said to a JSON file.
//   node.exe mf-capture-child.js <module> <out.h264> <result.json> <packets>
const fs = require('fs');
const [modulePath, packetFile, resultFile, wanted] = process.argv.slice(2);
const m = require(modulePath);
const result = { encoders: m.listEncoders(), formats: [], errors: [], keyframes: [], ended: false };
const packets = [];
const count = Number(wanted);
const save = () => {
  fs.writeFileSync(packetFile, Buffer.concat(packets));
  fs.writeFileSync(resultFile, JSON.stringify(result));
};
result.started = m.startCapture({
  encoder: 'auto', fps: 10, maxHeight: 540,
  onFormat: (format) => result.formats.push(format),
  onError: (error) => result.errors.push({ message: error.message, code: error.code }),
  onEnd: () => { result.ended = true; save(); },
}, (packet, keyframe) => {
  packets.push(Buffer.from(packet));
  result.keyframes.push(keyframe);
  if (packets.length === 4) result.requestedAfter = packets.length, m.requestKeyframe();
  if (packets.length === 6) m.setBitrate(3000000);
  if (packets.length === count) {
    const begin = process.hrtime.bigint();
    m.stopCapture();
    result.stopMs = Number(process.hrtime.bigint() - begin) / 1e6;
  }
});
if (!result.started) setTimeout(save, 200);
// Nothing keeps the process alive after the stop: it ends by itself.
