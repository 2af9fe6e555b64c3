'use strict';
// Runs independent commands side by side and fails when one of them fails:
//   node .ci/jobs.js [--jobs n] 'name=command' ...
// At most n run at once (default: one for every two cores the process may
// use, at least two), started in the order given, so that the longest
// should come first. Each command runs in bash in its own process group;
// its output lines come through as they are written, each prefixed by its
// name. A table of every command's status and time closes the run, after
// the last lines of every command that failed (a log's tail then shows why).
const { spawn } = require('child_process');
const os = require('os');

const args = process.argv.slice(2);
const cores = typeof os.availableParallelism === 'function' ? os.availableParallelism() : os.cpus().length;
let limit = Math.max(2, Math.floor(cores / 2));
const jobs = [];
for (let i = 0; i < args.length; i++) {
  if (args[i] === '--jobs') limit = Number(args[++i]);
  else if (/^[^=]+=./.test(args[i])) jobs.push({ name: args[i].slice(0, args[i].indexOf('=')), command: args[i].slice(args[i].indexOf('=') + 1) });
  else {
    console.error(`jobs: '${args[i]}' is not name=command`);
    process.exit(2);
  }
}
if (!Number.isInteger(limit) || limit < 1 || jobs.length === 0) {
  console.error("usage: node .ci/jobs.js [--jobs n] 'name=command' ...");
  process.exit(2);
}

const width = Math.max(...jobs.map((job) => job.name.length));
const began = Date.now();
const seconds = (from) => ((Date.now() - from) / 1000).toFixed(0);
const running = new Set();
let next = 0;

const kTailLines = 120;

// Writes whole lines only, so that two commands' output never mixes in one
// line; keeps the last kTailLines of them in `tail`.
function lineWriter(prefix, tail) {
  let rest = '';
  const keep = (line) => {
    process.stdout.write(`${prefix}${line}\n`);
    tail.push(line);
    if (tail.length > kTailLines) tail.shift();
  };
  return {
    write(chunk) {
      const lines = (rest + chunk).split('\n');
      rest = lines.pop();
      for (const line of lines) keep(line);
    },
    end() { if (rest) keep(rest); rest = ''; },
  };
}

function start(job) {
  job.began = Date.now();
  console.log(`jobs: ${job.name} started (${running.size + 1} running): ${job.command}`);
  const child = spawn('bash', ['-c', job.command], { stdio: ['ignore', 'pipe', 'pipe'], detached: true });
  job.child = child;
  running.add(job);
  job.tail = [];
  const out = lineWriter(`[${job.name.padEnd(width)}] `, job.tail);
  const err = lineWriter(`[${job.name.padEnd(width)}] `, job.tail);
  child.stdout.setEncoding('utf8').on('data', (chunk) => out.write(chunk));
  child.stderr.setEncoding('utf8').on('data', (chunk) => err.write(chunk));
  child.on('error', (error) => { job.error = error.message; });
  child.on('close', (code, signal) => {
    out.end();
    err.end();
    job.status = code === null ? signal : code;
    job.seconds = seconds(job.began);
    running.delete(job);
    console.log(`jobs: ${job.name} ${job.status === 0 ? 'passed' : `FAILED (${job.status})`} in ${job.seconds} s`);
    fill();
  });
}

function fill() {
  while (running.size < limit && next < jobs.length) start(jobs[next++]);
  if (running.size === 0 && next === jobs.length) finish();
}

function finish() {
  for (const job of jobs.filter((job) => job.status !== 0)) {
    console.log(`jobs: the last ${job.tail.length} lines of ${job.name}, which failed:`);
    for (const line of job.tail) console.log(`[${job.name}] ${line}`);
  }
  console.log(`jobs: ${jobs.length} commands, at most ${limit} at once, in ${seconds(began)} s`);
  for (const job of jobs) {
    console.log(`jobs:   ${job.name.padEnd(width)}  ${job.status === 0 ? 'passed' : 'FAILED'}  ${String(job.seconds).padStart(5)} s`);
  }
  process.exit(jobs.every((job) => job.status === 0) ? 0 : 1);
}

// Interrupted: the commands still running end with their process groups.
for (const signal of ['SIGINT', 'SIGTERM', 'SIGHUP']) {
  process.on(signal, () => {
    for (const job of running) {
      try { process.kill(-job.child.pid, 'SIGTERM'); } catch { /* already gone */ }
    }
    process.exit(1);
  });
}

fill();
