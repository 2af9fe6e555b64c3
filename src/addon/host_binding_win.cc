// Binds the module's Node-API imports to whatever process loaded it.
//
// The module imports Node-API from "node.exe" through delayed imports. The
// host may be node.exe, an application embedding Node under another file
// name, or a host that carries Node-API in node.dll or nw.dll, so the first
// call of each function asks this hook where to find it.
#include "platform/os.h"

#include <delayimp.h>

#include <cstring>
#include <initializer_list>

namespace {

bool isNodeExe(LPCSTR dll) { return dll != nullptr && _stricmp(dll, "node.exe") == 0; }

FARPROC WINAPI bindToHost(unsigned notification, PDelayLoadInfo info) {
  if (!isNodeExe(info->szDll)) return nullptr;
  HMODULE nodeDll = GetModuleHandleA("node.dll");
  HMODULE nwDll = GetModuleHandleA("nw.dll");
  if (notification == dliNotePreLoadLibrary) {
    // Never load a file called node.exe: the running process is the host.
    HMODULE host = nodeDll != nullptr ? nodeDll : GetModuleHandleA(nullptr);
    return reinterpret_cast<FARPROC>(host);
  }
  if (notification == dliNotePreGetProcAddress && info->dlp.fImportByName) {
    for (HMODULE module : {nodeDll, nwDll, info->hmodCur}) {
      if (module == nullptr) continue;
      if (FARPROC function = GetProcAddress(module, info->dlp.szProcName)) return function;
    }
  }
  return nullptr;
}

} // namespace

// Declared by delayimp.h; this definition replaces the runtime's empty one.
PfnDliHook __pfnDliNotifyHook2 = bindToHost;
