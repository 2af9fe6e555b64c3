// Stand-in components: display capture, converter and H.264 encoder.
//
// The capture yields numbered frames, paced by its "FrameRate" (AMF_REPEAT in
// between; asked late, the newest frame due) or free-running; the converter
// passes the number on; the encoder makes one Annex-B packet per frame (or as
// many as the scenario says) whose NAL units follow the picture type it chose
// and whose text names the frame.
#include "objects.h"
#include "real_encoder.h"

#include "desktop_picture.h"
#include "platform/com_ref.h"

#if defined(_WIN32)
#include <windows.h>
#endif

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <deque>
#include <initializer_list>
#include <memory>
#include <thread>

namespace standin {
namespace {

using Clock = std::chrono::steady_clock;

int64_t monotonicNs(Clock::time_point at) {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(at.time_since_epoch()).count();
}

// A surface's one plane, owned by it: its references are the surface's.
class Plane : public AMFPlane {
public:
  explicit Plane(AMFInterface* owner) : owner_(owner) {}
  long AMF_STD_CALL Acquire() override { return owner_->Acquire(); }
  long AMF_STD_CALL Release() override { return owner_->Release(); }
  AMF_RESULT AMF_STD_CALL QueryInterface(const AMFGuid&, void** out) override {
    if (out != nullptr) *out = nullptr;
    return AMF_NO_INTERFACE;
  }
  int32_t AMF_STD_CALL GetType() override { return 1; } // packed
  void* AMF_STD_CALL GetNative() override { return texture; }
  ID3D11Texture2D* texture = nullptr;

private:
  AMFInterface* owner_;
};

// A picture: the capture's, the converter's, or one the module allocated.
// In DX11 memory it may have a texture (its plane's native object); the
// converter's picture may carry its BGRA pixels, which the encoder encodes.
class Frame : public StandInData<AMFSurface> {
public:
  Frame(const char* kind, int64_t frame) : StandInData(kind, frame), plane_(this) {}
  ~Frame() override {
    if (plane_.texture != nullptr) plane_.texture->Release();
  }
  AMF_RESULT AMF_STD_CALL QueryInterface(const AMFGuid& iid, void** out) override {
    if (out == nullptr) return AMF_INVALID_POINTER;
    *out = nullptr;
    if (AMF_RESULT fault = failure("QueryInterface")) return fault;
    if (!(iid == IID_AMFSurface)) return AMF_NO_INTERFACE;
    Acquire();
    *out = static_cast<AMFSurface*>(this);
    return AMF_OK;
  }
  AMF_SURFACE_FORMAT AMF_STD_CALL GetFormat() override {
    return static_cast<AMF_SURFACE_FORMAT>(format);
  }
  size_t AMF_STD_CALL GetPlanesCount() override { return plane_.texture != nullptr ? 1 : 0; }
  AMFPlane* AMF_STD_CALL GetPlaneAt(size_t index) override {
    return index == 0 && plane_.texture != nullptr ? &plane_ : nullptr;
  }
  void AMF_STD_CALL placeholderGetPlane() override {}
  void AMF_STD_CALL placeholderGetFrameType() override {}
  void AMF_STD_CALL placeholderSetFrameType() override {}
  // A rectangle the surface does not hold, or an empty one, is refused
  // (AMF_INVALID_ARG, as documented) and the crop stays as it was.
  AMF_RESULT AMF_STD_CALL SetCrop(int32_t x, int32_t y, int32_t w, int32_t h) override {
    AMF_RESULT result = failure("SetCrop");
    if (result == AMF_OK &&
        (x < 0 || y < 0 || w <= 0 || h <= 0 || int64_t{x} + w > width || int64_t{y} + h > height))
      result = AMF_INVALID_ARG;
    if (sim::tracing())
      sim::trace("crop " + name() + " " + std::to_string(x) + " " + std::to_string(y) + " " +
                 std::to_string(w) + " " + std::to_string(h) + " -> " + resultText(result));
    if (result == AMF_OK) crop = AMFRect{x, y, x + w, y + h};
    return result;
  }
  // What components see of the surface: its crop, else all of it.
  AMFRect seen() const {
    return crop.right > crop.left ? crop : AMFRect{0, 0, width, height};
  }

  void setTexture(ID3D11Texture2D* texture) {
    if (texture != nullptr) texture->AddRef();
    if (plane_.texture != nullptr) plane_.texture->Release();
    plane_.texture = texture;
  }
  ID3D11Texture2D* texture() const { return plane_.texture; }
  std::shared_ptr<const std::vector<uint8_t>> pixels; // width x height BGRA
  AMFRect crop{0, 0, 0, 0};                           // none until SetCrop

private:
  Plane plane_;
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
  Component(const char* kind, const std::string& id, const ContextInfo& context)
      : StandInObject(kind), context_(context), initCall_("Init " + id),
        submitCall_("SubmitInput " + id), queryCall_("QueryOutput " + id),
        terminateCall_("Terminate " + id), drainCall_("Drain " + id) {}

  void AMF_STD_CALL placeholderGetPropertiesInfoCount() override {}
  void AMF_STD_CALL placeholderGetPropertyInfoA() override {}
  void AMF_STD_CALL placeholderGetPropertyInfoB() override {}
  void AMF_STD_CALL placeholderValidateProperty() override {}
  void AMF_STD_CALL placeholderReInit() override {}
  void AMF_STD_CALL placeholderFlush() override {}
  void* AMF_STD_CALL placeholderGetContext() override { return nullptr; }
  void AMF_STD_CALL placeholderSetOutputDataAllocatorCB() override {}
  // Only the encoders describe themselves.
  AMF_RESULT AMF_STD_CALL GetCaps(AMFCaps** caps) override {
    if (caps == nullptr) return AMF_INVALID_POINTER;
    *caps = nullptr;
    return AMF_NOT_SUPPORTED;
  }

