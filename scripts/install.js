'use strict';
// npm install: use the prebuilt binary for this platform when it loads,
// otherwise build from source with cmake-js. An installed package (no test/
// folder) builds the module and the stand-ins of its embedded default only;
// a checkout also builds the tools its tests need.
const { spawnSync } = require('child_process');
const fs = require('fs');
const path = require('path');

const root = path.join(__dirname, '..');
const prebuilt = path.join(root, 'prebuilds', `${process.platform}-${process.arch}`, 'tarvim_native.node');

function prebuiltLoads() {
  if (!fs.existsSync(prebuilt)) return false;
  const probe = spawnSync(process.execPath, ['-e', `require(${JSON.stringify(prebuilt)})`], { stdio: 'ignore' });
  return probe.status === 0;
}

if (prebuiltLoads()) {
  console.log(`tarvim-native: using ${path.relative(root, prebuilt)}`);
} else {
  const cmakeJs = require.resolve('cmake-js/bin/cmake-js');
  const checkout = fs.existsSync(path.join(root, 'test'));
  const args = [cmakeJs, 'compile', ...(checkout ? [] : ['--CDTARVIM_TEST_TOOLS=OFF'])];
  const build = spawnSync(process.execPath, args, { cwd: root, stdio: 'inherit' });
  process.exit(build.status === null ? 1 : build.status);
}
