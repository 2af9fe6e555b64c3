// What the two stream kinds share: a process-wide slot guarded by its mutex,
// and the stop. A record has `thread`, `running` and `tsfn`.
#pragma once

#include "addon/delivery.h"

#include <memory>
#include <mutex>
#include <thread>
#include <utility>

namespace tarvim {

// Takes the registered record out of `slot` when `matches` says so.
template <typename Stream, typename Matches>
Stream* takeStream(std::mutex& mutex, Stream*& slot, Matches matches) {
  std::lock_guard<std::mutex> lock(mutex);
  if (slot == nullptr || !matches(*slot)) return nullptr;
  return std::exchange(slot, nullptr);
}

template <typename Stream> bool streamRegistered(std::mutex& mutex, Stream* const& slot) {
  std::lock_guard<std::mutex> lock(mutex);
  return slot != nullptr;
}

// Tells the worker of a record out of its slot to stop, and returns at once:
// its wait for room in the queue ends too.
template <typename Stream> void signalStop(Stream& stream) {
  stream.running.exchange(false);
  wakeWorker(stream);
  stopHandOvers(*stream.tsfn);
}

// Ends a record already out of its slot. The worker's wait for room in the
// queue ends with the stop, so the join is bounded by one pass of its loop,
// never by JavaScript. Deliveries already queued still run afterwards.
template <typename Stream> void endStream(Stream* stream) {
  signalStop(*stream);
  if (stream->thread.joinable()) stream->thread.join();
  releaseChannel(*stream->tsfn);
  delete stream;
}

enum class StartOutcome { Started, AlreadyRunning, NoThread };

struct NothingBeforeStart {
  template <typename Stream> void operator()(Stream&) const {}
};

// Registers `stream` and starts its worker on `loop`, unless a stream is
// registered already. Nothing stays registered or open when no thread starts
// (a thread that cannot start throws, and nothing may escape into the host);
// the channel of a start that did not happen never calls onEnd.
// `beforeStart(stream)` runs under the lock once the start is sure to be tried.
template <typename Stream, typename Loop, typename BeforeStart = NothingBeforeStart>
StartOutcome registerAndStart(std::mutex& mutex, Stream*& slot, std::unique_ptr<Stream>& stream,
                              Loop loop, BeforeStart beforeStart = {}) {
  std::lock_guard<std::mutex> lock(mutex);
  if (slot != nullptr) { // started meanwhile, by a getter or another environment
    refuseChannel(*stream->tsfn);
    return StartOutcome::AlreadyRunning;
  }
  beforeStart(*stream);
  stream->running.exchange(true);
  try {
    stream->thread = std::thread(loop, std::ref(*stream));
  } catch (...) {
    stream->running.exchange(false);
    refuseChannel(*stream->tsfn);
    return StartOutcome::NoThread;
  }
  slot = stream.release();
  return StartOutcome::Started;
}

// Why a start answered false, as onError hears it.
inline Refusal startRefusal(StartOutcome outcome, const char* alreadyRunning) {
  if (outcome == StartOutcome::AlreadyRunning) return {alreadyRunning, ErrorKind::AlreadyRunning};
  return {"Thread nao pode ser criada", ErrorKind::NoThread};
}

} // namespace tarvim
