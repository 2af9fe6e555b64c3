// What the stand-in machine's sessions play: each active session a sine of
// its own at its level, gated by its bursts, and which of them a
// process-loopback client hears (the target's process tree, or all but it).
#pragma once

#include "scenario.h"

#include <cstdint>
#include <vector>

namespace sim {

// The sessions a client on `targetPid` hears: those of the tree when
// `includeTree`, all others when not. An unknown pid's tree has no session.
std::vector<ScriptedSession> audibleSessions(uint32_t targetPid, bool includeTree);

// The sum of `sessions` at the 48 kHz frame that starts at `monotonicNs`.
float mixedSample(const std::vector<ScriptedSession>& sessions, int64_t monotonicNs);

// The session's peak level now, as its meter reports it.
float sessionPeakNow(const ScriptedSession& session);

} // namespace sim
