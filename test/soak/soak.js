'use strict';
// Soak: many start/stop cycles of both streams with random timing, stops
// from inside callbacks and with the JavaScript thread busy, worker threads
// racing for the slots, and processes and workers ended at random moments.
// Every step runs under a time limit; the stand-ins count what is left alive.
//   npm run soak [-- cycles-per-stream [exit-rounds]]     (defaults 10000, 20)
// Prints cycles, deliveries, the longest stop and RSS at start and end.
const assert = require('assert/strict');
const { spawnSync } = require('child_process');
const fs = require('fs');
const os = require('os');
const path = require('path');
const { modulePath, onWindows, installRuntime, childEnvironment, assertNoLeakOfOurs } = require('../helpers');

const cycles = Number(process.argv[2]) || 10000;
const exitRounds = Number(process.argv[3]) || 20;
const scenario = [
  'adapter 0x1002 AMD', 'output 1 0 0', 'amf-runtime present',
  'capture free-running', 'encoder packet-bytes 256',
  // Audio in real time (48 frames a millisecond); the engine keeps 200 ms, so
  // that a sanitizer's slow worker loses nothing there.
  'tone 48 1 stamped', 'audio-buffer 200', 'endpoint present', 'session 4242 1',
  // The Media Foundation path (its stand-ins exist on Linux only).
  'mft async hardware synthetic NVIDIA H.264 Encoder MFT',
].join('\n') + '\n';
// Its set-up costs more than AMF's: fewer cycles of it.
const mediaCycles = onWindows ? 0 : Math.ceil(cycles / 10);
const stepLimitMs = 600000;

function runChild(script, { status = 0, args = [] } = {}) {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'tarvim-soak-'));
  const scenarioPath = path.join(dir, 'scenario.txt');
  const tracePath = path.join(dir, 'trace.txt');
  fs.writeFileSync(scenarioPath, scenario);
  const run = spawnSync(process.execPath, [...args, '-e', script], {
    env: childEnvironment({ TARVIM_SIM_SCENARIO: scenarioPath, TARVIM_SIM_TRACE: tracePath, TARVIM_SIM_TRACE_ONLY: 'alive,exit' }),
    encoding: 'utf8', timeout: stepLimitMs, maxBuffer: 64 << 20,
  });
  const trace = fs.existsSync(tracePath) ? fs.readFileSync(tracePath, 'utf8').split('\n').filter(Boolean) : [];
  fs.rmSync(dir, { recursive: true, force: true });
  if (run.error) throw new Error(`soak step did not finish: ${run.error.message}\n${run.stderr}`);
  assert.equal(run.status, status, `soak step exited with ${run.status} ${run.signal || ''}\n${run.stderr}`);
  assertNoLeakOfOurs(run.stderr);
  assert.deepEqual(trace.filter((line) => line.startsWith('alive')), [], 'platform objects left alive');
  assert.ok(trace.includes('exit amf') && (onWindows || trace.includes('exit windows')), 'the stand-ins saw the exit');
  const last = run.stdout.trim().split('\n').pop();
  return last ? JSON.parse(last) : null;
}

