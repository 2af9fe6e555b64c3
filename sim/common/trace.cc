#include "trace.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <set>
#include <string>
#include <vector>

namespace sim {
namespace {

struct TraceFile {
  std::mutex mutex;
  std::FILE* file = nullptr;
  bool opened = false;
  std::set<std::string> alive;
  int nextId = 1;

  std::vector<std::string> only; // TARVIM_SIM_TRACE_ONLY: comma-separated line prefixes
  std::vector<void (*)()> exitHooks;

  void writeLocked(const std::string& line) {
    if (!opened) {
      opened = true;
      const char* path = std::getenv("TARVIM_SIM_TRACE");
      if (path != nullptr && *path != '\0') file = std::fopen(path, "ab");
      const char* prefixes = std::getenv("TARVIM_SIM_TRACE_ONLY");
      for (std::string rest = prefixes != nullptr ? prefixes : ""; !rest.empty();) {
        size_t comma = rest.find(',');
        only.push_back(rest.substr(0, comma));
        rest = comma == std::string::npos ? "" : rest.substr(comma + 1);
      }
    }
    if (file == nullptr) return;
    if (!only.empty() && std::none_of(only.begin(), only.end(), [&](const std::string& prefix) {
          return line.compare(0, prefix.size(), prefix) == 0;
        }))
      return;
    std::fputs(line.c_str(), file);
    std::fputc('\n', file);
    std::fflush(file);
  }

  // Runs when the library is unloaded at process exit.
  ~TraceFile() {
    std::vector<void (*)()> hooks;
    {
      std::lock_guard<std::mutex> lock(mutex);
      hooks.swap(exitHooks);
    }
    for (auto hook : hooks)
      hook();
    std::lock_guard<std::mutex> lock(mutex);
    for (const std::string& name : alive)
      writeLocked("alive " + name);
    writeLocked("exit " SIM_STAND_IN_NAME);
    if (file != nullptr) std::fclose(file);
  }
};

TraceFile& traceFile() {
  static TraceFile instance;
  return instance;
}

} // namespace

bool tracing() {
  static const bool wanted = [] {
    const char* path = std::getenv("TARVIM_SIM_TRACE");
    return path != nullptr && *path != '\0';
  }();
  return wanted;
}

void trace(const std::string& line) {
  if (!tracing()) return;
  TraceFile& t = traceFile();
  std::lock_guard<std::mutex> lock(t.mutex);
  t.writeLocked(line);
}

long tracedRelease(const std::string& name, const std::function<long()>& decrement) {
  TraceFile& t = traceFile();
  std::lock_guard<std::mutex> lock(t.mutex);
  long left = decrement();
  t.writeLocked("release " + name + " " + std::to_string(left));
  return left;
}

std::string objectCreated(const std::string& kind) {
  if (!tracing()) return kind;
  TraceFile& t = traceFile();
  std::lock_guard<std::mutex> lock(t.mutex);
  std::string name = kind + "#" + std::to_string(t.nextId++);
  t.alive.insert(name);
  t.writeLocked("create " + name);
  return name;
}

void objectDestroyed(const std::string& name) {
  if (!tracing()) return;
  TraceFile& t = traceFile();
  std::lock_guard<std::mutex> lock(t.mutex);
  t.alive.erase(name);
}

void beforeAliveReport(void (*hook)()) {
  if (!tracing()) return;
  TraceFile& t = traceFile();
  std::lock_guard<std::mutex> lock(t.mutex);
  t.exitHooks.push_back(hook);
}

} // namespace sim
