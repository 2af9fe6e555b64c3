'use strict';
// The stable kinds of error the stream calls and tarvim-native/record give,
// each with its English message (docs/errors.md tells when each comes and
// what an app can do). The native module names the same kinds
// (src/addon/error_kind.h) in the `kind` of its error objects; fromNative
// turns those into the public Error.

const kinds = Object.freeze({
  ERR_INVALID_OPTION: 'Invalid option',
  ERR_MONITOR_NOT_FOUND: 'Monitor not found',
  ERR_WINDOW_UNAVAILABLE: 'Window cannot be captured',
  ERR_WINDOW_CLOSED: 'The captured window was closed',
  ERR_REGION_OUTSIDE: 'The region no longer fits the monitor after a display mode change',
  ERR_NO_ENCODER: 'No encoder takes this codec, bit depth, size or frame rate',
  ERR_AMF_UNAVAILABLE: 'The AMD AMF runtime is not available',
  ERR_DEVICE_LOST: 'The graphics or audio device was lost and could not be recovered',
  ERR_NO_AUDIO_DEVICE: 'No audio device is available',
  ERR_WINDOWS_BUILD: 'This Windows build lacks the feature',
  ERR_PLATFORM: 'A platform call failed',
  ERR_STALLED: 'The stream stopped delivering',
  ERR_ALREADY_RUNNING: 'A stream of this kind is already running',
  ERR_PROCESS_NOT_FOUND: 'The target process does not exist',
  ERR_PROCESS_EXITED: 'The target process exited',
  ERR_NO_THREAD: 'The stream\'s thread could not be started',
  ERR_SHUTTING_DOWN: 'The process is shutting down',
  ERR_RECORDING_WRITE: 'The recording\'s file could not be created or written',
  ERR_NOTHING_RECORDED: 'Nothing was recorded',
});

const hex = (code) => `0x${(code >>> 0).toString(16).toUpperCase().padStart(8, '0')}`;

function describe(kind, fields) {
  const base = kinds[kind];
  if (kind === 'ERR_INVALID_OPTION' && typeof fields.option === 'string') return `${base}: ${fields.option}`;
  if (kind === 'ERR_PLATFORM' || kind === 'ERR_DEVICE_LOST' || kind === 'ERR_WINDOWS_BUILD' || kind === 'ERR_NO_AUDIO_DEVICE') {
    const parts = [];
    if (typeof fields.call === 'string') parts.push(fields.call);
    if (typeof fields.platformCode === 'number') parts.push(hex(fields.platformCode));
    if (parts.length > 0) return `${base} (${parts.join(' ')})`;
  }
  return base;
}

/**
 * The public Error of `kind` (a key of `kinds`): `code` is the kind, the
 * message its English one (or `fields.message`), and every other field is
 * copied onto it (`option`, `call`, `platformCode` made unsigned, `detail`,
 * `stream`, ...), `cause` as the Error's own cause. An invalid option is a
 * TypeError, or a RangeError with `fields.range`.
 */
function makeError(kind, fields = {}) {
  if (!Object.hasOwn(kinds, kind)) throw new TypeError(`unknown error kind ${String(kind)}`);
  const { message, cause, range, ...rest } = fields;
  if (typeof rest.platformCode === 'number') rest.platformCode >>>= 0;
  const text = typeof message === 'string' ? message : describe(kind, rest);
  const Type = kind !== 'ERR_INVALID_OPTION' ? Error : range ? RangeError : TypeError;
  const error = cause === undefined ? new Type(text) : new Type(text, { cause });
  for (const [key, value] of Object.entries(rest)) if (value !== undefined) error[key] = value;
  error.code = kind;
  return error;
}

/**
 * The public Error for what the native module threw or gave onError: its
 * `kind`, `option`, `call` and `platformCode` kept, its own message as
 * `detail`. An option error keeps the thrown value (the type error, or what
 * a getter threw) as `cause`. A public Error is returned as it is.
 */
function fromNative(error) {
  if (error === null || typeof error !== 'object') {
    // Only a getter of the options throws something other than an Error.
    return makeError('ERR_INVALID_OPTION', { cause: error });
  }
  if (typeof error.code === 'string' && Object.hasOwn(kinds, error.code)) return error;
  let kind = typeof error.kind === 'string' && Object.hasOwn(kinds, error.kind) ? error.kind : null;
  if (kind === null) kind = error instanceof TypeError || error instanceof RangeError ? 'ERR_INVALID_OPTION' : 'ERR_PLATFORM';
  const fields = { detail: typeof error.message === 'string' ? error.message : undefined };
  for (const key of ['option', 'call', 'stream']) if (typeof error[key] === 'string') fields[key] = error[key];
  if (typeof error.platformCode === 'number') fields.platformCode = error.platformCode;
  else if (kind === 'ERR_PLATFORM' && typeof error.code === 'number') fields.platformCode = error.code;
  if (kind === 'ERR_INVALID_OPTION') {
    fields.cause = error;
    if (error instanceof RangeError) fields.range = true;
  }
  return makeError(kind, fields);
}

module.exports = { kinds, makeError, fromNative };