  AMF_RESULT AMF_STD_CALL Init(AMF_SURFACE_FORMAT format, int32_t width, int32_t height) override {
    AMF_RESULT result = AMF_ALREADY_INITIALIZED;
    if (!initialized_) {
      result = scriptedFailure(initCall_);
      pendingFormat_ = format;
      if (result == AMF_OK) result = initResult(width, height);
    }
    initialized_ = result == AMF_OK;
    sim::trace("init " + name() + " " + std::to_string(format) + " " + std::to_string(width) + " " +
               std::to_string(height) + " -> " + resultText(result));
    if (initialized_) {
      initFormat_ = format;
      initWidth_ = width;
      initHeight_ = height;
      started();
    }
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
    result = accept(input);
    if (result != AMF_OK)
      sim::trace("refuse " + name() + " frame " + std::to_string(frameOf(input)) + " -> " +
                 resultText(result));
    return result;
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
  virtual AMF_RESULT accept(AMFData*) { return AMF_OK; }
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

  ContextInfo context_;
  // What Init was given; `pendingFormat_` while initResult decides.
  AMF_SURFACE_FORMAT initFormat_ = 0;
  AMF_SURFACE_FORMAT pendingFormat_ = 0;
  int32_t initWidth_ = 0;
  int32_t initHeight_ = 0;

private:
  // Names of the calls for the fault switch.
  std::string initCall_, submitCall_, queryCall_, terminateCall_, drainCall_;
  bool initialized_ = false;
};

bool isInt64(const AMFVariantStruct& v) {
  return v.type == AMF_VARIANT_INT64;
}

// AMF_OK when an int64 value lies in [low, high]; a value of another type
// is the caller's to judge.
AMF_RESULT inRange(const AMFVariantStruct& v, int64_t low, int64_t high) {
  if (!isInt64(v)) return AMF_INVALID_ARG;
  return v.int64Value >= low && v.int64Value <= high ? AMF_OK : AMF_OUT_OF_RANGE;
}

AMF_RESULT oneOf(const AMFVariantStruct& v, std::initializer_list<int64_t> values) {
  if (!isInt64(v)) return AMF_INVALID_ARG;
  for (int64_t value : values)
    if (v.int64Value == value) return AMF_OK;
  return AMF_OUT_OF_RANGE;
}

AMF_RESULT sizeWithin(const AMFVariantStruct& v, int32_t low, int32_t high) {
  if (v.type != AMF_VARIANT_SIZE) return AMF_INVALID_ARG;
  const AMFSize& size = v.sizeValue;
  return size.width >= low && size.width <= high && size.height >= low && size.height <= high
             ? AMF_OK
             : AMF_OUT_OF_RANGE;
}

AMF_RESULT rateWithin(const AMFVariantStruct& v, uint32_t lowFps, uint32_t highFps) {
  if (v.type != AMF_VARIANT_RATE) return AMF_INVALID_ARG;
  const AMFRate& rate = v.rateValue;
  if (rate.den == 0) return AMF_OUT_OF_RANGE;
  double fps = static_cast<double>(rate.num) / rate.den;
  return fps >= lowFps && fps <= highFps ? AMF_OK : AMF_OUT_OF_RANGE;
}

// The performance counter now, and its frequency: the clock "FlipTimesamp"
// is read on.
int64_t performanceCounter(Clock::time_point at) {
#if defined(_WIN32)
  LARGE_INTEGER now, frequency;
  QueryPerformanceCounter(&now);
  QueryPerformanceFrequency(&frequency);
  auto back = std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - at).count();
  return now.QuadPart - static_cast<int64_t>(static_cast<double>(back) * frequency.QuadPart / 1e9);
#else
  return monotonicNs(at) / 100; // the stand-in machine's counter runs at 10 MHz
#endif
}

// The runtime's own clock, which counts from when the runtime was loaded.
const Clock::time_point runtimeEpoch = Clock::now();
int64_t runtimeClockPts(Clock::time_point at) {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(at - runtimeEpoch).count() / 100;
}

class DisplayCapture : public Component {
public:
  explicit DisplayCapture(const ContextInfo& context)
      : Component("display-capture", "AMFDisplayCapture", context) {}

protected:
  AMF_RESULT checkProperty(const std::string& key, const AMFVariantStruct& v) const override {
    if (key == "CaptureMode") return inRange(v, 0, 2);
    if (key == "FrameRate")
      return v.type == AMF_VARIANT_RATE && v.rateValue.den > 0 ? AMF_OK : AMF_OUT_OF_RANGE;
    return AMF_OK;
  }

  // On a device it was given, the capture sees that adapter's outputs only.
  AMF_RESULT initResult(int32_t, int32_t) override {
    if (!context_.device.known) return AMF_OK;
    int64_t monitor = 0;
    readInt64("MonitorIndex", monitor);
    if (monitor < 0 || static_cast<size_t>(monitor) >= context_.device.outputs.size())
      return AMF_INVALID_ARG;
    // An output whose description the runtime could not read.
    return context_.device.outputs[static_cast<size_t>(monitor)].width > 0 ? AMF_OK : AMF_FAIL;
  }

  void started() override {
    const sim::CaptureScript& c = sim::scenario().capture;
    base_ = {c.width, c.height, c.format};
    int64_t monitor = 0;
    readInt64("MonitorIndex", monitor);
    if (context_.device.known) {
      place_ = context_.device.outputs[static_cast<size_t>(monitor)];
      if (!c.resolutionScripted) {
        base_.width = place_.width;
        base_.height = place_.height;
      }
    }
    if (c.rotation >= 0) place_.rotation = c.rotation;
    // A turned monitor's surfaces are in the panel's orientation.
    if (place_.rotation == 90 || place_.rotation == 270) std::swap(base_.width, base_.height);
    properties_["Rotation"] = variantInt64(place_.rotation / 90);
    current_ = modeAt(next_);
    report(current_);
    start_ = c.flashes ? onFrameGrid(Clock::now()) : Clock::now();
    startFrame_ = next_;
  }

  AMF_RESULT produce(AMFData** output) override {
    const sim::CaptureScript& c = sim::scenario().capture;
    if (deviceLostBy(next_)) return AMF_DIRECTX_FAILED;
    if (c.frameLimit >= 0 && yielded_ >= c.frameLimit) return waitForNothing();
    if (!c.freeRunning) {
      const Clock::duration late = std::chrono::milliseconds(c.handLateMs);
      Clock::time_point now = Clock::now();
      Clock::time_point due = dueTime(next_) + late;
      if (now < due) {
        // "Nothing new": at once, as the real component answers, or after a
        // pause of up to 1 ms that spares the caller's core.
        if (!c.repeatsAtOnce)
          std::this_thread::sleep_for(
              std::min<Clock::duration>(due - now, std::chrono::milliseconds(1)));
        return AMF_REPEAT;
      }
      skipToNewest(now, late);
      if (deviceLostBy(next_)) return AMF_DIRECTX_FAILED;
    }
    Mode mode = modeAt(next_);
    if (!(mode == current_)) {
      current_ = mode;
      report(mode);
      if (signalledAt(next_)) {
        sim::trace("resolution-changed " + name() + " frame " + std::to_string(next_));
        return AMF_RESOLUTION_CHANGED;
      }
    }
    Clock::time_point presented = c.freeRunning ? Clock::now() : dueTime(next_);
    auto* surface = new Frame("surface", next_++);
    ++yielded_;
    surface->capturedNs = monotonicNs(presented);
    surface->handedNs = monotonicNs(Clock::now());
    surface->width = mode.width;
    surface->height = mode.height;
    surface->format = mode.format;
    surface->setTexture(desktopTexture(mode));
    surface->SetPts(runtimeClockPts(presented));
    context_.latest->frame = surface->frame();
    context_.latest->capturedNs = surface->capturedNs;
    context_.latest->handedNs = surface->handedNs;
    if (c.flipTime) surface->setDirect("FlipTimesamp", variantInt64(performanceCounter(presented)));
    *output = surface;
    return AMF_OK;
  }

private:
  struct Mode {
    int32_t width;
    int32_t height;
    int64_t format;
    bool operator==(const Mode& o) const {
      return width == o.width && height == o.height && format == o.format;
    }
  };

