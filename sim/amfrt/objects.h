// Building blocks of the stand-in AMF runtime: reference counting, property
// storage and the trace entries every object shares.
#pragma once

#include "amf/amf.h"
#include "scenario.h"
#include "trace.h"

#include <atomic>
#include <map>
#include <string>

namespace standin {

using namespace amf;

std::string describeVariant(const AMFVariantStruct& value);
std::string resultText(AMF_RESULT result);

// Implements AMFInterface and AMFPropertyStorage for any interface below them.
// The virtual destructor adds a slot after the interface's own, so the slots
// the module calls keep their places.
template <typename Interface> class StandInObject : public Interface {
public:
  explicit StandInObject(const char* kind) : name_(sim::objectCreated(kind)) {}
  virtual ~StandInObject() { sim::objectDestroyed(name_); }

  long AMF_STD_CALL Acquire() override { return ++references_; }
  long AMF_STD_CALL Release() override {
    long left = --references_;
    if (sim::tracing()) sim::trace("release " + name_ + " " + std::to_string(left));
    if (left == 0) delete this;
    return left;
  }
  AMF_RESULT AMF_STD_CALL QueryInterface(const AMFGuid&, void** out) override {
    if (out != nullptr) *out = nullptr;
    return AMF_NO_INTERFACE;
  }

  AMF_RESULT AMF_STD_CALL SetProperty(const wchar_t* name, AMFVariantStruct value) override {
    std::string key = sim::wideToUtf8(name);
    if (sim::tracing()) sim::trace("set " + name_ + " " + key + " " + describeVariant(value));
    properties_[key] = value;
    return AMF_OK;
  }
  AMF_RESULT AMF_STD_CALL GetProperty(const wchar_t* name, AMFVariantStruct* out) const override {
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
  std::map<std::string, AMFVariantStruct> properties_;

private:
  std::string name_;
  std::atomic<long> references_{1};
};

// AMFData for the frames and outputs the components hand out. The frame a
// piece of data came from travels with it, outside the traced properties.
template <typename Interface> class StandInData : public StandInObject<Interface> {
public:
  StandInData(const char* kind, int64_t frame) : StandInObject<Interface>(kind), frame_(frame) {}

  AMF_MEMORY_TYPE AMF_STD_CALL GetMemoryType() override { return memory_; }
  AMF_RESULT AMF_STD_CALL Convert(AMF_MEMORY_TYPE type) override {
    if (sim::tracing()) sim::trace("convert " + this->name() + " " + std::to_string(type));
    memory_ = type;
    return AMF_OK;
  }
  void AMF_STD_CALL placeholderDuplicate() override {}
  void AMF_STD_CALL placeholderInterop() override {}
  void AMF_STD_CALL placeholderGetDataType() override {}
  void AMF_STD_CALL placeholderIsReusable() override {}
  void AMF_STD_CALL placeholderSetPts() override {}
  void AMF_STD_CALL placeholderGetPts() override {}
  void AMF_STD_CALL placeholderSetDuration() override {}
  void AMF_STD_CALL placeholderGetDuration() override {}

  int64_t frame() const { return frame_; }

private:
  int64_t frame_;
  AMF_MEMORY_TYPE memory_ = AMF_MEMORY_DX11;
};

// The failure a scenario asks of this call, or AMF_OK.
AMF_RESULT scriptedFailure(const std::string& call);

AMFComponent* createComponent(const std::string& id);

} // namespace standin
