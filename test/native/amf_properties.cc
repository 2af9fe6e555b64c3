// Writes integer properties of one component of the stand-in AMF runtime,
// for the cases that check which values the runtime's property storage takes
// (values the module itself never writes). Prints one line a write:
// "<name> <value> -> <AMF_RESULT>".
//   amf_properties RUNTIME COMPONENT NAME=VALUE...
#include "amf/amf.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dlfcn.h>
#include <string>

int main(int argc, char** argv) {
  if (argc < 4) {
    std::fprintf(stderr, "usage: amf_properties RUNTIME COMPONENT NAME=VALUE...\n");
    return 2;
  }
  void* runtime = dlopen(argv[1], RTLD_NOW | RTLD_LOCAL);
  if (runtime == nullptr) {
    std::fprintf(stderr, "amf_properties: %s\n", dlerror());
    return 1;
  }
  auto init = reinterpret_cast<amf::AMFInit_Fn>(dlsym(runtime, amf::AMF_INIT_FUNCTION_NAME));
  amf::AMFFactory* factory = nullptr;
  amf::AMFContext* context = nullptr;
  amf::AMFComponent* component = nullptr;
  if (init == nullptr || init(amf::AMF_FULL_VERSION, &factory) != amf::AMF_OK ||
      factory->CreateContext(&context) != amf::AMF_OK) {
    std::fprintf(stderr, "amf_properties: no factory or context\n");
    return 1;
  }
  const std::string id = argv[2];
  const std::wstring wideId(id.begin(), id.end());
  if (factory->CreateComponent(context, wideId.c_str(), &component) != amf::AMF_OK) {
    std::fprintf(stderr, "amf_properties: no component %s\n", argv[2]);
    return 1;
  }
  for (int i = 3; i < argc; ++i) {
    const char* equals = std::strchr(argv[i], '=');
    if (equals == nullptr) return 2;
    const std::string name(argv[i], static_cast<size_t>(equals - argv[i]));
    const std::wstring wideName(name.begin(), name.end());
    const long long value = std::atoll(equals + 1);
    amf::AMF_RESULT result = component->SetProperty(wideName.c_str(), amf::variantInt64(value));
    std::printf("%s %lld -> %d\n", name.c_str(), value, result);
  }
  component->Terminate();
  component->Release();
  context->Terminate();
  context->Release();
  return 0;
}
