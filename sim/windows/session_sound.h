// What the stand-in machine's sessions play: each active session a sine of
// its own at its level, gated by its bursts, until its process exits, and
// which of them a process-loopback client hears (the target's process tree,
// or all but it). Every client hears its own mix, however many run at once.
#pragma once

#include "scenario.h"

#include <cstdint>
#include <vector>

namespace sim {

// The sessions a client on `targetPid` hears: those of the tree when
// `includeTree`, all others when not. An unknown pid's tree has no session.
std::vector<ScriptedSession> audibleSessions(uint32_t targetPid, bool includeTree);

// Whether the scripted process `pid` has exited by `monotonicNs` (`gone`, or
// its `exits-after` has passed since it was first opened): its sessions are
// silent from then on.
bool processExitedBy(uint32_t pid, int64_t monotonicNs);

// The sum of `sessions` at the 48 kHz frame that starts at `monotonicNs`.
float mixedSample(const std::vector<ScriptedSession>& sessions, int64_t monotonicNs);

// The session's peak level now, as its meter reports it.
float sessionPeakNow(const ScriptedSession& session);

} // namespace sim
