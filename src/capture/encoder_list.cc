#include "capture/encoder_list.h"

#include "addon/calls.h"
#include "amf/gpu.h"
#include "amf/loader.h"
#include "capture/encoders/mf_encoder.h"
#include "platform/media_foundation.h"

#include <cstdio>
#include <thread>
#include <vector>

namespace tarvim {
namespace {

constexpr const char* kNoEncoder = "Nenhum codificador H.264 (Media Foundation) encontrado";
// What withMediaFoundation answers when its thread could not start.
constexpr HRESULT kNoThread = E_OUTOFMEMORY;

struct EncoderEntry {
  const char* api;
  std::string name;
  bool hardware = false;
  bool ok = false;
  std::string reason;
  std::string adapter; // the adapter a hardware transform says it belongs to; "" when it does not
};

std::string adapterNamed(const LUID& luid) {
  ComRef<IDXGIAdapter1> adapter;
  DXGI_ADAPTER_DESC1 desc{};
  if (!findAdapter(luid, adapter) || FAILED(adapter->GetDesc1(&desc))) return "";
  return adapterName(desc);
}

std::string withCode(const char* text, HRESULT hr) {
  char code[16];
  std::snprintf(code, sizeof code, "0x%08X", static_cast<unsigned>(hr));
  return std::string(text) + " (" + code + ")";
}

// Runs `work` on a thread of its own, in the multithreaded apartment with
// Media Foundation started: the caller's thread keeps whatever apartment
// it has (an application's main thread is often single-threaded).
template <typename Work> HRESULT withMediaFoundation(Work work) {
  const MediaFoundation* mf = mediaFoundation();
  if (mf == nullptr) return E_NOTIMPL;
  HRESULT started = E_FAIL;
  try {
    std::thread worker([&] {
      HRESULT com = CoInitializeEx(nullptr, COINIT_MULTITHREADED);
      started = mf->MFStartup(kMfVersion, kMfStartupLite);
      if (SUCCEEDED(started)) {
        work();
        mf->MFShutdown();
      }
      if (SUCCEEDED(com)) CoUninitialize();
    });
    worker.join();
  } catch (...) { // no thread to be had
    return kNoThread;
  }
  return started;
}

// Why no transform was found: no Media Foundation, no thread, a failed
// MFStartup or MFTEnumEx, or none installed.
std::string noEncoderReason(HRESULT started, HRESULT found) {
  if (mediaFoundation() == nullptr) return kNoMediaFoundation;
  if (started == kNoThread) return "Thread nao iniciou";
  if (FAILED(started)) return withCode("MFStartup falhou", started);
  if (FAILED(found)) return withCode("MFTEnumEx falhou", found);
  return kNoEncoder;
}

// An encoder is usable when it activates and has the controls the stream
// uses (ICodecAPI); it is shut down again at once.
void checkCandidate(EncoderCandidate& candidate, EncoderEntry& entry) {
  ComRef<IMFTransform> transform;
  HRESULT hr = candidate.activate->ActivateObject(kIidMfTransform, transform.putVoid());
  if (FAILED(hr) || !transform) {
    entry.reason = withCode("Encoder ActivateObject falhou", FAILED(hr) ? hr : E_FAIL);
  } else {
    ComRef<ICodecAPI> codec;
    hr = transform->QueryInterface(kIidCodecApi, codec.putVoid());
    entry.ok = SUCCEEDED(hr) && codec;
    if (!entry.ok)
      entry.reason = withCode("Encoder QueryInterface(ICodecAPI) falhou", FAILED(hr) ? hr : E_FAIL);
    codec.reset();
    ComRef<IMFShutdown> shutdown;
    if (SUCCEEDED(transform->QueryInterface(kIidMfShutdown, shutdown.putVoid())) && shutdown)
      shutdown->Shutdown();
  }
  transform.reset();
  candidate.activate->ShutdownObject();
}

std::vector<EncoderEntry> listMediaFoundationEncoders() {
  std::vector<EncoderEntry> entries;
  HRESULT found = S_OK;
  HRESULT started = withMediaFoundation([&] {
    std::vector<EncoderCandidate> candidates;
    found = findH264Encoders(candidates);
    for (EncoderCandidate& candidate : candidates) {
      EncoderEntry entry{"mediafoundation", candidate.name, candidate.hardware, false, "", ""};
      if (candidate.hasAdapter) entry.adapter = adapterNamed(candidate.adapter);
      checkCandidate(candidate, entry);
      entries.push_back(std::move(entry));
    }
  });
  if (entries.empty()) {
    EncoderEntry none{"mediafoundation", "", false, false, "", ""};
    none.reason = noEncoderReason(started, found);
    entries.push_back(std::move(none));
  }
  return entries;
}

Napi::Value listEncoders(const Napi::CallbackInfo& info) {
  Napi::Env env = info.Env();
  std::vector<EncoderEntry> entries;
  EncoderEntry amf{"amf", "AMD AMF", true, false, "", ""};
  amf.ok = amfAvailable();
  if (!amf.ok)
    amf.reason = amfLoaderGet() == nullptr ? "AMF nao inicializou (driver AMD?)"
                                           : "O monitor principal nao esta numa placa AMD";
  entries.push_back(std::move(amf));
  for (EncoderEntry& entry : listMediaFoundationEncoders())
    entries.push_back(std::move(entry));
  Napi::Array list = Napi::Array::New(env, entries.size());
  for (uint32_t i = 0; i < entries.size(); ++i) {
    Napi::Object item = Napi::Object::New(env);
    item.Set("api", entries[i].api);
    item.Set("name", entries[i].name);
    item.Set("hardware", entries[i].hardware);
    item.Set("ok", entries[i].ok);
    if (!entries[i].ok) item.Set("reason", entries[i].reason);
    if (!entries[i].adapter.empty()) item.Set("adapter", entries[i].adapter);
    list.Set(i, item);
  }
  return list;
}

} // namespace

bool mediaFoundationHasEncoder(CodecChoice, std::string& why) {
  size_t count = 0;
  HRESULT found = S_OK;
  HRESULT started = withMediaFoundation([&] {
    std::vector<EncoderCandidate> candidates;
    found = findH264Encoders(candidates);
    count = candidates.size();
  });
  if (count > 0) return true;
  why = noEncoderReason(started, found);
  return false;
}

Napi::Object registerEncoderGroup(Napi::Env env, Napi::Object exports) {
  exportFunction(env, exports, "listEncoders", listEncoders);
  return exports;
}

} // namespace tarvim
