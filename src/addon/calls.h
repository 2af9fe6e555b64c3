// How every export reads its arguments and builds its results.
//
// node-addon-api is built with C++ exceptions off: a failed Node-API call
// leaves a pending JavaScript exception (a pending one is re-thrown, statuses
// for an expected object/string/number/boolean give a TypeError) and returns
// an empty or zero value, and the export carries on. The helpers here keep to
// that: none of them returns early or throws an error of its own.
#pragma once

#include <napi.h>

#include <string>

#include <cmath>
#include <cstdint>
#include <limits>

namespace tarvim {

using Export = Napi::Value (*)(const Napi::CallbackInfo&);

// Functions are made with no name, so each export's `name` is "".
inline void exportFunction(Napi::Env env, Napi::Object exports, const char* key, Export body) {
  exports.Set(key, Napi::Function::New(env, body));
}

// A rectangle as the exports give one: { left, top, width, height }.
inline Napi::Object rectangleObject(Napi::Env env, double left, double top, double width,
                                    double height) {
  Napi::Object rectangle = Napi::Object::New(env);
  rectangle.Set("left", left);
  rectangle.Set("top", top);
  rectangle.Set("width", width);
  rectangle.Set("height", height);
  return rectangle;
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

// Whether a number is an integer from `min` to `max`. Integer options are
// refused outside their range rather than wrapped or cut (2^32 is not
// monitor 0, 1.5 not 1). Every bound used fits a double exactly, but
// INT64_MAX, which rounds to 2^63: that one is the first value past it.
inline bool integerIn(double value, int64_t min, int64_t max) {
  if (!std::isfinite(value) || value != std::trunc(value)) return false;
  if (value < static_cast<double>(min)) return false;
  return max == INT64_MAX ? value < 9223372036854775808.0 : value <= static_cast<double>(max);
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

// The options object of a start export, read key by key. A read that fails
// (a getter that throws, a value that is not a number) leaves the option at
// its default and its exception aside, so the later options are still read;
// the first such exception is raised again once the start is decided.
struct OptionReads {
  Napi::Object options;
  Napi::Error firstError;                 // empty while every read succeeded
  const char* firstErrorOption = nullptr; // the option whose read failed first, where known
  bool optionNamed = false;
};

// `key`: the option being read, told with the error when it is raised again.
inline void setExceptionAside(OptionReads& reads, const char* key = nullptr) {
  Napi::Env env = reads.options.Env();
  if (!env.IsExceptionPending()) return;
  Napi::Error error = env.GetAndClearPendingException();
  if (!reads.firstError.IsEmpty()) return;
  // A primitive thrown cannot be kept, and keeping it raises an error of its
  // own, set aside by the next read: that one still names this option.
  if (!reads.optionNamed) reads.firstErrorOption = key;
  reads.optionNamed = true;
  reads.firstError = error;
}

// The option's value; empty when it is missing or its read failed.
inline Napi::Value optionValue(OptionReads& reads, const char* key) {
  bool has = reads.options.Has(key);
  setExceptionAside(reads, key);
  if (!has) return Napi::Value();
  Napi::Value value = reads.options.Get(key);
  setExceptionAside(reads, key);
  return value;
}

// A number option, untyped: a value that is not a number raises a TypeError
// (set aside) and gives the default, as does a missing option.
template <typename T, typename Read>
T optionNumberAs(OptionReads& reads, const char* key, T fallback, Read read) {
  Napi::Value value = optionValue(reads, key);
  if (value.IsEmpty()) return fallback;
  T number = read(value.As<Napi::Number>());
  if (reads.options.Env().IsExceptionPending()) {
    setExceptionAside(reads, key);
    return fallback;
  }
  return number;
}

inline double optionNumber(OptionReads& reads, const char* key, double fallback) {
  return optionNumberAs(reads, key, fallback, [](Napi::Number n) { return n.DoubleValue(); });
}

// An integer option of type T (int32_t, ...): missing or undefined keeps
// `value`; a number is stored when it is an integer T holds and refused
// (false, `value` kept) otherwise, never wrapped or cut; a value that is
// not a number raises a TypeError (set aside) and keeps `value`, as the
// other number options do.
template <typename T> bool optionInteger(OptionReads& reads, const char* key, T& value) {
  Napi::Value read = optionValue(reads, key);
  if (read.IsEmpty() || read.IsUndefined()) return true;
  if (!read.IsNumber()) {
    read.As<Napi::Number>().DoubleValue(); // raises the number-expected TypeError
    setExceptionAside(reads, key);
    return true;
  }
  double number = read.As<Napi::Number>().DoubleValue();
  if (!integerIn(number, std::numeric_limits<T>::min(), std::numeric_limits<T>::max()))
    return false;
  value = static_cast<T>(number);
  return true;
}

// An optional function: empty when missing or not a function.
inline Napi::Function optionFunction(OptionReads& reads, const char* key) {
  Napi::Value value = optionValue(reads, key);
  return !value.IsEmpty() && value.IsFunction() ? value.As<Napi::Function>() : Napi::Function();
}

// An option that is on only when it is the boolean true.
inline bool optionTrue(OptionReads& reads, const char* key) {
  Napi::Value value = optionValue(reads, key);
  return !value.IsEmpty() && value.IsBoolean() && value.As<Napi::Boolean>().Value();
}

// A text option: false when it is present but not a string; `text` keeps
// its default when the option is missing or its read failed.
inline bool optionText(OptionReads& reads, const char* key, std::string& text) {
  Napi::Value value = optionValue(reads, key);
  if (value.IsEmpty() || value.IsUndefined()) return true;
  if (!value.IsString()) return false;
  text = value.As<Napi::String>().Utf8Value();
  return true;
}

// The error a failed option read raises gets `kind` "ERR_INVALID_OPTION"
// and, where known, `option`: the name of the option being read. A thrown
// value that takes no properties (a primitive, a frozen object), or one
// already marked, goes as it is.
inline void markOptionError(napi_env env, napi_value error, const char* option) {
  napi_valuetype type = napi_undefined;
  bool marked = true;
  if (error == nullptr || napi_typeof(env, error, &type) != napi_ok || type != napi_object ||
      napi_has_named_property(env, error, "kind", &marked) != napi_ok || marked)
    return;
  napi_value kind = nullptr, name = nullptr;
  if (napi_create_string_utf8(env, "ERR_INVALID_OPTION", NAPI_AUTO_LENGTH, &kind) == napi_ok)
    napi_set_named_property(env, error, "kind", kind);
  if (option != nullptr && napi_create_string_utf8(env, option, NAPI_AUTO_LENGTH, &name) == napi_ok)
    napi_set_named_property(env, error, "option", name);
  bool pending = false;
  if (napi_is_exception_pending(env, &pending) == napi_ok && pending) {
    napi_value ignored = nullptr;
    napi_get_and_clear_last_exception(env, &ignored);
  }
}

// An exception pending from reading the argument `option` is marked so.
inline void markPendingOptionError(Napi::Env env, const char* option) {
  napi_value error = nullptr;
  bool pending = false;
  if (napi_is_exception_pending(env, &pending) != napi_ok || !pending ||
      napi_get_and_clear_last_exception(env, &error) != napi_ok)
    return;
  markOptionError(env, error, option);
  napi_throw(env, error);
}

// Raises the first exception a read set aside, if any; call it last.
inline void raiseSetAside(OptionReads& reads) {
  if (reads.firstError.IsEmpty()) return;
  markOptionError(reads.options.Env(), reads.firstError.Value(), reads.firstErrorOption);
  reads.firstError.ThrowAsJavaScriptException();
}

// A start that failed at a Node-API call of its own: the first exception
// (a failed option read's, if any) is the one the caller sees.
inline Napi::Value refusedWithFirstError(OptionReads& reads, Napi::Value refused) {
  if (!reads.firstError.IsEmpty()) {
    reads.options.Env().GetAndClearPendingException();
    raiseSetAside(reads);
  }
  return refused;
}

inline Napi::Value undefinedResult(const Napi::CallbackInfo& info) {
  return info.Env().Undefined();
}

} // namespace tarvim
