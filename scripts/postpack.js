'use strict';
// Puts back the checkout's package.json that prepack set aside.
const fs = require('fs');
const path = require('path');

const root = path.join(__dirname, '..');
const saved = path.join(root, 'build-prebuild', 'package.json.checkout');
if (fs.existsSync(saved)) {
  // One rename: a reader never sees the file half written.
  fs.renameSync(saved, path.join(root, 'package.json'));
}
