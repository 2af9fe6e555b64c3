'use strict';
// Helpers for stream cases running in a child (bound to `t` there).
const fs = require('fs');

// The frame number an encoded packet names, and its NAL unit types.
function frameOf(buffer) {
  const match = /frame (\d+);/.exec(buffer.toString('latin1'));
  return match ? Number(match[1]) : -1;
}

function nalTypes(buffer) {
  const types = [];
  for (let i = 0; i + 4 < buffer.length; i++) {
    if (buffer[i] === 0 && buffer[i + 1] === 0 && buffer[i + 2] === 0 && buffer[i + 3] === 1) types.push(buffer[i + 4] & 0x1f);
  }
  return types;
}

const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

// Keeps the JavaScript thread from running anything else.
function busy(ms) {
  const end = Date.now() + ms;
  while (Date.now() < end) { /* spin */ }
}

// The stand-in trace so far.
function trace() {
  const file = process.env.TARVIM_SIM_TRACE;
  return file && fs.existsSync(file) ? fs.readFileSync(file, 'utf8').split('\n').filter(Boolean) : [];
}

// Blocks the JavaScript thread until `predicate()` holds (or the limit passes).
function busyUntil(predicate, limitMs = 20000) {
  const end = Date.now() + limitMs;
  while (!predicate()) {
    if (Date.now() > end) throw new Error('busyUntil: condition not met');
    busy(2);
  }
}

// Blocks the JavaScript thread until `count()` has not changed for `quietMs`
// (a worker waiting on a full queue), and answers it.
function busyUntilSettled(count, quietMs = 60, limitMs = 20000) {
  const end = Date.now() + limitMs;
  let last = count();
  let since = Date.now();
  while (Date.now() - since < quietMs) {
    if (Date.now() > end) throw new Error('busyUntilSettled: never settled');
    busy(2);
    const now = count();
    if (now !== last) { last = now; since = Date.now(); }
  }
  return last;
}

async function waitFor(predicate, limitMs = 20000) {
  const end = Date.now() + limitMs;
  while (!predicate()) {
    if (Date.now() > end) throw new Error('waitFor: condition not met');
    await sleep(5);
  }
}

module.exports = { frameOf, nalTypes, sleep, busy, busyUntil, busyUntilSettled, trace, waitFor };
