// Stand-in components: display capture, converter and H.264 encoder.
//
// The capture yields numbered frames, paced by its "FrameRate" (AMF_REPEAT in
// between) or free-running; the converter passes the number on; the encoder
// makes one Annex-B packet per frame (or as many as the scenario says) whose
// NAL units follow the picture type it chose and whose text names the frame.
#include "objects.h"
#include "real_encoder.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <deque>
#include <thread>

namespace standin {
namespace {

using Clock = std::chrono::steady_clock;

int64_t monotonicNs(Clock::time_point at) {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(at.time_since_epoch()).count();
}

class Frame : public StandInData<AMFData> {
public:
  Frame(const char* kind, int64_t frame) : StandInData(kind, frame) {}
};

class Output : public StandInData<AMFBuffer> {
public:
  Output(int64_t frame, std::vector<uint8_t> bytes, bool isBuffer)
      : StandInData("output", frame), bytes_(std::move(bytes)), isBuffer_(isBuffer) {}

  AMF_RESULT AMF_STD_CALL QueryInterface(const AMFGuid& iid, void** out) override {
    if (out == nullptr) return AMF_INVALID_POINTER;
    *out = nullptr;
    if (AMF_RESULT fault = failure("QueryInterface")) return fault;
    if (!isBuffer_ || !(iid == IID_AMFBuffer)) return AMF_NO_INTERFACE;
    Acquire();
    *out = static_cast<AMFBuffer*>(this);
    return AMF_OK;
  }
  void AMF_STD_CALL placeholderSetSize() override {}
  size_t AMF_STD_CALL GetSize() override { return bytes_.size(); }
  void* AMF_STD_CALL GetNative() override { return bytes_.data(); }

  void setOutputType(int64_t type) {
    switch (sim::scenario().encoder.outputType) {
    case sim::OutputTypeReport::Set:
      properties_["OutputDataType"] = variantInt64(type);
      break;
    case sim::OutputTypeReport::OtherType:
      properties_["OutputDataType"] = variantSize(static_cast<int32_t>(type), 0);
      break;
    case sim::OutputTypeReport::Missing:
      break;
    }
  }

private:
  std::vector<uint8_t> bytes_;
  bool isBuffer_;
};

// Every AMFData the module hands a stand-in component is one of its frames.
Frame* frameData(AMFData* data) {
  return static_cast<Frame*>(data);
}

int64_t frameOf(AMFData* data) {
  return data == nullptr ? -1 : frameData(data)->frame();
}

class Component : public StandInObject<AMFComponent> {
public:
  Component(const char* kind, const std::string& id)
      : StandInObject(kind), initCall_("Init " + id), submitCall_("SubmitInput " + id),
        queryCall_("QueryOutput " + id), terminateCall_("Terminate " + id),
        drainCall_("Drain " + id) {}

  void AMF_STD_CALL placeholderGetPropertiesInfoCount() override {}
  void AMF_STD_CALL placeholderGetPropertyInfoA() override {}
  void AMF_STD_CALL placeholderGetPropertyInfoB() override {}
  void AMF_STD_CALL placeholderValidateProperty() override {}
  void AMF_STD_CALL placeholderReInit() override {}
  void AMF_STD_CALL placeholderFlush() override {}

