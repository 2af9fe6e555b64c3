// Benchmark reference (not part of the product): a bare Node-API thread-safe
// function with blocking hand-overs. start() carries packets shaped like the
// stand-in encoder's ("frame N;time T;" then filler) to a callback as
// (Buffer, false), queue 8; startAudio() carries blocks of floats whose first
// three hold the monotonic time, 17 bits each, as (Float32Array, n), queue 16.
// They show what the stream channels cost on top. An optional third argument
// paces them: one every that many microseconds, stamped with its due time
// (as a capture stamps its frame), instead of as fast as they are taken.
#include <node_api.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

namespace {

struct Bare {
  napi_threadsafe_function tsfn = nullptr;
  std::thread thread;
  std::atomic<bool> running{true};
  size_t size = 64; // bytes of a packet, or frames of a block
  int64_t intervalNs = 0; // 0: free-running
  int64_t nextDueNs = 0;
};

// The time to stamp: now, or (paced) the next due time once it has come.
int64_t nextTime(Bare* bare);

int64_t nowNs() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

int64_t nextTime(Bare* bare) {
  if (bare->intervalNs <= 0) return nowNs();
  if (bare->nextDueNs == 0) bare->nextDueNs = nowNs();
  int64_t due = bare->nextDueNs;
  bare->nextDueNs += bare->intervalNs;
  std::this_thread::sleep_for(std::chrono::nanoseconds(due - nowNs()));
  return due;
}

void callJsAudio(napi_env env, napi_value callback, void*, void* data) {
  auto* block = static_cast<std::vector<float>*>(data);
  if (env != nullptr) {
    napi_value arrayBuffer, samples, count, receiver;
    void* bytes = nullptr;
    napi_create_arraybuffer(env, block->size() * sizeof(float), &bytes, &arrayBuffer);
    std::memcpy(bytes, block->data(), block->size() * sizeof(float));
    napi_create_typedarray(env, napi_float32_array, block->size(), arrayBuffer, 0, &samples);
    napi_create_double(env, static_cast<double>(block->size()), &count);
    napi_get_undefined(env, &receiver);
    napi_value argv[2] = {samples, count};
    napi_call_function(env, receiver, callback, 2, argv, nullptr);
  }
  delete block;
}

// Like a mixed packet in a reused buffer, copied once into the block.
void produceAudio(Bare* bare) {
  std::vector<float> scratch(bare->size, 0.25f);
  while (bare->running.load()) {
    int64_t ns = nextTime(bare);
    for (int k = 0; k < 3 && k < static_cast<int>(scratch.size()); ++k)
      scratch[k] = static_cast<float>((ns >> (17 * (2 - k))) & 0x1FFFF);
    auto* block = new std::vector<float>(scratch.begin(), scratch.end());
    if (napi_call_threadsafe_function(bare->tsfn, block, napi_tsfn_blocking) != napi_ok)
      delete block;
  }
}
Bare* current = nullptr;

void callJs(napi_env env, napi_value callback, void*, void* data) {
  auto* bytes = static_cast<std::vector<uint8_t>*>(data);
  if (env != nullptr) {
    napi_value buffer, keyframe, receiver;
    void* copy = nullptr;
    napi_create_buffer_copy(env, bytes->size(), bytes->data(), &copy, &buffer);
    napi_get_boolean(env, false, &keyframe);
    napi_get_undefined(env, &receiver);
    napi_value argv[2] = {buffer, keyframe};
    napi_call_function(env, receiver, callback, 2, argv, nullptr);
  }
  delete bytes;
}

// Like an encoder output: the packet is made in a buffer of its own, then
// copied once into the payload that travels to JavaScript.
void produce(Bare* bare) {
  for (int64_t frame = 0; bare->running.load(); ++frame) {
    std::vector<uint8_t> output{0, 0, 0, 1, 0x41};
    auto now = nextTime(bare);
    std::string text = "frame " + std::to_string(frame) + ";time " + std::to_string(now) +
                       ";captured " + std::to_string(now) + ";";
    output.insert(output.end(), text.begin(), text.end());
    if (output.size() < bare->size) output.resize(bare->size, 0xAA);
    auto* bytes = new std::vector<uint8_t>(output.begin(), output.end());
    if (napi_call_threadsafe_function(bare->tsfn, bytes, napi_tsfn_blocking) != napi_ok)
      delete bytes;
  }
}

napi_value startWith(napi_env env, napi_callback_info info, size_t queue,
                     napi_threadsafe_function_call_js call, void (*producer)(Bare*)) {
  size_t argc = 3;
  napi_value argv[3];
  napi_get_cb_info(env, info, &argc, argv, nullptr, nullptr);
  current = new Bare();
  int64_t size = 64;
  napi_get_value_int64(env, argv[0], &size);
  current->size = static_cast<size_t>(size);
  int64_t intervalUs = 0;
  if (argc > 2) napi_get_value_int64(env, argv[2], &intervalUs);
  current->intervalNs = intervalUs * 1000;
  napi_value name;
  napi_create_string_utf8(env, "bare", NAPI_AUTO_LENGTH, &name);
  napi_create_threadsafe_function(env, argv[1], nullptr, name, queue, 1, nullptr, nullptr, nullptr,
                                  call, &current->tsfn);
  current->thread = std::thread(producer, current);
  return nullptr;
}

napi_value start(napi_env env, napi_callback_info info) {
  return startWith(env, info, 8, callJs, produce);
}

napi_value startAudio(napi_env env, napi_callback_info info) {
  return startWith(env, info, 16, callJsAudio, produceAudio);
}

// Aborting wakes a producer that waits for room; queued packets are dropped.
napi_value stop(napi_env, napi_callback_info) {
  current->running.store(false);
  napi_release_threadsafe_function(current->tsfn, napi_tsfn_abort);
  current->thread.join();
  delete current;
  current = nullptr;
  return nullptr;
}

napi_value init(napi_env env, napi_value exports) {
  napi_value fn;
  napi_create_function(env, "start", NAPI_AUTO_LENGTH, start, nullptr, &fn);
  napi_set_named_property(env, exports, "start", fn);
  napi_create_function(env, "startAudio", NAPI_AUTO_LENGTH, startAudio, nullptr, &fn);
  napi_set_named_property(env, exports, "startAudio", fn);
  napi_create_function(env, "stop", NAPI_AUTO_LENGTH, stop, nullptr, &fn);
  napi_set_named_property(env, exports, "stop", fn);
  return exports;
}

} // namespace

NAPI_MODULE(NODE_GYP_MODULE_NAME, init)
