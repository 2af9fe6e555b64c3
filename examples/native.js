'use strict';
// The module, as the examples load it. In an application this file is just
// `require('tarvim-native')`. On Linux the module runs against the stand-in
// machine; unless TARVIM_SIM_SCENARIO names one, the examples pick its
// embedded default (an AMD adapter, the AMF runtime, a 1920 x 1080 display,
// a session playing a tone).
if (process.platform !== 'win32' && !process.env.TARVIM_SIM_SCENARIO) {
  process.env.TARVIM_SIM_SCENARIO = 'default';
}
module.exports = require('..');