  AMF_RESULT AMF_STD_CALL Init(AMF_SURFACE_FORMAT format, int32_t width, int32_t height) override {
    AMF_RESULT result = AMF_ALREADY_INITIALIZED;
    if (!initialized_) {
      result = scriptedFailure(initCall_);
      if (result == AMF_OK) result = initResult(width, height);
    }
    initialized_ = result == AMF_OK;
    sim::trace("init " + name() + " " + std::to_string(format) + " " + std::to_string(width) + " " +
               std::to_string(height) + " -> " + resultText(result));
    if (initialized_) started();
    return result;
  }
  // A failed Terminate still stops the component: the module releases it
  // either way, and what it held goes with it.
  AMF_RESULT AMF_STD_CALL Terminate() override {
    sim::trace("terminate " + name());
    initialized_ = false;
    return scriptedFailure(terminateCall_);
  }
  AMF_RESULT AMF_STD_CALL Drain() override {
    sim::trace("drain " + name());
    if (!initialized_) return AMF_NOT_INITIALIZED;
    if (AMF_RESULT fault = scriptedFailure(drainCall_)) return fault;
    drained();
    return AMF_OK;
  }
  AMF_RESULT AMF_STD_CALL SubmitInput(AMFData* input) override {
    if (!initialized_) return AMF_NOT_INITIALIZED;
    if (input == nullptr) return AMF_INVALID_POINTER;
    AMF_RESULT result = scriptedFailure(submitCall_);
    if (result != AMF_OK) {
      sim::trace("refuse " + name() + " frame " + std::to_string(frameOf(input)) + " -> " +
                 resultText(result));
      return result;
    }
    accept(input);
    return AMF_OK;
  }
  AMF_RESULT AMF_STD_CALL QueryOutput(AMFData** output) override {
    if (output == nullptr) return AMF_INVALID_POINTER;
    *output = nullptr;
    if (!initialized_) return AMF_NOT_INITIALIZED;
    AMF_RESULT result = scriptedFailure(queryCall_);
    if (result != AMF_OK) return result;
    return produce(output);
  }

protected:
  virtual AMF_RESULT initResult(int32_t, int32_t) { return AMF_OK; }
  virtual void started() {}
  virtual void accept(AMFData*) {}
  virtual void drained() {}
  virtual AMF_RESULT produce(AMFData**) { return AMF_REPEAT; }

  AMFRate frameRate() const {
    AMFRate rate{0, 1};
    readRate("FrameRate", rate);
    return rate;
  }

  // The display capture's rate: a numerator of 0 (its documented default,
  // also what a rejected "FrameRate" leaves) captures at the desktop's own
  // rate, 60 Hz here.
  AMFRate captureRate() const {
    AMFRate rate = frameRate();
    return rate.num == 0 ? AMFRate{60, 1} : rate;
  }

private:
  // Names of the calls for the fault switch.
  std::string initCall_, submitCall_, queryCall_, terminateCall_, drainCall_;
  bool initialized_ = false;
};

class DisplayCapture : public Component {
public:
  DisplayCapture() : Component("display-capture", "AMFDisplayCapture") {}

protected:
  void started() override {
    const sim::CaptureScript& c = sim::scenario().capture;
    if (c.resolution == sim::ResolutionReport::Size)
      properties_["Resolution"] = variantSize(c.width, c.height);
    else if (c.resolution == sim::ResolutionReport::OtherType)
      properties_["Resolution"] = variantInt64(int64_t{c.width} << 32 | c.height);
    if (c.reportsFormat) properties_["CurrentFormat"] = variantInt64(c.format);
    start_ = Clock::now();
  }

  AMF_RESULT produce(AMFData** output) override {
    const sim::CaptureScript& c = sim::scenario().capture;
    if (c.frameLimit >= 0 && produced_ >= c.frameLimit) return waitForNothing();
    if (!c.freeRunning) {
      Clock::time_point due = dueTime(produced_);
      Clock::time_point now = Clock::now();
      if (now < due) {
        // "Nothing new": at once, as the real component answers, or after a
        // pause of up to 1 ms that spares the caller's core.
        if (!c.repeatsAtOnce)
          std::this_thread::sleep_for(
              std::min<Clock::duration>(due - now, std::chrono::milliseconds(1)));
        return AMF_REPEAT;
      }
    }
    auto* surface = new Frame("surface", produced_++);
    surface->capturedNs = monotonicNs(c.freeRunning ? Clock::now() : dueTime(produced_ - 1));
    surface->handedNs = monotonicNs(Clock::now());
    *output = surface;
    return AMF_OK;
  }

private:
  // Frame n is due n frame intervals after the start.
  Clock::time_point dueTime(int64_t n) const {
    AMFRate rate = captureRate();
    if (rate.den == 0) return Clock::now();
    return start_ + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(
                        static_cast<double>(n) * rate.den / rate.num));
  }

