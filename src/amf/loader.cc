#include "amf/loader.h"

#include "amf/gpu.h"
#include "amf/trial_encoder.h"
#include "platform/com_ref.h"
#include "platform/os.h"

#include <atomic>
#include <mutex>

namespace tarvim {
namespace {

// Exports of several JavaScript environments (worker threads) may make the
// first call at the same moment, so the first load and the first check run
// under a lock; once set, the answers are read without one.
std::atomic<amf::AMFFactory*> loadedFactory{nullptr};
std::mutex loadMutex;

constexpr int32_t kUnknown = -1;
std::atomic<int32_t> availability{kUnknown};
std::mutex availabilityMutex;

amf::AMFFactory* loadRuntime() {
  // The driver installs the runtime in the system directory. Searching only
  // there keeps a DLL planted in the application folder, the current
  // directory or PATH from running inside the application.
  HMODULE library = LoadLibraryExW(L"amfrt64.dll", nullptr, LOAD_LIBRARY_SEARCH_SYSTEM32);
  if (library == nullptr) return nullptr;
  FARPROC entry = GetProcAddress(library, amf::AMF_INIT_FUNCTION_NAME);
  if (entry == nullptr) return nullptr;
  auto init = reinterpret_cast<amf::AMFInit_Fn>(reinterpret_cast<void*>(entry));
  amf::AMFFactory* factory = nullptr;
  if (init(amf::AMF_FULL_VERSION, &factory) != amf::AMF_OK) return nullptr;
  return factory;
}

bool primaryDisplayIsAmd() {
  for (const DXGI_ADAPTER_DESC1& record : scanPrimaryOutputs())
    if (record.VendorId == kVendorAmd) return true;
  return false;
}

bool encoderOpensOnPrimaryAdapter() {
  amf::AMFFactory* factory = amfLoaderGet();
  if (factory == nullptr) return false;
  // The runtime is loaded first, so a machine without it never walks DXGI.
  if (!primaryDisplayIsAmd()) return false;

  ComRef<amf::AMFContext> context;
  if (factory->CreateContext(context.put()) != amf::AMF_OK || !context) return false;
  bool opened = false;
  if (context->InitDX11(nullptr, amf::AMF_DX11_0) == amf::AMF_OK)
    opened = tryEncoder(factory, context.get(), {640, 480, 30, 2000000}) == amf::AMF_OK;
  context->Terminate();
  return opened;
}

} // namespace

amf::AMFFactory* amfLoaderGet() {
  if (amf::AMFFactory* factory = loadedFactory.load(std::memory_order_acquire)) return factory;
  std::lock_guard<std::mutex> lock(loadMutex);
  if (amf::AMFFactory* factory = loadedFactory.load(std::memory_order_acquire)) return factory;
  amf::AMFFactory* factory = loadRuntime();
  if (factory != nullptr) loadedFactory.store(factory, std::memory_order_release);
  return factory;
}

bool amfAvailable() {
  int32_t state = availability.load(std::memory_order_acquire);
  if (state != kUnknown) return state == 1;
  std::lock_guard<std::mutex> lock(availabilityMutex);
  state = availability.load(std::memory_order_acquire);
  if (state != kUnknown) return state == 1;
  bool available = encoderOpensOnPrimaryAdapter();
  availability.store(available ? 1 : 0, std::memory_order_release);
  return available;
}

} // namespace tarvim
