'use strict';
// tarvim-native/record (its modules are in record/).
module.exports = require('./record/index.js');
