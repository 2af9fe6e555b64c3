// The one fault switch of the stand-ins: scenario lines
//   fail <call> [<code>] [#<n>]...
// make the n-th call (every call without #) of the named entry point fail
// with <code>, the entry point's own failure value when none is given. Every
// fallible entry point of the stand-ins asks here first; its name is the
// function's or method's name as the platform spells it, followed for AMF
// component methods by the component id ("SubmitInput AMFVideoEncoderVCE_AVC").
//
// With a trace, the first three calls of each entry point are traced as
// "call <name> #<n>" and each injected failure as "fault <name> #<n> -> <code>",
// so a test can list what a path called and fail each call in turn.
#pragma once

#include <cstdint>
#include <string>

namespace sim {

// Counts this call of `call`; true when it is to fail, with `code` set to the
// scripted code (left as the caller's default when the line gives none).
bool injectFault(const std::string& call, int64_t& code);

// The same for an entry point whose failure is a value of its own (a null
// handle, FALSE, WAIT_FAILED): only whether it fails.
inline bool injectFault(const std::string& call) {
  int64_t ignored = 0;
  return injectFault(call, ignored);
}

} // namespace sim
