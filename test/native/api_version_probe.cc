// Loads the module file without registering it and prints what its
// node_api_module_get_api_version_v1 answers. Exits 2 when the file or the
// entry point cannot be found.
#include <cstdint>
#include <cstdio>

#if defined(_WIN32)
#include <windows.h>
#else
#include <dlfcn.h>
#endif

using GetApiVersion = int32_t (*)();

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: api_version_probe <module.node>\n");
    return 2;
  }
#if defined(_WIN32)
  HMODULE module = LoadLibraryA(argv[1]);
  void* entry =
      module ? reinterpret_cast<void*>(GetProcAddress(module, "node_api_module_get_api_version_v1"))
             : nullptr;
#else
  void* module = dlopen(argv[1], RTLD_LAZY | RTLD_LOCAL);
  void* entry = module ? dlsym(module, "node_api_module_get_api_version_v1") : nullptr;
#endif
  if (entry == nullptr) {
    std::fprintf(stderr, "api_version_probe: cannot load %s or find the entry point\n", argv[1]);
    return 2;
  }
  std::printf("%d\n", reinterpret_cast<GetApiVersion>(entry)());
  return 0;
}
