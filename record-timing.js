'use strict';
// The recorder's pure decisions, kept at this path for code that requires it here.
const { SAMPLE_RATE, newAudioPlacement, placeBlock, adjustFrames } = require('./record/audio-placement.js');
const { outputSize } = require('./record/options.js');

module.exports = { SAMPLE_RATE, newAudioPlacement, placeBlock, adjustFrames, outputSize };
