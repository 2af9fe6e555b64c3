// The stable kinds every failure and refusal of a stream is told as: the
// `kind` of the error objects onError hears and of thrown option errors.
// errors.js holds the same table with each kind's English message.
#pragma once

namespace tarvim {

enum class ErrorKind {
  InvalidOption,     // an option of the wrong type, out of range, or whose getter threw
  MonitorNotFound,   // no such monitor (or none at all)
  WindowUnavailable, // a window that cannot be picked: gone, not listed, minimized
  WindowClosed,      // the captured window was closed
  RegionOutside,     // a mode change left the region outside the monitor
  NoEncoder,         // no encoder takes the codec, bit depth, size or rate
  AmfUnavailable,    // the AMF runtime did not load (no AMD driver)
  DeviceLost,        // the graphics device was lost and could not be made again
  NoAudioDevice,     // no sound device of the kind the stream needs (no default playback device)
  WindowsBuild,      // this Windows build lacks the feature
  Platform,          // a platform call failed
  Stalled,           // the encoder or the window delivered nothing for too long
  AlreadyRunning,    // the export's one stream of its kind is running
  ProcessNotFound,   // the loopback's target process does not exist
  ProcessExited,     // the loopback's target process exited
  NoThread,          // the stream's thread could not be made
  ShuttingDown,      // the process or its environment is ending
};

inline const char* errorKindName(ErrorKind kind) {
  switch (kind) {
  case ErrorKind::InvalidOption:
    return "ERR_INVALID_OPTION";
  case ErrorKind::MonitorNotFound:
    return "ERR_MONITOR_NOT_FOUND";
  case ErrorKind::WindowUnavailable:
    return "ERR_WINDOW_UNAVAILABLE";
  case ErrorKind::WindowClosed:
    return "ERR_WINDOW_CLOSED";
  case ErrorKind::RegionOutside:
    return "ERR_REGION_OUTSIDE";
  case ErrorKind::NoEncoder:
    return "ERR_NO_ENCODER";
  case ErrorKind::AmfUnavailable:
    return "ERR_AMF_UNAVAILABLE";
  case ErrorKind::DeviceLost:
    return "ERR_DEVICE_LOST";
  case ErrorKind::NoAudioDevice:
    return "ERR_NO_AUDIO_DEVICE";
  case ErrorKind::WindowsBuild:
    return "ERR_WINDOWS_BUILD";
  case ErrorKind::Platform:
    return "ERR_PLATFORM";
  case ErrorKind::Stalled:
    return "ERR_STALLED";
  case ErrorKind::AlreadyRunning:
    return "ERR_ALREADY_RUNNING";
  case ErrorKind::ProcessNotFound:
    return "ERR_PROCESS_NOT_FOUND";
  case ErrorKind::ProcessExited:
    return "ERR_PROCESS_EXITED";
  case ErrorKind::NoThread:
    return "ERR_NO_THREAD";
  case ErrorKind::ShuttingDown:
    return "ERR_SHUTTING_DOWN";
  }
  return "ERR_PLATFORM";
}

// Why a start is refused: the words onError hears, the kind, and for an
// option the option's name. Empty (no `why`) when nothing refuses it.
struct Refusal {
  const char* why = nullptr;
  ErrorKind kind = ErrorKind::Platform;
  const char* option = nullptr;
  Refusal() = default;
  Refusal(const char* why, ErrorKind kind, const char* option = nullptr)
      : why(why), kind(kind), option(option) {}
  explicit operator bool() const { return why != nullptr; }
};

} // namespace tarvim
