// Stand-in components: display capture, converter and H.264 encoder. They
// are initialised and torn down like the real ones; producing frames and
// packets is added with the streaming pipeline.
#include "objects.h"

namespace standin {
namespace {

class Component : public StandInObject<AMFComponent> {
public:
  explicit Component(const char* kind) : StandInObject(kind) {}

  void AMF_STD_CALL placeholderGetPropertiesInfoCount() override {}
  void AMF_STD_CALL placeholderGetPropertyInfoA() override {}
  void AMF_STD_CALL placeholderGetPropertyInfoB() override {}
  void AMF_STD_CALL placeholderValidateProperty() override {}
  void AMF_STD_CALL placeholderReInit() override {}
  void AMF_STD_CALL placeholderFlush() override {}

  AMF_RESULT AMF_STD_CALL Init(AMF_SURFACE_FORMAT format, int32_t width, int32_t height) override {
    AMF_RESULT result = initialized_ ? AMF_ALREADY_INITIALIZED : initResult(width, height);
    initialized_ = result == AMF_OK;
    sim::trace("init " + name() + " " + std::to_string(format) + " " + std::to_string(width) + " " +
               std::to_string(height) + " -> " + resultText(result));
    return result;
  }
  AMF_RESULT AMF_STD_CALL Terminate() override {
    sim::trace("terminate " + name());
    initialized_ = false;
    return AMF_OK;
  }
  AMF_RESULT AMF_STD_CALL Drain() override { return initialized_ ? AMF_OK : AMF_NOT_INITIALIZED; }
  AMF_RESULT AMF_STD_CALL SubmitInput(AMFData*) override { return AMF_NOT_IMPLEMENTED; }
  AMF_RESULT AMF_STD_CALL QueryOutput(AMFData** output) override {
    if (output != nullptr) *output = nullptr;
    return AMF_NOT_IMPLEMENTED;
  }

protected:
  virtual AMF_RESULT initResult(int32_t, int32_t) { return AMF_OK; }

private:
  bool initialized_ = false;
};

class Encoder : public Component {
public:
  Encoder() : Component("encoder") {}

protected:
  // The scenario's first rule that matches the size and the "FrameRate"
  // property decides; without one the encoder opens.
  AMF_RESULT initResult(int32_t width, int32_t height) override {
    AMFRate rate{0, 1};
    readRate("FrameRate", rate);
    int32_t fps = rate.den == 0 ? 0 : static_cast<int32_t>(rate.num / rate.den);
    for (const sim::EncoderInitRule& rule : sim::scenario().encoderInit) {
      if (rule.any || (rule.width == width && rule.height == height && rule.fps == fps))
        return rule.result;
    }
    return AMF_OK;
  }
};

} // namespace

AMFComponent* createComponent(const std::string& id) {
  if (id == "AMFVideoEncoderVCE_AVC") return new Encoder();
  if (id == "AMFDisplayCapture") return new Component("display-capture");
  if (id == "AMFVideoConverter") return new Component("converter");
  return nullptr;
}

} // namespace standin
