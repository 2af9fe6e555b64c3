'use strict';
// Loads tarvim_native.node and hands its exports object over unchanged:
// build/Release (a build from source) first, then the prebuilt binary of this
// platform in prebuilds/<platform>-<arch> (node-gyp-build finds both).
const fs = require('fs');
const path = require('path');
const gypBuild = require('node-gyp-build');

function load() {
  try {
    return gypBuild(__dirname);
  } catch (error) {
    // A checkout's build/ may hold another platform's build (the Linux one,
    // seen from Windows' node.exe in the same folder): the prebuilt binary
    // of this platform still serves.
    const prebuilt = path.join(__dirname, 'prebuilds', `${process.platform}-${process.arch}`, 'tarvim_native.node');
    if (fs.existsSync(prebuilt)) {
      try {
        return require(prebuilt);
      } catch (prebuiltError) {
        error.message += `\n${prebuilt}: ${prebuiltError.message}`;
      }
    }
    const where = `${process.platform}-${process.arch}`;
    error.message = `tarvim-native: no loadable tarvim_native.node for ${where} (prebuilt: win32-x64, linux-x64).\n` +
      `To build one from source: cd ${path.relative(process.cwd(), __dirname) || '.'} && ` +
      'npm install --no-save cmake-js node-addon-api node-api-headers && npx cmake-js compile\n' + error.message;
    throw error;
  }
}

const native = load();
// The stream objects are added beside the native functions; the object is
// still the native module's own.
const { openCapture, openLoopback, openMicrophone } = require('./streams.js').createStreams({ native });
native.openCapture = openCapture;
native.openLoopback = openLoopback;
native.openMicrophone = openMicrophone;
module.exports = native;

// Node finds the names an ES module may import from this file by reading its
// text, not by running it; this line, never run, lists them.
0 && (module.exports = { hello, amfAvailable, primaryGpu, probeAmf, benchCapture, startCapture, stopCapture, requestKeyframe, setBitrate, startLoopback, stopLoopback, listAudioSessions, listMonitors, listWindows, listEncoders, openLoopbackStream, listAudioDevices, openMicrophoneStream, openCapture, openLoopback, openMicrophone });