// The stream cases run in one process; frames and blocks carry their numbers.
const streams = `
  const m = require(${JSON.stringify(modulePath)});
  const random = (n) => Math.floor(Math.random() * n);
  const busy = (ms) => { const end = Date.now() + ms; while (Date.now() < end) {} };
  const kinds = {
    // After a stop come the 8 queued packets, the one the worker was handing
    // over when the stop came, and what the encoder still held (drained).
    capture: { start: (cb) => m.startCapture({}, cb), stop: () => m.stopCapture(), queue: 8 + 2,
      number: (data) => Number(/frame (\\d+);/.exec(data.toString('latin1', 0, 48))[1]), count: () => 1 },
    // After a stop come the 16 queued blocks and what the worker had buffered
    // (a few merged blocks); a merged block carries several 48-frame packets.
    loopback: { start: (cb) => m.startLoopback(cb), stop: () => m.stopLoopback(), queue: 16 + 4,
      number: (data) => data[3], count: (data) => data.length / 48 },
    // After a stop come the 8 queued packets, the one the worker was handing
    // over, the frames its encoder thread had taken (one being encoded, one
    // handed to it) and what the transform still held, drained at the stop
    // (the stand-in transform has one frame in flight and one output announced).
    mediafoundation: { start: (cb) => m.startCapture({ encoder: 'mediafoundation', maxHeight: 180 }, cb),
      stop: () => m.stopCapture(), queue: 8 + 1 + 2 + 2,
      number: (data) => Number(/frame (\\d+);/.exec(data.toString('latin1'))[1]), count: () => 1 },
  };
  let longestStopMs = 0;
  let delivered = 0;
  const faults = []; // also from deliveries that arrive after their cycle resolved
  function timedStop(kind) {
    const begin = process.hrtime.bigint();
    kind.stop();
    longestStopMs = Math.max(longestStopMs, Number(process.hrtime.bigint() - begin) / 1e6);
  }
  // One cycle: start, let some deliveries come, stop one way or another.
  function cycle(kind) {
    return new Promise((resolve, reject) => {
      const way = random(4); // 0: in the callback, 1: timer, 2: timer with a busy thread, 3: at once
      const stopAfter = 1 + random(20);
      let next = 0;
      let stoppedAt = -1;
      let seen = 0;
      const check = (data) => {
        const n = kind.number(data);
        if (n !== next) faults.push('out of order or gap: ' + n + ' after ' + (next - 1));
        next = n + kind.count(data);
        seen++;
        delivered++;
        if (stoppedAt >= 0 && seen - stoppedAt > kind.queue)
          faults.push(kind.name + ': delivered ' + (seen - stoppedAt) + ' after the stop, more than the ' + kind.queue + ' queued');
      };
      const stop = () => { if (stoppedAt < 0) { timedStop(kind); stoppedAt = seen; setImmediate(resolve); } };
      const started = kind.start((data) => {
        check(data);
        if (way === 0 && seen === stopAfter) { if (random(2)) busy(random(3)); stop(); }
      });
      if (!started) return reject(new Error('start refused with the slot free'));
      if (way === 3) return stop();
      // A stream that delivers nothing (no audio under Wine) is stopped by the timer too.
      setTimeout(() => { if (way === 2) busy(1 + random(5)); stop(); }, way === 0 ? 50 : random(4));
    });
  }
  (async () => {
    global.gc();
    const rssStart = process.memoryUsage.rss();
    const rss = {};
    const rounds = { capture: ${cycles}, loopback: ${cycles}, mediafoundation: ${mediaCycles} };
    for (const [name, count] of Object.entries(rounds)) {
      kinds[name].name = name;
      for (let i = 0; i < count; i++) {
        await cycle(kinds[name]);
        if (i + 1 === Math.ceil(count / 10)) { global.gc(); rss[name + 'Warm'] = process.memoryUsage.rss(); }
        if (i + 1 === count) { global.gc(); rss[name + 'End'] = process.memoryUsage.rss(); }
      }
    }
    await new Promise((r) => setTimeout(r, 100));
    if (faults.length > 0) throw new Error(faults.slice(0, 5).join(' | '));
    global.gc();
    console.log(JSON.stringify({ cycles: 2 * ${cycles} + ${mediaCycles}, delivered, longestStopMs, rssStart, ...rss }));
  })().catch((e) => { console.error(e); process.exit(70); });`;