  // The monitor's part of the desktop in BGRA, as the panel scans it out
  // (black where the scenario pictures no desktop): one texture for each
  // mode, as the picture does not change.
  ID3D11Texture2D* desktopTexture(const Mode& mode) {
    if (mode.format != AMF_SURFACE_BGRA || context_.d3d == nullptr) return nullptr;
    if (texture_ && textureMode_ == mode) return texture_.get();
    texture_.reset();
    textureMode_ = mode;
    bool turned = place_.rotation == 90 || place_.rotation == 270;
    int32_t uprightWidth = turned ? mode.height : mode.width;
    int32_t uprightHeight = turned ? mode.width : mode.height;
    std::vector<uint8_t> panel(static_cast<size_t>(mode.width) * mode.height * 4);
    if (sim::scenario().desktop.pictured)
      sim::paintPanel(panel.data(), place_.left, place_.top, uprightWidth, uprightHeight,
                      place_.rotation, static_cast<size_t>(mode.width) * 4);
    D3D11_TEXTURE2D_DESC desc{};
    desc.Width = static_cast<UINT>(mode.width);
    desc.Height = static_cast<UINT>(mode.height);
    desc.MipLevels = 1;
    desc.ArraySize = 1;
    desc.Format = DXGI_FORMAT_B8G8R8A8_UNORM;
    desc.SampleDesc.Count = 1;
    desc.Usage = D3D11_USAGE_DEFAULT;
    D3D11_SUBRESOURCE_DATA initial{panel.data(), desc.Width * 4, 0};
    if (FAILED(context_.d3d->CreateTexture2D(&desc, &initial, texture_.put()))) texture_.reset();
    return texture_.get();
  }

  Mode modeAt(int64_t frame) const {
    Mode mode = base_;
    for (const sim::ScriptedMode& m : sim::scenario().capture.modes)
      if (m.fromFrame <= frame) mode = {m.width, m.height, m.format};
    return mode;
  }

  // The first context's device is lost once the scripted frame is due.
  bool deviceLostBy(int64_t frame) const {
    int64_t lostAt = sim::scenario().capture.deviceLostAt;
    return lostAt >= 0 && context_.generation == 1 && frame >= lostAt;
  }

  // A display capture hands the latest picture: frames that fell due while
  // nobody asked (a caller held up by a loaded machine, or by JavaScript
  // blocking its hand-over) are never seen, so a late caller does not work
  // through a backlog of stale frames. Skipping stops at a signalled mode
  // change, so that AMF_RESOLUTION_CHANGED still comes, and at the frame the
  // device is lost by.
  void skipToNewest(Clock::time_point now, Clock::duration late) {
    int64_t newest = newestDue(now, late);
    for (const sim::ScriptedMode& m : sim::scenario().capture.modes)
      if (m.signalled && m.fromFrame > next_ && m.fromFrame < newest) newest = m.fromFrame;
    int64_t lostAt = sim::scenario().capture.deviceLostAt;
    if (lostAt > next_ && context_.generation == 1) newest = std::min(newest, lostAt);
    if (newest <= next_) return;
    if (sim::tracing())
      sim::trace("skip " + name() + " " + std::to_string(newest - next_) + " to frame " +
                 std::to_string(newest));
    next_ = newest;
  }

  // The newest frame, from next_ on, whose hand-over time has come.
  int64_t newestDue(Clock::time_point now, Clock::duration late) const {
    AMFRate rate = captureRate();
    if (rate.den == 0 || rate.num == 0) return next_;
    double seconds = std::chrono::duration<double>(now - late - start_).count();
    auto frames = static_cast<int64_t>(std::floor(seconds * rate.num / rate.den));
    int64_t newest = std::max(next_, startFrame_ + frames);
    // dueTime rounds on its own: the answer agrees with it.
    while (newest > next_ && dueTime(newest) + late > now)
      --newest;
    while (dueTime(newest + 1) + late <= now)
      ++newest;
    return newest;
  }

  bool signalledAt(int64_t frame) const {
    for (const sim::ScriptedMode& m : sim::scenario().capture.modes)
      if (m.fromFrame == frame && m.signalled) return true;
    return false;
  }

  void report(const Mode& mode) {
    const sim::CaptureScript& c = sim::scenario().capture;
    if (c.resolution == sim::ResolutionReport::Size)
      properties_["Resolution"] = variantSize(mode.width, mode.height);
    else if (c.resolution == sim::ResolutionReport::OtherType)
      properties_["Resolution"] = variantInt64(int64_t{mode.width} << 32 | mode.height);
    if (c.reportsFormat) properties_["CurrentFormat"] = variantInt64(mode.format);
  }

  // The first moment from `now` on that is a whole number of frame
  // intervals on the monotonic clock: frames presented from there fall on
  // the same grid as the scripted flashes.
  Clock::time_point onFrameGrid(Clock::time_point now) const {
    AMFRate rate = captureRate();
    if (rate.den == 0 || rate.num == 0) return now;
    int64_t ns = monotonicNs(now);
    int64_t perSecond = int64_t{1000000000} * rate.den;
    int64_t frames = (ns * rate.num + perSecond - 1) / perSecond;
    return now + std::chrono::nanoseconds(frames * perSecond / rate.num - ns);
  }

  // Frame n is due n frame intervals after the start.
  Clock::time_point dueTime(int64_t n) const {
    AMFRate rate = captureRate();
    if (rate.den == 0) return Clock::now();
    return start_ + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(
                        static_cast<double>(n - startFrame_) * rate.den / rate.num));
  }

  AMF_RESULT waitForNothing() {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
    return AMF_REPEAT;
  }

  Clock::time_point start_;
  int64_t next_ = 0;       // the number of the next frame handed over; skipped ones are not
  int64_t yielded_ = 0;    // frames handed over
  int64_t startFrame_ = 0; // next_ at the latest Init
  Mode base_{1920, 1080, 3};
  Mode current_{0, 0, 0};
  DeviceOutput place_;
  ComRef<ID3D11Texture2D> texture_;
  Mode textureMode_{0, 0, 0};
};

// ISO/IEC 23001-8 code points the colour properties take, and the
// converter's tone-mapping methods.
constexpr int64_t kLastTransferCharacteristic = 18;
constexpr int64_t kLastColorPrimaries = 22;

// "ColorProfile" and "OutColorProfile": unknown, or one of the six profiles.
AMF_RESULT colorProfileInRange(const AMFVariantStruct& v) {
  return oneOf(v, {AMF_VIDEO_CONVERTER_COLOR_PROFILE_UNKNOWN, AMF_VIDEO_CONVERTER_COLOR_PROFILE_601,
                   AMF_VIDEO_CONVERTER_COLOR_PROFILE_709, AMF_VIDEO_CONVERTER_COLOR_PROFILE_2020,
                   AMF_VIDEO_CONVERTER_COLOR_PROFILE_FULL_601,
                   AMF_VIDEO_CONVERTER_COLOR_PROFILE_FULL_709,
                   AMF_VIDEO_CONVERTER_COLOR_PROFILE_FULL_2020});
}

class Converter : public Component {
public:
  explicit Converter(const ContextInfo& context)
      : Component("converter", "AMFVideoConverter", context) {}

protected:
  AMF_RESULT checkProperty(const std::string& key, const AMFVariantStruct& v) const override {
    if (key == "MemoryType") return inRange(v, 0, 10);
    if (key == "OutputFormat") return inRange(v, 1, 21);
    if (key == "OutputSize") {
      if (v.type == AMF_VARIANT_SIZE && v.sizeValue.width == 0 && v.sizeValue.height == 0)
        return AMF_OK;
      return sizeWithin(v, 1, 16384);
    }
    if (key == "InputTransferChar" || key == "OutputTransferChar")
      return inRange(v, 0, kLastTransferCharacteristic);
    if (key == "InputColorPrimaries" || key == "OutputColorPrimaries")
      return inRange(v, 0, kLastColorPrimaries);
    if (key == "InputColorRange" || key == "OutputColorRange") return inRange(v, 0, 2);
    if (key == "InputTonemapping")
      return inRange(v, AMF_VIDEO_CONVERTER_TONEMAPPING_UNDEFINED,
                     AMF_VIDEO_CONVERTER_TONEMAPPING_2390);
    if (key == "ColorProfile") return colorProfileInRange(v);
    if (key == "OutputRect") return rectWithinOutput(v);
    if (key == "Fill") return v.type == AMF_VARIANT_BOOL ? AMF_OK : AMF_INVALID_ARG;
    if (key == "FillColor") return v.type == AMF_VARIANT_COLOR ? AMF_OK : AMF_INVALID_ARG;
    return AMF_OK;
  }

