'use strict';
// Runs every test/*.test.js with Node's test runner, the same way on Linux
// and inside Windows' node.exe (where npm scripts get no shell globbing).
const { spawnSync } = require('child_process');
const fs = require('fs');
const path = require('path');

const files = fs.readdirSync(__dirname)
  .filter((name) => name.endsWith('.test.js'))
  .sort()
  .map((name) => path.join(__dirname, name));
const run = spawnSync(process.execPath, ['--test', ...process.argv.slice(2), ...files], { stdio: 'inherit' });
process.exit(run.status === null ? 1 : run.status);
