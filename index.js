'use strict';
// Loads tarvim_native.node and hands its exports object over unchanged.
// A build from source wins over the prebuilt binary; the error lists every
// file that was tried.
const path = require('path');

function candidates() {
  const here = __dirname;
  return [
    path.join(here, 'build', 'Release', 'tarvim_native.node'),
    path.join(here, 'build', 'Debug', 'tarvim_native.node'),
    path.join(here, 'prebuilds', `${process.platform}-${process.arch}`, 'tarvim_native.node'),
  ];
}

function load() {
  const failures = [];
  for (const file of candidates()) {
    try {
      return require(file);
    } catch (error) {
      failures.push(`  ${file}: ${error.code === 'MODULE_NOT_FOUND' ? 'not found' : error.message}`);
    }
  }
  throw new Error(`tarvim-native: no loadable tarvim_native.node; tried:\n${failures.join('\n')}`);
}

module.exports = load();

// Node finds the names an ES module may import from this file by reading its
// text, not by running it; this line, never run, lists them.
0 && (module.exports = { hello, amfAvailable, primaryGpu, probeAmf, benchCapture, startCapture, stopCapture, requestKeyframe, setBitrate, startLoopback, stopLoopback, listAudioSessions, listMonitors, listEncoders });
