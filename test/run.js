'use strict';
// Runs every test/*.test.js with Node's test runner, the same way on Linux
// and inside Windows' node.exe (where npm scripts get no shell globbing).
const { spawnSync } = require('child_process');
const fs = require('fs');
const path = require('path');

// Files named on the command line run alone; other arguments go to the runner.
const args = process.argv.slice(2);
const named = args.filter((arg) => arg.endsWith('.test.js')).map((arg) => path.resolve(arg));
const options = args.filter((arg) => !arg.endsWith('.test.js'));
const files = named.length > 0 ? named : fs.readdirSync(__dirname)
  .filter((name) => name.endsWith('.test.js'))
  .sort()
  .map((name) => path.join(__dirname, name));
// Under Windows some files install and remove the stand-in runtime in
// system32, so they must not run at the same time: each file runs on its own,
// announced by a line and closed by its time, since the runner reports a
// file's cases only when the file ends.
if (process.platform === 'win32') {
  const failed = [];
  const began = Date.now();
  for (const [index, file] of files.entries()) {
    const name = path.relative(__dirname, file);
    console.log(`# tests: ${index + 1}/${files.length} ${name}`);
    const fileBegan = Date.now();
    const run = spawnSync(process.execPath, ['--test', ...options, file], { stdio: 'inherit' });
    const seconds = ((Date.now() - fileBegan) / 1000).toFixed(1);
    console.log(`# tests: ${name} ${run.status === 0 ? 'passed' : 'FAILED'} in ${seconds} s`);
    if (run.status !== 0) failed.push(name);
  }
  const seconds = ((Date.now() - began) / 1000).toFixed(1);
  console.log(`# tests: ${files.length - failed.length} of ${files.length} files passed in ${seconds} s` +
    (failed.length ? `; failed: ${failed.join(', ')}` : ''));
  process.exit(failed.length ? 1 : 0);
}
const run = spawnSync(process.execPath, ['--test', ...options, ...files], { stdio: 'inherit' });
process.exit(run.status === null ? 1 : run.status);
