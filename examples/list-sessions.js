'use strict';
// Lists the audio sessions of the default playback device: which processes
// have audio open, and whether they are playing now.
//   node examples/list-sessions.js
const native = require('./native');

const sessions = native.listAudioSessions();
if (sessions.length === 0) console.log('no audio sessions (or no playback device)');
for (const { pid, name, active } of sessions) {
  console.log(`${String(pid).padStart(7)}  ${active ? 'playing' : 'idle   '}  ${pid === 0 ? '(system sounds)' : name}`);
}
