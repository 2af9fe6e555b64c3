// Building blocks of the stand-in AMF runtime: reference counting, property
// storage and the trace entries every object shares.
#pragma once

#include "amf/amf.h"
#include "platform/os.h"
#include "scenario.h"
#include "trace.h"

#include <atomic>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace standin {

using namespace amf;

std::string describeVariant(const AMFVariantStruct& value);

// The failure the scenario's fault switch asks of this call, or AMF_OK.
AMF_RESULT scriptedFailure(const std::string& call);
std::string resultText(AMF_RESULT result);

// Implements AMFInterface and AMFPropertyStorage for any interface below them.
// The virtual destructor adds a slot after the interface's own, so the slots
// the module calls keep their places.
template <typename Interface> class StandInObject : public Interface {
public:
  explicit StandInObject(const char* kind) : name_(sim::objectCreated(kind)), kind_(kind) {}
  virtual ~StandInObject() { sim::objectDestroyed(name_); }

  long AMF_STD_CALL Acquire() override { return ++references_; }
  long AMF_STD_CALL Release() override {
    long left = sim::tracing() ? sim::tracedRelease(name_, [this] { return --references_; })
                               : --references_;
    if (left == 0) delete this;
    return left;
  }
  AMF_RESULT AMF_STD_CALL QueryInterface(const AMFGuid&, void** out) override {
    if (out != nullptr) *out = nullptr;
    AMF_RESULT fault = failure("QueryInterface");
    return fault != AMF_OK ? fault : AMF_NO_INTERFACE;
  }

  // A value outside the property's documented range is refused, and the
  // property keeps its old value, as the runtime's property storage does.
  AMF_RESULT AMF_STD_CALL SetProperty(const wchar_t* name, AMFVariantStruct value) override {
    std::string key = sim::wideToUtf8(name);
    if (AMF_RESULT fault = failure("SetProperty")) return fault;
    AMF_RESULT result = scriptedFailure("SetProperty " + std::string(kind_) + " " + key);
    if (result == AMF_OK) result = checkProperty(key, value);
    if (result != AMF_OK) {
      sim::trace("refuse-set " + name_ + " " + key + " " + describeVariant(value) + " -> " +
                 resultText(result));
      return result;
    }
    if (sim::tracing()) sim::trace("set " + name_ + " " + key + " " + describeVariant(value));
    properties_[key] = value;
    return AMF_OK;
  }
  AMF_RESULT AMF_STD_CALL GetProperty(const wchar_t* name, AMFVariantStruct* out) const override {
    if (AMF_RESULT fault = failure("GetProperty")) return fault;
    auto found = properties_.find(sim::wideToUtf8(name));
    if (found == properties_.end()) return AMF_NOT_FOUND;
    *out = found->second;
    return AMF_OK;
  }
  void AMF_STD_CALL placeholderHasProperty() override {}
  void AMF_STD_CALL placeholderGetPropertyCount() override {}
  void AMF_STD_CALL placeholderGetPropertyAt() override {}
  void AMF_STD_CALL placeholderClear() override {}
  void AMF_STD_CALL placeholderAddTo() override {}
  void AMF_STD_CALL placeholderCopyTo() override {}
  void AMF_STD_CALL placeholderAddObserver() override {}
  void AMF_STD_CALL placeholderRemoveObserver() override {}

  const std::string& name() const { return name_; }

  // The fault switch for a method of this kind of object ("GetProperty output").
  AMF_RESULT failure(const char* method) const {
    return scriptedFailure(std::string(method) + " " + kind_);
  }

  // The runtime's own write of a property (what it reports on an object it
  // made): not a call of the module's, so neither traced nor checked.
  void setDirect(const char* key, const AMFVariantStruct& value) { properties_[key] = value; }

  // The stand-ins' own reads of a property: not a call of the module's, so
  // not seen by the fault switch.
  bool peek(const char* key, AMFVariantStruct& value) const {
    auto found = properties_.find(key);
    if (found == properties_.end()) return false;
    value = found->second;
    return true;
  }
  bool readInt64(const char* key, int64_t& value) const {
    auto found = properties_.find(key);
    if (found == properties_.end() || found->second.type != AMF_VARIANT_INT64) return false;
    value = found->second.int64Value;
    return true;
  }
  bool readRate(const char* key, AMFRate& value) const {
    auto found = properties_.find(key);
    if (found == properties_.end() || found->second.type != AMF_VARIANT_RATE) return false;
    value = found->second.rateValue;
    return true;
  }

protected:
  // AMF_OK, or what the runtime answers for a value this property does not take.
  virtual AMF_RESULT checkProperty(const std::string&, const AMFVariantStruct&) const {
    return AMF_OK;
  }

  std::map<std::string, AMFVariantStruct> properties_;

private:
  std::string name_;
  const char* kind_;
  std::atomic<long> references_{1};
};

