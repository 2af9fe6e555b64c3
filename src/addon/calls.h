// How every export reads its arguments and builds its results.
//
// node-addon-api is built with C++ exceptions off: a failed Node-API call
// leaves a pending JavaScript exception (a pending one is re-thrown, statuses
// for an expected object/string/number/boolean give a TypeError) and returns
// an empty or zero value, and the export carries on. The helpers here keep to
// that: none of them returns early or throws an error of its own.
#pragma once

#include <napi.h>

#include <cmath>
#include <cstdint>

namespace tarvim {

using Export = Napi::Value (*)(const Napi::CallbackInfo&);

// Functions are made with no name, so each export's `name` is "".
inline void exportFunction(Napi::Env env, Napi::Object exports, const char* key, Export body) {
  exports.Set(key, Napi::Function::New(env, body));
}

inline bool hasArg(const Napi::CallbackInfo& info, size_t index) {
  return info.Length() > index;
}

// Required typed arguments: a missing or mistyped one makes the export refuse.
inline bool isFunctionArg(const Napi::CallbackInfo& info, size_t index) {
  return hasArg(info, index) && info[index].IsFunction();
}

// A function counts as an object; null does not.
inline bool isObjectArg(const Napi::CallbackInfo& info, size_t index) {
  return hasArg(info, index) && info[index].IsObject();
}

// Optional typed arguments: a missing or mistyped one gives the default, and
// so does a number that is not finite (NaN would read as 0, and a pid of 0
// means every process).
inline int64_t optionalInt64(const Napi::CallbackInfo& info, size_t index, int64_t fallback) {
  if (!hasArg(info, index) || !info[index].IsNumber()) return fallback;
  double value = info[index].As<Napi::Number>().DoubleValue();
  if (!std::isfinite(value)) return fallback;
  return info[index].As<Napi::Number>().Int64Value();
}

inline bool optionalBool(const Napi::CallbackInfo& info, size_t index, bool fallback) {
  if (!hasArg(info, index) || !info[index].IsBoolean()) return fallback;
  return info[index].As<Napi::Boolean>().Value();
}

// Untyped numbers: read without a type test. A value that is not a number
// leaves a pending TypeError and reads as 0; the export goes on with 0.
inline int64_t untypedInt64(const Napi::CallbackInfo& info, size_t index, int64_t fallback) {
  if (!hasArg(info, index)) return fallback;
  return info[index].As<Napi::Number>().Int64Value();
}

// A getter that throws leaves its exception pending and an empty value, which
// carries no environment: reading it would end the process, so it reads as 0.
inline int32_t untypedOptionInt32(Napi::Object options, const char* key, int32_t fallback) {
  if (!options.Has(key)) return fallback;
  Napi::Value value = options.Get(key);
  return value.IsEmpty() ? 0 : value.As<Napi::Number>().Int32Value();
}

inline int64_t untypedOptionInt64(Napi::Object options, const char* key, int64_t fallback) {
  if (!options.Has(key)) return fallback;
  Napi::Value value = options.Get(key);
  return value.IsEmpty() ? 0 : value.As<Napi::Number>().Int64Value();
}

// An optional function in an options object: empty when missing or not a
// function (a getter that throws leaves its exception pending).
inline Napi::Function optionFunction(Napi::Object options, const char* key) {
  if (!options.Has(key)) return Napi::Function();
  Napi::Value value = options.Get(key);
  return !value.IsEmpty() && value.IsFunction() ? value.As<Napi::Function>() : Napi::Function();
}

// An option that is on only when it is the boolean true.
inline bool optionTrue(Napi::Object options, const char* key) {
  if (!options.Has(key)) return false;
  Napi::Value value = options.Get(key);
  return !value.IsEmpty() && value.IsBoolean() && value.As<Napi::Boolean>().Value();
}

inline Napi::Value undefinedResult(const Napi::CallbackInfo& info) {
  return info.Env().Undefined();
}

} // namespace tarvim
