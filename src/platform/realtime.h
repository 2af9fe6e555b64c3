// Real-time scheduling of a worker thread through the Multimedia Class
// Scheduler Service, so that a busy machine (a game's CPU load) does not make
// capture and audio jitter. avrt.dll is loaded at run time: a machine without
// it runs the worker at normal priority.
#pragma once

#include "platform/os.h"

namespace tarvim {

// Joins the calling thread to the MMCSS task ("Capture", "Audio"); null when
// MMCSS is not there or refused.
HANDLE joinMmcssTask(const wchar_t* task);

// Leaves the task joined by joinMmcssTask on the same thread; null does nothing.
void leaveMmcssTask(HANDLE task);

// Holds the calling thread in an MMCSS task for a scope.
class MmcssScope {
public:
  explicit MmcssScope(const wchar_t* task) : task_(joinMmcssTask(task)) {}
  ~MmcssScope() { leaveMmcssTask(task_); }
  MmcssScope(const MmcssScope&) = delete;
  MmcssScope& operator=(const MmcssScope&) = delete;

private:
  HANDLE task_;
};

} // namespace tarvim
