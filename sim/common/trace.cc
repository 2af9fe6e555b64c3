#include "trace.h"

#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <set>

namespace sim {
namespace {

struct TraceFile {
  std::mutex mutex;
  std::FILE* file = nullptr;
  bool opened = false;
  std::set<std::string> alive;
  int nextId = 1;

  void writeLocked(const std::string& line) {
    if (!opened) {
      opened = true;
      const char* path = std::getenv("TARVIM_SIM_TRACE");
      if (path != nullptr && *path != '\0') file = std::fopen(path, "ab");
    }
    if (file == nullptr) return;
    std::fputs(line.c_str(), file);
    std::fputc('\n', file);
    std::fflush(file);
  }

  // Runs when the library is unloaded at process exit.
  ~TraceFile() {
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

void trace(const std::string& line) {
  TraceFile& t = traceFile();
  std::lock_guard<std::mutex> lock(t.mutex);
  t.writeLocked(line);
}

std::string objectCreated(const std::string& kind) {
  TraceFile& t = traceFile();
  std::lock_guard<std::mutex> lock(t.mutex);
  std::string name = kind + "#" + std::to_string(t.nextId++);
  t.alive.insert(name);
  t.writeLocked("create " + name);
  return name;
}

void objectDestroyed(const std::string& name) {
  TraceFile& t = traceFile();
  std::lock_guard<std::mutex> lock(t.mutex);
  t.alive.erase(name);
}

} // namespace sim