// AMFData for the frames and outputs the components hand out. The frame a
// piece of data came from travels with it, outside the traced properties.
template <typename Interface> class StandInData : public StandInObject<Interface> {
public:
  StandInData(const char* kind, int64_t frame) : StandInObject<Interface>(kind), frame_(frame) {}

  AMF_MEMORY_TYPE AMF_STD_CALL GetMemoryType() override { return memory_; }
  AMF_RESULT AMF_STD_CALL Convert(AMF_MEMORY_TYPE type) override {
    if (AMF_RESULT fault = this->failure("Convert")) return fault;
    if (sim::tracing()) sim::trace("convert " + this->name() + " " + std::to_string(type));
    memory_ = type;
    return AMF_OK;
  }
  void AMF_STD_CALL placeholderDuplicate() override {}
  void AMF_STD_CALL placeholderInterop() override {}
  void AMF_STD_CALL placeholderGetDataType() override {}
  void AMF_STD_CALL placeholderIsReusable() override {}
  void AMF_STD_CALL SetPts(int64_t pts) override { pts_ = pts; }
  int64_t AMF_STD_CALL GetPts() override { return pts_; }
  void AMF_STD_CALL placeholderSetDuration() override {}
  void AMF_STD_CALL placeholderGetDuration() override {}

  int64_t frame() const { return frame_; }
  // When the display capture made the frame ready and when it handed it over
  // from QueryOutput (monotonic ns); both travel on through the converter.
  int64_t capturedNs = 0;
  int64_t handedNs = 0;
  // The picture's size and surface format.
  int32_t width = 0;
  int32_t height = 0;
  int64_t format = 0;
  // Where the converter put the picture in it ("OutputRect"; all zero: the
  // whole surface), and whether and with what it filled the rest.
  AMFRect placed{0, 0, 0, 0};
  bool filled = false;
  AMFColor fillColor{0, 0, 0, 0};
  // The converter's "ColorProfile" (-1: none set, its BT.601 limited range).
  int64_t colorProfile = -1;

private:
  int64_t frame_;
  int64_t pts_ = 0;
  AMF_MEMORY_TYPE memory_ = AMF_MEMORY_DX11;
};

// What a context knows of the device it was given: the adapter's outputs'
// sizes, in their order (empty for the runtime's own default device).
struct DeviceOutput {
  int32_t left = 0, top = 0; // on the desktop
  int32_t width = 0, height = 0; // 0 x 0: an output whose description could not be read
  int32_t rotation = 0;          // degrees the panel is turned clockwise
};
struct DeviceOutputs {
  bool known = false;
  std::vector<DeviceOutput> outputs;
};

// A context's device (null for the runtime's own), and which context it is
// (1 for the first made in the process). The context holds the device for
// its components.
// The display capture's latest frame: a surface the module allocates on
// the context carries its number and times, as a copy of it would.
struct LatestFrame {
  std::atomic<int64_t> frame{-1};
  std::atomic<int64_t> capturedNs{0};
  std::atomic<int64_t> handedNs{0};
};

struct ContextInfo {
  DeviceOutputs device;
  ID3D11Device* d3d = nullptr;
  int generation = 0;
  std::shared_ptr<LatestFrame> latest = std::make_shared<LatestFrame>();
};

AMFComponent* createComponent(const std::string& id, const ContextInfo& context);
// An encoder component the scenario's machine lacks ("amf-codecs").
bool encoderAbsent(const std::string& id);

// A surface of the format and size in a new texture on `device` (null when
// the texture cannot be made).
AMFSurface* allocatedSurface(const ContextInfo& context, AMF_SURFACE_FORMAT format, int32_t width,
                             int32_t height);

} // namespace standin
