// Our own declarations of the AMF runtime interfaces this module calls.
//
// The runtime (amfrt64.dll, built with Microsoft's compiler) only sees our
// vtable calls and our structs, so what matters is binary layout: single
// inheritance, vtable at offset 0, one 8-byte slot per virtual function in
// declaration order. Every slot up to the last one we call is declared; slots
// we never call are placeholders with distinct names, because MSVC orders
// overloaded virtuals differently from GCC. Nothing here has a virtual
// destructor. amf_layout.h checks sizes, offsets and slot indices.
#pragma once

#include <cstddef>
#include <cstdint>

#if defined(_WIN32)
#define AMF_STD_CALL __stdcall
#define AMF_CDECL_CALL __cdecl
#else
#define AMF_STD_CALL
#define AMF_CDECL_CALL
#endif

namespace amf {

// AMF SDK: amf/public/include/core/Result.h
using AMF_RESULT = int32_t;
constexpr AMF_RESULT AMF_OK = 0;
constexpr AMF_RESULT AMF_FAIL = 1;
constexpr AMF_RESULT AMF_INVALID_ARG = 4;
constexpr AMF_RESULT AMF_OUT_OF_RANGE = 5;
constexpr AMF_RESULT AMF_OUT_OF_MEMORY = 6;
constexpr AMF_RESULT AMF_INVALID_POINTER = 7;
constexpr AMF_RESULT AMF_NO_INTERFACE = 8;
constexpr AMF_RESULT AMF_NOT_IMPLEMENTED = 9;
constexpr AMF_RESULT AMF_NOT_SUPPORTED = 10;
constexpr AMF_RESULT AMF_NOT_FOUND = 11;
constexpr AMF_RESULT AMF_ALREADY_INITIALIZED = 12;
constexpr AMF_RESULT AMF_NOT_INITIALIZED = 13;
constexpr AMF_RESULT AMF_WRONG_STATE = 15;
constexpr AMF_RESULT AMF_NO_DEVICE = 17;
constexpr AMF_RESULT AMF_DIRECTX_FAILED = 18;
constexpr AMF_RESULT AMF_EOF = 23;
constexpr AMF_RESULT AMF_REPEAT = 24;
constexpr AMF_RESULT AMF_INPUT_FULL = 25;
constexpr AMF_RESULT AMF_RESOLUTION_CHANGED = 26;
constexpr AMF_RESULT AMF_INVALID_RESOLUTION = 29;
constexpr AMF_RESULT AMF_CODEC_NOT_SUPPORTED = 30;
constexpr AMF_RESULT AMF_ENCODER_NOT_PRESENT = 36;
constexpr AMF_RESULT AMF_INVALID_FORMAT = 14;
constexpr AMF_RESULT AMF_SURFACE_FORMAT_NOT_SUPPORTED = 31;
constexpr AMF_RESULT AMF_NEED_MORE_INPUT = 44;

// AMF SDK: amf/public/include/core/Version.h
// Version asked of AMFInit: major << 48 | minor << 32 | release << 16 | build.
constexpr uint64_t amfVersion(uint64_t major, uint64_t minor, uint64_t release, uint64_t build) {
  return major << 48 | minor << 32 | release << 16 | build;
}
constexpr uint64_t AMF_FULL_VERSION = amfVersion(1, 5, 2, 0); // = AMF_MAKE_FULL_VERSION(1, 5, 2, 0)

// AMF SDK: amf/public/include/core/Surface.h
using AMF_SURFACE_FORMAT = int32_t;
constexpr AMF_SURFACE_FORMAT AMF_SURFACE_UNKNOWN = 0;
constexpr AMF_SURFACE_FORMAT AMF_SURFACE_NV12 = 1;
constexpr AMF_SURFACE_FORMAT AMF_SURFACE_BGRA = 3;
constexpr AMF_SURFACE_FORMAT AMF_SURFACE_ARGB = 4;
constexpr AMF_SURFACE_FORMAT AMF_SURFACE_RGBA = 5;
constexpr AMF_SURFACE_FORMAT AMF_SURFACE_P010 = 10;
constexpr AMF_SURFACE_FORMAT AMF_SURFACE_RGBA_F16 = 11;
constexpr AMF_SURFACE_FORMAT AMF_SURFACE_R10G10B10A2 = 13;

// AMF SDK: amf/public/include/core/Data.h
using AMF_MEMORY_TYPE = int32_t;
constexpr AMF_MEMORY_TYPE AMF_MEMORY_UNKNOWN = 0;
constexpr AMF_MEMORY_TYPE AMF_MEMORY_HOST = 1;
constexpr AMF_MEMORY_TYPE AMF_MEMORY_DX11 = 3;

// AMF SDK: amf/public/include/core/Data.h
using AMF_DX_VERSION = int32_t;
constexpr AMF_DX_VERSION AMF_DX11_0 = 110;
constexpr AMF_DX_VERSION AMF_DX11_1 = 111;

// AMF SDK: amf/public/include/core/Variant.h
using AMF_VARIANT_TYPE = int32_t;
constexpr AMF_VARIANT_TYPE AMF_VARIANT_EMPTY = 0;
constexpr AMF_VARIANT_TYPE AMF_VARIANT_BOOL = 1;
constexpr AMF_VARIANT_TYPE AMF_VARIANT_INT64 = 2;
constexpr AMF_VARIANT_TYPE AMF_VARIANT_DOUBLE = 3;
constexpr AMF_VARIANT_TYPE AMF_VARIANT_RECT = 4;
constexpr AMF_VARIANT_TYPE AMF_VARIANT_SIZE = 5;
constexpr AMF_VARIANT_TYPE AMF_VARIANT_RATE = 7;
constexpr AMF_VARIANT_TYPE AMF_VARIANT_COLOR = 9;
constexpr AMF_VARIANT_TYPE AMF_VARIANT_STRING = 10;
constexpr AMF_VARIANT_TYPE AMF_VARIANT_WSTRING = 11;
constexpr AMF_VARIANT_TYPE AMF_VARIANT_INTERFACE = 12;

// AMF SDK: amf/public/include/components/VideoEncoderVCE.h
constexpr int64_t AMF_VIDEO_ENCODER_USAGE_TRANSCODING = 0;
constexpr int64_t AMF_VIDEO_ENCODER_USAGE_ULTRA_LOW_LATENCY = 1;
constexpr int64_t AMF_VIDEO_ENCODER_USAGE_LOW_LATENCY = 2;

// AMF SDK: amf/public/include/components/VideoEncoderVCE.h
// "OutputDataType" of an encoder output.
constexpr int64_t AMF_VIDEO_ENCODER_OUTPUT_DATA_TYPE_IDR = 0;
constexpr int64_t AMF_VIDEO_ENCODER_OUTPUT_DATA_TYPE_P = 2;

// AMF SDK: amf/public/include/components/ColorSpace.h
// ISO/IEC 23001-8 code points, as the converter's colour properties take them.
constexpr int64_t AMF_COLOR_TRANSFER_CHARACTERISTIC_BT709 = 1;
constexpr int64_t AMF_COLOR_TRANSFER_CHARACTERISTIC_LINEAR = 8;
constexpr int64_t AMF_COLOR_TRANSFER_CHARACTERISTIC_SMPTE2084 = 16;
constexpr int64_t AMF_COLOR_PRIMARIES_BT709 = 1;
constexpr int64_t AMF_COLOR_PRIMARIES_BT2020 = 9;
constexpr int64_t AMF_COLOR_RANGE_STUDIO = 1;
constexpr int64_t AMF_COLOR_RANGE_FULL = 2;

// AMF SDK: amf/public/include/components/VideoConverter.h
// The converter's "InputTonemapping": from -1 (undefined) to 5 (BT.2390).
constexpr int64_t AMF_VIDEO_CONVERTER_TONEMAPPING_UNDEFINED = -1;
constexpr int64_t AMF_VIDEO_CONVERTER_TONEMAPPING_COPY = 0;
constexpr int64_t AMF_VIDEO_CONVERTER_TONEMAPPING_AMD = 1;
constexpr int64_t AMF_VIDEO_CONVERTER_TONEMAPPING_2390 = 5;

// AMF SDK: amf/public/include/components/ColorSpace.h
// The converter's "ColorProfile" and the encoder's "OutColorProfile": the
// matrix and range of the YUV pictures. BT.601, BT.709 and BT.2020 in
// limited range are 0 to 2; in full range 3 (also called JPEG), 7 and 8.
// 4 to 6 are not profiles.
constexpr int64_t AMF_VIDEO_CONVERTER_COLOR_PROFILE_UNKNOWN = -1;
constexpr int64_t AMF_VIDEO_CONVERTER_COLOR_PROFILE_601 = 0;
constexpr int64_t AMF_VIDEO_CONVERTER_COLOR_PROFILE_709 = 1;
constexpr int64_t AMF_VIDEO_CONVERTER_COLOR_PROFILE_2020 = 2;
constexpr int64_t AMF_VIDEO_CONVERTER_COLOR_PROFILE_FULL_601 = 3;
constexpr int64_t AMF_VIDEO_CONVERTER_COLOR_PROFILE_FULL_709 = 7;
constexpr int64_t AMF_VIDEO_CONVERTER_COLOR_PROFILE_FULL_2020 = 8;

struct AMFGuid {
  uint32_t data1;
  uint16_t data2;
  uint16_t data3;
  uint8_t data41, data42, data43, data44, data45, data46, data47, data48;
};

inline bool operator==(const AMFGuid& a, const AMFGuid& b) {
  return a.data1 == b.data1 && a.data2 == b.data2 && a.data3 == b.data3 && a.data41 == b.data41 &&
         a.data42 == b.data42 && a.data43 == b.data43 && a.data44 == b.data44 &&
         a.data45 == b.data45 && a.data46 == b.data46 && a.data47 == b.data47 &&
         a.data48 == b.data48;
}

// AMF SDK: amf/public/include/core/Buffer.h
// = AMFBuffer::IID(): b04b7248-b6f0-4321-b691-baa4740f9fcb
constexpr AMFGuid IID_AMFBuffer = {0xb04b7248, 0xb6f0, 0x4321, 0xb6, 0x91, 0xba,
                                   0xa4,       0x74,   0x0f,   0x9f, 0xcb};

// AMF SDK: amf/public/include/core/Surface.h
// = AMFSurface::IID(): 3075dbe3-8718-4cfa-86fb-2114c0a5a451
constexpr AMFGuid IID_AMFSurface = {0x3075dbe3, 0x8718, 0x4cfa, 0x86, 0xfb, 0x21,
                                    0x14,       0xc0,   0xa5,   0xa4, 0x51};

// AMF SDK: amf/public/include/core/Surface.h
// The display capture's "Rotation": how far the captured monitor is turned.
constexpr int64_t AMF_ROTATION_NONE = 0;
constexpr int64_t AMF_ROTATION_90 = 1;
constexpr int64_t AMF_ROTATION_180 = 2;
constexpr int64_t AMF_ROTATION_270 = 3;

struct AMFSize {
  int32_t width;
  int32_t height;
};

struct AMFRate {
  uint32_t num;
  uint32_t den;
};

// Corners: left and top inside, right and bottom one past the last pixel.
struct AMFRect {
  int32_t left, top, right, bottom;
};

// One byte a component, in this order (the runtime also reads the four as
// one 32-bit value).
struct AMFColor {
  uint8_t r, g, b, a;
};

class AMFInterface;

struct AMFVariantStruct {
  AMF_VARIANT_TYPE type;
  union {
    bool boolValue;
    int64_t int64Value;
    double doubleValue;
    char* stringValue;
    wchar_t* wstringValue;
    AMFInterface* pInterface;
    AMFRect rectValue;
    AMFSize sizeValue;
    AMFRate rateValue;
    AMFColor colorValue;
  };
};

inline AMFVariantStruct variantInt64(int64_t value) {
  AMFVariantStruct v{};
  v.type = AMF_VARIANT_INT64;
  v.int64Value = value;
  return v;
}

inline AMFVariantStruct variantBool(bool value) {
  AMFVariantStruct v{};
  v.type = AMF_VARIANT_BOOL;
  v.boolValue = value;
  return v;
}

inline AMFVariantStruct variantSize(int32_t width, int32_t height) {
  AMFVariantStruct v{};
  v.type = AMF_VARIANT_SIZE;
  v.sizeValue = {width, height};
  return v;
}

inline AMFVariantStruct variantRate(uint32_t num, uint32_t den) {
  AMFVariantStruct v{};
  v.type = AMF_VARIANT_RATE;
  v.rateValue = {num, den};
  return v;
}

inline AMFVariantStruct variantRect(int32_t left, int32_t top, int32_t right, int32_t bottom) {
  AMFVariantStruct v{};
  v.type = AMF_VARIANT_RECT;
  v.rectValue = {left, top, right, bottom};
  return v;
}

inline AMFVariantStruct variantColor(uint8_t r, uint8_t g, uint8_t b, uint8_t a) {
  AMFVariantStruct v{};
  v.type = AMF_VARIANT_COLOR;
  v.colorValue = {r, g, b, a};
  return v;
}

class AMFInterface {
public:
  virtual long AMF_STD_CALL Acquire() = 0;
  virtual long AMF_STD_CALL Release() = 0;
  virtual AMF_RESULT AMF_STD_CALL QueryInterface(const AMFGuid& iid, void** out) = 0;
};

class AMFPropertyStorage : public AMFInterface {
public:
  virtual AMF_RESULT AMF_STD_CALL SetProperty(const wchar_t* name, AMFVariantStruct value) = 0;
  virtual AMF_RESULT AMF_STD_CALL GetProperty(const wchar_t* name, AMFVariantStruct* out) const = 0;
  virtual void AMF_STD_CALL placeholderHasProperty() = 0;
  virtual void AMF_STD_CALL placeholderGetPropertyCount() = 0;
  virtual void AMF_STD_CALL placeholderGetPropertyAt() = 0;
  virtual void AMF_STD_CALL placeholderClear() = 0;
  virtual void AMF_STD_CALL placeholderAddTo() = 0;
  virtual void AMF_STD_CALL placeholderCopyTo() = 0;
  virtual void AMF_STD_CALL placeholderAddObserver() = 0;
  virtual void AMF_STD_CALL placeholderRemoveObserver() = 0;
};

class AMFPropertyStorageEx : public AMFPropertyStorage {
public:
  virtual void AMF_STD_CALL placeholderGetPropertiesInfoCount() = 0;
  virtual void AMF_STD_CALL placeholderGetPropertyInfoA() = 0;
  virtual void AMF_STD_CALL placeholderGetPropertyInfoB() = 0;
  virtual void AMF_STD_CALL placeholderValidateProperty() = 0;
};

class AMFData : public AMFPropertyStorage {
public:
  virtual AMF_MEMORY_TYPE AMF_STD_CALL GetMemoryType() = 0;
  virtual void AMF_STD_CALL placeholderDuplicate() = 0;
  virtual AMF_RESULT AMF_STD_CALL Convert(AMF_MEMORY_TYPE type) = 0;
  virtual void AMF_STD_CALL placeholderInterop() = 0;
  virtual void AMF_STD_CALL placeholderGetDataType() = 0;
  virtual void AMF_STD_CALL placeholderIsReusable() = 0;
  // Presentation time in 100 ns units; components carry it from input to output.
  virtual void AMF_STD_CALL SetPts(int64_t pts) = 0;
  virtual int64_t AMF_STD_CALL GetPts() = 0;
  virtual void AMF_STD_CALL placeholderSetDuration() = 0;
  virtual void AMF_STD_CALL placeholderGetDuration() = 0;
};

class AMFBuffer : public AMFData {
public:
  virtual void AMF_STD_CALL placeholderSetSize() = 0;
  virtual size_t AMF_STD_CALL GetSize() = 0;
  virtual void* AMF_STD_CALL GetNative() = 0;
};

// One plane of a surface, owned by it (never released on its own). For
// DX11 memory its native object is the ID3D11Texture2D.
class AMFPlane : public AMFInterface {
public:
  virtual int32_t AMF_STD_CALL GetType() = 0;
  virtual void* AMF_STD_CALL GetNative() = 0;
};

class AMFSurface : public AMFData {
public:
  virtual AMF_SURFACE_FORMAT AMF_STD_CALL GetFormat() = 0;
  virtual size_t AMF_STD_CALL GetPlanesCount() = 0;
  virtual AMFPlane* AMF_STD_CALL GetPlaneAt(size_t index) = 0;
  virtual void AMF_STD_CALL placeholderGetPlane() = 0;
  virtual void AMF_STD_CALL placeholderGetFrameType() = 0;
  virtual void AMF_STD_CALL placeholderSetFrameType() = 0;
  // Only that rectangle of the surface is seen by what is done with it
  // (AMF_INVALID_ARG for one it does not hold).
  virtual AMF_RESULT AMF_STD_CALL SetCrop(int32_t x, int32_t y, int32_t width, int32_t height) = 0;
};

class AMFContext : public AMFPropertyStorage {
public:
  virtual AMF_RESULT AMF_STD_CALL Terminate() = 0;
  virtual void AMF_STD_CALL placeholderInitDX9() = 0;
  virtual void AMF_STD_CALL placeholderGetDX9Device() = 0;
  virtual void AMF_STD_CALL placeholderLockDX9() = 0;
  virtual void AMF_STD_CALL placeholderUnlockDX9() = 0;
  virtual AMF_RESULT AMF_STD_CALL InitDX11(void* device, AMF_DX_VERSION version) = 0;
  virtual void AMF_STD_CALL placeholderGetDX11Device() = 0;
  virtual AMF_RESULT AMF_STD_CALL LockDX11() = 0;
  virtual AMF_RESULT AMF_STD_CALL UnlockDX11() = 0;
  virtual void AMF_STD_CALL placeholderInitOpenCL() = 0;
  virtual void AMF_STD_CALL placeholderGetOpenCLContext() = 0;
  virtual void AMF_STD_CALL placeholderGetOpenCLCommandQueue() = 0;
  virtual void AMF_STD_CALL placeholderGetOpenCLDeviceID() = 0;
  virtual void AMF_STD_CALL placeholderGetOpenCLComputeFactory() = 0;
  virtual void AMF_STD_CALL placeholderInitOpenCLEx() = 0;
  virtual void AMF_STD_CALL placeholderLockOpenCL() = 0;
  virtual void AMF_STD_CALL placeholderUnlockOpenCL() = 0;
  virtual void AMF_STD_CALL placeholderInitOpenGL() = 0;
  virtual void AMF_STD_CALL placeholderGetOpenGLContext() = 0;
  virtual void AMF_STD_CALL placeholderGetOpenGLDrawable() = 0;
  virtual void AMF_STD_CALL placeholderLockOpenGL() = 0;
  virtual void AMF_STD_CALL placeholderUnlockOpenGL() = 0;
  virtual void AMF_STD_CALL placeholderInitXV() = 0;
  virtual void AMF_STD_CALL placeholderGetXVDevice() = 0;
  virtual void AMF_STD_CALL placeholderLockXV() = 0;
  virtual void AMF_STD_CALL placeholderUnlockXV() = 0;
  virtual void AMF_STD_CALL placeholderInitGralloc() = 0;
  virtual void AMF_STD_CALL placeholderGetGrallocDevice() = 0;
  virtual void AMF_STD_CALL placeholderLockGralloc() = 0;
  virtual void AMF_STD_CALL placeholderUnlockGralloc() = 0;
  virtual void AMF_STD_CALL placeholderAllocBuffer() = 0;
  virtual AMF_RESULT AMF_STD_CALL AllocSurface(AMF_MEMORY_TYPE type, AMF_SURFACE_FORMAT format,
                                               int32_t width, int32_t height,
                                               AMFSurface** surface) = 0;
};

// A component's input or output: the sizes and surface formats it takes.
class AMFIOCaps : public AMFInterface {
public:
  virtual void AMF_STD_CALL GetWidthRange(int32_t* minimum, int32_t* maximum) const = 0;
  virtual void AMF_STD_CALL GetHeightRange(int32_t* minimum, int32_t* maximum) const = 0;
  virtual int32_t AMF_STD_CALL GetVertAlign() const = 0;
  virtual int32_t AMF_STD_CALL GetNumOfFormats() const = 0;
  virtual AMF_RESULT AMF_STD_CALL GetFormatAt(int32_t index, AMF_SURFACE_FORMAT* format,
                                              bool* native) const = 0;
};

// AMF SDK: amf/public/include/components/ComponentCaps.h
// AMF_ACCELERATION_TYPE: -1 not supported, 0 hardware, 1 GPU (shaders), 2 software.
using AMF_ACCELERATION_TYPE = int32_t;
constexpr AMF_ACCELERATION_TYPE AMF_ACCEL_NOT_SUPPORTED = -1;

class AMFCaps : public AMFPropertyStorage {
public:
  virtual AMF_ACCELERATION_TYPE AMF_STD_CALL GetAccelerationType() const = 0;
  virtual AMF_RESULT AMF_STD_CALL GetInputCaps(AMFIOCaps** input) = 0;
  virtual AMF_RESULT AMF_STD_CALL GetOutputCaps(AMFIOCaps** output) = 0;
};

class AMFComponent : public AMFPropertyStorageEx {
public:
  virtual AMF_RESULT AMF_STD_CALL Init(AMF_SURFACE_FORMAT format, int32_t width,
                                       int32_t height) = 0;
  virtual void AMF_STD_CALL placeholderReInit() = 0;
  virtual AMF_RESULT AMF_STD_CALL Terminate() = 0;
  virtual AMF_RESULT AMF_STD_CALL Drain() = 0;
  virtual void AMF_STD_CALL placeholderFlush() = 0;
  virtual AMF_RESULT AMF_STD_CALL SubmitInput(AMFData* input) = 0;
  virtual AMF_RESULT AMF_STD_CALL QueryOutput(AMFData** output) = 0;
  virtual void* AMF_STD_CALL placeholderGetContext() = 0;
  virtual void AMF_STD_CALL placeholderSetOutputDataAllocatorCB() = 0;
  virtual AMF_RESULT AMF_STD_CALL GetCaps(AMFCaps** caps) = 0;
};

// Not an AMFInterface: no reference counting, never released.
class AMFFactory {
public:
  virtual AMF_RESULT AMF_STD_CALL CreateContext(AMFContext** context) = 0;
  virtual AMF_RESULT AMF_STD_CALL CreateComponent(AMFContext* context, const wchar_t* id,
                                                  AMFComponent** component) = 0;
};

extern "C" {
using AMFInit_Fn = AMF_RESULT(AMF_CDECL_CALL*)(uint64_t version, AMFFactory** factory);
}

// AMF SDK: amf/public/include/core/Factory.h
constexpr const char* AMF_INIT_FUNCTION_NAME = "AMFInit";

// The components' ids.
// AMF SDK: amf/public/include/components/DisplayCapture.h
constexpr const wchar_t* AMFDisplayCapture = L"AMFDisplayCapture";
// AMF SDK: amf/public/include/components/VideoConverter.h
constexpr const wchar_t* AMFVideoConverter = L"AMFVideoConverter";
// AMF SDK: amf/public/include/components/VideoEncoderVCE.h
constexpr const wchar_t* AMFVideoEncoderVCE_AVC = L"AMFVideoEncoderVCE_AVC";
// AMF SDK: amf/public/include/components/VideoEncoderHEVC.h
constexpr const wchar_t* AMFVideoEncoder_HEVC = L"AMFVideoEncoderHW_HEVC";
// AMF SDK: amf/public/include/components/VideoEncoderAV1.h
constexpr const wchar_t* AMFVideoEncoder_AV1 = L"AMFVideoEncoderHW_AV1";

} // namespace amf
