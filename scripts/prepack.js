'use strict';
// npm pack / publish: the tarball must carry the Windows binary, so that a
// Windows user needs no compiler. It is cross-built here, fresh; packing
// stops with one line when that cannot be done.
const { spawnSync } = require('child_process');
const fs = require('fs');
const path = require('path');

const root = path.join(__dirname, '..');
const binary = path.join(root, 'prebuilds', 'win32-x64', 'tarvim_native.node');
const build = spawnSync('bash', [path.join(root, 'scripts', 'build-win.sh')], { cwd: root, encoding: 'utf8' });
if (build.status !== 0 || !fs.existsSync(binary)) {
  const why = (build.stderr || build.error?.message || '').trim().split('\n').pop();
  console.error(`tarvim-native: packing needs the Windows binary, and it could not be built: ${why || 'build-win failed'}`);
  process.exit(1);
}
console.error('tarvim-native: packing prebuilds/win32-x64/tarvim_native.node');
