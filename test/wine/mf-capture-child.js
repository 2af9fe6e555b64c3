'use strict';
// Runs in Windows' node.exe under Wine (test/wine/media-foundation.js starts
// it): a capture with encoder "auto" on Wine's own adapter, its packets
// written to a file, what the stream said to a JSON file.
//   node.exe mf-capture-child.js <module> <out.h264> <result.json> <packets> [<options JSON>]
// With options (merged into the stream's) only that stream runs: the stops
// and the cost are timed on the plain one. Option "windowOf" names an
// executable: its window (from listWindows) is the one captured.
const fs = require('fs');
const [modulePath, packetFile, resultFile, wanted, extra] = process.argv.slice(2);
const options = extra ? JSON.parse(extra) : {};
const m = require(modulePath);
const result = { encoders: m.listEncoders(), formats: [], errors: [], keyframes: [], sizes: [], ended: false };
if (options.windowOf) {
  result.window = m.listWindows().find((w) => w.executable === options.windowOf);
  options.window = result.window ? result.window.handle : -1;
  delete options.windowOf;
}
const packets = [];
const count = Number(wanted);
const save = () => {
  fs.writeFileSync(packetFile, Buffer.concat(packets));
  fs.writeFileSync(resultFile, JSON.stringify(result));
};
// Five more streams, each stopped at its first packet: how long the stops take.
async function timeStops() {
  const stops = [];
  for (let i = 0; i < 5; i++) {
    await new Promise((resolve) => {
      // What was made before the stop is still delivered: only the first packet stops.
      let stopped = false;
      const started = m.startCapture({ encoder: 'auto', fps: 10, maxHeight: 540, onEnd: resolve }, () => {
        if (stopped) return;
        stopped = true;
        const begin = process.hrtime.bigint();
        m.stopCapture();
        stops.push(Number(process.hrtime.bigint() - begin) / 1e6);
      });
      if (!started) resolve();
    });
  }
  stops.sort((a, b) => a - b);
  result.stops = stops;
  // What the path costs here at 60 fps: the process's CPU over 2 s.
  let count = 0;
  const cpu = process.cpuUsage();
  const begin = Date.now();
  m.startCapture({ encoder: 'auto', fps: 60, maxHeight: 540 }, () => { count++; });
  await new Promise((resolve) => setTimeout(resolve, 2000));
  m.stopCapture();
  const used = process.cpuUsage(cpu);
  const seconds = (Date.now() - begin) / 1000;
  result.cost = { fps: count / seconds, cpu: (used.user + used.system) / 1e6 / seconds };
}
result.started = m.startCapture({
  encoder: 'auto', fps: 10, maxHeight: 540, ...options,
  onFormat: (format) => result.formats.push(format),
  onError: (error) => result.errors.push({ message: error.message, code: error.code }),
  onEnd: () => { result.ended = true; (extra ? Promise.resolve() : timeStops()).then(save); },
}, (packet, keyframe) => {
  packets.push(Buffer.from(packet));
  result.keyframes.push(keyframe);
  result.sizes.push(packet.length);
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