  // A rectangle of the output surface: (0, 0, 0, 0) is none (the whole
  // surface); otherwise its corners in order and, once "OutputSize" is
  // set, inside that size.
  AMF_RESULT rectWithinOutput(const AMFVariantStruct& v) const {
    if (v.type != AMF_VARIANT_RECT) return AMF_INVALID_ARG;
    const AMFRect& r = v.rectValue;
    if (r.left == 0 && r.top == 0 && r.right == 0 && r.bottom == 0) return AMF_OK;
    if (r.left < 0 || r.top < 0 || r.right <= r.left || r.bottom <= r.top) return AMF_OUT_OF_RANGE;
    AMFVariantStruct size{};
    if (peek("OutputSize", size) && size.type == AMF_VARIANT_SIZE && size.sizeValue.width > 0 &&
        (r.right > size.sizeValue.width || r.bottom > size.sizeValue.height))
      return AMF_OUT_OF_RANGE;
    return AMF_OK;
  }

  // A surface of another size or format than Init was given is taken and
  // never converted: the real converter's silence after a mode change.
  AMF_RESULT accept(AMFData* input) override {
    Frame* frame = frameData(input);
    AMFRect seen = frame->seen();
    if (seen.right - seen.left != initWidth_ || seen.bottom - seen.top != initHeight_ ||
        frame->format != initFormat_) {
      sim::trace("drop " + name() + " frame " + std::to_string(frame->frame()) + " " +
                 std::to_string(seen.right - seen.left) + "x" +
                 std::to_string(seen.bottom - seen.top) + " format " +
                 std::to_string(frame->format));
      return AMF_OK;
    }
    waiting_.push_back({frame->frame(), frame->capturedNs, frame->handedNs, input->GetPts(),
                        readPixels(frame)});
    return AMF_OK;
  }

  // A picture in a texture, as the GPU would read it: through a CPU-readable
  // copy, only its crop where it has one. None where the scenario pictures
  // no desktop: the encoder draws its test pattern instead.
  std::shared_ptr<std::vector<uint8_t>> readPixels(Frame* frame) {
    ID3D11Texture2D* texture = frame->texture();
    if (!sim::scenario().desktop.pictured || texture == nullptr || context_.d3d == nullptr)
      return nullptr;
    D3D11_TEXTURE2D_DESC desc{};
    texture->GetDesc(&desc);
    if (!staging_ || stagingWidth_ != desc.Width || stagingHeight_ != desc.Height) {
      staging_.reset();
      desc.MipLevels = 1;
      desc.ArraySize = 1;
      desc.SampleDesc.Count = 1;
      desc.Usage = D3D11_USAGE_STAGING;
      desc.BindFlags = 0;
      desc.CPUAccessFlags = D3D11_CPU_ACCESS_READ;
      desc.MiscFlags = 0;
      if (FAILED(context_.d3d->CreateTexture2D(&desc, nullptr, staging_.put()))) return nullptr;
      stagingWidth_ = desc.Width;
      stagingHeight_ = desc.Height;
    }
    ComRef<ID3D11DeviceContext> immediate;
    context_.d3d->GetImmediateContext(immediate.put());
    if (!immediate) return nullptr;
    immediate->CopyResource(staging_.get(), texture);
    D3D11_MAPPED_SUBRESOURCE mapped{};
    if (FAILED(immediate->Map(staging_.get(), 0, D3D11_MAP_READ, 0, &mapped))) return nullptr;
    AMFRect seen = frame->seen();
    seen.right = std::min<int32_t>(seen.right, static_cast<int32_t>(stagingWidth_));
    seen.bottom = std::min<int32_t>(seen.bottom, static_cast<int32_t>(stagingHeight_));
    readWidth_ = std::max(seen.right - seen.left, 0);
    readHeight_ = std::max(seen.bottom - seen.top, 0);
    auto pixels = std::make_shared<std::vector<uint8_t>>(static_cast<size_t>(readWidth_) *
                                                         readHeight_ * 4);
    for (int32_t y = 0; y < readHeight_; ++y)
      std::memcpy(pixels->data() + static_cast<size_t>(readWidth_) * 4 * y,
                  static_cast<const uint8_t*>(mapped.pData) +
                      static_cast<size_t>(mapped.RowPitch) * (seen.top + y) +
                      static_cast<size_t>(seen.left) * 4,
                  static_cast<size_t>(readWidth_) * 4);
    immediate->Unmap(staging_.get(), 0);
    return pixels;
  }

