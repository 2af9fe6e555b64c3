/*
 * Picks the scripted sessions a client hears and synthesises their sound as summed sines.
 * audibleSessions filters by state and process tree; mixedSample tests only bursts and process
 * exit, so inactive sessions must be filtered out beforehand. No phase is kept between calls, as
 * each sample follows from the time passed in.
 */
#include "session_sound.h"

#include <chrono>
#include <cmath>

namespace sim {
namespace {

// Walks up from `pid` through its parents; the root counts as part of its own tree.
bool inTree(uint32_t pid, uint32_t root) {
  const auto& parents = scenario().audio.parents;
  for (int depth = 0; depth < 64; ++depth) { // a scripted cycle ends too
    if (pid == root) return true;
    auto parent = parents.find(pid);
    if (parent == parents.end()) return false;
    pid = parent->second;
  }
  return false;
}

// Distinct tones for distinct pids: 220 Hz up in steps of 55 Hz.
double toneOf(const ScriptedSession& session) {
  // Without a scripted tone, pid 20 gives 20 % 16 = 4, so 440 Hz, as pid 4 does.
  return session.toneHz > 0 ? session.toneHz : 220.0 + 55.0 * (session.pid % 16);
}

} // namespace

std::vector<ScriptedSession> audibleSessions(uint32_t targetPid, bool includeTree) {
  std::vector<ScriptedSession> heard;
  for (const ScriptedSession& session : scenario().audio.sessions)
    if (session.state == 1 && inTree(session.pid, targetPid) == includeTree)
      heard.push_back(session);
  return heard;
}

float mixedSample(const std::vector<ScriptedSession>& sessions, int64_t monotonicNs) {
  double sum = 0;
  // The phase from the clock itself, so that it runs on across packets.
  double seconds = static_cast<double>(monotonicNs) * 1e-9;
  for (const ScriptedSession& session : sessions) {
    if (!session.bursts.onAt(monotonicNs) || processExitedBy(session.pid, monotonicNs)) continue;
    double cycles = std::fmod(toneOf(session) * seconds, 1.0);
    // The sum is not clamped: two sessions at level 0.8 can reach 1.6.
    sum += session.level * std::sin(2 * M_PI * cycles);
  }
  return static_cast<float>(sum);
}

float sessionPeakNow(const ScriptedSession& session) {
  int64_t now = std::chrono::duration_cast<std::chrono::nanoseconds>(
                    std::chrono::steady_clock::now().time_since_epoch())
                    .count();
  bool playing =
      session.state == 1 && session.bursts.onAt(now) && !processExitedBy(session.pid, now);
  return playing ? session.level : 0.0f;
}

} // namespace sim
