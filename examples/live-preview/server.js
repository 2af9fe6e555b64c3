'use strict';
// A live preview of the screen in a browser: one capture, its chunks sent
// over a WebSocket to every viewer, each decoding them with WebCodecs.
//   node examples/live-preview/server.js [port=8080] [--avc]
// then open http://localhost:<port>/ (WebCodecs needs localhost or https).
// It uses the ws package (npm install ws).
// A viewer that joins asks for a key frame and gets chunks from that key
// frame on; with --avc the chunks are length-prefixed and the decoder is
// configured with the avcC record in decoderConfig.description.
const fs = require('fs');
const http = require('http');
const path = require('path');
const { WebSocketServer } = require('ws');
const native = require('../native');

const port = Number(process.argv.slice(2).find((arg) => /^\d+$/.test(arg)) || 8080);
const lengthPrefixed = process.argv.includes('--avc');
const page = fs.readFileSync(path.join(__dirname, 'index.html'));
const nowUs = () => Number(process.hrtime.bigint() / 1000n);
// A viewer whose socket holds more than this waits for the next key frame.
const MAX_BUFFERED = 4 << 20;

// One binary message a chunk: its type (1 key, 0 delta), its capture time in
// microseconds (float64, little-endian), then its bytes.
function message(chunk) {
  const head = Buffer.alloc(9);
  head.writeUInt8(chunk.type === 'key' ? 1 : 0, 0);
  head.writeDoubleLE(chunk.timestamp, 1);
  return Buffer.concat([head, chunk.data]);
}

const sortedPercentile = (values, fraction) => {
  const sorted = [...values].sort((a, b) => a - b);
  return sorted.length ? sorted[Math.min(sorted.length - 1, Math.ceil(fraction * sorted.length) - 1)] : 0;
};

async function main() {
  // Key frames only when a viewer needs one: when it joins, or falls behind.
  const capture = await native.openCapture({
    fps: 30, maxHeight: 360, bitrate: 2000000, keyframeInterval: 0, ...(lengthPrefixed ? { avc: { format: 'avc' } } : {}),
  });
  const viewers = new Set();
  // JSON carries the avcC record as an array of its bytes.
  const sendConfig = (viewer) => {
    const { description, ...config } = capture.decoderConfig;
    viewer.socket.send(JSON.stringify({ type: 'config', decoderConfig: description ? { ...config, description: [...description] } : config }));
  };
  // A new format comes right before its first key frame: every viewer starts again from it.
  capture.on('format', () => {
    for (const viewer of viewers) { sendConfig(viewer); viewer.waitingForKey = true; }
  });
  capture.on('error', (error) => console.error(`capture failed: ${error.code}: ${error.message}`));

  const server = http.createServer((request, response) => {
    response.writeHead(200, { 'content-type': 'text/html' });
    response.end(page);
  });
  const sockets = new WebSocketServer({ server });
  let viewerCount = 0;
  sockets.on('connection', (socket) => {
    const viewer = { socket, id: ++viewerCount, joinedUs: nowUs(), waitingForKey: true, skipped: 0, first: null, latenciesMs: [] };
    viewers.add(viewer);
    sendConfig(viewer);
    capture.requestKeyframe();
    socket.on('message', (data, binary) => {
      if (binary) return;
      const report = JSON.parse(String(data));
      if (report.type === 'decoded') {
        const now = nowUs();
        if (viewer.first === null) {
          viewer.first = { ms: (now - viewer.joinedUs) / 1000, type: report.chunkType };
          console.log(`viewer ${viewer.id}: first frame (${report.chunkType}) decoded ${viewer.first.ms.toFixed(1)} ms after joining, ` +
            `${viewer.skipped} chunks skipped before its key frame`);
        }
        // Capture to decoded, as the server sees the report come back.
        viewer.latenciesMs.push((now - report.timestamp) / 1000);
      } else if (report.type === 'error') {
        console.log(`viewer ${viewer.id}: decoder error: ${report.message}`);
      }
    });
    socket.on('close', () => {
      viewers.delete(viewer);
      const ms = viewer.latenciesMs;
      console.log(`viewer ${viewer.id} left: ${ms.length} frames decoded, capture to decoded p50 ${sortedPercentile(ms, 0.5).toFixed(1)} ms, ` +
        `p90 ${sortedPercentile(ms, 0.9).toFixed(1)} ms, max ${sortedPercentile(ms, 1).toFixed(1)} ms`);
    });
  });
  server.listen(port, '127.0.0.1', () => console.log(`live preview on http://localhost:${server.address().port}/`));

  const stop = async () => {
    await capture.stop();
    for (const viewer of viewers) viewer.socket.close();
    sockets.close();
    server.close();
  };
  process.once('SIGINT', stop);
  process.once('SIGTERM', stop);

  for await (const chunk of capture) {
    for (const viewer of viewers) {
      if (viewer.waitingForKey && chunk.type !== 'key') {
        viewer.skipped++;
        continue;
      }
      if (viewer.socket.bufferedAmount > MAX_BUFFERED) {
        viewer.waitingForKey = true;
        capture.requestKeyframe();
        continue;
      }
      viewer.waitingForKey = false;
      viewer.socket.send(message(chunk));
    }
  }
  const stats = capture.stats();
  console.log(`capture ended: ${stats.chunksDelivered} chunks, ${stats.picturesDropped} dropped`);
}

main().catch((error) => {
  console.error(`live preview failed: ${error.code || ''} ${error.message}`);
  process.exitCode = 1;
});
