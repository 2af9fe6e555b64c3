// Capture stream control: startCapture, stopCapture, requestKeyframe,
// setBitrate, and the one process-wide stream slot they share.
//
// Property getters of the options object, and the async hooks that see a new
// channel, are JavaScript that may call back into these exports. So nothing
// that can run JavaScript happens while `captureMutex` is held: the options
// are read and the channel is opened first, and the slot is checked again
// under the lock before the stream is registered.
#include "capture/control.h"
#include "addon/calls.h"
#include "addon/environment.h"
#include "addon/export_groups.h"
#include "addon/stream_slot.h"
#include "amf/amf_codecs.h"
#include "amf/codec_support.h"
#include "amf/gpu.h"
#include "amf/loader.h"
#include "capture/decisions.h"
#include "capture/encoder_list.h"
#include "capture/stream.h"
#include "capture/window_list.h"
#include "platform/dpi_awareness.h"

#include <cmath>
#include <string>
#include <utility>
#include <vector>

namespace tarvim {
namespace {

std::mutex captureMutex;
CaptureStream* currentCapture = nullptr; // guarded by captureMutex
// The stream stopped last, until a start takes it as its `previous`: its
// worker may still be draining and tearing down. A plain pointer, so that no
// static destructor meets a worker still running at the process's end.
CaptureStream* stoppedCapture = nullptr; // guarded by captureMutex

void finishTeardown(CaptureStream* stream) {
  if (stream == nullptr) return;
  if (stream->thread.joinable()) stream->thread.join();
  delete stream;
}

// A stop returns at once: the worker drains, hands over what it drained,
// tears the pipeline down and lets go of the channel by itself (onEnd then
// follows the last delivery). The next stream's worker waits for that
// teardown before its own set-up: one stream's devices and duplication at a
// time. Out of the slot and kept as the stopped stream under one lock, so a
// start on another thread either finds it running or waits for it.
template <typename Matches> void stopCaptureWhere(Matches matches) {
  CaptureStream* unclaimed = nullptr; // only when no start could take it
  {
    std::lock_guard<std::mutex> lock(captureMutex);
    if (currentCapture == nullptr || !matches(*currentCapture)) return;
    signalStop(*currentCapture);
    unclaimed = std::exchange(stoppedCapture, std::exchange(currentCapture, nullptr));
  }
  finishTeardown(unclaimed);
}

// Where nothing may be left running: the environment's end, the process's exit.
void waitForStoppedCapture() {
  CaptureStream* stopped = nullptr;
  {
    std::lock_guard<std::mutex> lock(captureMutex);
    stopped = std::exchange(stoppedCapture, nullptr);
  }
  finishTeardown(stopped);
}

void captureWorker(CaptureStream& stream) {
  finishTeardown(std::exchange(stream.previous, nullptr));
  captureLoop(stream);
  releaseChannel(*stream.tsfn);
}

void captureChannelEnded(ChannelState* channel) {
  stopCaptureWhere([channel](const CaptureStream& s) { return s.tsfn.get() == channel; });
  if (channel->environmentEnding) waitForStoppedCapture();
}

constexpr const char* kAlreadyRunning = "Captura ja esta rodando";
constexpr const char* kAmfNotLoaded = "AMF nao inicializou (driver AMD?)";

// Which pipeline the "encoder" option asks for.
enum class EncoderChoice { Amf, MediaFoundation, Auto, Invalid };

EncoderChoice encoderChoice(const std::string& text) {
  if (text == "amf") return EncoderChoice::Amf;
  if (text == "mediafoundation") return EncoderChoice::MediaFoundation;
  if (text == "auto") return EncoderChoice::Auto;
  return EncoderChoice::Invalid;
}

// A number of an option's own object ("size": { width }), read as options
// are: a getter that throws sets its exception aside. NaN when it is not a
// number, so the option is refused.
double innerNumber(OptionReads& reads, Napi::Object object, const char* key) {
  Napi::Value value = object.Get(key);
  if (reads.options.Env().IsExceptionPending()) {
    setExceptionAside(reads);
    return NAN;
  }
  return value.IsNumber() ? value.As<Napi::Number>().DoubleValue() : NAN;
}

// An option whose value is an object of its own ("size", "region"): absent
// (no such key, or undefined), that object, or unusable (something else, or
// a read that threw, its exception set aside).
enum class ObjectOption { Absent, Object, Unusable };

ObjectOption objectOption(OptionReads& reads, const char* key, Napi::Object& object) {
  Napi::Env env = reads.options.Env();
  bool has = reads.options.Has(key);
  if (env.IsExceptionPending()) return setExceptionAside(reads, key), ObjectOption::Unusable;
  if (!has) return ObjectOption::Absent;
  Napi::Value value = reads.options.Get(key);
  if (env.IsExceptionPending()) return setExceptionAside(reads, key), ObjectOption::Unusable;
  if (value.IsUndefined()) return ObjectOption::Absent;
  if (!value.IsObject()) return ObjectOption::Unusable;
  object = value.As<Napi::Object>();
  return ObjectOption::Object;
}

// The "size" option into `fixed`; false when it is given but unusable (not
// an object, a side missing, not an integer or outside 64 to 4096, a read
// that threw).
// Undefined, or no such key, leaves the output following the display.
bool readSizeOption(OptionReads& reads, FrameSize& fixed) {
  Napi::Object size;
  ObjectOption given = objectOption(reads, "size", size);
  if (given != ObjectOption::Object) return given == ObjectOption::Absent;
  double width = innerNumber(reads, size, "width");
  double height = innerNumber(reads, size, "height");
  return fixedOutputSize(width, height, fixed);
}

// The "region" option as given: its four numbers, checked against the
// monitor once that is found.
struct RegionOption {
  bool given = false;
  double left = NAN, top = NAN, width = NAN, height = NAN;
};

// False when it is given but unusable before the monitor is known (not an
// object, a read that threw); a side missing or not a number is NaN, which
// regionInMonitor refuses. Undefined, or no such key: the whole monitor.
bool readRegionOption(OptionReads& reads, RegionOption& region) {
  Napi::Object object;
  ObjectOption given = objectOption(reads, "region", object);
  region.given = given != ObjectOption::Absent;
  if (given != ObjectOption::Object) return given == ObjectOption::Absent;
  region.left = innerNumber(reads, object, "left");
  region.top = innerNumber(reads, object, "top");
  region.width = innerNumber(reads, object, "width");
  region.height = innerNumber(reads, object, "height");
  return true;
}

constexpr const char* kRegionInvalid =
    "region invalido (left, top, width e height inteiros; lados de 64 a 4096)";

// The region inside the chosen monitor, into the stream; null when it fits.
Refusal placeRegion(const RegionOption& region, CaptureStream& s, std::string& why) {
  if (!region.given) return {};
  const RECT& d = s.monitorRecord.desktop;
  PictureRect monitor{d.left, d.top, d.right - d.left, d.bottom - d.top};
  PictureRect inMonitor{0, 0, 0, 0};
  if (regionInMonitor(region.left, region.top, region.width, region.height, monitor, inMonitor)) {
    s.region = inMonitor;
    s.region.width = evenSide(inMonitor.width);
    s.region.height = evenSide(inMonitor.height);
    s.regionOnDesktop = PictureRect{monitor.left + inMonitor.left, monitor.top + inMonitor.top,
                                    inMonitor.width, inMonitor.height};
    return {};
  }
  if (!regionSidesUsable(region.left, region.top, region.width, region.height))
    return {kRegionInvalid, ErrorKind::InvalidOption, "region"};
  why = "region invalido (fora do monitor " + std::to_string(s.monitor) + ": " +
        std::to_string(monitor.left) + ", " + std::to_string(monitor.top) + ", " +
        std::to_string(monitor.width) + " x " + std::to_string(monitor.height) + ")";
  return {why.c_str(), ErrorKind::InvalidOption, "region"};
}

// The "window" option: a window handle as listWindows gives it (an integer
// from 1 to 2^32 - 1: 64-bit Windows' handles are 32-bit values). False
// when it is given but something else, or its read threw (its exception set
// aside): a start never falls back to the whole monitor.
bool readWindowOption(OptionReads& reads, HWND& window) {
  Napi::Env env = reads.options.Env();
  bool has = reads.options.Has("window");
  if (env.IsExceptionPending()) return setExceptionAside(reads, "window"), false;
  if (!has) return true;
  Napi::Value value = reads.options.Get("window");
  if (env.IsExceptionPending()) return setExceptionAside(reads, "window"), false;
  if (value.IsUndefined()) return true;
  if (!value.IsNumber()) return false;
  double handle = value.As<Napi::Number>().DoubleValue();
  if (!(handle >= 1 && handle <= 4294967295.0 && handle == std::trunc(handle))) return false;
  window = reinterpret_cast<HWND>(static_cast<uintptr_t>(handle));
  return true;
}

// The "keyframeInterval" option (milliseconds) into `interval`; false when
// it is given but unusable: out of range, or not a number (whose TypeError is
// set aside, as the other number options raise it), or a read that threw.
bool readKeyframeInterval(OptionReads& reads, int64_t& interval) {
  Napi::Env env = reads.options.Env();
  bool has = reads.options.Has("keyframeInterval");
  if (env.IsExceptionPending()) return setExceptionAside(reads, "keyframeInterval"), false;
  if (!has) return true;
  Napi::Value value = reads.options.Get("keyframeInterval");
  if (env.IsExceptionPending()) return setExceptionAside(reads, "keyframeInterval"), false;
  if (value.IsUndefined()) return true;
  if (!value.IsNumber()) {
    value.As<Napi::Number>().DoubleValue(); // raises the number-expected TypeError
    setExceptionAside(reads, "keyframeInterval");
    return false;
  }
  return streamKeyframeInterval(value.As<Napi::Number>().DoubleValue(), interval);
}

// The "codec" and "bitDepth" options: h264 (the default), hevc or av1; 8
// bits (the default) or 10, which H.264 is not encoded at.
enum class CodecOption { Usable, CodecInvalid, BitDepthInvalid, TenBitH264 };

CodecOption readCodecOptions(OptionReads& reads, CodecChoice& choice) {
  std::string name = codecName(choice.codec);
  bool nameIsText = optionText(reads, "codec", name);
  Napi::Value depth = optionValue(reads, "bitDepth");
  if (!nameIsText || !codecFromName(name, choice.codec)) return CodecOption::CodecInvalid;
  if (!depth.IsEmpty() && !depth.IsUndefined()) {
    double bits = depth.IsNumber() ? depth.As<Napi::Number>().DoubleValue() : NAN;
    if (bits != 8 && bits != 10) return CodecOption::BitDepthInvalid;
    choice.bitDepth = static_cast<int32_t>(bits);
  }
  if (choice.codec == VideoCodec::H264 && choice.bitDepth == 10) return CodecOption::TenBitH264;
  return CodecOption::Usable;
}

// Every option is read, in order, even after one failed; the first failed
// read's exception reaches the caller after the start was decided.
Refusal readCaptureOptions(OptionReads& reads, CaptureStream& s, StreamOptions& listeners,
                           EncoderChoice& choice, RegionOption& region) {
  bool monitorUsable = optionInteger(reads, "monitor", s.monitor);
  bool windowUsable = readWindowOption(reads, s.window);
  double fps = optionNumber(reads, "fps", s.fps);
  bool maxHeightUsable = optionInteger(reads, "maxHeight", s.maxHeight);
  bool sizeUsable = readSizeOption(reads, s.fixedSize);
  bool regionUsable = readRegionOption(reads, region);
  double bitrate = optionNumber(reads, "bitrate", static_cast<double>(s.bitrate));
  bool keyframeIntervalUsable = readKeyframeInterval(reads, s.keyframeInterval);
  Napi::Value cursor = optionValue(reads, "cursor");
  bool cursorUsable = cursor.IsEmpty() || cursor.IsUndefined() || cursor.IsBoolean();
  if (cursorUsable && cursor.IsBoolean()) s.cursor = cursor.As<Napi::Boolean>().Value();
  listeners.onError = optionFunction(reads, "onError");
  listeners.onEnd = optionFunction(reads, "onEnd");
  listeners.timestamps = optionTrue(reads, "timestamps");
  listeners.onFormat = optionFunction(reads, "onFormat");
  // A window is encoded by AMF where its adapter has it, else by Media
  // Foundation, unless "encoder" says otherwise.
  std::string encoder = s.window != nullptr ? "auto" : "amf";
  bool encoderIsText = optionText(reads, "encoder", encoder);
  choice = encoderIsText ? encoderChoice(encoder) : EncoderChoice::Invalid;
  CodecOption codec = readCodecOptions(reads, s.codec);
  listeners.receiver = reads.options;
  if (!monitorUsable) return {"monitor invalido", ErrorKind::InvalidOption, "monitor"};
  if (!windowUsable)
    return {"window invalido (um handle de listWindows)", ErrorKind::InvalidOption, "window"};
  if (!streamFps(fps, s.fps)) return {"fps invalido (1 a 120)", ErrorKind::InvalidOption, "fps"};
  if (!maxHeightUsable) return {"maxHeight invalido", ErrorKind::InvalidOption, "maxHeight"};
  if (choice == EncoderChoice::Invalid)
    return {"encoder invalido (amf, mediafoundation ou auto)", ErrorKind::InvalidOption, "encoder"};
  if (!streamBitrate(bitrate, s.bitrate))
    return {"bitrate invalido", ErrorKind::InvalidOption, "bitrate"};
  if (!keyframeIntervalUsable)
    return {"keyframeInterval invalido (0 a 3600000 ms)", ErrorKind::InvalidOption,
            "keyframeInterval"};
  if (!sizeUsable) return {"size invalido (64 a 4096)", ErrorKind::InvalidOption, "size"};
  if (!regionUsable) return {kRegionInvalid, ErrorKind::InvalidOption, "region"};
  if (!cursorUsable) return {"cursor invalido (true ou false)", ErrorKind::InvalidOption, "cursor"};
  if (codec == CodecOption::CodecInvalid)
    return {"codec invalido (h264, hevc ou av1)", ErrorKind::InvalidOption, "codec"};
  if (codec == CodecOption::BitDepthInvalid)
    return {"bitDepth invalido (8 ou 10)", ErrorKind::InvalidOption, "bitDepth"};
  if (codec == CodecOption::TenBitH264)
    return {"bitDepth 10 pede codec hevc ou av1", ErrorKind::InvalidOption, "bitDepth"};
  if (s.window != nullptr && region.given)
    return {"region e window nao combinam", ErrorKind::InvalidOption, "region"};
  return {};
}

// The window's monitor (the one it is mostly on, for its adapter) and the
// size the stream keeps: the "size" option, or its client area's now.
Refusal placeWindow(Napi::Env env, CaptureStream& s, std::string& why) {
  std::string handle = std::to_string(reinterpret_cast<uintptr_t>(s.window));
  PerMonitorDpiScope dpi; // the client area in physical pixels
  RECT client{};
  const char* unlisted = whyNotListed(s.window);
  if (unlisted == nullptr && !GetClientRect(s.window, &client)) unlisted = "nao existe";
  if (unlisted != nullptr) {
    why = "Janela " + handle + " " + unlisted;
    return {why.c_str(), ErrorKind::WindowUnavailable};
  }
  if (client.right - client.left <= 0 || client.bottom - client.top <= 0 || IsIconic(s.window)) {
    why = "Janela " + handle + " minimizada ou sem area cliente";
    return {why.c_str(), ErrorKind::WindowUnavailable};
  }
  std::vector<MonitorRecord> monitors = listAttachedMonitors(keptDxgiFactory(env));
  int index = windowMonitor(s.window, monitors);
  if (index < 0 && monitors.empty()) return {"Nenhum monitor", ErrorKind::MonitorNotFound};
  s.monitor = index < 0 ? 0 : index;
  s.monitorRecord = monitors[static_cast<size_t>(s.monitor)];
  s.target = targetOf(s.monitorRecord);
  if (s.fixedSize.width == 0)
    s.fixedSize = outputSize(client.right - client.left, client.bottom - client.top, s.maxHeight);
  return {};
}

// The monitor in listMonitors' order: its adapter, and its index among that
// adapter's outputs. Null when it exists; otherwise why not.
Refusal findMonitor(Napi::Env env, CaptureStream& s, std::string& why) {
  std::vector<MonitorRecord> monitors = listAttachedMonitors(keptDxgiFactory(env));
  if (s.monitor < 0 || static_cast<size_t>(s.monitor) >= monitors.size()) {
    why = "Monitor " + std::to_string(s.monitor) + " nao existe";
    return {why.c_str(), ErrorKind::MonitorNotFound};
  }
  s.monitorRecord = monitors[static_cast<size_t>(s.monitor)];
  s.target = targetOf(s.monitorRecord);
  return {};
}

Refusal amfUnavailable(const CaptureStream& s, std::string& why) {
  if (amfLoaderGet() == nullptr) return {kAmfNotLoaded, ErrorKind::AmfUnavailable};
  if (s.monitorRecord.vendorId != kVendorAmd) {
    why = "Monitor " + std::to_string(s.monitor) + " nao esta numa placa AMD (" +
          s.monitorRecord.adapterName + ")";
    return {why.c_str(), ErrorKind::NoEncoder};
  }
  if (s.codec.codec == VideoCodec::H264) return {};
  AmfCodecSupport support = amfCodecSupport(s.codec.codec);
  if (!support.ok) {
    why = support.reason;
    return {why.c_str(), ErrorKind::NoEncoder};
  }
  if (s.codec.bitDepth == 10 && !support.tenBit) {
    why = std::string("O encoder ") + codecTitle(s.codec.codec) +
          " do AMF nesta placa nao aceita 10 bits (sem entrada P010)";
    return {why.c_str(), ErrorKind::NoEncoder};
  }
  if (s.codec.codec == VideoCodec::Hevc && s.fps > amf::kHevcMaxFrameRate)
    return {"HEVC no AMF vai ate 60 fps", ErrorKind::NoEncoder};
  return {};
}

// Why no stream can start now, checked before anything is opened; and which
// pipeline runs. "auto" takes AMF where it is available and the monitor is
// on an AMD adapter, Media Foundation everywhere else.
// `forSlot`: startCapture's stream, one at a time.
Refusal captureUnavailable(Napi::Env env, CaptureStream& s, EncoderChoice choice,
                           const RegionOption& region, std::string& why, bool forSlot) {
  if (environmentExiting(env)) return {"Processo encerrando", ErrorKind::ShuttingDown};
  if (forSlot && streamRegistered(captureMutex, currentCapture))
    return {kAlreadyRunning, ErrorKind::AlreadyRunning};
  if (choice == EncoderChoice::Amf && amfLoaderGet() == nullptr)
    return {kAmfNotLoaded, ErrorKind::AmfUnavailable};
  if (s.window != nullptr) {
    if (Refusal missing = placeWindow(env, s, why)) return missing;
  } else {
    if (Refusal missing = findMonitor(env, s, why)) return missing;
    if (Refusal outside = placeRegion(region, s, why)) return outside;
  }
  if (choice == EncoderChoice::Amf) return amfUnavailable(s, why);
  if (choice == EncoderChoice::Auto && amfAvailable() && !amfUnavailable(s, why)) {
    s.api = CaptureApi::Amf;
    return {};
  }
  s.api = CaptureApi::MediaFoundation;
  if (mediaFoundationHasEncoder(s.codec, why)) return {};
  return {why.c_str(), ErrorKind::NoEncoder};
}

Napi::Value startCapture(const Napi::CallbackInfo& info) {
  Napi::Env env = info.Env();
  Napi::Boolean refused = Napi::Boolean::New(env, false);
  if (!isObjectArg(info, 0)) return refused;
  OptionReads reads{info[0].As<Napi::Object>(), Napi::Error()};
  auto stream = std::make_unique<CaptureStream>();
  StreamOptions listeners;
  EncoderChoice choice = EncoderChoice::Amf;
  RegionOption region;
  Refusal why = readCaptureOptions(reads, *stream, listeners, choice, region);
  if (!why && !isFunctionArg(info, 1))
    why = {"callback nao e uma funcao", ErrorKind::InvalidOption, "callback"};
  std::string problem;
  if (!why) why = captureUnavailable(env, *stream, choice, region, problem, true);
  if (why) {
    reportRefusal(env, listeners, why);
    raiseSetAside(reads);
    return refused;
  }

  // A loop that paces its source waits for the next frame on the stop event too.
  if (stream->api == CaptureApi::MediaFoundation || stream->window != nullptr) {
    stream->stopEvent.reset(CreateEventW(nullptr, TRUE, FALSE, nullptr));
    if (!stream->stopEvent) {
      reportRefusal(env, listeners, {"CreateEventW falhou", ErrorKind::Platform});
      raiseSetAside(reads);
      return refused;
    }
  }
  stream->tsfn = openChannel<EncodedPacket>(env, info[1].As<Napi::Function>(), "tarvcap", 8,
                                            captureChannelEnded, listeners);
  if (!stream->tsfn) return refusedWithFirstError(reads, refused);
  stopStreamsOnProcessExit(env);

  StartOutcome outcome =
      registerAndStart(captureMutex, currentCapture, stream, captureWorker, [](CaptureStream& s) {
        s.previous = std::exchange(stoppedCapture, nullptr);
      });
  if (outcome == StartOutcome::NoThread) finishTeardown(std::exchange(stream->previous, nullptr));
  if (outcome != StartOutcome::Started)
    reportRefusal(env, listeners, startRefusal(outcome, kAlreadyRunning));
  raiseSetAside(reads);
  return Napi::Boolean::New(env, outcome == StartOutcome::Started);
}

Napi::Value stopCapture(const Napi::CallbackInfo& info) {
  stopCaptureWhere([](const CaptureStream&) { return true; });
  return info.Env().Undefined();
}

Napi::Value requestKeyframe(const Napi::CallbackInfo& info) {
  std::lock_guard<std::mutex> lock(captureMutex);
  if (currentCapture != nullptr) currentCapture->keyframeRequested.exchange(true);
  return info.Env().Undefined();
}

// Reading a number runs no JavaScript, so it may happen under the lock;
// marking its error may, so that comes after.
Napi::Value setBitrate(const Napi::CallbackInfo& info) {
  {
    std::lock_guard<std::mutex> lock(captureMutex);
    if (currentCapture != nullptr && hasArg(info, 0))
      currentCapture->pendingBitrate.exchange(untypedInt64(info, 0, 0));
  }
  markPendingOptionError(info.Env(), "bitsPerSecond");
  return info.Env().Undefined();
}

} // namespace

StreamPreparation prepareCaptureStream(Napi::Env env, OptionReads& reads, CaptureStream& s,
                                       std::string& problem) {
  StreamOptions ignored; // a stream object's listeners are an argument of their own
  EncoderChoice choice = EncoderChoice::Amf;
  RegionOption region;
  StreamPreparation prepared;
  prepared.optionRefused = readCaptureOptions(reads, s, ignored, choice, region);
  if (prepared.optionRefused) return prepared;
  prepared.refused = captureUnavailable(env, s, choice, region, problem, false);
  if (!prepared.refused && (s.api == CaptureApi::MediaFoundation || s.window != nullptr)) {
    s.stopEvent.reset(CreateEventW(nullptr, TRUE, FALSE, nullptr));
    if (!s.stopEvent) prepared.refused = {"CreateEventW falhou", ErrorKind::Platform};
  }
  return prepared;
}

void stopCaptureStreamOf(napi_env env) {
  stopCaptureWhere([env](const CaptureStream& s) { return s.tsfn->env == env; });
  waitForStoppedCapture();
}

Napi::Object registerCaptureGroup(Napi::Env env, Napi::Object exports) {
  exportFunction(env, exports, "startCapture", startCapture);
  exportFunction(env, exports, "stopCapture", stopCapture);
  exportFunction(env, exports, "requestKeyframe", requestKeyframe);
  exportFunction(env, exports, "setBitrate", setBitrate);
  return exports;
}

} // namespace tarvim