  // The read picture scaled (nearest pixel) into the output's `placed`
  // rectangle (all zero: the whole output), the rest in the fill colour
  // where asked, black otherwise.
  std::shared_ptr<const std::vector<uint8_t>> scaled(const std::vector<uint8_t>& from,
                                                     const Frame& out) const {
    const int32_t w = out.width, h = out.height;
    const int32_t sw = readWidth_, sh = readHeight_;
    AMFRect r = out.placed;
    if (r.right <= r.left || r.bottom <= r.top) r = {0, 0, w, h};
    auto pixels = std::make_shared<std::vector<uint8_t>>(static_cast<size_t>(w) * h * 4);
    for (int32_t y = 0; y < h; ++y)
      for (int32_t x = 0; x < w; ++x) {
        uint8_t* to = pixels->data() + (static_cast<size_t>(y) * w + x) * 4;
        if (x < r.left || x >= r.right || y < r.top || y >= r.bottom) {
          if (out.filled) {
            to[0] = out.fillColor.b;
            to[1] = out.fillColor.g;
            to[2] = out.fillColor.r;
          }
          to[3] = 255;
          continue;
        }
        int32_t sx = static_cast<int32_t>((static_cast<int64_t>(x - r.left) * sw) / (r.right - r.left));
        int32_t sy = static_cast<int32_t>((static_cast<int64_t>(y - r.top) * sh) / (r.bottom - r.top));
        std::memcpy(to, from.data() + (static_cast<size_t>(sy) * sw + sx) * 4, 4);
      }
    return pixels;
  }
  AMF_RESULT produce(AMFData** output) override {
    if (waiting_.empty()) return AMF_REPEAT;
    auto* converted = new Frame("converted", waiting_.front().frame);
    converted->capturedNs = waiting_.front().capturedNs;
    converted->handedNs = waiting_.front().handedNs;
    converted->SetPts(waiting_.front().pts);
    AMFSize out{0, 0};
    AMFVariantStruct size{};
    if (peek("OutputSize", size) && size.type == AMF_VARIANT_SIZE) out = size.sizeValue;
    converted->width = out.width > 0 ? out.width : initWidth_;
    converted->height = out.height > 0 ? out.height : initHeight_;
    int64_t format = AMF_SURFACE_NV12;
    readInt64("OutputFormat", format);
    converted->format = static_cast<AMF_SURFACE_FORMAT>(format);
    AMFVariantStruct value{};
    if (peek("OutputRect", value) && value.type == AMF_VARIANT_RECT)
      converted->placed = value.rectValue;
    converted->filled = peek("Fill", value) && value.type == AMF_VARIANT_BOOL && value.boolValue;
    if (peek("FillColor", value) && value.type == AMF_VARIANT_COLOR)
      converted->fillColor = value.colorValue;
    readInt64("ColorProfile", converted->colorProfile);
    if (waiting_.front().pixels) converted->pixels = scaled(*waiting_.front().pixels, *converted);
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
    std::shared_ptr<std::vector<uint8_t>> pixels;
  };
  std::deque<Waiting> waiting_;
  ComRef<ID3D11Texture2D> staging_;
  UINT stagingWidth_ = 0;
  UINT stagingHeight_ = 0;
  int32_t readWidth_ = 0; // of the pictures read: the surfaces' crops
  int32_t readHeight_ = 0;
};

void appendNal(std::vector<uint8_t>& out, uint8_t header, const std::string& text) {
  static const uint8_t startCode[] = {0, 0, 0, 1};
  out.insert(out.end(), startCode, startCode + 4);
  out.push_back(header);
  out.insert(out.end(), text.begin(), text.end());
}

// The encoder's own IDR period where "IDRPeriod" was not set: the default
// of the low-latency usages.
constexpr int64_t kDefaultIdrPeriod = 240;

// When an output made now can be read: at once, or after the scenario's
// encoding time.
Clock::time_point outputReadyAt() {
  return Clock::now() + std::chrono::milliseconds(sim::scenario().encoder.outputDelayMs);
}

// Whether the first of an encoder's `queued` outputs may be read now: once
// encoded, and not while it is one of the last ones the encoder holds back
// until more input comes, or a drain releases them.
bool outputReleasable(size_t queued, bool drained, Clock::time_point readyAt) {
  size_t held = drained ? 0 : static_cast<size_t>(sim::scenario().encoder.holds);
  return queued > held && readyAt <= Clock::now();
}

class Encoder : public Component {
public:
  explicit Encoder(const ContextInfo& context)
      : Component("encoder", "AMFVideoEncoderVCE_AVC", context) {}

protected:
  AMF_RESULT checkProperty(const std::string& key, const AMFVariantStruct& v) const override {
    const sim::EncoderScript& e = sim::scenario().encoder;
    if (key == "Usage") {
      if (AMF_RESULT r = inRange(v, 0, 5)) return r;
      return refusesUsage(v.int64Value) && !e.usageRefusedAtInit ? AMF_NOT_SUPPORTED : AMF_OK;
    }
    if (key == "Profile") return oneOf(v, {66, 77, 100, 256, 257});
    if (key == "ProfileLevel")
      return oneOf(v, {10, 11, 12, 13, 20, 21, 22, 30, 31, 32, 40, 41, 42, 50, 51, 52, 60, 61, 62});
    if (key == "RateControlMethod") return inRange(v, 0, 6);
    if (key == "TargetBitrate" || key == "PeakBitrate") return inRange(v, 10000, 100000000);
    if (key == "IDRPeriod" || key == "HeaderInsertionSpacing") return inRange(v, 0, 1000);
    if (key == "QueryTimeout") return inRange(v, 0, INT32_MAX);
    if (key == "FrameSize") return sizeWithin(v, 64, 4096);
    if (key == "FrameRate") return rateWithin(v, 1, 120);
    if (key == "OutColorProfile") return colorProfileInRange(v);
    if (key == "OutColorTransferChar") return inRange(v, 0, kLastTransferCharacteristic);
    if (key == "OutColorPrimaries") return inRange(v, 0, kLastColorPrimaries);
    if (key == "FullRangeColor") return v.type == AMF_VARIANT_BOOL ? AMF_OK : AMF_INVALID_ARG;
    return AMF_OK;
  }

  // The VUI's colour description from the output colour properties: none
  // of them set, none written.
  sim::VuiColour vuiColour() const {
    int64_t profile = -1, transfer = 0, primaries = 0;
    readInt64("OutColorProfile", profile);
    readInt64("OutColorTransferChar", transfer);
    readInt64("OutColorPrimaries", primaries);
    AMFVariantStruct full{};
    bool rangeSet = peek("FullRangeColor", full) && full.type == AMF_VARIANT_BOOL;
    sim::VuiColour colour;
    colour.described = profile >= 0 || transfer > 0 || primaries > 0;
    colour.signalled = colour.described || rangeSet;
    colour.fullRange = (rangeSet && full.boolValue) || profile >= 3;
    // BT.601, BT.709, BT.2020, then the same in full range.
    static const uint8_t matrices[] = {6, 1, 9, 6, 1, 9};
    if (profile >= 0) colour.matrix = matrices[profile];
    if (transfer > 0) colour.transfer = static_cast<uint8_t>(transfer);
    if (primaries > 0) colour.primaries = static_cast<uint8_t>(primaries);
    return colour;
  }

  // A usage the card lacks fails here on older cards; otherwise the
  // scenario's first rule that matches the size and the "FrameRate"
  // property decides; without one the encoder opens.
  AMF_RESULT initResult(int32_t width, int32_t height) override {
    width_ = width;
    height_ = height;
    int64_t usage = -1;
    readInt64("Usage", usage);
    if (refusesUsage(usage) && sim::scenario().encoder.usageRefusedAtInit) return AMF_NOT_SUPPORTED;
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
    encoded_ = 0;
    drained_ = false;
    ready_.clear();
    if (!e.real) return;
    AMFRate rate = frameRate();
    int64_t bitrate = 0;
    readInt64("TargetBitrate", bitrate);
    real_ = openRealEncoder(width_, height_,
                            rate.den > 0 ? static_cast<double>(rate.num) / rate.den : 30.0, bitrate,
                            vuiColour());
  }

  // The picture type, as the documentation has it: with "IDRPeriod" 0 the
  // first picture and the forced ones are IDR pictures (a forced I is an I);
  // with a period (240 unless set), the encoder's own IDR pictures come
  // every period and forcing is not honoured.
  int64_t pictureType(AMFData* input) const {
    int64_t period = kDefaultIdrPeriod;
    readInt64("IDRPeriod", period);
    int64_t forced = 0;
    frameData(input)->readInt64("ForcePictureType", forced);
    if (period > 0) return encoded_ % period == 0 ? 0 : 2;
    if (encoded_ == 0 || forced == 2) return 0;
    return forced == 3 ? 1 : 2;
  }

