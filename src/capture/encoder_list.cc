#include "capture/encoder_list.h"

#include "addon/calls.h"
#include "amf/codec_support.h"
#include "amf/gpu.h"
#include "amf/loader.h"
#include "capture/encoders/mf_encoder.h"
#include "platform/media_foundation.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <thread>
#include <vector>

namespace tarvim {
namespace {

// What withMediaFoundation answers when its thread could not start.
constexpr HRESULT kNoThread = E_OUTOFMEMORY;

struct EncoderEntry {
  const char* api = "";
  std::string name;
  bool hardware = false;
  bool ok = false;
  std::string reason;
  std::string adapter; // the adapter a hardware transform says it belongs to; "" when it does not
  // A transform's codec and the depths it takes pictures at (8: NV12, 10: P010).
  bool hasCodec = false;
  VideoCodec codec = VideoCodec::H264;
  std::vector<int32_t> bitDepths;
  GUID clsid{};
};

EncoderEntry entryOf(const char* api, const std::string& name, bool hardware) {
  EncoderEntry entry;
  entry.api = api;
  entry.name = name;
  entry.hardware = hardware;
  return entry;
}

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
std::string noEncoderReason(HRESULT started, HRESULT found, CodecChoice codec) {
  if (mediaFoundation() == nullptr) return kNoMediaFoundation;
  if (started == kNoThread) return "Thread nao iniciou";
  if (FAILED(started)) return withCode("MFStartup falhou", started);
  if (FAILED(found)) return withCode("MFTEnumEx falhou", found);
  return noEncoderFound(codec);
}

bool sameTransform(const EncoderEntry& entry, const EncoderCandidate& candidate) {
  static const GUID none{};
  if (std::memcmp(&candidate.clsid, &none, sizeof none) != 0)
    return std::memcmp(&entry.clsid, &candidate.clsid, sizeof none) == 0;
  return entry.name == candidate.name && entry.hardware == candidate.hardware;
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

// Every codec's transforms, each listed once with the depths it was found
// for (by NV12 and by P010 input), each checked once.
std::vector<EncoderEntry> listMediaFoundationEncoders() {
  std::vector<EncoderEntry> entries;
  HRESULT found = S_OK;
  HRESULT started = withMediaFoundation([&] {
    for (VideoCodec codec : {VideoCodec::H264, VideoCodec::Hevc, VideoCodec::Av1})
      for (int32_t depth : {8, 10}) {
        if (codec == VideoCodec::H264 && depth == 10) continue;
        std::vector<EncoderCandidate> candidates;
        HRESULT hr = findEncoders(CodecChoice{codec, depth}, candidates);
        if (codec == VideoCodec::H264) found = hr;
        for (EncoderCandidate& candidate : candidates) {
          auto known = std::find_if(entries.begin(), entries.end(), [&](const EncoderEntry& e) {
            return e.codec == codec && sameTransform(e, candidate);
          });
          if (known != entries.end()) {
            known->bitDepths.push_back(depth);
            continue;
          }
          EncoderEntry entry = entryOf("mediafoundation", candidate.name, candidate.hardware);
          entry.hasCodec = true;
          entry.codec = codec;
          entry.bitDepths.push_back(depth);
          entry.clsid = candidate.clsid;
          if (candidate.hasAdapter) entry.adapter = adapterNamed(candidate.adapter);
          checkCandidate(candidate, entry);
          entries.push_back(std::move(entry));
        }
      }
  });
  if (entries.empty()) {
    EncoderEntry none = entryOf("mediafoundation", "", false);
    none.reason = noEncoderReason(started, found, CodecChoice{});
    entries.push_back(std::move(none));
  }
  return entries;
}

void describeTransformCodec(Napi::Env env, const EncoderEntry& entry, Napi::Object item) {
  Napi::Array codecs = Napi::Array::New(env);
  Napi::Object depths = Napi::Object::New(env);
  if (entry.hasCodec) {
    codecs.Set(0u, codecName(entry.codec));
    Napi::Array bits = Napi::Array::New(env, entry.bitDepths.size());
    for (uint32_t i = 0; i < entry.bitDepths.size(); ++i)
      bits.Set(i, entry.bitDepths[i]);
    depths.Set(codecName(entry.codec), bits);
  }
  item.Set("codecs", codecs);
  item.Set("bitDepths", depths);
}

Napi::Value listEncoders(const Napi::CallbackInfo& info) {
  Napi::Env env = info.Env();
  std::vector<EncoderEntry> entries;
  EncoderEntry amf = entryOf("amf", "AMD AMF", true);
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
    if (std::strcmp(entries[i].api, "amf") == 0)
      describeAmfCodecs(env, item);
    else
      describeTransformCodec(env, entries[i], item);
    list.Set(i, item);
  }
  return list;
}

} // namespace

bool mediaFoundationHasEncoder(CodecChoice codec, std::string& why) {
  size_t count = 0;
  HRESULT found = S_OK;
  HRESULT started = withMediaFoundation([&] {
    std::vector<EncoderCandidate> candidates;
    found = findEncoders(codec, candidates);
    count = candidates.size();
  });
  if (count > 0) return true;
  why = noEncoderReason(started, found, codec);
  return false;
}

Napi::Object registerEncoderGroup(Napi::Env env, Napi::Object exports) {
  exportFunction(env, exports, "listEncoders", listEncoders);
  return exports;
}

} // namespace tarvim
