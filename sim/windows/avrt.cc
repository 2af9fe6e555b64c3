// Stand-in avrt.dll: the Multimedia Class Scheduler Service's thread calls.
// A thread joins a task by name and leaves it with the handle it was given;
// the trace shows both, so a test sees that every join is left.
#include "avrt.h"

#include "faults.h"
#include "scenario.h"
#include "trace.h"

#include <cstring>
#include <mutex>
#include <set>
#include <string>

namespace sim {
namespace {

// Stands for the loaded library: GetProcAddress recognises it.
char moduleToken;

// The tasks a Windows installation lists under its MMCSS profile.
const char* const kTasks[] = {"Audio",    "Capture",   "Distribution",  "Games",
                              "Playback", "Pro Audio", "Window Manager"};

struct Joined {
  std::string task;
};

std::mutex joinedMutex;
std::set<Joined*> joined; // handles not yet reverted

HANDLE WINAPI setCharacteristics(LPCWSTR taskName, LPDWORD taskIndex) {
  std::string task = taskName != nullptr ? wideToUtf8(taskName) : std::string();
  bool known = false;
  for (const char* name : kTasks)
    known = known || task == name;
  if (!known || taskIndex == nullptr || injectFault("AvSetMmThreadCharacteristicsW")) {
    trace("AvSetMmThreadCharacteristicsW " + task + " -> refused");
    return nullptr;
  }
  *taskIndex = 1;
  auto* handle = new Joined{task};
  {
    std::lock_guard<std::mutex> lock(joinedMutex);
    joined.insert(handle);
  }
  trace("AvSetMmThreadCharacteristicsW " + task + " -> joined");
  return handle;
}

BOOL WINAPI revertCharacteristics(HANDLE task) {
  auto* handle = static_cast<Joined*>(task);
  {
    std::lock_guard<std::mutex> lock(joinedMutex);
    if (joined.erase(handle) == 0) {
      trace("AvRevertMmThreadCharacteristics unknown handle");
      return FALSE;
    }
  }
  trace("AvRevertMmThreadCharacteristics " + handle->task);
  delete handle;
  return TRUE;
}

} // namespace

HMODULE loadAvrt() {
  bool present = scenario().avrt && !injectFault("LoadLibraryExW avrt.dll");
  trace(std::string("LoadLibraryExW avrt.dll -> ") + (present ? "loaded" : "failed"));
  return present ? reinterpret_cast<HMODULE>(&moduleToken) : nullptr;
}

bool isAvrt(HMODULE module) {
  return module == reinterpret_cast<HMODULE>(&moduleToken);
}

FARPROC avrtProc(const char* name) {
  if (std::strcmp(name, "AvSetMmThreadCharacteristicsW") == 0)
    return reinterpret_cast<FARPROC>(reinterpret_cast<void*>(&setCharacteristics));
  if (std::strcmp(name, "AvRevertMmThreadCharacteristics") == 0)
    return reinterpret_cast<FARPROC>(reinterpret_cast<void*>(&revertCharacteristics));
  return nullptr;
}

} // namespace sim
