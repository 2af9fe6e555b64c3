'use strict';
// npm install: use the prebuilt binary for this platform when it loads,
// otherwise build from source with cmake-js.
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
  const build = spawnSync(process.execPath, [cmakeJs, 'compile'], { cwd: root, stdio: 'inherit' });
  process.exit(build.status === null ? 1 : build.status);
}
