#include "platform/process_name.h"

#include "loopback/audio_decisions.h"
#include "platform/handle.h"

namespace tarvim {

// The path is read as UTF-16, so names outside the narrow code page arrive
// intact; a path that does not fit 260 units (terminator included) gives "?".
std::string processImageName(DWORD pid) {
  if (pid == 0) return "?";
  UniqueHandle process(OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, pid));
  if (!process) return "?";
  WCHAR path[MAX_PATH] = {};
  DWORD length = MAX_PATH;
  if (!QueryFullProcessImageNameW(process.get(), 0, path, &length) || length == 0) return "?";
  int bytes =
      WideCharToMultiByte(CP_UTF8, 0, path, static_cast<int>(length), nullptr, 0, nullptr, nullptr);
  if (bytes <= 0) return "?";
  std::string utf8(static_cast<size_t>(bytes), '\0');
  WideCharToMultiByte(CP_UTF8, 0, path, static_cast<int>(length), &utf8[0], bytes, nullptr,
                      nullptr);
  return executableName(utf8);
}

} // namespace tarvim
