// openCaptureStream(options, listeners) and the registry of the streams it
// started.
//
// A stream object is a CaptureStream of its own: its own channel, worker and
// end, as startCapture's one stream has. The registry owns every record from
// its start until its worker is joined, so that an environment's end and the
// process's exit (addon/environment.cc) still stop and join every one. A
// handle refers to its stream by number, never by pointer: a handle used
// after its stream was joined finds nothing and does nothing. A handle that
// is garbage-collected without stop() leaves its stream running until the
// stream fails or its environment ends.
//
// A stop returns at once. The worker drains, tears its parts down and lets
// go of the channel; its thread is joined by the next call that looks at the
// registry (a start, a stop) once it has finished, or by the environment's
// end, where the join is bounded by one pass of its loop. Stream objects
// never wait for each other's teardown: streams of one monitor share its
// source (sources/shared_display_capture.h), streams of one window its
// capture (sources/shared_window_capture.h), and a new one attaches to it.
#include "capture/capture_streams.h"

#include "addon/calls.h"
#include "addon/environment.h"
#include "addon/export_groups.h"
#include "addon/object_options.h"
#include "addon/stream_slot.h"
#include "capture/control.h"
#include "capture/decisions.h"
#include "capture/stream.h"

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

namespace tarvim {
namespace {

struct Registered {
  uint64_t id = 0;
  CaptureStream* stream = nullptr;
  bool stopped = false;
};

// Never destroyed: no static destructor meets a worker still running at the
// process's end.
struct Registry {
  std::mutex mutex;
  uint64_t lastId = 0;
  std::vector<Registered> streams;
};
Registry& registry() {
  static Registry* kept = new Registry();
  return *kept;
}

// With the registry's lock held.
Registered* findLocked(uint64_t id) {
  for (Registered& entry : registry().streams)
    if (entry.id == id) return &entry;
  return nullptr;
}

void stopLocked(Registered& entry) {
  if (entry.stopped) return;
  entry.stopped = true;
  signalStop(*entry.stream);
}

void joinAndFree(std::vector<CaptureStream*>& streams) {
  for (CaptureStream* stream : streams) {
    if (stream->thread.joinable()) stream->thread.join();
    delete stream;
  }
  streams.clear();
}

// Takes out of the registry what `leaves` says (stopping it first), and
// joins and frees it outside the lock.
template <typename Leaves> void takeOut(Leaves leaves) {
  std::vector<CaptureStream*> gone;
  {
    std::lock_guard<std::mutex> lock(registry().mutex);
    std::vector<Registered>& streams = registry().streams;
    for (size_t i = 0; i < streams.size();) {
      if (!leaves(streams[i])) {
        ++i;
        continue;
      }
      stopLocked(streams[i]);
      gone.push_back(streams[i].stream);
      streams.erase(streams.begin() + static_cast<std::ptrdiff_t>(i));
    }
  }
  joinAndFree(gone);
}

// Streams whose worker has finished: their join cannot wait.
void reapFinished() {
  takeOut([](const Registered& entry) { return entry.stream->finished.load(); });
}

void streamWorker(CaptureStream& stream) {
  captureLoop(stream);
  releaseChannel(*stream.tsfn);
  stream.finished.exchange(true);
}

// The worker gave up (its failure is being delivered), or the environment
// is ending: the stream stops; at the environment's end it is joined too.
void streamChannelEnded(ChannelState* channel) {
  bool ending = channel->environmentEnding;
  {
    std::lock_guard<std::mutex> lock(registry().mutex);
    for (Registered& entry : registry().streams)
      if (entry.stream->tsfn.get() == channel) stopLocked(entry);
  }
  if (ending)
    takeOut([channel](const Registered& entry) { return entry.stream->tsfn.get() == channel; });
}

// The handle's functions carry their stream's number, and share its counts
// so that stats() still answers after the record is gone.
struct HandleData {
  uint64_t id = 0;
  std::shared_ptr<CaptureCounts> counts;
};

HandleData& handleData(const Napi::CallbackInfo& info) {
  return **static_cast<std::shared_ptr<HandleData>*>(info.Data());
}

// Runs `act` on the stream while it is registered and not stopped; reading
// arguments that run no JavaScript may happen under the lock.
template <typename Act> bool withLiveStream(uint64_t id, Act act) {
  std::lock_guard<std::mutex> lock(registry().mutex);
  Registered* entry = findLocked(id);
  if (entry == nullptr || entry->stopped) return false;
  act(*entry->stream);
  return true;
}

Napi::Value stopStream(const Napi::CallbackInfo& info) {
  uint64_t id = handleData(info).id;
  {
    std::lock_guard<std::mutex> lock(registry().mutex);
    if (Registered* entry = findLocked(id)) stopLocked(*entry);
  }
  reapFinished();
  return info.Env().Undefined();
}

Napi::Value requestStreamKeyframe(const Napi::CallbackInfo& info) {
  withLiveStream(handleData(info).id, [](CaptureStream& s) { s.keyframeRequested.exchange(true); });
  return info.Env().Undefined();
}

// True when the rate was posted: a number the "bitrate" option would take
// (kept within 10 kbit/s to 100 Mbit/s), on a stream still running. Whether
// the encoder took it, onFormat tells.
Napi::Value setStreamBitrate(const Napi::CallbackInfo& info) {
  Napi::Env env = info.Env();
  int64_t bitrate = 0;
  bool usable = hasArg(info, 0) && info[0].IsNumber() &&
                streamBitrate(info[0].As<Napi::Number>().DoubleValue(), bitrate);
  bool posted = usable && withLiveStream(handleData(info).id, [bitrate](CaptureStream& s) {
                  s.pendingBitrate.exchange(bitrate);
                });
  return Napi::Boolean::New(env, posted);
}

Napi::Value setStreamPaused(const Napi::CallbackInfo& info) {
  bool paused = hasArg(info, 0) && info[0].ToBoolean().Value();
  if (info.Env().IsExceptionPending()) return info.Env().Undefined();
  withLiveStream(handleData(info).id,
                 [paused](CaptureStream& s) { pauseHandOvers(*s.tsfn, paused); });
  return info.Env().Undefined();
}

Napi::Value streamStats(const Napi::CallbackInfo& info) {
  Napi::Env env = info.Env();
  const CaptureCounts& counts = *handleData(info).counts;
  Napi::Object stats = Napi::Object::New(env);
  stats.Set("picturesTaken", Napi::Number::New(env, static_cast<double>(counts.taken.load())));
  stats.Set("picturesEncoded", Napi::Number::New(env, static_cast<double>(counts.encoded.load())));
  stats.Set("chunksDelivered",
            Napi::Number::New(env, static_cast<double>(counts.delivered.load())));
  stats.Set("picturesDropped", Napi::Number::New(env, static_cast<double>(counts.dropped.load())));
  return stats;
}

void addMethod(Napi::Env env, Napi::Object handle, const char* name, Export body,
               const std::shared_ptr<HandleData>& data) {
  auto* held = new std::shared_ptr<HandleData>(data);
  Napi::Function method = Napi::Function::New(env, body, name, held);
  method.AddFinalizer([](Napi::Env, std::shared_ptr<HandleData>* kept) { delete kept; }, held);
  handle.Set(name, method);
}

// A handle whose functions act on stream `id` (0: none, a refused start).
Napi::Object makeHandle(Napi::Env env, uint64_t id, std::shared_ptr<CaptureCounts> counts) {
  auto data = std::make_shared<HandleData>();
  data->id = id;
  data->counts = std::move(counts);
  Napi::Object handle = Napi::Object::New(env);
  addMethod(env, handle, "stop", stopStream, data);
  addMethod(env, handle, "requestKeyframe", requestStreamKeyframe, data);
  addMethod(env, handle, "setBitrate", setStreamBitrate, data);
  addMethod(env, handle, "stats", streamStats, data);
  addMethod(env, handle, "setPaused", setStreamPaused, data);
  return handle;
}

// The options whose wrong type is set aside by the reads: the first one
// that is present and neither a number nor undefined, or whose read throws.
const char* mistypedNumberOption(Napi::Object options) {
  Napi::Env env = options.Env();
  for (const char* key :
       {"monitor", "window", "fps", "maxHeight", "bitrate", "bitDepth", "keyframeInterval"}) {
    Napi::Value value = options.Get(key);
    if (env.IsExceptionPending()) {
      env.GetAndClearPendingException();
      return key;
    }
    if (!value.IsUndefined() && !value.IsNumber()) return key;
  }
  return nullptr;
}

// The exception a read set aside (a getter that threw, a value of the wrong
// type) is thrown with the option it came from.
void throwSetAside(Napi::Env env, OptionReads& reads) {
  const char* option = mistypedNumberOption(reads.options);
  Napi::Error error = reads.firstError;
  if (option != nullptr && error.Value().IsObject()) {
    error.Set("kind", Napi::String::New(env, "ERR_INVALID_OPTION"));
    error.Set("option", Napi::String::New(env, option));
  }
  if (env.IsExceptionPending()) env.GetAndClearPendingException();
  error.ThrowAsJavaScriptException();
}

// onPacket(data, keyframe, timeUs) (required), onFormat, onError and onEnd;
// a failure before the first onFormat refuses the start (no onEnd).
bool readCaptureListeners(Napi::Object listeners, StreamOptions& out, Napi::Function& onPacket,
                          OptionProblem& problem) {
  out.receiver = listeners;
  out.timestamps = true;
  out.refusedUntilFormat = true;
  return readListener(listeners, "onPacket", true, onPacket, problem) &&
         readListener(listeners, "onFormat", false, out.onFormat, problem) &&
         readListener(listeners, "onError", false, out.onError, problem) &&
         readListener(listeners, "onEnd", false, out.onEnd, problem);
}

Napi::Value openCaptureStream(const Napi::CallbackInfo& info) {
  Napi::Env env = info.Env();
  reapFinished();
  if (!isObjectArg(info, 0) || !isObjectArg(info, 1)) {
    throwInvalidOption(env, isObjectArg(info, 0)
                                ? OptionProblem{"listeners", "listeners invalido (um objeto)"}
                                : OptionProblem{"options", "options invalido (um objeto)"});
    return env.Undefined();
  }
  StreamOptions listeners;
  Napi::Function onPacket;
  OptionProblem problemOfListeners;
  if (!readCaptureListeners(info[1].As<Napi::Object>(), listeners, onPacket,
                            problemOfListeners)) {
    throwInvalidOption(env, problemOfListeners);
    return env.Undefined();
  }

  OptionReads reads{info[0].As<Napi::Object>(), Napi::Error()};
  auto stream = std::make_unique<CaptureStream>();
  std::string problem;
  StreamPreparation prepared = prepareCaptureStream(env, reads, *stream, problem);
  if (!reads.firstError.IsEmpty()) {
    throwSetAside(env, reads);
    return env.Undefined();
  }
  if (prepared.optionRefused) {
    // The options' messages begin with the option's name.
    std::string message = prepared.optionRefused.why;
    std::string option = prepared.optionRefused.option != nullptr
                             ? prepared.optionRefused.option
                             : message.substr(0, message.find(' '));
    throwInvalidOption(env, OptionProblem{option.c_str(), message});
    return env.Undefined();
  }
  if (prepared.refused) {
    reportRefusal(env, listeners, prepared.refused);
    return makeHandle(env, 0, stream->counts);
  }

  stream->tsfn =
      openChannel<EncodedPacket>(env, onPacket, "tarvcap", 8, streamChannelEnded, listeners);
  if (!stream->tsfn) return env.Undefined(); // its exception is pending
  stopStreamsOnProcessExit(env);

  std::shared_ptr<CaptureCounts> counts = stream->counts;
  uint64_t id = 0;
  {
    std::lock_guard<std::mutex> lock(registry().mutex);
    stream->running.exchange(true);
    try {
      stream->thread = std::thread(streamWorker, std::ref(*stream));
      id = ++registry().lastId;
      registry().streams.push_back(Registered{id, stream.release(), false});
    } catch (...) {
      stream->running.exchange(false);
    }
  }
  if (id == 0) {
    refuseChannel(*stream->tsfn);
    reportRefusal(env, listeners, startRefusal(StartOutcome::NoThread, ""));
  }
  return makeHandle(env, id, counts);
}

} // namespace

void stopCaptureStreamsOf(napi_env env) {
  takeOut([env](const Registered& entry) {
    return entry.stream->tsfn->env == env || entry.stream->finished.load();
  });
}

Napi::Object registerCaptureStreamGroup(Napi::Env env, Napi::Object exports) {
  exportFunction(env, exports, "openCaptureStream", openCaptureStream);
  return exports;
}

} // namespace tarvim
