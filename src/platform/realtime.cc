/*
 * Looks up the two MMCSS entry points of avrt.dll on first use and lets a thread join a task and
 * later leave it. The lookup is shared by the whole process, while the handle from a join stays
 * with the caller.
 */
#include "platform/realtime.h"

namespace tarvim {
namespace {

using SetCharacteristics = HANDLE(WINAPI*)(LPCWSTR task, LPDWORD taskIndex);
using RevertCharacteristics = BOOL(WINAPI*)(HANDLE task);

struct Avrt {
  SetCharacteristics set = nullptr;
  RevertCharacteristics revert = nullptr;
};

// Looked up once per process; the library stays loaded.
const Avrt& avrt() {
  static const Avrt functions = [] {
    Avrt found;
    HMODULE module = LoadLibraryExW(L"avrt.dll", nullptr, LOAD_LIBRARY_SEARCH_SYSTEM32);
    if (module == nullptr) return found;
    auto set = reinterpret_cast<SetCharacteristics>(
        reinterpret_cast<void*>(GetProcAddress(module, "AvSetMmThreadCharacteristicsW")));
    auto revert = reinterpret_cast<RevertCharacteristics>(
        reinterpret_cast<void*>(GetProcAddress(module, "AvRevertMmThreadCharacteristics")));
    // Both or neither: a join needs the matching revert to exist, so leaveMmcssTask can call it
    // unchecked for a handle that is not null.
    if (set != nullptr && revert != nullptr) found = {set, revert};
    return found;
  }();
  return functions;
}

} // namespace

HANDLE joinMmcssTask(const wchar_t* task) {
  const Avrt& functions = avrt();
  if (functions.set == nullptr) return nullptr;
  DWORD taskIndex = 0;
  return functions.set(task, &taskIndex);
}

void leaveMmcssTask(HANDLE task) {
  if (task != nullptr) avrt().revert(task);
}

} // namespace tarvim
