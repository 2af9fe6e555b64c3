'use strict';
// The module's main job so far: load it and show what it answers about this
// machine. On Linux the stand-in machine plays Windows; without a scenario of
// your own it is the embedded default (an AMD adapter and the AMF runtime).
if (process.platform !== 'win32' && !process.env.TARVIM_SIM_SCENARIO) {
  process.env.TARVIM_SIM_SCENARIO = 'default';
}
const native = require('..');

console.log('hello        ', native.hello());
console.log('primaryGpu   ', native.primaryGpu());
console.log('amfAvailable ', native.amfAvailable());
console.log('probeAmf     ', require('util').inspect(native.probeAmf(), { depth: null, breakLength: 120 }));
