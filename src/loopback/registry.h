// Streams that JavaScript holds as objects, any number at once: a registry
// owns the running records by id, so that a handle finds its stream only
// while it runs, and an environment's end stops every stream it started.
// Generic over the record, which has `thread`, `running` and `tsfn`, as
// stream_slot.h's slot holds; the stop is that file's endStream.
#pragma once

#include "addon/delivery.h"
#include "addon/stream_slot.h"

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace tarvim {

template <typename Stream> struct StreamRegistry {
  std::mutex mutex;
  std::map<uint64_t, Stream*> running; // guarded by mutex; owns the records
  uint64_t lastId = 0;                 // guarded by mutex; ids are never reused
};

// Registers `stream` under a new id (in `id`) and starts its worker on
// `loop`. When no thread starts, nothing stays registered and the channel is
// refused (no onEnd).
template <typename Stream, typename Loop>
StartOutcome registerAndStart(StreamRegistry<Stream>& registry, std::unique_ptr<Stream>& stream,
                              Loop loop, uint64_t& id) {
  std::lock_guard<std::mutex> lock(registry.mutex);
  stream->running.exchange(true);
  try {
    stream->thread = std::thread(loop, std::ref(*stream));
  } catch (...) {
    stream->running.exchange(false);
    refuseChannel(*stream->tsfn);
    return StartOutcome::NoThread;
  }
  id = ++registry.lastId;
  registry.running.emplace(id, stream.release());
  return StartOutcome::Started;
}

// Takes the stream registered under `id` out of the registry; null when it
// has ended already.
template <typename Stream> Stream* takeStream(StreamRegistry<Stream>& registry, uint64_t id) {
  std::lock_guard<std::mutex> lock(registry.mutex);
  auto found = registry.running.find(id);
  if (found == registry.running.end()) return nullptr;
  Stream* stream = found->second;
  registry.running.erase(found);
  return stream;
}

// Takes out every stream `matches` says so of.
template <typename Stream, typename Matches>
std::vector<Stream*> takeStreams(StreamRegistry<Stream>& registry, Matches matches) {
  std::vector<Stream*> taken;
  std::lock_guard<std::mutex> lock(registry.mutex);
  for (auto it = registry.running.begin(); it != registry.running.end();) {
    if (matches(*it->second)) {
      taken.push_back(it->second);
      it = registry.running.erase(it);
    } else {
      ++it;
    }
  }
  return taken;
}

// Runs `use(stream)` under the registry's lock if `id` still runs; `use`
// must neither block nor run JavaScript.
template <typename Stream, typename Use>
bool withStream(StreamRegistry<Stream>& registry, uint64_t id, Use use) {
  std::lock_guard<std::mutex> lock(registry.mutex);
  auto found = registry.running.find(id);
  if (found == registry.running.end()) return false;
  use(*found->second);
  return true;
}

// Ends streams already out of the registry: every worker is told first, so
// that they wind down together, then each is joined and freed.
template <typename Stream> void endStreams(const std::vector<Stream*>& streams) {
  for (Stream* stream : streams)
    signalStop(*stream);
  for (Stream* stream : streams)
    endStream(stream);
}

} // namespace tarvim