  AMF_RESULT accept(AMFData* input) override {
    const sim::EncoderScript& e = sim::scenario().encoder;
    Frame* source = frameData(input);
    if (source->width != width_ || source->height != height_) return AMF_INVALID_RESOLUTION;
    if (e.queueLimit > 0 && static_cast<int>(ready_.size()) >= e.queueLimit) return AMF_INPUT_FULL;
    drained_ = false; // input after a drain: held outputs are held again
    int64_t frame = frameOf(input);
    int64_t chosen = pictureType(input);
    ++encoded_;
    bool idr = chosen == 0;
    if (real_) return acceptReal(input, frame, idr);
    // Parameter sets come with an IDR picture only when the frame asks.
    bool sps = idr && flag(input, "InsertSPS");
    bool pps = idr && flag(input, "InsertPPS");
    if (sim::tracing())
      sim::trace("encode " + name() + " frame " + std::to_string(frame) + (idr ? " idr" : " p"));
    std::vector<uint8_t> bytes;
    if (sps)
      appendNal(bytes, 0x67, "sps " + std::to_string(width_) + "x" + std::to_string(height_));
    if (pps) appendNal(bytes, 0x68, "pps");
    // The monotonic time of encoding lets a benchmark measure delivery latency.
    auto encodedAt =
        std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch())
            .count();
    appendNal(bytes, idr ? 0x65 : 0x41,
              "frame " + std::to_string(frame) + ";time " + std::to_string(encodedAt) +
                  ";captured " + std::to_string(source->capturedNs) + ";handed " +
                  std::to_string(source->handedNs) + ";");
    padToTarget(bytes);
    auto found = e.outputsPerFrame.find(frame);
    int count = found == e.outputsPerFrame.end() ? 1 : found->second;
    bool isBuffer = std::find(e.notBuffer.begin(), e.notBuffer.end(), frame) == e.notBuffer.end();
    auto scriptedType = e.typeOfFrame.find(frame);
    int64_t type = scriptedType != e.typeOfFrame.end() ? scriptedType->second : chosen;
    int64_t pts = input->GetPts();
    for (int i = 0; i < count; ++i)
      ready_.push_back(
          {frame, type, i + 1 < count ? bytes : std::move(bytes), isBuffer, pts, outputReadyAt()});
    return AMF_OK;
  }

  // The frame as real H.264 at the current target bit rate: an IDR with SPS
  // and PPS where the encoder chose one, a P picture otherwise.
  AMF_RESULT acceptReal(AMFData* input, int64_t frame, bool idr) {
    if (sim::tracing())
      sim::trace("encode " + name() + " frame " + std::to_string(frame) + (idr ? " idr" : " p"));
    int64_t bitrate = 0;
    readInt64("TargetBitrate", bitrate);
    const sim::CaptureScript& c = sim::scenario().capture;
    // Presents on the grid are off it by up to a nanosecond of rounding:
    // half a millisecond more puts one due at a flash's start inside it.
    bool flash = c.flashes && c.flash.onAt(frameData(input)->capturedNs + 500000);
    const Frame* source = frameData(input);
    Placement placed{source->placed.left,   source->placed.top,  source->placed.right,
                     source->placed.bottom, source->filled,      source->fillColor.r,
                     source->fillColor.g,   source->fillColor.b, source->colorProfile};
    RealFrame made = encodeRealFrame(*real_, frame, idr, bitrate, flash, placed,
                                     source->pixels ? source->pixels->data() : nullptr);
    if (!made.bytes.empty())
      ready_.push_back(
          {frame, made.type, std::move(made.bytes), true, input->GetPts(), outputReadyAt()});
    return AMF_OK;
  }

  // Frames held back until the end: numbered -1, P pictures; after them
  // the encoder answers AMF_EOF.
  void drained() override {
    drained_ = true;
    for (int i = 0; i < sim::scenario().encoder.drainOutputs; ++i) {
      std::vector<uint8_t> bytes;
      appendNal(bytes, 0x41, "frame -1;time 0;");
      padToTarget(bytes);
      ready_.push_back({-1, 2, std::move(bytes), true, 0, outputReadyAt()});
    }
  }

  AMF_RESULT produce(AMFData** output) override {
    if (ready_.empty()) return drained_ ? AMF_EOF : AMF_REPEAT;
    Ready& next = ready_.front();
    if (!outputReleasable(ready_.size(), drained_, next.readyAt)) return AMF_REPEAT;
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
    Clock::time_point readyAt;
  };

  static bool refusesUsage(int64_t usage) {
    const std::vector<int64_t>& refused = sim::scenario().encoder.refusedUsages;
    return std::find(refused.begin(), refused.end(), usage) != refused.end();
  }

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
  int64_t encoded_ = 0; // pictures since Init
  bool drained_ = false;
  int32_t width_ = 0;
  int32_t height_ = 0;
  RealEncoderPtr real_;
};

// An encoder's input: the sizes and the surface formats it takes.
class InputCaps final : public AMFIOCaps {
public:
  explicit InputCaps(std::vector<AMF_SURFACE_FORMAT> formats)
      : name_(sim::objectCreated("io-caps")), formats_(std::move(formats)) {}
  ~InputCaps() { sim::objectDestroyed(name_); }
  long AMF_STD_CALL Acquire() override { return ++references_; }
  long AMF_STD_CALL Release() override {
    long left = --references_;
    if (left == 0) delete this;
    return left;
  }
  AMF_RESULT AMF_STD_CALL QueryInterface(const AMFGuid&, void** out) override {
    if (out != nullptr) *out = nullptr;
    return AMF_NO_INTERFACE;
  }
  void AMF_STD_CALL GetWidthRange(int32_t* low, int32_t* high) const override {
    *low = 64;
    *high = 8192;
  }
  void AMF_STD_CALL GetHeightRange(int32_t* low, int32_t* high) const override {
    *low = 64;
    *high = 8192;
  }
  int32_t AMF_STD_CALL GetVertAlign() const override { return 2; }
  int32_t AMF_STD_CALL GetNumOfFormats() const override {
    return static_cast<int32_t>(formats_.size());
  }
  AMF_RESULT AMF_STD_CALL GetFormatAt(int32_t index, AMF_SURFACE_FORMAT* format,
                                      bool* native) const override {
    if (index < 0 || index >= GetNumOfFormats()) return AMF_INVALID_ARG;
    *format = formats_[static_cast<size_t>(index)];
    *native = true;
    return AMF_OK;
  }

private:
  std::string name_;
  std::vector<AMF_SURFACE_FORMAT> formats_;
  std::atomic<long> references_{1};
};

class EncoderCaps : public StandInObject<AMFCaps> {
public:
  explicit EncoderCaps(std::vector<AMF_SURFACE_FORMAT> formats)
      : StandInObject("caps"), formats_(std::move(formats)) {}
  AMF_ACCELERATION_TYPE AMF_STD_CALL GetAccelerationType() const override { return 0; }
  AMF_RESULT AMF_STD_CALL GetInputCaps(AMFIOCaps** input) override {
    if (input == nullptr) return AMF_INVALID_POINTER;
    *input = new InputCaps(formats_);
    return AMF_OK;
  }
  AMF_RESULT AMF_STD_CALL GetOutputCaps(AMFIOCaps** output) override {
    if (output == nullptr) return AMF_INVALID_POINTER;
    *output = nullptr;
    return AMF_NOT_SUPPORTED;
  }

private:
  std::vector<AMF_SURFACE_FORMAT> formats_;
};

