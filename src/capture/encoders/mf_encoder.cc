#include "capture/encoders/mf_encoder.h"

#include "amf/gpu.h"
#include "capture/compositor/colour.h"
#include "capture/encoders/bitstream.h"
#include "capture/encoders/encoder_thread.h"
#include "platform/clock.h"
#include "platform/media_foundation.h"

#include <cstring>

namespace tarvim {
namespace {

// How long a stop waits for the frames an encoder still holds.
constexpr int64_t kDrainMs = 500;

VARIANT numberValue(uint32_t value) {
  VARIANT v;
  std::memset(&v, 0, sizeof v);
  v.vt = VT_UI4;
  v.ulVal = value;
  return v;
}

VARIANT flagValue() {
  VARIANT v;
  std::memset(&v, 0, sizeof v);
  v.vt = VT_BOOL;
  v.boolVal = VARIANT_TRUE;
  return v;
}

HRESULT setCodecValue(ICodecAPI* codec, const GUID& api, uint32_t value) {
  VARIANT v = numberValue(value);
  return codec->SetValue(&api, &v);
}

// A control the stream does without where the transform lacks it: S_FALSE
// from IsSupported means it has not got it; any other answer leaves it to
// SetValue. True when it took the value.
bool setOptionalControl(ICodecAPI* codec, const GUID& api, VARIANT value) {
  if (codec->IsSupported(&api) == S_FALSE) return false;
  return SUCCEEDED(codec->SetValue(&api, &value));
}

// level_idc of the first SPS in Annex-B bytes (H.264 level times ten), 0 if none.
int64_t spsLevel(const uint8_t* bytes, size_t size) {
  for (size_t i = 0; i + 6 < size; ++i)
    if (bytes[i] == 0 && bytes[i + 1] == 0 && bytes[i + 2] == 1) {
      if ((bytes[i + 3] & 0x1f) == 7) return bytes[i + 6];
      i += 2;
    }
  return 0;
}

// The level an H.264 transform chose, where its output type does not say.
void noteSpsLevel(MfPipeline& p, const std::vector<uint8_t>& bytes) {
  if (p.levelFromType || p.codecChoice.codec != VideoCodec::H264) return;
  int64_t level = spsLevel(bytes.data(), bytes.size());
  if (level > 0) p.level = level;
}

// The headers as the output type carries them (MF_MT_MPEG_SEQUENCE_HEADER),
// kept where they can go in band: Annex-B parameter sets, or AV1 OBUs with
// a sequence header (out of an AV1 configuration record, whose four bytes
// come before them, when the transform gives one).
void readSequenceHeader(MfPipeline& p) {
  ComRef<IMFMediaType> type;
  UINT32 size = 0;
  if (FAILED(p.encoder->GetOutputCurrentType(0, type.put())) || !type ||
      FAILED(type->GetBlobSize(kMtMpegSequenceHeader, &size)) || size == 0)
    return;
  std::vector<uint8_t> header(size);
  if (FAILED(type->GetBlob(kMtMpegSequenceHeader, header.data(), size, &size))) return;
  header.resize(size);
  if (p.codecChoice.codec == VideoCodec::Av1 && size > 4 && header[0] == 0x81)
    header.erase(header.begin(), header.begin() + 4);
  if (p.codecChoice.codec != VideoCodec::H264 &&
      readHeaders(p.codecChoice.codec, header.data(), header.size()).codecString.empty())
    return;
  p.sequenceHeader = std::move(header);
  noteSpsLevel(p, p.sequenceHeader);
}

// MF_MT_MPEG2_LEVEL of an H.264 output type in force, where the transform
// set it.
void readOutputLevel(MfPipeline& p) {
  if (p.codecChoice.codec != VideoCodec::H264) return;
  ComRef<IMFMediaType> type;
  UINT32 level = 0;
  if (SUCCEEDED(p.encoder->GetOutputCurrentType(0, type.put())) && type &&
      SUCCEEDED(type->GetUINT32(kMtMpeg2Level, &level)) && level > 0) {
    p.level = level;
    p.levelFromType = true;
  }
}

std::string transformName(IMFActivate* activate, VideoCodec codec) {
  LPWSTR text = nullptr;
  UINT32 length = 0;
  std::string name;
  if (SUCCEEDED(activate->GetAllocatedString(kMftFriendlyName, &text, &length)) && text) {
    name = utf16ToUtf8(text, length, 255);
    CoTaskMemFree(text);
    return name;
  }
  // Not every activation object carries the name: the registration does.
  GUID clsid{};
  if (SUCCEEDED(activate->GetGUID(kMftTransformClsid, &clsid)) &&
      SUCCEEDED(mediaFoundation()->MFTGetInfo(clsid, &text, nullptr, nullptr, nullptr, nullptr,
                                              nullptr)) &&
      text) {
    name = utf16ToUtf8(text, 255, 255);
    CoTaskMemFree(text);
  }
  return name.empty() ? std::string(codecTitle(codec)) + " Encoder MFT" : name;
}

// The adapter a hardware transform's activation object names, if it does.
bool adapterOf(IMFActivate* activate, LUID& luid) {
  UINT32 size = 0;
  return SUCCEEDED(activate->GetBlob(kMftEnumAdapterLuid, reinterpret_cast<UINT8*>(&luid),
                                     sizeof luid, &size)) &&
         size == sizeof luid;
}

const GUID& codecSubtype(VideoCodec codec) {
  switch (codec) {
  case VideoCodec::Hevc:
    return kVideoFormatHevc;
  case VideoCodec::Av1:
    return kVideoFormatAv1;
  default:
    return kVideoFormatH264;
  }
}

// MF_MT_MPEG2_PROFILE of the output type: H.264 High, else Main 4:2:0 at
// the stream's depth.
uint32_t codecProfile(CodecChoice codec) {
  bool ten = codec.bitDepth == 10;
  switch (codec.codec) {
  case VideoCodec::Hevc:
    return ten ? kHevcProfileMain10 : kHevcProfileMain;
  case VideoCodec::Av1:
    return ten ? kAv1ProfileMain10 : kAv1ProfileMain8;
  default:
    return kH264ProfileHigh;
  }
}

// With `adapter`, the hardware transforms of that adapter only (MFTEnum2),
// where the system can say; otherwise every one MFTEnumEx lists.
HRESULT enumerate(CodecChoice codec, uint32_t flags, bool hardware, const LUID* adapter,
                  std::vector<EncoderCandidate>& found) {
  const MediaFoundation* mf = mediaFoundation();
  MFT_REGISTER_TYPE_INFO input{kMediaTypeVideo, pictureSubtype(codec)};
  MFT_REGISTER_TYPE_INFO output{kMediaTypeVideo, codecSubtype(codec.codec)};
  IMFActivate** activates = nullptr;
  UINT32 count = 0;
  HRESULT hr = E_NOTIMPL;
  ComRef<IMFAttributes> filter;
  if (adapter != nullptr && mf->MFTEnum2 != nullptr &&
      SUCCEEDED(mf->MFCreateAttributes(filter.put(), 1)) && filter &&
      SUCCEEDED(filter->SetBlob(kMftEnumAdapterLuid, reinterpret_cast<const UINT8*>(adapter),
                                sizeof *adapter)))
    hr = mf->MFTEnum2(kMftCategoryVideoEncoder, flags | kMftEnumSortAndFilter, &input, &output,
                      filter.get(), &activates, &count);
  // A driver that registers its transforms with no adapter has none listed
  // for it: then every one is.
  if (SUCCEEDED(hr) && count == 0) {
    CoTaskMemFree(activates);
    activates = nullptr;
    hr = E_NOTIMPL;
  }
  if (hr == E_NOTIMPL)
    hr = mf->MFTEnumEx(kMftCategoryVideoEncoder, flags | kMftEnumSortAndFilter, &input, &output,
                       &activates, &count);
  if (FAILED(hr)) return hr;
  for (UINT32 i = 0; i < count; ++i) {
    if (activates[i] == nullptr) continue;
    EncoderCandidate candidate;
    *candidate.activate.put() = activates[i]; // the array's reference
    candidate.name = transformName(activates[i], codec.codec);
    activates[i]->GetGUID(kMftTransformClsid, &candidate.clsid);
    candidate.hardware = hardware;
    candidate.hasAdapter = hardware && adapterOf(activates[i], candidate.adapter);
    found.push_back(std::move(candidate));
  }
  CoTaskMemFree(activates);
  return S_OK;
}

// The codec properties the stream needs, set before the media types (a
// transform may fix its rate control when the output type is set). Rate
// control and bit rate are required; low latency, the key-frame spacing and
// no B pictures are taken where the transform has them.
bool writeControls(MfPipeline& p, const EncoderControls& c) {
  struct Write {
    HRESULT hr;
    const char* call;
  } writes[] = {
      {setCodecValue(p.codec.get(), kCodecRateControlMode, kRateControlCbr),
       "Encoder SetValue(AVEncCommonRateControlMode) falhou"},
      {setCodecValue(p.codec.get(), kCodecMeanBitRate, static_cast<uint32_t>(c.bitrate)),
       "Encoder SetValue(AVEncCommonMeanBitRate) falhou"},
  };
  for (const Write& w : writes)
    if (FAILED(w.hr)) return failed(p, w.call, w.hr);
  p.bitrate = c.bitrate;
  p.bitrateRefused = false;
  p.lowLatency = setOptionalControl(p.codec.get(), kCodecLowLatencyMode, flagValue());
  // Key frames are forced by the loop; the transform's own spacing, where
  // it has the property, is no shorter than the loop's.
  setOptionalControl(p.codec.get(), kCodecGopSize,
                     numberValue(transformGopSize(c.keyframeInterval, c.fps)));
  // Pictures leave in the order they were taken: no B pictures.
  setOptionalControl(p.codec.get(), kCodecBPictureCount, numberValue(0));
  return true;
}

bool configureEncoder(MfPipeline& p, FrameSize out, const EncoderControls& c) {
  p.codecChoice = c.codec;
  HRESULT hr = p.activate->ActivateObject(kIidMfTransform, p.encoder.putVoid());
  if (FAILED(hr) || !p.encoder) return failed(p, "Encoder ActivateObject falhou", hr);
  ComRef<IMFAttributes> attributes;
  UINT32 async = 0;
  if (SUCCEEDED(p.encoder->GetAttributes(attributes.put())) && attributes &&
      SUCCEEDED(attributes->GetUINT32(kTransformAsync, &async)) && async != 0) {
    // An asynchronous transform refuses every call until it is unlocked.
    hr = attributes->SetUINT32(kTransformAsyncUnlock, 1);
    if (FAILED(hr)) return failed(p, "Encoder MF_TRANSFORM_ASYNC_UNLOCK falhou", hr);
    hr = p.encoder->QueryInterface(kIidMfMediaEventGenerator, p.events.putVoid());
    if (FAILED(hr) || !p.events)
      return failed(p, "Encoder QueryInterface(IMFMediaEventGenerator) falhou", hr);
    p.async = true;
  }
  hr = p.encoder->QueryInterface(kIidCodecApi, p.codec.putVoid());
  if (FAILED(hr) || !p.codec) return failed(p, "Encoder QueryInterface(ICodecAPI) falhou", hr);
  // GPU frames where the processor and this transform both work on D3D11,
  // told before the media types; otherwise (or where it refuses) system memory.
  p.onGpu = p.deviceManager && d3d11Aware(p.encoder.get()) &&
            SUCCEEDED(p.encoder->ProcessMessage(
                MFT_MESSAGE_SET_D3D_MANAGER, reinterpret_cast<ULONG_PTR>(p.deviceManager.get())));
  if (!writeControls(p, c)) return false;

  // The level is left to the transform (it picks one for the size, rate and
  // bit rate); what it chose is read back once the types are set.
  p.level = 0;
  p.levelFromType = false;
  ComRef<IMFMediaType> type;
  hr = videoType(codecSubtype(c.codec.codec), out.width, out.height, c.fps, type);
  if (SUCCEEDED(hr)) hr = type->SetUINT32(kMtAvgBitrate, static_cast<UINT32>(c.bitrate));
  if (SUCCEEDED(hr)) hr = type->SetUINT32(kMtMpeg2Profile, codecProfile(c.codec));
  if (SUCCEEDED(hr)) hr = describeBt709(type.get());
  if (FAILED(hr)) return failed(p, "MFCreateMediaType falhou", hr);
  hr = p.encoder->SetOutputType(0, type.get(), 0);
  if (FAILED(hr)) return failed(p, "Encoder SetOutputType falhou", hr);
  hr = videoType(pictureSubtype(c.codec), out.width, out.height, c.fps, type);
  if (SUCCEEDED(hr)) hr = describeBt709(type.get());
  if (FAILED(hr)) return failed(p, "MFCreateMediaType falhou", hr);
  hr = p.encoder->SetInputType(0, type.get(), 0);
  if (FAILED(hr)) return failed(p, "Encoder SetInputType falhou", hr);

  readStreamInfo(p.encoder.get(), p.encoderProvidesSamples, p.encoderOutputBytes);
  readOutputLevel(p);
  readSequenceHeader(p);
  hr = p.encoder->ProcessMessage(MFT_MESSAGE_NOTIFY_BEGIN_STREAMING, 0);
  if (SUCCEEDED(hr)) hr = p.encoder->ProcessMessage(MFT_MESSAGE_NOTIFY_START_OF_STREAM, 0);
  if (FAILED(hr)) return failed(p, "Encoder ProcessMessage(START_OF_STREAM) falhou", hr);
  p.out = out;
  return true;
}

// The output type changed (MF_E_TRANSFORM_STREAM_CHANGE): the transform's
// first offer is taken, as the documentation asks, before output is read again.
bool renegotiateOutput(MfPipeline& p) {
  ComRef<IMFMediaType> type;
  HRESULT hr = p.encoder->GetOutputAvailableType(0, 0, type.put());
  if (SUCCEEDED(hr) && !type) hr = E_FAIL;
  if (SUCCEEDED(hr)) hr = p.encoder->SetOutputType(0, type.get(), 0);
  if (FAILED(hr)) return failed(p, "Encoder SetOutputType falhou", hr);
  readStreamInfo(p.encoder.get(), p.encoderProvidesSamples, p.encoderOutputBytes);
  readOutputLevel(p);
  readSequenceHeader(p);
  return true;
}

// H.264 and HEVC: an IDR picture in the bytes; AV1: the sample's clean
// point (the loop reads the frame header for the flag it hands on).
bool isKeyFrame(const MfPipeline& p, IMFSample* sample, const uint8_t* bytes, size_t size) {
  switch (p.codecChoice.codec) {
  case VideoCodec::H264:
    return annexBHasNal(bytes, size, 5);
  case VideoCodec::Hevc:
    for (size_t i = 0; i + 3 < size; ++i)
      if (bytes[i] == 0 && bytes[i + 1] == 0 && bytes[i + 2] == 1) {
        int type = bytes[i + 3] >> 1 & 0x3f;
        if (type == 19 || type == 20) return true; // IDR_W_RADL, IDR_N_LP
        i += 2;
      }
    return false;
  case VideoCodec::Av1:
    break;
  }
  UINT32 clean = 0;
  return SUCCEEDED(sample->GetUINT32(kSampleCleanPoint, &clean)) && clean != 0;
}

bool hasHeaders(VideoCodec codec, const uint8_t* bytes, size_t size) {
  if (codec == VideoCodec::H264) return annexBHasNal(bytes, size, 7);
  return !readHeaders(codec, bytes, size).codecString.empty();
}

bool copySample(MfPipeline& p, IMFSample* sample, EncodedSample& out) {
  ComRef<IMFMediaBuffer> buffer;
  HRESULT hr = sample->ConvertToContiguousBuffer(buffer.put());
  if (FAILED(hr) || !buffer) return failed(p, "ConvertToContiguousBuffer falhou", hr);
  BYTE* data = nullptr;
  DWORD length = 0;
  hr = buffer->Lock(&data, nullptr, &length);
  if (FAILED(hr)) return failed(p, "IMFMediaBuffer Lock falhou", hr);
  if (data == nullptr) length = 0;
  out.keyframe = isKeyFrame(p, sample, data, length);
  // Each key frame carries its headers in band: from the output type when
  // the transform keeps them there (the loop completes the rest). The
  // packet's bytes are copied once, here: they go on to JavaScript as they are.
  if (out.keyframe && !hasHeaders(p.codecChoice.codec, data, length)) {
    if (p.sequenceHeader.empty()) readSequenceHeader(p);
    out.bytes.reserve(p.sequenceHeader.size() + length);
    out.bytes.assign(p.sequenceHeader.begin(), p.sequenceHeader.end());
  }
  if (length > 0) out.bytes.insert(out.bytes.end(), data, data + length);
  buffer->Unlock();
  LONGLONG time = 0;
  if (SUCCEEDED(sample->GetSampleTime(&time))) out.pts = time;
  if (out.keyframe) noteSpsLevel(p, out.bytes);
  return true;
}

// The sample a synchronous transform writes into: the one of the last call,
// made again only when it is smaller than `bytes` or the stream info asks.
// Its buffer is emptied for each call.
bool readyOutputSample(MfPipeline& p, DWORD bytes) {
  if (bytes < p.encoderOutputBytes) bytes = p.encoderOutputBytes;
  if (!p.outputSample || p.outputBufferBytes < bytes) {
    p.outputSample.reset();
    p.outputBuffer.reset();
    p.outputBufferBytes = 0;
    HRESULT hr = memorySample(bytes, p.outputSample, &p.outputBuffer);
    if (FAILED(hr)) return failed(p, "MFCreateSample falhou", hr);
    p.outputBufferBytes = bytes;
  }
  HRESULT hr = p.outputBuffer->SetCurrentLength(0);
  if (FAILED(hr)) return failed(p, "IMFMediaBuffer SetCurrentLength falhou", hr);
  return true;
}

// One ProcessOutput: 1 with a sample, 0 when the transform needs more input
// (an asynchronous one: when it has announced no output), kCallFailed when a
// call failed, kUnusable when the transform cannot serve the stream.
constexpr int kCallFailed = -1;
constexpr int kUnusable = -2;
int processOutputOnce(MfPipeline& p, std::vector<EncodedSample>& out) {
  // Room for a picture as large as an NV12 frame and then some; twice as
  // much, up to four times over, when the transform says it was too small.
  DWORD bytes = static_cast<DWORD>(p.out.width) * static_cast<DWORD>(p.out.height) * 2 + 65536;
  int growths = 0;
  HRESULT hr = S_OK;
  for (int tries = 0; tries < 12; ++tries) {
    if (p.async && p.outputEvents == 0) return 0;
    IMFSample* own = nullptr;
    if (!p.encoderProvidesSamples) {
      if (!readyOutputSample(p, bytes)) return -1;
      own = p.outputSample.get();
    }
    MFT_OUTPUT_DATA_BUFFER data{};
    data.pSample = own;
    DWORD status = 0;
    hr = p.encoder->ProcessOutput(0, 1, &data, &status);
    // A call that failed answered nothing: the output it announced is asked
    // for again on the next read. E_UNEXPECTED: the transform has no
    // announcement of it outstanding (it took the failed call as the answer).
    bool answered = SUCCEEDED(hr) || hr == kMfTransformNeedMoreInput ||
                    hr == kMfTransformStreamChange || hr == E_UNEXPECTED;
    if (p.async && answered) --p.outputEvents;
    if (data.pEvents != nullptr) data.pEvents->Release();
    ComRef<IMFSample> given;
    if (data.pSample != nullptr && data.pSample != own) *given.put() = data.pSample;
    if (hr == kMfTransformNeedMoreInput) return 0;
    if (hr == kMfTransformStreamChange) {
      if (!renegotiateOutput(p)) return kCallFailed;
      // An asynchronous transform announces the output again with the
      // new type; a synchronous one is asked again at once.
      if (p.async) return 0;
      continue;
    }
    if (hr == kMfBufferTooSmall && !p.encoderProvidesSamples && ++growths <= 4) {
      bytes = p.outputBufferBytes * 2;
      continue;
    }
    if (FAILED(hr)) return failed(p, "Encoder ProcessOutput falhou", hr), kCallFailed;
    IMFSample* sample = given ? given.get() : own;
    if (sample == nullptr) return 0;
    EncodedSample encoded;
    if (p.awaitingOutputs > 0) --p.awaitingOutputs;
    if (!copySample(p, sample, encoded)) return kCallFailed;
    // Our inputs' times only grow: an earlier one means the transform hands
    // pictures out in decoding order (B pictures it could not be told to
    // leave out). It fails, and the next one takes over: nothing goes out
    // of order.
    if (p.hasOutputTime && encoded.pts < p.lastOutputTime)
      return failed(p, "Encoder entrega quadros fora de ordem", kMfInvalidTimestamp), kUnusable;
    p.hasOutputTime = true;
    p.lastOutputTime = encoded.pts;
    out.push_back(std::move(encoded));
    return 1;
  }
  return failed(p, "Encoder ProcessOutput falhou", hr), kCallFailed;
}

EncoderRead readResult(int got) {
  if (got == kUnusable) return EncoderRead::Unusable;
  return got == kCallFailed ? EncoderRead::CallFailed : EncoderRead::Fine;
}

// An asynchronous transform's queued events, in order, without waiting:
// first an output announced before whose ProcessOutput failed is asked for
// again. A failed call does not stop the events being read. `drained` (when
// given) is set by METransformDrainComplete. An error event, or events that
// cannot be read, leave a transform that cannot go on.
EncoderRead readEvents(MfPipeline& p, std::vector<EncodedSample>& out, bool* drained = nullptr) {
  EncoderRead result = EncoderRead::Fine;
  if (p.outputEvents > 0) result = readResult(processOutputOnce(p, out));
  if (result == EncoderRead::Unusable) return result;
  for (;;) {
    ComRef<IMFMediaEvent> event;
    HRESULT hr = p.events->GetEvent(kMfEventNoWait, event.put());
    if (hr == kMfNoEventsAvailable) return result;
    if (FAILED(hr) || !event)
      return failed(p, "Encoder GetEvent falhou", hr), EncoderRead::Unusable;
    MediaEventType type = 0;
    HRESULT status = S_OK;
    event->GetType(&type);
    event->GetStatus(&status);
    if (FAILED(status)) return failed(p, "Encoder evento de erro", status), EncoderRead::Unusable;
    if (type == kMeTransformNeedInput) {
      ++p.inputRequests;
    } else if (type == kMeTransformHaveOutput) {
      ++p.outputEvents;
      EncoderRead read = readResult(processOutputOnce(p, out));
      if (read == EncoderRead::Unusable) return read;
      if (read == EncoderRead::CallFailed) result = read;
    } else if (type == kMeTransformDrainComplete) {
      if (drained != nullptr) *drained = true;
    } else if (type == kMeError) {
      return failed(p, "Encoder evento de erro", E_FAIL), EncoderRead::Unusable;
    }
  }
}

} // namespace

HRESULT findEncoders(CodecChoice codec, std::vector<EncoderCandidate>& found, const LUID* adapter) {
  found.clear();
  if (mediaFoundation() == nullptr) return E_NOTIMPL;
  HRESULT hardware = enumerate(codec, kMftEnumHardware, true, adapter, found);
  HRESULT software = enumerate(codec, kMftEnumSyncMft, false, nullptr, found);
  return FAILED(hardware) && FAILED(software) ? software : S_OK;
}

const char* noEncoderFound(CodecChoice codec) {
  bool ten = codec.bitDepth == 10;
  switch (codec.codec) {
  case VideoCodec::Hevc:
    return ten ? "Nenhum codificador HEVC 10 bits (Media Foundation) encontrado"
               : "Nenhum codificador HEVC (Media Foundation) encontrado";
  case VideoCodec::Av1:
    return ten ? "Nenhum codificador AV1 10 bits (Media Foundation) encontrado"
               : "Nenhum codificador AV1 (Media Foundation) encontrado";
  default:
    return "Nenhum codificador H.264 (Media Foundation) encontrado";
  }
}

bool openEncoderTransform(MfPipeline& p, std::vector<EncoderCandidate>& candidates, FrameSize out,
                          const EncoderControls& controls) {
  for (EncoderCandidate& candidate : candidates) {
    if (!candidate.activate) continue;
    *p.activate.put() = candidate.activate.get();
    candidate.activate->AddRef();
    p.encoderName = candidate.name;
    p.hardware = candidate.hardware;
    if (configureEncoder(p, out, controls)) {
      clearFailure(p);
      if (!p.async) startEncoderThread(p);
      return true;
    }
    closeEncoderTransform(p); // the next one, with this one's failure kept
  }
  if (lastFailure(p) == nullptr) return failed(p, noEncoderFound(controls.codec), kMfNoMoreTypes);
  return false;
}

EncodeResult encodeSample(MfPipeline& p, IMFSample* picture, bool keyframe) {
  if (p.async && p.inputRequests == 0) return EncodeResult::Busy;
  if (keyframe) {
    HRESULT hr = setCodecValue(p.codec.get(), kCodecForceKeyFrame, 1);
    if (FAILED(hr))
      return failed(p, "Encoder SetValue(AVEncVideoForceKeyFrame) falhou", hr),
             EncodeResult::Failed;
  }
  HRESULT hr = p.encoder->ProcessInput(0, picture, 0);
  if (hr == kMfNotAccepting) return EncodeResult::Busy;
  if (FAILED(hr)) return failed(p, "Encoder ProcessInput falhou", hr), EncodeResult::Failed;
  if (p.async) {
    --p.inputRequests;
    ++p.awaitingOutputs;
  }
  return EncodeResult::Taken;
}

EncoderRead readEncoded(MfPipeline& p, std::vector<EncodedSample>& out) {
  if (p.async) return readEvents(p, out);
  for (;;) {
    int got = processOutputOnce(p, out);
    if (got <= 0) return readResult(got);
  }
}

// A refused change is no failure of the stream: the old rate stays in force,
// and the stream's format says so.
bool setEncoderBitrate(MfPipeline& p, int64_t bitrate) {
  HRESULT hr = setCodecValue(p.codec.get(), kCodecMeanBitRate, static_cast<uint32_t>(bitrate));
  p.bitrateRefused = FAILED(hr);
  if (SUCCEEDED(hr)) p.bitrate = bitrate;
  return SUCCEEDED(hr);
}

void drainEncoder(MfPipeline& p, std::vector<EncodedSample>& out) {
  if (!p.encoder) return;
  if (FAILED(p.encoder->ProcessMessage(MFT_MESSAGE_COMMAND_DRAIN, 0))) return;
  // A call that fails meanwhile is tried again: what comes after it is
  // still the transform's to give.
  int64_t until = monotonicMs() + kDrainMs;
  bool drained = false;
  for (;;) {
    EncoderRead read = p.async ? readEvents(p, out, &drained) : readEncoded(p, out);
    // A synchronous one read up to MF_E_TRANSFORM_NEED_MORE_INPUT holds nothing more.
    if (!p.async && read == EncoderRead::Fine) return;
    if (read == EncoderRead::Unusable || drained || monotonicMs() >= until) return;
    Sleep(1);
  }
}

void closeEncoderTransform(MfPipeline& p) {
  std::vector<EncodedSample> dropped; // what is drained was read before
  stopEncoderThread(p, dropped);
  if (p.encoder) {
    p.encoder->ProcessMessage(MFT_MESSAGE_NOTIFY_END_OF_STREAM, 0);
    p.encoder->ProcessMessage(MFT_MESSAGE_NOTIFY_END_STREAMING, 0);
  }
  if (p.encoder && p.onGpu) p.encoder->ProcessMessage(MFT_MESSAGE_SET_D3D_MANAGER, 0);
  if (p.encoder) {
    ComRef<IMFShutdown> shutdown;
    if (SUCCEEDED(p.encoder->QueryInterface(kIidMfShutdown, shutdown.putVoid())) && shutdown)
      shutdown->Shutdown();
  }
  p.events.reset();
  p.codec.reset();
  p.encoder.reset();
  if (p.activate) p.activate->ShutdownObject();
  p.activate.reset();
  p.async = false;
  p.inputRequests = 0;
  p.awaitingOutputs = 0;
  p.outputEvents = 0;
  p.hasOutputTime = false;
  p.outputSample.reset();
  p.outputBuffer.reset();
  p.outputBufferBytes = 0;
  p.sequenceHeader.clear();
}

EncodeResult MfEncoder::encode(EncoderInput& input, bool keyframe) {
  if (p_.worker) {
    // Handed over: the thread's calls are seen by the next read.
    EncodeResult result = handOverFrame(*p_.worker, input.sample.get(), keyframe);
    if (result == EncodeResult::Failed) unusable_ = true;
    return result;
  }
  EncodeResult result = encodeSample(p_, input.sample.get(), keyframe);
  inputFailing_ = result == EncodeResult::Failed;
  return result;
}

void MfEncoder::read(std::vector<EncodedSample>& ready) {
  if (p_.worker) {
    EncoderThreadHealth health = takeEncoded(p_, ready);
    inputFailing_ = health.inputFailing;
    outputFailing_ = health.outputFailing;
    if (health.unusable) unusable_ = true;
    return;
  }
  EncoderRead result = readEncoded(p_, ready);
  if (result == EncoderRead::Unusable) unusable_ = true;
  outputFailing_ = result == EncoderRead::CallFailed;
}

bool MfEncoder::outputsAwaited() const {
  if (p_.worker) return framesInFlight(*p_.worker);
  return p_.async && p_.awaitingOutputs > 0;
}

bool MfEncoder::setBitrate(int64_t bitrate) {
  if (!p_.worker) return setEncoderBitrate(p_, bitrate);
  std::lock_guard<std::mutex> calls(p_.worker->transform);
  return setEncoderBitrate(p_, bitrate);
}

void MfEncoder::finish(std::vector<EncodedSample>& ready) {
  stopEncoderThread(p_, ready);
  drainEncoder(p_, ready);
}

void MfEncoder::describe(StreamFormat& format) const {
  std::unique_lock<std::mutex> calls;
  if (p_.worker) calls = std::unique_lock<std::mutex>(p_.worker->transform);
  format.width = p_.out.width;
  format.height = p_.out.height;
  format.usage = "lowLatency";
  format.lowLatency = p_.lowLatency;
  format.level = p_.level;
  format.bitrate = p_.bitrate;
  format.bitrateRefused = p_.bitrateRefused;
  format.encoder = "mediafoundation";
  format.encoderName = p_.encoderName;
  format.hardware = p_.hardware;
}

} // namespace tarvim
