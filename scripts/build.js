'use strict';
// npm install in a checkout (the "prepare" script): builds the module and its
// stand-ins from source with cmake-js, with the tools the tests need. An
// application that installs the package runs nothing: it loads the prebuilt
// binary of its platform (index.js).
const { spawnSync } = require('child_process');
const path = require('path');

const root = path.join(__dirname, '..');
const cmakeJs = require.resolve('cmake-js/bin/cmake-js');
// Its progress goes to stderr: `npm pack --json` keeps stdout for its answer.
const build = spawnSync(process.execPath, [cmakeJs, 'compile'], { cwd: root, stdio: ['inherit', 2, 2] });
process.exit(build.status === null ? 1 : build.status);
