'use strict';
// A WAV file of the loopback's blocks as they come: mono, 48 kHz, 32-bit
// float (format 3). The header is written first with a length of 0 and again,
// with the real lengths, when the file is closed.
const fs = require('fs');

function wavHeader(sampleCount) {
  const header = Buffer.alloc(44);
  const dataBytes = sampleCount * 4;
  header.write('RIFF', 0);
  header.writeUInt32LE(36 + dataBytes, 4);
  header.write('WAVEfmt ', 8);
  header.writeUInt32LE(16, 16);
  header.writeUInt16LE(3, 20);
  header.writeUInt16LE(1, 22);
  header.writeUInt32LE(48000, 24);
  header.writeUInt32LE(48000 * 4, 28);
  header.writeUInt16LE(4, 32);
  header.writeUInt16LE(32, 34);
  header.write('data', 36);
  header.writeUInt32LE(dataBytes, 40);
  return header;
}

function openWav(path) {
  const fd = fs.openSync(path, 'w');
  fs.writeSync(fd, wavHeader(0));
  const file = {
    samples: 0,
    append(block) {
      fs.writeSync(fd, Buffer.from(block.buffer, block.byteOffset, block.byteLength));
      file.samples += block.length;
    },
    close() {
      fs.writeSync(fd, wavHeader(file.samples), 0, 44, 0);
      fs.closeSync(fd);
    },
  };
  return file;
}

module.exports = { openWav };
