// Capture stream control: the process-wide slot and its exports.
#pragma once

#include "addon/calls.h"
#include "addon/error_kind.h"

#include <napi.h>

#include <string>

namespace tarvim {

struct CaptureStream;

// Stops the registered capture stream if `env` started it, and waits for the
// teardown of the stream stopped last (whichever environment started it).
void stopCaptureStreamOf(napi_env env);

// What stands in the way of a stream object's start, read and checked as
// startCapture does without its one-at-a-time slot: an option that is
// wrong (`optionRefused`), or what the machine refuses once the options
// were read (`refused`: no such monitor, no encoder, ...). Both null: the
// record is ready for its channel and worker.
struct StreamPreparation {
  Refusal optionRefused;
  Refusal refused;
};
StreamPreparation prepareCaptureStream(Napi::Env env, OptionReads& reads, CaptureStream& s,
                                       std::string& problem);

} // namespace tarvim
