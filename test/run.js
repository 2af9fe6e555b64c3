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
// system32, so they must not run at the same time.
const serial = process.platform === 'win32' ? ['--test-concurrency=1'] : [];
const run = spawnSync(process.execPath, ['--test', ...serial, ...options, ...files], { stdio: 'inherit' });
process.exit(run.status === null ? 1 : run.status);
