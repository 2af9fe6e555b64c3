'use strict';
// The public typings as an application compiles them: test/types/usage.ts
// uses every export and both callbacks under tsc --strict, and its
// @ts-expect-error lines (invalid calls) must fail to compile.
const assert = require('node:assert/strict');
const { spawnSync } = require('child_process');
const path = require('path');
const { test } = require('node:test');

let tsc = null;
try { tsc = require.resolve('typescript/bin/tsc'); } catch { /* not installed */ }

const skip = !tsc ? 'typescript is not installed (npm install)'
  : process.env.TARVIM_TEST_SANITIZER ? 'the sanitizer runs check the module, not the typings' : false;

test('index.d.ts compiles under tsc --strict; invalid calls do not', { skip }, () => {
  // CommonJS with paths to the typings, and an ES module that finds them
  // through the package's exports map.
  for (const config of ['tsconfig.json', 'tsconfig.esm.json']) {
    const run = spawnSync(process.execPath, [tsc, '-p', path.join(__dirname, 'types', config)], { encoding: 'utf8' });
    assert.equal(run.status, 0, `${config}: ${run.stdout}${run.stderr}`);
  }
});
