'use strict';
// The recording's file and its fragments; kept at this path for code that requires it here.
module.exports = require('./record/file.js');