// Workers race the main thread for both slots.
const racing = `
  const { Worker } = require('worker_threads');
  const m = require(${JSON.stringify(modulePath)});
  const code = \`
    const { parentPort, workerData } = require('worker_threads');
    const m = require(\${JSON.stringify(${JSON.stringify(modulePath)})});
    let wins = 0;
    (async () => {
      for (let i = 0; i < workerData.rounds; i++) {
        const capture = m.startCapture({}, () => {});
        const loopback = m.startLoopback(() => {});
        wins += capture + loopback;
        await new Promise((r) => setTimeout(r, Math.random() * 2));
        if (Math.random() < 0.5) { m.stopCapture(); m.stopLoopback(); }
      }
      m.stopCapture(); m.stopLoopback();
      parentPort.postMessage(wins);
    })();\`;
  const rounds = Math.max(50, Math.floor(${cycles} / 20));
  let wins = 0;
  const workers = Array.from({ length: 4 }, () => new Promise((resolve, reject) => {
    const worker = new Worker(code, { eval: true, workerData: { rounds } });
    worker.on('message', (w) => { wins += w; });
    worker.on('error', reject);
    worker.on('exit', resolve);
  }));
  (async () => {
    for (let i = 0; i < rounds; i++) {
      wins += m.startCapture({}, () => {}) + m.startLoopback(() => {});
      await new Promise((r) => setTimeout(r, Math.random() * 2));
      m.stopCapture(); m.stopLoopback();
    }
    await Promise.all(workers);
    m.stopCapture(); m.stopLoopback();
    console.log(JSON.stringify({ attempts: 2 * 5 * rounds, wins }));
  })().catch((e) => { console.error(e); process.exit(70); });`;

// A process that exits, or a worker that is terminated, at a random moment.
const exiting = (way, code) => `
  const { Worker } = require('worker_threads');
  const m = require(${JSON.stringify(modulePath)});
  const at = Math.random() * 30;
  if (${way === 'worker'}) {
    const worker = new Worker(\`
      const m = require(\${JSON.stringify(${JSON.stringify(modulePath)})});
      m.startCapture({}, () => {}); m.startLoopback(() => {});\`, { eval: true });
    setTimeout(async () => {
      await worker.terminate();
      const again = m.startCapture({}, () => {}) && m.startLoopback(() => {});
      m.stopCapture(); m.stopLoopback();
      process.exitCode = again ? ${code} : 71;
    }, at);
  } else {
    m.startCapture({}, () => { if (Math.random() < 0.01) process.exit(${code}); });
    m.startLoopback(() => {});
    setTimeout(() => process.exit(${code}), at);
  }`;

const began = Date.now();
installRuntime(true); // under Windows, where the driver would put it
process.on('exit', () => installRuntime(false));
const soak = runChild(streams, { args: ['--expose-gc'] });
const race = runChild(racing);
let exits = 0;
for (let i = 0; i < exitRounds; i++) {
  const code = 3 + (i % 5);
  runChild(exiting(i % 2 ? 'worker' : 'process', code), { status: code });
  exits++;
}
const mib = (bytes) => (bytes / 1048576).toFixed(1);
const media = mediaCycles > 0 ? `; Media Foundation cycles (${mediaCycles}): ${mib(soak.mediafoundationWarm)} MiB after the first` +
  ` tenth, ${mib(soak.mediafoundationEnd)} MiB at their end` : '';
console.log(`soak: ${soak.cycles} start/stop cycles (${cycles} per stream), ${soak.delivered} packets and blocks delivered in order,` +
  ` longest stop ${soak.longestStopMs.toFixed(2)} ms; RSS ${mib(soak.rssStart)} MiB at start; capture cycles: ${mib(soak.captureWarm)}` +
  ` MiB after the first tenth, ${mib(soak.captureEnd)} MiB at their end; loopback cycles: ${mib(soak.loopbackWarm)} MiB after` +
  ` the first tenth, ${mib(soak.loopbackEnd)} MiB at their end${media}`);
console.log(`soak: ${race.attempts} racing starts from the main thread and 4 workers, ${race.wins} won; ` +
  `${exits} processes and workers ended at random moments with streams running; nothing left alive; ${((Date.now() - began) / 1000).toFixed(1)} s`);
