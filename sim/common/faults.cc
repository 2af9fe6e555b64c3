#include "faults.h"

#include "scenario.h"
#include "trace.h"

#include <algorithm>
#include <map>
#include <mutex>

namespace sim {

bool injectFault(const std::string& call, int64_t& code) {
  const auto& failures = scenario().failures;
  if (failures.empty() && !tracing()) return false;
  static std::mutex mutex;
  static std::map<std::string, int64_t> calls;
  int64_t number = 0;
  {
    std::lock_guard<std::mutex> lock(mutex);
    number = ++calls[call];
  }
  if (number <= 3) trace("call " + call + " #" + std::to_string(number));
  auto found = failures.find(call);
  if (found == failures.end()) return false;
  const ScriptedFailure& failure = found->second;
  if (!failure.every && !(failure.from > 0 && number >= failure.from) &&
      std::find(failure.calls.begin(), failure.calls.end(), number) == failure.calls.end())
    return false;
  if (failure.hasCode) code = failure.code;
  trace("fault " + call + " #" + std::to_string(number) + " -> " + std::to_string(code));
  return true;
}

} // namespace sim