bool codecPresent(const std::string& codec) {
  const std::vector<std::string>& present = sim::scenario().encoder.codecs;
  return std::find(present.begin(), present.end(), codec) == present.end() ? false : true;
}

// The HEVC and AV1 encoder components. Every property carries the codec's
// prefix and is held to its documented range; the bitstream is real
// (coded_video.h), VPS, SPS and PPS (the sequence header) only where asked
// for: with "HeaderInsertionMode" aligned to key frames, on the frame, or
// on the first.
class CodecEncoder : public Component {
public:
  CodecEncoder(sim::VideoCodec codec, const ContextInfo& context)
      : Component("encoder",
                  codec == sim::VideoCodec::Hevc ? "AMFVideoEncoderHW_HEVC"
                                                 : "AMFVideoEncoderHW_AV1",
                  context),
        codec_(codec), prefix_(codec == sim::VideoCodec::Hevc ? "Hevc" : "Av1") {}

  AMF_RESULT AMF_STD_CALL GetCaps(AMFCaps** caps) override {
    if (caps == nullptr) return AMF_INVALID_POINTER;
    std::vector<AMF_SURFACE_FORMAT> formats{AMF_SURFACE_NV12};
    if (sim::scenario().encoder.tenBit) formats.push_back(AMF_SURFACE_P010);
    *caps = new EncoderCaps(formats);
    return AMF_OK;
  }

protected:
  AMF_RESULT checkProperty(const std::string& key, const AMFVariantStruct& v) const override {
    if (key.compare(0, prefix_.size(), prefix_) != 0) return AMF_NOT_FOUND; // not one of ours
    std::string name = key.substr(prefix_.size());
    bool hevc = codec_ == sim::VideoCodec::Hevc;
    if (name == "Usage") return inRange(v, 0, 5);
    if (name == "FrameSize") return sizeWithin(v, 64, 8192);
    if (name == "FrameRate") return rateWithin(v, 1, hevc ? 60 : 120);
    if (name == "RateControlMethod") return inRange(v, 0, 6);
    if (name == "TargetBitrate" || name == "PeakBitrate") return inRange(v, 10000, 500000000);
    if (name == "HeaderInsertionMode") return inRange(v, 0, 2);
    if (name == "ColorBitDepth") return oneOf(v, {8, 10});
    if (name == "GOPSize") return inRange(v, 0, hevc ? 1000 : INT32_MAX);
    if (hevc) {
      if (name == "Profile") return oneOf(v, {1, 2});
      if (name == "Tier") return oneOf(v, {0, 1});
      if (name == "ProfileLevel")
        return oneOf(v, {30, 60, 63, 90, 93, 120, 123, 150, 153, 156, 180, 183, 186});
      if (name == "GOPSPerIDR") return inRange(v, 0, 65535);
      if (name == "NominalRange") return oneOf(v, {0, 1});
    } else {
      if (name == "Profile") return oneOf(v, {1});
      if (name == "Level") return inRange(v, 0, 23);
      if (name == "AlignmentMode") return inRange(v, 1, 4);
    }
    if (name == "OutColorProfile" || name == "OutputColorProfile") return colorProfileInRange(v);
    if (name == "OutColorTransferChar" || name == "OutputColorTransferChar")
      return inRange(v, 0, kLastTransferCharacteristic);
    if (name == "OutColorPrimaries" || name == "OutputColorPrimaries")
      return inRange(v, 0, kLastColorPrimaries);
    return AMF_OK;
  }

  int64_t property(const char* name, int64_t fallback) const {
    int64_t value = fallback;
    readInt64((prefix_ + name).c_str(), value);
    return value;
  }

  // 10 bit needs P010 pictures, 8 bit NV12; Main 10 needs 10 bit.
  AMF_RESULT initResult(int32_t width, int32_t height) override {
    int64_t depth = property("ColorBitDepth", 8);
    bool ten = depth == 10;
    if (ten && !sim::scenario().encoder.tenBit) return AMF_SURFACE_FORMAT_NOT_SUPPORTED;
    if (pendingFormat_ != (ten ? AMF_SURFACE_P010 : AMF_SURFACE_NV12))
      return AMF_SURFACE_FORMAT_NOT_SUPPORTED;
    if (codec_ == sim::VideoCodec::Hevc && (property("Profile", 1) == 2) != ten)
      return AMF_INVALID_ARG;
    int64_t alignment = property("AlignmentMode", 1);
    if (codec_ == sim::VideoCodec::Av1 && alignment != 3 && (width % 64 != 0 || height % 16 != 0))
      return AMF_INVALID_RESOLUTION;
    width_ = width;
    height_ = height;
    return AMF_OK;
  }

  void started() override {
    encoded_ = 0;
    drained_ = false;
    ready_.clear();
    AMFRate rate{0, 1};
    readRate((prefix_ + "FrameRate").c_str(), rate);
    bitrate_ = property("TargetBitrate", 20000000);
    real_ = openRealEncoder(
        width_, height_,
        rate.den > 0 && rate.num > 0 ? static_cast<double>(rate.num) / rate.den : 30.0, bitrate_,
        vuiColour(), codec_, static_cast<int>(property("ColorBitDepth", 8)));
  }

  // The output colour properties, as the VUI (the colour config) carries them.
  sim::VuiColour vuiColour() const {
    bool hevc = codec_ == sim::VideoCodec::Hevc;
    int64_t profile = property(hevc ? "OutColorProfile" : "OutputColorProfile", -1);
    int64_t transfer = property(hevc ? "OutColorTransferChar" : "OutputColorTransferChar", 0);
    int64_t primaries = property(hevc ? "OutColorPrimaries" : "OutputColorPrimaries", 0);
    sim::VuiColour colour;
    colour.described = profile >= 0 || transfer > 0 || primaries > 0;
    colour.signalled = colour.described || property("NominalRange", -1) >= 0;
    colour.fullRange = property("NominalRange", 0) == 1 || profile >= 3;
    static const uint8_t matrices[] = {6, 1, 9, 6, 1, 9};
    if (profile >= 0 && profile < 6) colour.matrix = matrices[profile];
    if (transfer > 0) colour.transfer = static_cast<uint8_t>(transfer);
    if (primaries > 0) colour.primaries = static_cast<uint8_t>(primaries);
    return colour;
  }

  // A key frame where forced (any GOP) or where the encoder's own GOP
  // (GOPSize frames, 0: none after the first) puts one.
  bool keyFrame(AMFData* input) const {
    int64_t forced = 0;
    frameData(input)->readInt64(
        codec_ == sim::VideoCodec::Hevc ? "HevcForcePictureType" : "Av1ForceFrameType", forced);
    if (encoded_ == 0) return true;
    if (forced == (codec_ == sim::VideoCodec::Hevc ? 2 : 1)) return true;
    int64_t gop = property("GOPSize", codec_ == sim::VideoCodec::Hevc ? 300 : 240);
    return gop > 0 && encoded_ % gop == 0;
  }

