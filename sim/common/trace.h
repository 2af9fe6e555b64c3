// The record of what the module did, appended line by line to the file named
// by TARVIM_SIM_TRACE. Each stand-in also keeps the objects it handed out and,
// when the process exits, writes one "alive <object>" line per object never
// released, then "exit <stand-in>" (SIM_STAND_IN_NAME, set by the build).
#pragma once

#include <functional>
#include <string>

namespace sim {

// Whether a trace file was asked for. Hot paths test it before building a line.
bool tracing();

void trace(const std::string& line);

// Takes one reference away with `decrement` (it answers the count left) and
// writes "release <name> <left>" under the trace lock: two threads releasing
// one object are traced in the order its count went down. The caller deletes
// the object at 0, after this returns.
long tracedRelease(const std::string& name, const std::function<long()>& decrement);

// Names a new object ("context#1") and counts it alive.
std::string objectCreated(const std::string& kind);
void objectDestroyed(const std::string& name);

// Runs `hook` at exit before the alive objects are listed, without the trace
// lock: a stand-in lets go there of what it holds itself (a pending
// completion), so that what is left alive is what the module holds.
void beforeAliveReport(void (*hook)());

} // namespace sim