  AMF_RESULT waitForNothing() {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
    return AMF_REPEAT;
  }

  Clock::time_point start_;
  int64_t produced_ = 0;
};

class Converter : public Component {
public:
  Converter() : Component("converter", "AMFVideoConverter") {}

protected:
  void accept(AMFData* input) override {
    waiting_.push_back({frameOf(input), frameData(input)->capturedNs, frameData(input)->handedNs,
                        input->GetPts()});
  }
  AMF_RESULT produce(AMFData** output) override {
    if (waiting_.empty()) return AMF_REPEAT;
    auto* converted = new Frame("converted", waiting_.front().frame);
    converted->capturedNs = waiting_.front().capturedNs;
    converted->handedNs = waiting_.front().handedNs;
    converted->SetPts(waiting_.front().pts);
    *output = converted;
    waiting_.pop_front();
    return AMF_OK;
  }

private:
  struct Waiting {
    int64_t frame;
    int64_t capturedNs;
    int64_t handedNs;
    int64_t pts;
  };
  std::deque<Waiting> waiting_;
};

void appendNal(std::vector<uint8_t>& out, uint8_t header, const std::string& text) {
  static const uint8_t startCode[] = {0, 0, 0, 1};
  out.insert(out.end(), startCode, startCode + 4);
  out.push_back(header);
  out.insert(out.end(), text.begin(), text.end());
}

class Encoder : public Component {
public:
  Encoder() : Component("encoder", "AMFVideoEncoderVCE_AVC") {}

protected:
  // The scenario's first rule that matches the size and the "FrameRate"
  // property decides; without one the encoder opens.
  AMF_RESULT initResult(int32_t width, int32_t height) override {
    width_ = width;
    height_ = height;
    AMFRate rate = frameRate();
    int32_t fps = rate.den == 0 ? 0 : static_cast<int32_t>(rate.num / rate.den);
    for (const sim::EncoderInitRule& rule : sim::scenario().encoderInit) {
      if (rule.any || (rule.width == width && rule.height == height && rule.fps == fps))
        return rule.result;
    }
    return AMF_OK;
  }

  void started() override {
    const sim::EncoderScript& e = sim::scenario().encoder;
    if (!e.real) return;
    AMFRate rate = frameRate();
    int64_t bitrate = 0;
    readInt64("TargetBitrate", bitrate);
    real_ = openRealEncoder(
        width_, height_, rate.den > 0 ? static_cast<double>(rate.num) / rate.den : 30.0, bitrate);
#ifndef _WIN32
    // The cross-built runtime never has openh264; a Linux build without it says so, once.
    static std::atomic<bool> told{false};
    if (!real_ && !realEncoderBuilt() && !told.exchange(true))
      std::fprintf(stderr, "stand-in: \"encoder real\" needs openh264 (apt-get install "
                           "libopenh264-dev, then rebuild); packets are synthetic\n");
#endif
  }

  void accept(AMFData* input) override {
    const sim::EncoderScript& e = sim::scenario().encoder;
    int64_t frame = frameOf(input);
    if (real_) return acceptReal(input, frame);
    int64_t forced = 0;
    bool idr = frameData(input)->readInt64("ForcePictureType", forced) && forced == 2;
    bool sps = flag(input, "InsertSPS");
    bool pps = flag(input, "InsertPPS");
    if (sim::tracing())
      sim::trace("encode " + name() + " frame " + std::to_string(frame) + (idr ? " idr" : " p"));
    std::vector<uint8_t> bytes;
    if (sps) appendNal(bytes, 0x67, "sps");
    if (pps) appendNal(bytes, 0x68, "pps");
    // The monotonic time of encoding lets a benchmark measure delivery latency.
    auto encodedAt =
        std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch())
            .count();
    appendNal(bytes, idr ? 0x65 : 0x41,
              "frame " + std::to_string(frame) + ";time " + std::to_string(encodedAt) +
                  ";captured " + std::to_string(frameData(input)->capturedNs) + ";handed " +
                  std::to_string(frameData(input)->handedNs) + ";");
    padToTarget(bytes);
    auto found = e.outputsPerFrame.find(frame);
    int count = found == e.outputsPerFrame.end() ? 1 : found->second;
    bool isBuffer = std::find(e.notBuffer.begin(), e.notBuffer.end(), frame) == e.notBuffer.end();
    auto scriptedType = e.typeOfFrame.find(frame);
    int64_t type = scriptedType != e.typeOfFrame.end() ? scriptedType->second : idr ? 0 : 2;
    int64_t pts = input->GetPts();
    for (int i = 0; i < count; ++i)
      ready_.push_back({frame, type, i + 1 < count ? bytes : std::move(bytes), isBuffer, pts});
  }