  bool headersAsked(AMFData* input, bool key) const {
    if (!key) return false;
    if (encoded_ == 0) return true;
    // As a runtime that writes them once, whatever it is asked.
    if (sim::scenario().encoder.headersFirstOnly) return false;
    if (property("HeaderInsertionMode", 0) == 2) return true;
    AMFVariantStruct value{};
    const char* flag =
        codec_ == sim::VideoCodec::Hevc ? "HevcInsertHeader" : "Av1ForceInsertSequenceHeader";
    return frameData(input)->peek(flag, value) && value.type == AMF_VARIANT_BOOL && value.boolValue;
  }

  AMF_RESULT accept(AMFData* input) override {
    Frame* source = frameData(input);
    if (source->width != width_ || source->height != height_) return AMF_INVALID_RESOLUTION;
    if (source->format != initFormat_) return AMF_INVALID_FORMAT;
    const sim::EncoderScript& e = sim::scenario().encoder;
    if (e.queueLimit > 0 && static_cast<int>(ready_.size()) >= e.queueLimit) return AMF_INPUT_FULL;
    drained_ = false;
    int64_t frame = frameOf(input);
    bool key = keyFrame(input);
    bool headers = headersAsked(input, key);
    ++encoded_;
    if (sim::tracing())
      sim::trace("encode " + name() + " frame " + std::to_string(frame) + (key ? " key" : " p"));
    if (!real_) return AMF_FAIL;
    const sim::CaptureScript& c = sim::scenario().capture;
    bool flash = c.flashes && c.flash.onAt(source->capturedNs + 500000);
    Placement placed{source->placed.left,   source->placed.top,  source->placed.right,
                     source->placed.bottom, source->filled,      source->fillColor.r,
                     source->fillColor.g,   source->fillColor.b, source->colorProfile};
    RealFrame made = encodeRealFrame(*real_, frame, key, property("TargetBitrate", bitrate_), flash,
                                     placed, source->pixels ? source->pixels->data() : nullptr);
    if (!headers) dropHeaders(made.bytes);
    int64_t type = key ? 0 : 2; // HEVC: 0 IDR, 2 P; AV1: 0 key, 2 inter
    ready_.push_back({frame, type, std::move(made.bytes), input->GetPts(), outputReadyAt()});
    return AMF_OK;
  }

  void drained() override { drained_ = true; }

  AMF_RESULT produce(AMFData** output) override {
    if (ready_.empty()) return drained_ ? AMF_EOF : AMF_REPEAT;
    Ready& next = ready_.front();
    if (!outputReleasable(ready_.size(), drained_, next.readyAt)) return AMF_REPEAT;
    auto* made = new Output(next.frame, std::move(next.bytes), true);
    made->setDirect(
        (prefix_ + (codec_ == sim::VideoCodec::Hevc ? "OutputDataType" : "OutputFrameType"))
            .c_str(),
        variantInt64(next.type));
    made->SetPts(next.pts);
    ready_.pop_front();
    *output = made;
    return AMF_OK;
  }

private:
  // The parameter sets (the sequence header) the encoder was not asked for.
  void dropHeaders(std::vector<uint8_t>& bytes) const {
    if (codec_ == sim::VideoCodec::Hevc) {
      std::vector<uint8_t> kept;
      size_t i = 0, n = bytes.size();
      while (i < n) {
        size_t next = i + 3;
        while (next + 2 < n && !(bytes[next] == 0 && bytes[next + 1] == 0 && bytes[next + 2] == 1))
          ++next;
        size_t end = next + 2 < n ? (bytes[next - 1] == 0 ? next - 1 : next) : n;
        size_t header = bytes[i + 2] == 1 ? i + 3 : i + 4;
        int type = header < n ? bytes[header] >> 1 & 0x3f : -1;
        if (type < 32 || type > 34) kept.insert(kept.end(), bytes.begin() + i, bytes.begin() + end);
        i = end;
      }
      bytes = std::move(kept);
      return;
    }
    std::vector<uint8_t> kept;
    size_t i = 0;
    while (i < bytes.size()) {
      uint8_t header = bytes[i];
      size_t at = i + 1 + ((header & 0x04) ? 1 : 0);
      uint64_t length = 0;
      for (int shift = 0; at < bytes.size(); shift += 7) {
        uint8_t b = bytes[at++];
        length |= static_cast<uint64_t>(b & 0x7f) << shift;
        if ((b & 0x80) == 0) break;
      }
      size_t end = std::min(bytes.size(), at + static_cast<size_t>(length));
      if ((header >> 3 & 0x0f) != 1)
        kept.insert(kept.end(), bytes.begin() + i, bytes.begin() + end);
      i = end;
    }
    bytes = std::move(kept);
  }

  struct Ready {
    int64_t frame;
    int64_t type;
    std::vector<uint8_t> bytes;
    int64_t pts;
    Clock::time_point readyAt;
  };
  sim::VideoCodec codec_;
  std::string prefix_;
  std::deque<Ready> ready_;
  int64_t encoded_ = 0;
  int64_t bitrate_ = 0;
  bool drained_ = false;
  int32_t width_ = 0, height_ = 0;
  RealEncoderPtr real_;
};

} // namespace

bool encoderAbsent(const std::string& id) {
  if (id == "AMFVideoEncoderVCE_AVC") return !codecPresent("h264");
  if (id == "AMFVideoEncoderHW_HEVC") return !codecPresent("hevc");
  if (id == "AMFVideoEncoderHW_AV1") return !codecPresent("av1");
  return false;
}

AMFSurface* allocatedSurface(const ContextInfo& context, AMF_SURFACE_FORMAT format, int32_t width,
                             int32_t height) {
  ID3D11Device* device = context.d3d;
  D3D11_TEXTURE2D_DESC desc{};
  desc.Width = static_cast<UINT>(width);
  desc.Height = static_cast<UINT>(height);
  desc.MipLevels = 1;
  desc.ArraySize = 1;
  desc.Format = DXGI_FORMAT_B8G8R8A8_UNORM;
  desc.SampleDesc.Count = 1;
  desc.Usage = D3D11_USAGE_DEFAULT;
  ComRef<ID3D11Texture2D> texture;
  if (format != AMF_SURFACE_BGRA || FAILED(device->CreateTexture2D(&desc, nullptr, texture.put())) ||
      !texture)
    return nullptr;
  auto* surface = new Frame("allocated", context.latest->frame.load());
  surface->capturedNs = context.latest->capturedNs.load();
  surface->handedNs = context.latest->handedNs.load();
  surface->width = width;
  surface->height = height;
  surface->format = format;
  surface->setTexture(texture.get());
  return surface;
}

AMFComponent* createComponent(const std::string& id, const ContextInfo& context) {
  if (encoderAbsent(id)) return nullptr;
  if (id == "AMFVideoEncoderVCE_AVC") return new Encoder(context);
  if (id == "AMFVideoEncoderHW_HEVC") return new CodecEncoder(sim::VideoCodec::Hevc, context);
  if (id == "AMFVideoEncoderHW_AV1") return new CodecEncoder(sim::VideoCodec::Av1, context);
  if (id == "AMFDisplayCapture") return new DisplayCapture(context);
  if (id == "AMFVideoConverter") return new Converter(context);
  return nullptr;
}

} // namespace standin