  // The frame as real H.264 at the current target bit rate: an IDR with SPS
  // and PPS when forced, a P picture otherwise.
  void acceptReal(AMFData* input, int64_t frame) {
    int64_t forced = 0;
    bool idr = frameData(input)->readInt64("ForcePictureType", forced) && forced == 2;
    if (sim::tracing())
      sim::trace("encode " + name() + " frame " + std::to_string(frame) + (idr ? " idr" : " p"));
    int64_t bitrate = 0;
    readInt64("TargetBitrate", bitrate);
    RealFrame made = encodeRealFrame(*real_, frame, idr, bitrate);
    if (!made.bytes.empty())
      ready_.push_back({frame, made.type, std::move(made.bytes), true, input->GetPts()});
  }

  // Frames held back until the end: numbered -1, P pictures.
  void drained() override {
    for (int i = 0; i < sim::scenario().encoder.drainOutputs; ++i) {
      std::vector<uint8_t> bytes;
      appendNal(bytes, 0x41, "frame -1;time 0;");
      padToTarget(bytes);
      ready_.push_back({-1, 2, std::move(bytes), true, 0});
    }
  }

  AMF_RESULT produce(AMFData** output) override {
    if (ready_.empty()) return AMF_REPEAT;
    Ready& next = ready_.front();
    auto* made = new Output(next.frame, std::move(next.bytes), next.isBuffer);
    made->setOutputType(next.type);
    made->SetPts(next.pts);
    ready_.pop_front();
    *output = made;
    return AMF_OK;
  }

private:
  struct Ready {
    int64_t frame;
    int64_t type;
    std::vector<uint8_t> bytes;
    bool isBuffer;
    int64_t pts;
  };

  static bool flag(AMFData* input, const char* key) {
    AMFVariantStruct value{};
    return frameData(input)->peek(key, value) && value.type == AMF_VARIANT_BOOL && value.boolValue;
  }

  // Filler up to the packet size, at most 4 MiB whatever rate is asked for;
  // no start code can appear in 0xAA.
  void padToTarget(std::vector<uint8_t>& bytes) const {
    size_t target = static_cast<size_t>(std::clamp<int64_t>(packetBytes(), 0, int64_t{4} << 20));
    if (bytes.size() < target) bytes.resize(target, 0xAA);
  }

  // A frame's share of the current target bit rate, or the scripted size.
  int64_t packetBytes() const {
    int64_t fixed = sim::scenario().encoder.packetBytes;
    if (fixed > 0) return fixed;
    int64_t bitrate = 0;
    readInt64("TargetBitrate", bitrate);
    AMFRate rate = frameRate();
    double fps = rate.num > 0 && rate.den > 0 ? static_cast<double>(rate.num) / rate.den : 60.0;
    return static_cast<int64_t>(static_cast<double>(bitrate) / 8.0 / fps);
  }

  std::deque<Ready> ready_;
  int32_t width_ = 0;
  int32_t height_ = 0;
  RealEncoderPtr real_;
};

} // namespace

AMFComponent* createComponent(const std::string& id) {
  if (id == "AMFVideoEncoderVCE_AVC") return new Encoder();
  if (id == "AMFDisplayCapture") return new DisplayCapture();
  if (id == "AMFVideoConverter") return new Converter();
  return nullptr;
}

} // namespace standin
