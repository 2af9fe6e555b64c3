// Stand-in Media Foundation: startup, MFTEnumEx over the scenario's encoder
// transforms (by the subtypes they register), media types, samples, memory
// buffers, the video processor (RGB32 to NV12 or P010, scaled) and H.264,
// HEVC and AV1 encoder transforms, synchronous or asynchronous (events from
// a worker thread of their own) with ICodecAPI. They refuse what the real
// ones refuse: types out of order, a subtype or profile they do not have,
// input they have not asked for, output they have not announced, calls to a
// locked or shut down asynchronous transform, a texture made without the
// bind flags the encoder's input asks for.
#include "mediafoundation.h"

#include "capture/decisions.h"
#include "coded_video.h"
#include "colour.h"
#include "com_object.h"
#include "desktop.h"
#include "pcm_h264.h"
#include "platform/media_ids.h"
#include "scenario.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <set>
#include <map>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace sim {
namespace {

using namespace tarvim;

constexpr HRESULT kInvalidMediaType = static_cast<HRESULT>(0xC00D36B4);
constexpr HRESULT kBufferTooSmall = static_cast<HRESULT>(0xC00D36B1);
constexpr HRESULT kShutdown = static_cast<HRESULT>(0xC00D3E85);
constexpr HRESULT kTypeNotSet = static_cast<HRESULT>(0xC00D6D60);
// What Wine 8's video processor answers for an output it cannot make.
constexpr HRESULT kWineUnsuccessful = static_cast<HRESULT>(0xD0000001);
constexpr HRESULT kAsyncLocked = static_cast<HRESULT>(0xC00D6D77);
constexpr HRESULT kUnexpected = static_cast<HRESULT>(0x8000FFFF);

// A string the caller frees with CoTaskMemFree, as Media Foundation hands them out.
WCHAR* taskMemoryCopy(const std::u16string& text) {
  // calloc zeroes the extra unit, which becomes the terminator. The memory has to come from this
  // allocator family because CoTaskMemFree below hands it to free.
  auto* copy = static_cast<WCHAR*>(std::calloc(text.size() + 1, sizeof(WCHAR)));
  std::memcpy(copy, text.data(), text.size() * sizeof(WCHAR));
  return copy;
}

struct GuidLess {
  // The map only needs some consistent order, so the raw bytes are compared; the order itself
  // means nothing.
  bool operator()(const GUID& a, const GUID& b) const { return std::memcmp(&a, &b, sizeof a) < 0; }
};

// The attribute store every IMFAttributes of the stand-in shares.
template <typename Interface> class Attributes : public ComObject<Interface> {
public:
  explicit Attributes(const char* kind) : ComObject<Interface>(kind) {}

  // 32-bit and 64-bit numbers share one map, so a 64-bit value can be read here and loses its
  // upper half: 1920 << 32 | 1080 reads as 1080.
  HRESULT GetUINT32(REFGUID key, UINT32* value) override {
    std::lock_guard<std::mutex> lock(mutex_);
    auto found = numbers_.find(key);
    if (found == numbers_.end()) return kMfAttributeNotFound;
    *value = static_cast<UINT32>(found->second);
    return S_OK;
  }
  HRESULT GetUINT64(REFGUID key, UINT64* value) override {
    std::lock_guard<std::mutex> lock(mutex_);
    auto found = numbers_.find(key);
    if (found == numbers_.end()) return kMfAttributeNotFound;
    *value = found->second;
    return S_OK;
  }
  HRESULT GetGUID(REFGUID key, GUID* value) override {
    std::lock_guard<std::mutex> lock(mutex_);
    auto found = guids_.find(key);
    if (found == guids_.end()) return kMfAttributeNotFound;
    *value = found->second;
    return S_OK;
  }
  HRESULT GetBlobSize(REFGUID key, UINT32* size) override {
    std::lock_guard<std::mutex> lock(mutex_);
    auto found = blobs_.find(key);
    if (found == blobs_.end()) return kMfAttributeNotFound;
    *size = static_cast<UINT32>(found->second.size());
    return S_OK;
  }
  HRESULT GetBlob(REFGUID key, UINT8* buffer, UINT32 size, UINT32* written) override {
    std::lock_guard<std::mutex> lock(mutex_);
    auto found = blobs_.find(key);
    if (found == blobs_.end()) return kMfAttributeNotFound;
    // A buffer that is too small is refused before anything is copied, and `written` stays as it
    // was.
    if (found->second.size() > size) return kBufferTooSmall;
    std::memcpy(buffer, found->second.data(), found->second.size());
    if (written != nullptr) *written = static_cast<UINT32>(found->second.size());
    return S_OK;
  }
  // The caller owns the string and frees it with CoTaskMemFree. The length leaves out the
  // terminator, and the pointer is null when the key is missing.
  HRESULT GetAllocatedString(REFGUID key, LPWSTR* value, UINT32* length) override {
    std::lock_guard<std::mutex> lock(mutex_);
    *value = nullptr;
    auto found = strings_.find(key);
    if (found == strings_.end()) return kMfAttributeNotFound;
    *value = taskMemoryCopy(found->second);
    if (length != nullptr) *length = static_cast<UINT32>(found->second.size());
    return S_OK;
  }
  HRESULT SetUINT32(REFGUID key, UINT32 value) override { return setNumber(key, value); }
  HRESULT SetUINT64(REFGUID key, UINT64 value) override { return setNumber(key, value); }
  HRESULT SetGUID(REFGUID key, REFGUID value) override {
    std::lock_guard<std::mutex> lock(mutex_);
    guids_[key] = value;
    return S_OK;
  }
  HRESULT SetBlob(REFGUID key, const UINT8* buffer, UINT32 size) override {
    std::lock_guard<std::mutex> lock(mutex_);
    // Replaces the whole of an earlier blob under the key, and copies the bytes so that the caller
    // keeps its own buffer.
    blobs_[key].assign(buffer, buffer + size);
    return S_OK;
  }

  void setString(REFGUID key, const std::u16string& text) {
    std::lock_guard<std::mutex> lock(mutex_);
    strings_[key] = text;
  }
  // Adds to what `other` already holds, overwriting equal keys. Strings are not carried over.
  // `other` must be a different object: its setters take its own mutex while this one is held, and
  // the mutex is not recursive.
  template <typename Other> void copyTo(Attributes<Other>& other) const {
    std::lock_guard<std::mutex> lock(mutex_);
    // SetUINT64 serves the 32-bit values too, since both widths live in the same map and nothing
    // is lost by widening.
    for (const auto& n : numbers_)
      other.SetUINT64(n.first, n.second);
    for (const auto& g : guids_)
      other.SetGUID(g.first, g.second);
    for (const auto& b : blobs_)
      other.SetBlob(b.first, b.second.data(), static_cast<UINT32>(b.second.size()));
  }
  UINT64 number(REFGUID key, UINT64 fallback = 0) {
    // GetUINT64 leaves its output alone when the key is missing, so the fallback survives the
    // call.
    UINT64 value = fallback;
    GetUINT64(key, &value);
    return value;
  }
  // A missing key counts as no match, so callers need not ask first whether it is set.
  bool hasGuid(REFGUID key, REFGUID value) {
    GUID found{};
    return SUCCEEDED(GetGUID(key, &found)) && found == value;
  }

private:
  HRESULT setNumber(REFGUID key, UINT64 value) {
    std::lock_guard<std::mutex> lock(mutex_);
    numbers_[key] = value;
    return S_OK;
  }
  // Mutable because copyTo is const and still has to lock.
  mutable std::mutex mutex_;
  // One map for each kind of value, so the same key may hold a number and a GUID side by side
  // without a clash.
  std::map<GUID, UINT64, GuidLess> numbers_;
  std::map<GUID, GUID, GuidLess> guids_;
  std::map<GUID, std::vector<uint8_t>, GuidLess> blobs_;
  std::map<GUID, std::u16string, GuidLess> strings_;
};

class MediaType : public Attributes<IMFMediaType> {
public:
  MediaType() : Attributes("mf-media-type") {}
};

IMFAttributes* newAttributes() {
  return new Attributes<IMFAttributes>("mf-attributes");
}

// The LUID the stand-in DXGI gives the scenario's adapter `index`.
LUID adapterLuid(int index) {
  // The index is shifted by one: adapter 0 gets low part 1, so an all-zero LUID matches no adapter
  // with an index of 0 or more.
  return LUID{static_cast<DWORD>(index + 1), 0};
}

class MemoryBuffer : public ComObject<IMFMediaBuffer> {
public:
  explicit MemoryBuffer(DWORD max) : ComObject("mf-buffer"), bytes_(max), id_(++made_) {}
  HRESULT Lock(BYTE** data, DWORD* max, DWORD* current) override {
    if (locked_) return static_cast<HRESULT>(0xC00D36C1); // MF_E_INVALIDREQUEST
    locked_ = true;
    *data = bytes_.data();
    if (max != nullptr) *max = static_cast<DWORD>(bytes_.size());
    if (current != nullptr) *current = length_;
    return S_OK;
  }
  HRESULT Unlock() override {
    if (!locked_) return static_cast<HRESULT>(0xC00D36C1);
    locked_ = false;
    return S_OK;
  }
  HRESULT GetCurrentLength(DWORD* length) override {
    *length = length_;
    return S_OK;
  }
  HRESULT SetCurrentLength(DWORD length) override {
    if (length > bytes_.size()) return E_INVALIDARG;
    length_ = length;
    return S_OK;
  }
  HRESULT GetMaxLength(DWORD* length) override {
    *length = static_cast<DWORD>(bytes_.size());
    return S_OK;
  }
  std::vector<uint8_t> bytes_;
  DWORD length_ = 0;
  bool locked_ = false;
  int64_t id_; // in the order they were made, from 1: the trace tells them apart by it
  static std::atomic<int64_t> made_;
};
std::atomic<int64_t> MemoryBuffer::made_{0};

// The video processor's output on the GPU: an NV12 texture, stood in for by
// its bytes in memory and the bind flags it was made with.
class TextureBuffer : public MemoryBuffer {
public:
  TextureBuffer(DWORD max, UINT bindFlags) : MemoryBuffer(max), bindFlags_(bindFlags) {}
  // Encoder::ProcessInput checks these against the flags its script asks for.
  UINT bindFlags_;
};

std::string hexText(uint32_t value) {
  // Room enough: "0x", at most eight digits and the terminator make 11 characters.
  char text[16];
  std::snprintf(text, sizeof text, "0x%X", value);
  return text;
}

class Sample : public Attributes<IMFSample> {
public:
  Sample() : Attributes("mf-sample") {}
  ~Sample() override {
    for (IMFMediaBuffer* b : buffers_)
      b->Release();
  }
  HRESULT GetSampleTime(LONGLONG* time) override {
    if (!hasTime_) return static_cast<HRESULT>(0xC00D36E8); // MF_E_NO_SAMPLE_TIMESTAMP
    *time = time_;
    return S_OK;
  }
  HRESULT SetSampleTime(LONGLONG time) override {
    time_ = time;
    hasTime_ = true;
    return S_OK;
  }
  HRESULT SetSampleDuration(LONGLONG duration) override {
    duration_ = duration;
    return S_OK;
  }
  HRESULT AddBuffer(IMFMediaBuffer* buffer) override {
    if (buffer == nullptr) return E_POINTER;
    buffer->AddRef();
    buffers_.push_back(buffer);
    return S_OK;
  }
  HRESULT ConvertToContiguousBuffer(IMFMediaBuffer** buffer) override {
    *buffer = nullptr;
    if (HRESULT hr = methodFault("ConvertToContiguousBuffer")) return hr;
    if (buffers_.size() != 1) return kUnexpected;
    buffers_[0]->AddRef();
    *buffer = buffers_[0];
    return S_OK;
  }
  // The stand-in's own memory buffer, where the sample holds one (and only one).
  MemoryBuffer* only() {
    return buffers_.size() == 1 ? dynamic_cast<MemoryBuffer*>(buffers_[0]) : nullptr;
  }

  std::vector<IMFMediaBuffer*> buffers_;
  LONGLONG time_ = 0, duration_ = 0;
  bool hasTime_ = false;
};

class Event : public Attributes<IMFMediaEvent> {
public:
  explicit Event(MediaEventType type) : Attributes("mf-event"), type_(type) {}
  HRESULT GetType(MediaEventType* type) override {
    *type = type_;
    return S_OK;
  }
  HRESULT GetStatus(HRESULT* status) override {
    *status = S_OK;
    return S_OK;
  }
  MediaEventType type_;
};

const char* eventName(MediaEventType type) {
  // Whatever is neither of the first two types is named DrainComplete, the one other type the
  // encoder posts.
  return type == kMeTransformNeedInput    ? "NeedInput"
         : type == kMeTransformHaveOutput ? "HaveOutput"
                                          : "DrainComplete";
}

// The frame size and rate a media type says.
bool frameOf(MediaType* type, uint32_t& width, uint32_t& height, uint32_t& fps) {
  // Both attributes pack two 32-bit numbers into 64 bits: width above height, and numerator above
  // denominator. A missing attribute reads as 0 and fails the range check below.
  UINT64 size = type->number(kMtFrameSize), rate = type->number(kMtFrameRate);
  width = static_cast<uint32_t>(size >> 32);
  height = static_cast<uint32_t>(size);
  uint32_t denominator = static_cast<uint32_t>(rate);
  // Whole frames per second, rounded down: 30000/1001 gives 29. A zero denominator gives 0 instead
  // of a division by zero, and 0 is then refused.
  fps = denominator > 0 ? static_cast<uint32_t>(rate >> 32) / denominator : 0;
  // The three outputs are filled in even when the answer is false, which lets callers trace the
  // size they refuse.
  return width >= 16 && height >= 16 && width <= 8192 && height <= 8192 && fps > 0;
}

// What a media type says of its colour; 0 for what it leaves out.
MfColour colourOf(MediaType* type) {
  return {static_cast<uint32_t>(type->number(kMtVideoPrimaries)),
          static_cast<uint32_t>(type->number(kMtTransferFunction)),
          static_cast<uint32_t>(type->number(kMtYuvMatrix)),
          static_cast<uint32_t>(type->number(kMtVideoNominalRange))};
}

// BGRA (top row first, or bottom row first for a negative stride) to NV12
// at another size, into the `into` rectangle of the output (clipped to it)
// with the rest in the border colour; nearest sample, with the weights of
// the output's matrix and range.
void convertToNv12(const uint8_t* bgra, int32_t w, int32_t h, bool bottomUp, uint8_t* nv12,
                   int32_t ow, int32_t oh, RECT from, RECT into, const MFARGB& border,
                   const YuvWeights& weights) {
  // Clipping the source to the input keeps the sample positions worked out below inside the
  // pixels.
  from.left = std::max<LONG>(from.left, 0);
  from.top = std::max<LONG>(from.top, 0);
  from.right = std::min<LONG>(from.right, w);
  from.bottom = std::min<LONG>(from.bottom, h);
  // Sizes are taken after clipping, so the scale maps the clipped source onto the clipped
  // destination and not the rectangles as they were given.
  const int32_t fw = from.right - from.left, fh = from.bottom - from.top;
  into.left = std::max<LONG>(into.left, 0);
  into.top = std::max<LONG>(into.top, 0);
  into.right = std::min<LONG>(into.right, ow);
  into.bottom = std::min<LONG>(into.bottom, oh);
  const int32_t iw = into.right - into.left, ih = into.bottom - into.top;
  const uint8_t borderPixel[4] = {border.rgbBlue, border.rgbGreen, border.rgbRed, 255};
  auto pixel = [&](int32_t x, int32_t y) -> const uint8_t* {
    // An empty rectangle on either side makes the whole output border, and this test also keeps
    // the divisions below from dividing by zero.
    if (iw <= 0 || ih <= 0 || fw <= 0 || fh <= 0 || x < into.left || x >= into.right ||
        y < into.top || y >= into.bottom)
      return borderPixel;
    // Multiplies before dividing to keep the precision: with a 1920 wide source and a 960 wide
    // destination, column 100 reads source column 200. Sides of at most 8192 keep the product
    // within 32 bits.
    int32_t sx = from.left + (x - into.left) * fw / iw;
    int32_t sy = from.top + (y - into.top) * fh / ih;
    // For a picture stored bottom row first the row is mirrored: of 1080 rows, row 0 is found at
    // 1079.
    if (bottomUp) sy = h - 1 - sy;
    // Four bytes a pixel, and rows taken as w * 4 bytes with no padding between them.
    return bgra + (static_cast<size_t>(sy) * static_cast<size_t>(w) + static_cast<size_t>(sx)) * 4;
  };
  for (int32_t y = 0; y < oh; ++y)
    for (int32_t x = 0; x < ow; ++x) {
      const uint8_t* p = pixel(x, y);
      int r = p[2], g = p[1], b = p[0];
      nv12[static_cast<size_t>(y) * ow + x] = lumaOf(weights, r, g, b);
    }
  // The chroma plane starts right after the ow * oh luma bytes. It has half as many rows, each
  // also ow bytes long.
  uint8_t* chroma = nv12 + static_cast<size_t>(ow) * oh;
  for (int32_t y = 0; y < oh / 2; ++y)
    for (int32_t x = 0; x < ow / 2; ++x) {
      // Each 2x2 block takes its colour from its top left pixel; the four are not averaged.
      const uint8_t* p = pixel(2 * x, 2 * y);
      int r = p[2], g = p[1], b = p[0];
      // Cb and Cr alternate within a row, so one pair fills the two bytes at 2 * x. SetOutputType
      // refuses odd sizes, so the halves come out whole.
      chroma[static_cast<size_t>(y) * ow + 2 * x] = cbOf(weights, r, g, b);
      chroma[static_cast<size_t>(y) * ow + 2 * x + 1] = crOf(weights, r, g, b);
    }
}

// An NV12 picture as P010: each sample v as the 10-bit 4v, in the top ten
// bits of a little-endian 16-bit word.
void widenToP010(const uint8_t* nv12, size_t samples, uint8_t* p010) {
  // Writing the sample as the high byte multiplies it by 256: 128 becomes 0x8000, whose top ten
  // bits are 512, or 4 * 128. The count has to cover luma and chroma together.
  for (size_t i = 0; i < samples; ++i) {
    p010[2 * i] = 0;
    p010[2 * i + 1] = nv12[i];
  }
}

// Bytes of a 4:2:0 picture in NV12, or in P010.
size_t pictureSize(int32_t width, int32_t height, bool p010) {
  // One luma byte a pixel and half as much chroma: 1920x1080 takes 3,110,400 bytes in NV12 and
  // 6,220,800 in P010.
  size_t samples = static_cast<size_t>(width) * static_cast<size_t>(height) * 3 / 2;
  return p010 ? samples * 2 : samples;
}

class TransformAttributes : public Attributes<IMFAttributes> {
public:
  TransformAttributes() : Attributes("mf-attributes") {}
};

// A buffer over a texture (MFCreateDXGISurfaceBuffer): its bytes are the texture's.
class SurfaceBuffer : public ComObject<IMFMediaBuffer> {
public:
  explicit SurfaceBuffer(ID3D11Texture2D* texture)
      : ComObject("mf-surface-buffer"), texture_(texture) {
    texture_->AddRef();
  }
  ~SurfaceBuffer() override { texture_->Release(); }
  HRESULT Lock(BYTE** data, DWORD* max, DWORD* current) override {
    const uint8_t* bytes = nullptr;
    UINT pitch = 0;
    uint64_t version = 0;
    textureBytes(texture_, bytes, pitch, version);
    D3D11_TEXTURE2D_DESC desc{};
    texture_->GetDesc(&desc);
    *data = const_cast<BYTE*>(bytes);
    if (max != nullptr) *max = pitch * desc.Height;
    if (current != nullptr) *current = pitch * desc.Height;
    return S_OK;
  }
  HRESULT Unlock() override { return S_OK; }
  HRESULT GetCurrentLength(DWORD* length) override {
    BYTE* data = nullptr;
    return Lock(&data, nullptr, length);
  }
  HRESULT SetCurrentLength(DWORD) override { return S_OK; }
  HRESULT GetMaxLength(DWORD* length) override {
    BYTE* data = nullptr;
    return Lock(&data, length, nullptr);
  }
  ID3D11Texture2D* texture_;
};

// Buffers a transform keeps after it was done with them (an encoder that
// looks ahead, a processor that keeps its last input), with their bytes:
// nothing may write into one of them meanwhile.
std::mutex heldMutex;
std::multimap<IMFMediaBuffer*, const void*> heldBuffers;

void keepInput(IMFMediaBuffer* buffer) {
  buffer->AddRef();
  BYTE* bytes = nullptr;
  if (SUCCEEDED(buffer->Lock(&bytes, nullptr, nullptr))) buffer->Unlock();
  std::lock_guard<std::mutex> lock(heldMutex);
  heldBuffers.emplace(buffer, bytes);
}

void letInputGo(IMFMediaBuffer* buffer) {
  {
    std::lock_guard<std::mutex> lock(heldMutex);
    heldBuffers.erase(heldBuffers.find(buffer));
  }
  buffer->Release();
}

bool heldByEncoder(IMFMediaBuffer* buffer) {
  std::lock_guard<std::mutex> lock(heldMutex);
  return heldBuffers.count(buffer) > 0;
}

// The video processor: RGB32 to NV12, scaled, and with
// IMFVideoProcessorControl placed into a destination rectangle of its
// output with a border colour around it (black unless set).
class VideoProcessor : public ComObject<IMFTransform>, public IMFVideoProcessorControl {
public:
  VideoProcessor()
      : ComObject("video-processor"), attributes_(new TransformAttributes()),
        outputAttributes_(new TransformAttributes()) {
    if (scenario().media.videoProcessorD3d11) attributes_->SetUINT32(kSaD3d11Aware, 1);
  }
  ~VideoProcessor() override {
    if (kept_ != nullptr) letInputGo(kept_);
    if (pending_) pending_->Release();
    attributes_->Release();
    outputAttributes_->Release();
  }
  HRESULT QueryInterface(REFIID riid, void** object) override {
    *object = nullptr;
    if (HRESULT hr = methodFault("QueryInterface")) return hr;
    if (riid == kIidMfTransform)
      *object = static_cast<IMFTransform*>(this);
    else if (riid == kIidMfVideoProcessorControl && scenario().media.videoProcessorControl)
      *object = static_cast<IMFVideoProcessorControl*>(this);
    else
      return E_NOINTERFACE;
    AddRef();
    return S_OK;
  }
  ULONG AddRef() override { return ComObject::AddRef(); }
  ULONG Release() override { return ComObject::Release(); }

  HRESULT SetBorderColor(MFARGB* color) override {
    HRESULT hr = color == nullptr ? E_POINTER : methodFault("SetBorderColor");
    if (SUCCEEDED(hr)) border_ = *color;
    trace("VideoProcessor SetBorderColor " +
          (color == nullptr ? std::string("null")
                            : std::to_string(color->rgbRed) + " " + std::to_string(color->rgbGreen) +
                                  " " + std::to_string(color->rgbBlue) + " " +
                                  std::to_string(color->rgbAlpha)) +
          " -> " + hresultText(hr));
    return hr;
  }
  // The part of the input drawn: as the destination rectangle, one with
  // its corners out of order is refused, and one reaching past the input is
  // clipped to it when the picture is drawn.
  HRESULT SetSourceRectangle(RECT* rect) override {
    HRESULT hr = rect == nullptr ? E_POINTER : methodFault("SetSourceRectangle");
    if (SUCCEEDED(hr) && (rect->right < rect->left || rect->bottom < rect->top)) hr = E_INVALIDARG;
    if (SUCCEEDED(hr)) {
      source_ = *rect;
      sourceSet_ = true;
    }
    trace("VideoProcessor SetSourceRectangle " +
          (rect == nullptr ? std::string("null")
                           : std::to_string(rect->left) + " " + std::to_string(rect->top) + " " +
                                 std::to_string(rect->right) + " " + std::to_string(rect->bottom)) +
          " -> " + hresultText(hr));
    return hr;
  }
  // A rectangle with its corners out of order is refused; one reaching
  // past the output is clipped to it when the picture is drawn.
  HRESULT SetDestinationRectangle(RECT* rect) override {
    HRESULT hr = rect == nullptr ? E_POINTER : methodFault("SetDestinationRectangle");
    if (SUCCEEDED(hr) && (rect->right < rect->left || rect->bottom < rect->top)) hr = E_INVALIDARG;
    if (SUCCEEDED(hr)) {
      destination_ = *rect;
      destinationSet_ = true;
    }
    trace("VideoProcessor SetDestinationRectangle " +
          (rect == nullptr ? std::string("null")
                           : std::to_string(rect->left) + " " + std::to_string(rect->top) + " " +
                                 std::to_string(rect->right) + " " + std::to_string(rect->bottom)) +
          " -> " + hresultText(hr));
    return hr;
  }
  HRESULT GetAttributes(IMFAttributes** attributes) override {
    attributes_->AddRef();
    *attributes = attributes_;
    return S_OK;
  }
  HRESULT GetInputStreamAttributes(DWORD, IMFAttributes** attributes) override {
    *attributes = nullptr;
    return E_NOTIMPL;
  }
  // Where it is told how to make its output textures (MF_SA_D3D11_BINDFLAGS).
  HRESULT GetOutputStreamAttributes(DWORD, IMFAttributes** attributes) override {
    *attributes = nullptr;
    if (HRESULT hr = methodFault("GetOutputStreamAttributes")) return hr;
    outputAttributes_->AddRef();
    *attributes = outputAttributes_;
    return S_OK;
  }
  HRESULT GetOutputStreamInfo(DWORD, MFT_OUTPUT_STREAM_INFO* info) override {
    std::memset(info, 0, sizeof *info);
    info->cbSize = static_cast<DWORD>(pictureSize(ow_, oh_, p010_));
    if (gpu_) info->dwFlags = kMftOutputProvidesSamples; // texture samples of its own
    return S_OK;
  }
  HRESULT GetOutputAvailableType(DWORD, DWORD, IMFMediaType**) override { return E_NOTIMPL; }
  HRESULT SetInputType(DWORD, IMFMediaType* type, DWORD) override {
    HRESULT hr = methodFault("SetInputType");
    auto* t = static_cast<MediaType*>(type);
    uint32_t w = 0, h = 0, fps = 0;
    if (SUCCEEDED(hr) && (!t->hasGuid(kMtSubtype, kVideoFormatRgb32) || !frameOf(t, w, h, fps) ||
                          !validMfColour(colourOf(t))))
      hr = kInvalidMediaType;
    trace("VideoProcessor SetInputType " + std::to_string(w) + "x" + std::to_string(h) + " -> " +
          hresultText(hr));
    if (FAILED(hr)) return hr;
    UINT32 stride = 0;
    bottomUp_ = FAILED(t->GetUINT32(kMtDefaultStride, &stride)) || static_cast<int32_t>(stride) < 0;
    w_ = static_cast<int32_t>(w);
    h_ = static_cast<int32_t>(h);
    return S_OK;
  }
  HRESULT SetOutputType(DWORD, IMFMediaType* type, DWORD) override {
    HRESULT hr = methodFault("SetOutputType");
    auto* t = static_cast<MediaType*>(type);
    uint32_t w = 0, h = 0, fps = 0;
    if (SUCCEEDED(hr) && w_ == 0) hr = kTypeNotSet;
    MfColour colour = colourOf(t);
    bool p010 = t->hasGuid(kMtSubtype, kVideoFormatP010);
    if (SUCCEEDED(hr) && ((!t->hasGuid(kMtSubtype, kVideoFormatNv12) && !p010) ||
                          !frameOf(t, w, h, fps) || (w & 1) || (h & 1) || !validMfColour(colour)))
      hr = kInvalidMediaType;
    // Wine's converts at the input's size only.
    if (SUCCEEDED(hr) && !scenario().media.videoProcessorScales &&
        (static_cast<int32_t>(w) != w_ || static_cast<int32_t>(h) != h_))
      hr = E_FAIL;
    trace("VideoProcessor SetOutputType " + std::string(p010 ? "P010 " : "") + std::to_string(w) +
          "x" + std::to_string(h) + " -> " + hresultText(hr));
    if (FAILED(hr)) return hr;
    p010_ = p010;
    ow_ = static_cast<int32_t>(w);
    oh_ = static_cast<int32_t>(h);
    // BT.601 limited range unless the type asks for BT.709 or full range.
    weights_ = yuvWeights(colour.matrix == kYuvMatrixBt709, colour.range == 1);
    return S_OK;
  }
  HRESULT GetOutputCurrentType(DWORD, IMFMediaType**) override { return E_NOTIMPL; }
  HRESULT ProcessMessage(MFT_MESSAGE_TYPE message, ULONG_PTR param) override {
    HRESULT hr = methodFault("ProcessMessage");
    if (SUCCEEDED(hr) && message == MFT_MESSAGE_SET_D3D_MANAGER) {
      hr = scenario().media.videoProcessorD3d11 ? S_OK : E_NOTIMPL;
      if (SUCCEEDED(hr)) gpu_ = param != 0;
      trace(std::string("VideoProcessor SetD3DManager ") + (param != 0 ? "on" : "off") + " -> " +
            hresultText(hr));
    }
    if (SUCCEEDED(hr) && message == MFT_MESSAGE_NOTIFY_BEGIN_STREAMING) fixTextureBindFlags();
    // A flush drops the input it holds; Wine 8's flush is a stub that keeps it.
    if (SUCCEEDED(hr) && message == MFT_MESSAGE_COMMAND_FLUSH && pending_ != nullptr &&
        !scenario().media.videoProcessorWidthsOf4) {
      pending_->Release();
      pending_ = nullptr;
    }
    return hr;
  }
  HRESULT ProcessInput(DWORD, IMFSample* sample, DWORD) override {
    HRESULT hr = methodFault("ProcessInput");
    if (SUCCEEDED(hr) && ow_ == 0) hr = kTypeNotSet;
    if (SUCCEEDED(hr) && pending_ != nullptr) hr = kMfNotAccepting;
    auto* s = static_cast<Sample*>(sample);
    DWORD length = 0;
    if (SUCCEEDED(hr) &&
        (s->buffers_.size() != 1 || FAILED(s->buffers_[0]->GetCurrentLength(&length)) ||
         length < static_cast<DWORD>(w_ * h_ * 4)))
      hr = E_INVALIDARG;
    // Texture input only once it works on the device manager's device.
    if (SUCCEEDED(hr) && !gpu_ && dynamic_cast<SurfaceBuffer*>(s->buffers_[0]) != nullptr)
      hr = E_INVALIDARG;
    if (FAILED(hr)) return hr;
    BYTE* bytes = nullptr;
    if (!gpu_ && SUCCEEDED(s->buffers_[0]->Lock(&bytes, nullptr, nullptr))) {
      s->buffers_[0]->Unlock();
      if (isDibBits(bytes)) trace("VideoProcessor ProcessInput over a DIB section");
    }
    sample->AddRef();
    pending_ = s;
    return S_OK;
  }
  HRESULT ProcessOutput(DWORD, DWORD count, MFT_OUTPUT_DATA_BUFFER* buffers,
                        DWORD* status) override {
    *status = 0;
    HRESULT hr = methodFault("ProcessOutput");
    if (FAILED(hr)) return hr;
    if (pending_ == nullptr) return kMfTransformNeedMoreInput;
    if (count != 1) return E_INVALIDARG;
    // Wine 8's takes the types and the input, then fails every output of a
    // frame whose width is 2 modulo 4, with a status that is no HRESULT of
    // Media Foundation.
    if (scenario().media.videoProcessorWidthsOf4 && ow_ % 4 != 0) {
      trace("VideoProcessor ProcessOutput " + std::to_string(ow_) + "x" + std::to_string(oh_) +
            " -> " + hresultText(kWineUnsuccessful));
      return kWineUnsuccessful;
    }
    DWORD needed = static_cast<DWORD>(pictureSize(ow_, oh_, p010_));
    Sample* out = nullptr;
    if (gpu_) { // its own sample, over a texture
      fixTextureBindFlags();
      out = new Sample();
      auto* buffer = new TextureBuffer(needed, textureBindFlags_);
      out->AddBuffer(buffer);
      buffer->Release();
      buffers[0].pSample = out;
    } else {
      out = static_cast<Sample*>(buffers[0].pSample);
      if (out == nullptr || out->buffers_.size() != 1) return E_INVALIDARG; // the caller provides it
    }
    // Any memory buffer, as the real one takes them: written while locked.
    IMFMediaBuffer* target = out->buffers_[0];
    BYTE* bytes = nullptr;
    DWORD max = 0;
    if (FAILED(target->Lock(&bytes, &max, nullptr)) || bytes == nullptr) return E_INVALIDARG;
    if (max < needed) {
      target->Unlock();
      return kBufferTooSmall;
    }
    if (heldByEncoder(target))
      trace("VideoProcessor ProcessOutput into a buffer a transform still holds");
    convert(bytes);
    target->Unlock();
    target->SetCurrentLength(needed);
    LONGLONG time = 0;
    if (SUCCEEDED(pending_->GetSampleTime(&time))) out->SetSampleTime(time);
    // One that keeps its last input until the next is done.
    if (scenario().media.videoProcessorKeepsInput) {
      if (kept_ != nullptr) letInputGo(kept_);
      kept_ = pending_->buffers_[0];
      keepInput(kept_);
    }
    pending_->Release();
    pending_ = nullptr;
    return S_OK;
  }

private:
  // Its textures' bind flags, fixed when streaming begins (or at its first
  // output without that message): those set on its output stream
  // attributes, else its own.
  void fixTextureBindFlags() {
    // Does nothing without a device manager, and only once with one, so every texture of this
    // processor has the same flags.
    if (!gpu_ || bindFlagsFixed_) return;
    UINT32 told = 0;
    // Flags set to 0 on the attributes still count as told; only a missing attribute selects the
    // default pair.
    textureBindFlags_ = SUCCEEDED(outputAttributes_->GetUINT32(kSaD3d11BindFlags, &told))
                            ? told
                            : D3D11_BIND_RENDER_TARGET | D3D11_BIND_SHADER_RESOURCE;
    bindFlagsFixed_ = true;
    trace("VideoProcessor output textures bind flags " + hexText(textureBindFlags_));
  }

  // The pending picture to NV12 or P010. On the GPU a texture already
  // converted (the same content) is not converted again: the GPU's work is
  // not the CPU's here.
  void convert(uint8_t* picture) {
    // The size in NV12 on purpose, even for P010 output: it is the number of samples that
    // widenToP010 has to widen.
    size_t size = pictureSize(ow_, oh_, false);
    if (!p010_) {
      convertNv12(picture);
      return;
    }
    // The conversion works in 8 bits throughout, so P010 output goes through an NV12 picture
    // first. The buffer is kept between frames to save allocating it each time.
    narrow_.resize(size);
    convertNv12(narrow_.data());
    widenToP010(narrow_.data(), size, picture);
  }

  void convertNv12(uint8_t* nv12) {
    IMFMediaBuffer* input = pending_->buffers_[0];
    auto* surface = dynamic_cast<SurfaceBuffer*>(input);
    size_t size = pictureSize(ow_, oh_, false);
    if (surface != nullptr) {
      const uint8_t* bytes = nullptr;
      UINT pitch = 0;
      uint64_t version = 0;
      textureBytes(surface->texture_, bytes, pitch, version);
      if (version != convertedVersion_ || converted_.size() != size) {
        converted_.resize(size);
        convertToNv12(bytes, w_, h_, false, converted_.data(), ow_, oh_, source(), destination(),
                      border_,
                      weights_);
        convertedVersion_ = version;
      }
      std::memcpy(nv12, converted_.data(), size);
      return;
    }
    BYTE* bytes = nullptr;
    if (FAILED(input->Lock(&bytes, nullptr, nullptr)) || bytes == nullptr) return;
    convertToNv12(bytes, w_, h_, bottomUp_, nv12, ow_, oh_, source(), destination(), border_,
                  weights_);
    input->Unlock();
  }

  // The whole input until a source rectangle is set.
  RECT source() const { return sourceSet_ ? source_ : RECT{0, 0, w_, h_}; }
  // The whole output until a destination rectangle is set.
  RECT destination() const {
    return destinationSet_ ? destination_ : RECT{0, 0, ow_, oh_};
  }

  int32_t w_ = 0, h_ = 0, ow_ = 0, oh_ = 0;
  RECT source_{0, 0, 0, 0};
  bool sourceSet_ = false;
  RECT destination_{0, 0, 0, 0};
  bool destinationSet_ = false;
  MFARGB border_{0, 0, 0, 255};
  YuvWeights weights_ = yuvWeights(false, false);
  bool bottomUp_ = true;
  bool gpu_ = false;
  bool p010_ = false;
  std::vector<uint8_t> narrow_; // the NV12 picture a P010 one is made of
  Sample* pending_ = nullptr;
  IMFMediaBuffer* kept_ = nullptr; // with `videoProcessorKeepsInput`
  TransformAttributes* attributes_;
  TransformAttributes* outputAttributes_;
  UINT textureBindFlags_ = 0;
  bool bindFlagsFixed_ = false;
  std::vector<uint8_t> converted_;
  uint64_t convertedVersion_ = 0;
};

// The output subtype a scripted transform encodes.
GUID codecSubtype(const ScriptedTransform& t) {
  // Any codec name other than these two selects the H.264 subtype.
  return t.codec == "hevc"  ? kVideoFormatHevc
         : t.codec == "av1" ? kVideoFormatAv1
                            : kVideoFormatH264;
}

// An encoder transform as the scenario describes it: H.264 (lossless I_PCM
// pictures, or synthetic ones), or real HEVC or AV1 (coded_video.h).
class Encoder : public ComObject<IMFTransform>,
                public ICodecAPI,
                public IMFMediaEventGenerator,
                public IMFShutdown {
public:
  explicit Encoder(const ScriptedTransform& script)
      : ComObject("mf-encoder"), script_(script), attributes_(new TransformAttributes()) {
    if (script.async) attributes_->SetUINT32(kTransformAsync, 1);
    if (script.d3d11) attributes_->SetUINT32(kSaD3d11Aware, 1);
    if (script.bindFlags != 0) {
      inputAttributes_ = new TransformAttributes();
      inputAttributes_->SetUINT32(kSaD3d11BindFlags, script.bindFlags);
    }
    if (script.async) worker_ = std::thread([this] { work(); });
  }
  ~Encoder() override {
    stopWorker();
    for (IMFMediaBuffer* buffer : kept_)
      letInputGo(buffer);
    if (output_ != nullptr) output_->Release();
    if (inputAttributes_ != nullptr) inputAttributes_->Release();
    attributes_->Release();
  }

  HRESULT QueryInterface(REFIID riid, void** object) override {
    *object = nullptr;
    if (HRESULT hr = methodFault("QueryInterface")) return hr;
    // As each interface is a separate base, each needs its own cast. Events and shutdown are
    // offered only by asynchronous transforms, and ICodecAPI only where the script has it.
    if (riid == kIidMfTransform)
      *object = static_cast<IMFTransform*>(this);
    else if (riid == kIidCodecApi && script_.codecApi)
      *object = static_cast<ICodecAPI*>(this);
    else if (riid == kIidMfMediaEventGenerator && script_.async)
      *object = static_cast<IMFMediaEventGenerator*>(this);
    else if (riid == kIidMfShutdown && script_.async)
      *object = static_cast<IMFShutdown*>(this);
    else
      return E_NOINTERFACE;
    AddRef();
    return S_OK;
  }
  ULONG AddRef() override { return ComObject::AddRef(); }
  ULONG Release() override { return ComObject::Release(); }

  HRESULT GetAttributes(IMFAttributes** attributes) override {
    attributes_->AddRef();
    *attributes = attributes_;
    return S_OK;
  }
  // The bind flags its input textures need, where the scenario gives some.
  HRESULT GetInputStreamAttributes(DWORD, IMFAttributes** attributes) override {
    *attributes = nullptr;
    HRESULT hr = usable();
    if (SUCCEEDED(hr)) hr = methodFault("GetInputStreamAttributes");
    if (SUCCEEDED(hr) && inputAttributes_ == nullptr) hr = E_NOTIMPL;
    if (FAILED(hr)) return hr;
    inputAttributes_->AddRef();
    *attributes = inputAttributes_;
    return S_OK;
  }
  HRESULT GetOutputStreamAttributes(DWORD, IMFAttributes** attributes) override {
    *attributes = nullptr;
    HRESULT hr = usable();
    return FAILED(hr) ? hr : E_NOTIMPL;
  }
  HRESULT GetOutputStreamInfo(DWORD, MFT_OUTPUT_STREAM_INFO* info) override {
    std::memset(info, 0, sizeof *info);
    if (HRESULT hr = usable()) return hr;
    info->dwFlags = script_.async ? kMftOutputProvidesSamples : 0;
    info->cbSize = script_.async             ? 0
                   : script_.streamInfoSize >= 0 ? static_cast<DWORD>(script_.streamInfoSize)
                                                 : static_cast<DWORD>(width_ * height_ * 2 + 4096);
    return S_OK;
  }
  HRESULT GetOutputAvailableType(DWORD, DWORD index, IMFMediaType** type) override {
    *type = nullptr;
    if (HRESULT hr = usable()) return hr;
    if (index > 0 || output_ == nullptr) return kMfNoMoreTypes;
    *type = currentOutput();
    return S_OK;
  }
  HRESULT SetOutputType(DWORD, IMFMediaType* type, DWORD) override {
    HRESULT hr = usable();
    if (SUCCEEDED(hr)) hr = methodFault("SetOutputType");
    auto* t = static_cast<MediaType*>(type);
    uint32_t w = 0, h = 0, fps = 0;
    MfColour colour = colourOf(t);
    if (SUCCEEDED(hr) &&
        (!t->hasGuid(kMtSubtype, codecSubtype(script_)) || !frameOf(t, w, h, fps) ||
         t->number(kMtAvgBitrate) == 0 || !validMfColour(colour)))
      hr = kInvalidMediaType;
    // HEVC and AV1: Main 4:2:0 (1) or Main 10 (2), the latter only where it
    // takes P010.
    uint32_t profile = static_cast<uint32_t>(t->number(kMtMpeg2Profile));
    if (SUCCEEDED(hr) && !h264() && (profile > 2 || (profile == 2 && !script_.tenBit)))
      hr = kInvalidMediaType;
    UINT32 askedLevel = 0;
    bool levelAsked = SUCCEEDED(t->GetUINT32(kMtMpeg2Level, &askedLevel));
    trace("Encoder SetOutputType " + std::to_string(w) + "x" + std::to_string(h) + "@" +
          std::to_string(fps) + " bitrate " + std::to_string(t->number(kMtAvgBitrate)) +
          " profile " + std::to_string(t->number(kMtMpeg2Profile)) + " level " +
          (levelAsked ? std::to_string(askedLevel) : std::string("unset")) + " -> " +
          hresultText(hr));
    if (FAILED(hr)) return hr;
    std::lock_guard<std::mutex> lock(mutex_);
    // The output that was waiting for the new type is announced again: the
    // METransformHaveOutput the stream change answered is spent.
    if (changePending_ && script_.async) postLocked(kMeTransformHaveOutput);
    if (output_ != nullptr) output_->Release();
    output_ = new MediaType();
    t->copyTo(*output_);
    width_ = static_cast<int32_t>(w);
    height_ = static_cast<int32_t>(h);
    changePending_ = false;
    if (!h264()) {
      profile_ = profile;
      fps_ = fps;
      colour_ = vuiOf(colour);
      if (meanBitrate_ == 0) meanBitrate_ = static_cast<int64_t>(t->number(kMtAvgBitrate));
      return S_OK;
    }
    writer_.width = width_;
    writer_.height = height_;
    writer_.colour = vuiOf(colour); // the output type's description goes into the VUI
    // The level asked for; else its own choice (the scripted one, said in
    // the output type too, or the lowest that holds the size and rate).
    if (levelAsked) {
      writer_.level = static_cast<int>(askedLevel);
    } else if (script_.level > 0) {
      writer_.level = static_cast<int>(script_.level);
      output_->SetUINT32(kMtMpeg2Level, static_cast<UINT32>(script_.level));
    } else {
      writer_.level = static_cast<int>(h264Level(width_, height_, static_cast<int32_t>(fps),
                                                 static_cast<int64_t>(t->number(kMtAvgBitrate))));
    }
    std::vector<uint8_t> headers = writePcmHeaders(writer_);
    output_->SetBlob(kMtMpegSequenceHeader, headers.data(), static_cast<UINT32>(headers.size()));
    return S_OK;
  }
  HRESULT SetInputType(DWORD, IMFMediaType* type, DWORD) override {
    HRESULT hr = usable();
    if (SUCCEEDED(hr)) hr = methodFault("SetInputType");
    auto* t = static_cast<MediaType*>(type);
    uint32_t w = 0, h = 0, fps = 0;
    // The documented order: the output type first.
    if (SUCCEEDED(hr) && output_ == nullptr) hr = kTypeNotSet;
    bool p010 = t->hasGuid(kMtSubtype, kVideoFormatP010);
    if (SUCCEEDED(hr) &&
        ((!t->hasGuid(kMtSubtype, kVideoFormatNv12) && !(p010 && script_.tenBit)) ||
         !frameOf(t, w, h, fps) || static_cast<int32_t>(w) != width_ ||
         static_cast<int32_t>(h) != height_ || !validMfColour(colourOf(t))))
      hr = kInvalidMediaType;
    // The profile and the pictures agree: Main 10 takes P010, Main NV12.
    if (SUCCEEDED(hr) && !h264() && profile_ != 0 && (profile_ == 2) != p010)
      hr = kInvalidMediaType;
    std::string why;
    std::unique_ptr<CodecEncoder> coder;
    if (SUCCEEDED(hr) && !h264()) {
      CodecSettings settings;
      settings.codec = script_.codec == "hevc" ? sim::VideoCodec::Hevc : sim::VideoCodec::Av1;
      settings.width = width_;
      settings.height = height_;
      settings.fps = fps_;
      settings.bitrate = meanBitrate_;
      settings.bitDepth = p010 ? 10 : 8;
      settings.colour = colour_;
      coder = openCodecEncoder(settings, why);
      if (!coder) hr = E_FAIL;
    }
    trace("Encoder SetInputType " + std::string(p010 ? "P010 " : "") + std::to_string(w) + "x" +
          std::to_string(h) + (why.empty() ? "" : " (" + why + ")") + " -> " + hresultText(hr));
    if (FAILED(hr)) return hr;
    std::lock_guard<std::mutex> lock(mutex_);
    inputSet_ = true;
    inputP010_ = p010;
    coder_ = std::move(coder);
    return S_OK;
  }
  HRESULT GetOutputCurrentType(DWORD, IMFMediaType** type) override {
    *type = nullptr;
    if (HRESULT hr = usable()) return hr;
    if (output_ == nullptr) return kTypeNotSet;
    *type = currentOutput();
    return S_OK;
  }
  HRESULT ProcessMessage(MFT_MESSAGE_TYPE message, ULONG_PTR param) override {
    HRESULT hr = usable();
    if (SUCCEEDED(hr)) hr = methodFault("ProcessMessage");
    if (SUCCEEDED(hr) && message == MFT_MESSAGE_SET_D3D_MANAGER) {
      hr = script_.d3d11 ? S_OK : E_NOTIMPL;
      trace(std::string("Encoder SetD3DManager ") + (param != 0 ? "on" : "off") + " -> " +
            hresultText(hr));
    }
    if (FAILED(hr)) return hr;
    if (message == MFT_MESSAGE_COMMAND_DRAIN || message == MFT_MESSAGE_NOTIFY_END_OF_STREAM ||
        message == MFT_MESSAGE_NOTIFY_END_STREAMING)
      trace(std::string("Encoder ProcessMessage ") +
            (message == MFT_MESSAGE_COMMAND_DRAIN         ? "DRAIN"
             : message == MFT_MESSAGE_NOTIFY_END_OF_STREAM ? "END_OF_STREAM"
                                                           : "END_STREAMING"));
    std::lock_guard<std::mutex> lock(mutex_);
    if (message == MFT_MESSAGE_NOTIFY_START_OF_STREAM && script_.async)
      postLocked(kMeTransformNeedInput);
    if (message == MFT_MESSAGE_COMMAND_DRAIN) {
      if (script_.async) {
        drainAsked_ = true; // the worker finishes the inputs it has first
        wake_.notify_all();
      } else {
        drainLocked();
      }
    }
    return S_OK;
  }
  HRESULT ProcessInput(DWORD, IMFSample* sample, DWORD) override {
    HRESULT hr = usable();
    if (SUCCEEDED(hr)) hr = methodFault("ProcessInput");
    // A transform that breaks down mid-stream (a driver fault): every input from then on fails.
    if (SUCCEEDED(hr) && script_.failsAfter > 0 && ++inputsOffered_ >= script_.failsAfter)
      hr = E_FAIL;
    auto* s = static_cast<Sample*>(sample);
    IMFMediaBuffer* b = s != nullptr && s->buffers_.size() == 1 ? s->buffers_[0] : nullptr;
    DWORD length = 0;
    if (b != nullptr && FAILED(b->GetCurrentLength(&length))) b = nullptr;
    std::unique_lock<std::mutex> lock(mutex_);
    if (SUCCEEDED(hr) && !inputSet_) hr = kTypeNotSet;
    const size_t wanted = pictureSize(width_, height_, inputP010_);
    if (SUCCEEDED(hr) && (b == nullptr || length != static_cast<DWORD>(wanted))) hr = E_INVALIDARG;
    // A texture it cannot bind as it asked (its encoder's input view cannot be made).
    auto* texture = SUCCEEDED(hr) ? dynamic_cast<TextureBuffer*>(s->buffers_[0]) : nullptr;
    if (texture != nullptr && (texture->bindFlags_ & script_.bindFlags) != script_.bindFlags) {
      trace("Encoder ProcessInput texture bind flags " + hexText(texture->bindFlags_) + " lack " +
            hexText(script_.bindFlags & ~texture->bindFlags_));
      hr = E_INVALIDARG;
    }
    // A synchronous encoder takes no input while it has an output to give
    // (beyond the ones it keeps); an asynchronous one takes only what it
    // asked for.
    if (SUCCEEDED(hr) && (script_.async ? needInput_ == 0 : releasableLocked() > 0))
      hr = kMfNotAccepting;
    trace("Encoder ProcessInput -> " + hresultText(hr));
    if (FAILED(hr)) return hr;
    LONGLONG time = 0;
    s->GetSampleTime(&time);
    BYTE* bytes = nullptr;
    if (FAILED(b->Lock(&bytes, nullptr, nullptr)) || bytes == nullptr) return E_INVALIDARG;
    Frame frame{std::vector<uint8_t>(bytes, bytes + length), time, forceKey_};
    b->Unlock();
    // As an encoder that looks ahead: each input's buffer is kept until
    // three more have come.
    if (script_.keepsInputs) {
      keepInput(b);
      kept_.push_back(b);
      if (kept_.size() > 3) {
        letInputGo(kept_.front());
        kept_.pop_front();
      }
    }
    forceKey_ = false;
    draining_ = false;
    if (script_.async) {
      --needInput_;
      inputs_.push_back(std::move(frame));
      wake_.notify_all();
    } else {
      encodeLocked(frame);
    }
    return S_OK;
  }
  HRESULT ProcessOutput(DWORD, DWORD count, MFT_OUTPUT_DATA_BUFFER* buffers,
                        DWORD* status) override {
    *status = 0;
    HRESULT hr = usable();
    if (SUCCEEDED(hr)) hr = methodFault("ProcessOutput");
    if (FAILED(hr) || count != 1) return FAILED(hr) ? hr : E_INVALIDARG;
    std::lock_guard<std::mutex> lock(mutex_);
    if (changePending_) return kTypeNotSet;
    if (script_.async && haveOutput_ == 0) { // never announced
      trace("Encoder ProcessOutput -> " + hresultText(kUnexpected));
      return kUnexpected;
    }
    // A synchronous one writes into the caller's sample: every call has one.
    MemoryBuffer* given = nullptr;
    if (!script_.async) {
      auto* s = static_cast<Sample*>(buffers[0].pSample);
      given = s != nullptr ? s->only() : nullptr;
      if (given == nullptr) return E_INVALIDARG;
      trace("Encoder output buffer " + std::to_string(given->id_) + " of " +
            std::to_string(given->bytes_.size()) + " bytes, length " +
            std::to_string(given->length_));
    }
    if (ready_.empty() || (!script_.async && releasableLocked() == 0))
      return kMfTransformNeedMoreInput;
    if (script_.streamChangeAt == outputs_ + 1 && !changed_) {
      changed_ = true;
      changePending_ = true; // until the caller sets the output type again
      if (script_.async) --haveOutput_; // answered: a new one comes with the new type
      trace("Encoder ProcessOutput -> stream change");
      return kMfTransformStreamChange;
    }
    Output& next = ready_.front();
    Sample* out = nullptr;
    if (script_.async) {
      out = new Sample();
      auto* buffer = new MemoryBuffer(static_cast<DWORD>(next.bytes.size()));
      out->AddBuffer(buffer);
      buffer->Release();
      buffers[0].pSample = out;
    } else {
      out = static_cast<Sample*>(buffers[0].pSample);
      if (given->bytes_.size() < next.bytes.size()) {
        trace("Encoder ProcessOutput -> " + hresultText(kBufferTooSmall));
        return kBufferTooSmall;
      }
    }
    std::memcpy(out->only()->bytes_.data(), next.bytes.data(), next.bytes.size());
    out->only()->length_ = static_cast<DWORD>(next.bytes.size());
    out->SetSampleTime(next.time);
    bool idr = next.idr;
    if (idr) out->SetUINT32(kSampleCleanPoint, 1);
    ready_.pop_front(); // `next` is gone from here on
    if (script_.async) {
      --haveOutput_;
      --announced_;
    }
    ++outputs_;
    trace(std::string("Encoder ProcessOutput -> ") + (idr ? "idr" : "frame"));
    return S_OK;
  }

  HRESULT SetValue(const GUID* api, VARIANT* value) override {
    // A locked or shut down transform skips the whole block below, so its trace shows "?" as the
    // name.
    HRESULT hr = usable();
    if (SUCCEEDED(hr)) hr = methodFault("SetValue");
    std::string name = "?";
    if (SUCCEEDED(hr)) {
      std::lock_guard<std::mutex> lock(mutex_);
      bool number = value->vt == VT_UI4;
      // Tested before the controls themselves, so without the optional ones these three are
      // refused whatever the value.
      if (!script_.optionalControls && optional(*api)) {
        name = *api == kCodecLowLatencyMode ? "LowLatencyMode"
               : *api == kCodecGopSize      ? "GOPSize"
                                            : "BPictureCount";
        hr = E_NOTIMPL;
      } else if (*api == kCodecRateControlMode) {
        name = "RateControlMode";
        // The mode is checked for type and range but not stored.
        hr = number && value->ulVal <= 5 ? S_OK : E_INVALIDARG;
      } else if (*api == kCodecMeanBitRate) {
        name = "MeanBitRate";
        // Zero is refused, and a maxBitrate of 0 in the script means that there is no upper limit.
        hr = number && value->ulVal > 0 &&
                     (script_.maxBitrate == 0 || value->ulVal <= script_.maxBitrate)
                 ? S_OK
                 : E_INVALIDARG;
        // emitLocked passes this to the HEVC or AV1 encoder with each picture, so a change needs
        // no new media type.
        if (SUCCEEDED(hr)) meanBitrate_ = value->ulVal;
      } else if (*api == kCodecLowLatencyMode) {
        name = "LowLatencyMode";
        hr = value->vt == VT_BOOL ? S_OK : E_INVALIDARG;
      } else if (*api == kCodecForceKeyFrame) {
        name = "ForceKeyFrame";
        hr = number ? S_OK : E_INVALIDARG;
        // Only a request: the next accepted input picks it up and clears it.
        if (SUCCEEDED(hr)) forceKey_ = true;
      } else if (*api == kCodecGopSize) {
        name = "GOPSize";
        hr = number ? S_OK : E_INVALIDARG;
        // Counted in frames; 0 means no regular IDR after the first.
        if (SUCCEEDED(hr)) gop_ = value->ulVal;
      } else if (*api == kCodecBPictureCount) {
        name = "BPictureCount";
        hr = number ? S_OK : E_INVALIDARG;
        // Only zero or not zero matters: encodeLocked holds back at most one picture, whatever the
        // number.
        if (SUCCEEDED(hr)) bPictures_ = value->ulVal;
      } else {
        hr = E_NOTIMPL;
      }
    }
    // The value is read according to its type; a true VARIANT_BOOL is -1 and is traced that way.
    trace(
        "Encoder SetValue " + name + " " +
        std::to_string(value->vt == VT_BOOL ? value->boolVal : static_cast<int64_t>(value->ulVal)) +
        " -> " + hresultText(hr));
    return hr;
  }

  HRESULT IsSupported(const GUID* api) override {
    HRESULT hr = usable();
    bool known = *api == kCodecRateControlMode || *api == kCodecMeanBitRate ||
                 *api == kCodecForceKeyFrame || optional(*api);
    // S_FALSE is a success code, so a caller has to compare with S_OK; SUCCEEDED would take an
    // unsupported control for a supported one.
    if (SUCCEEDED(hr)) hr = known && (script_.optionalControls || !optional(*api)) ? S_OK : S_FALSE;
    trace(std::string("Encoder IsSupported ") + controlName(*api) + " -> " + hresultText(hr));
    return hr;
  }
  // Whatever is supported also counts as modifiable, and the call is traced as IsSupported.
  HRESULT IsModifiable(const GUID* api) override { return IsSupported(api); }
  HRESULT GetParameterRange(const GUID*, VARIANT*, VARIANT*, VARIANT*) override {
    return E_NOTIMPL;
  }
  HRESULT GetParameterValues(const GUID*, VARIANT**, ULONG*) override { return E_NOTIMPL; }
  HRESULT GetDefaultValue(const GUID*, VARIANT*) override { return E_NOTIMPL; }
  HRESULT GetValue(const GUID*, VARIANT*) override { return E_NOTIMPL; }

  HRESULT GetEvent(DWORD flags, IMFMediaEvent** event) override {
    *event = nullptr;
    std::unique_lock<std::mutex> lock(mutex_);
    if (shutdown_) return kShutdown;
    // With the no-wait flag an empty queue is an answer of its own; without the flag the call
    // blocks below.
    if (events_.empty() && (flags & kMfEventNoWait)) return kMfNoEventsAvailable;
    // The wait lets go of the mutex, which the worker needs in order to post. Shutdown is part of
    // the condition so that a blocked caller is woken by it.
    wake_.wait(lock, [this] { return !events_.empty() || shutdown_; });
    if (shutdown_) return kShutdown;
    MediaEventType type = events_.front();
    events_.pop_front();
    // The right to give an input or read an output starts when the event is taken and not when it
    // is posted, so ProcessInput before GetEvent is refused.
    if (type == kMeTransformNeedInput) ++needInput_;
    if (type == kMeTransformHaveOutput) ++haveOutput_;
    trace(std::string("Encoder event ") + eventName(type));
    *event = new Event(type);
    return S_OK;
  }

  HRESULT Shutdown() override {
    trace("Encoder Shutdown");
    // May come more than once, as the destructor stops the worker again; the second time there is
    // no thread left to join.
    stopWorker();
    return S_OK;
  }

private:
  std::deque<IMFMediaBuffer*> kept_; // inputs' buffers kept (`keepsInputs`), oldest first
  struct Frame {
    std::vector<uint8_t> nv12;
    LONGLONG time = 0;
    bool forced = false;
    bool idr = false;  // decided when it came in
    int64_t index = 0; // in input order, from 0
  };

  bool h264() const { return script_.codec == "h264"; }

  // The controls a transform may lack ("basic-codecapi").
  static bool optional(const GUID& api) {
    // usable() aside, these three are what SetValue and IsSupported refuse when the script has no
    // optional controls.
    return api == kCodecLowLatencyMode || api == kCodecGopSize || api == kCodecBPictureCount;
  }
  static const char* controlName(const GUID& api) {
    return api == kCodecRateControlMode  ? "RateControlMode"
           : api == kCodecMeanBitRate    ? "MeanBitRate"
           : api == kCodecForceKeyFrame  ? "ForceKeyFrame"
           : api == kCodecLowLatencyMode ? "LowLatencyMode"
           : api == kCodecGopSize        ? "GOPSize"
           : api == kCodecBPictureCount  ? "BPictureCount"
                                         : "?";
  }

  // Outputs that may be read now: all but the `holds` last, all of them
  // once drained.
  size_t releasableLocked() const {
    // With holds 2 and five outputs ready, three may be read; while draining, all five. The test
    // below keeps the unsigned subtraction from wrapping round.
    size_t held = draining_ ? 0 : static_cast<size_t>(script_.holds);
    return ready_.size() > held ? ready_.size() - held : 0;
  }

  // An asynchronous transform announces each output it may give.
  void announceLocked() {
    // Posts only the difference: with one output announced and three readable, two more events go
    // out.
    for (; announced_ < releasableLocked(); ++announced_) postLocked(kMeTransformHaveOutput);
  }

  // Everything held may go: the B picture waiting for its reference too.
  void drainLocked() {
    // The held picture has to join the queue here, since after a drain no later picture may come
    // to push it out.
    emitHeldB();
    draining_ = true;
  }
  struct Output {
    std::vector<uint8_t> bytes;
    LONGLONG time = 0;
    bool idr = false;
  };

  // An asynchronous transform refuses every call until it is unlocked, and
  // every call after its shutdown.
  HRESULT usable() {
    // A synchronous transform needs no unlocking and is not refused here.
    if (!script_.async) return S_OK;
    UINT32 unlocked = 0;
    attributes_->GetUINT32(kTransformAsyncUnlock, &unlocked);
    // Callers must not hold mutex_ already, as it is not recursive. Shutdown is looked at first,
    // so it wins over a missing unlock.
    std::lock_guard<std::mutex> lock(mutex_);
    return shutdown_ ? kShutdown : unlocked == 0 ? kAsyncLocked : S_OK;
  }

  MediaType* currentOutput() {
    // A fresh copy each time, owned by the caller, who can change it and pass it back to
    // SetOutputType.
    auto* copy = new MediaType();
    output_->copyTo(*copy);
    return copy;
  }

  void postLocked(MediaEventType type) {
    // The caller holds mutex_, as for every method here whose name ends in Locked. All waiters are
    // woken because the worker and GetEvent share one condition variable, and waking just one
    // might reach the wrong one.
    events_.push_back(type);
    wake_.notify_all();
  }

  // The encoder's own choice: an IDR first, when forced, and every GOP
  // frames after the last one. With B pictures, every other picture after
  // a reference waits for the next one and comes out after it: the outputs'
  // times go 0, 2, 1, 4, 3, ...
  void encodeLocked(Frame frame) {
    // With a GOP of 3, frames 0, 3 and 6 are IDR: after an IDR sinceIdr_ is 1, the two frames that
    // follow raise it to 3, and the next frame finds 3 >= 3. A forced IDR restarts the count.
    frame.idr = frameCount_ == 0 || frame.forced || (gop_ > 0 && sinceIdr_ >= gop_);
    frame.index = frameCount_++;
    sinceIdr_ = frame.idr ? 1 : sinceIdr_ + 1;
    if (!script_.bFrames || bPictures_ == 0) {
      emitLocked(frame);
    } else if (frame.idr) {
      // A waiting picture goes out before the IDR, so no picture from before an IDR comes out
      // after it.
      emitHeldB();
      emitLocked(frame);
    } else if (!heldB_) {
      // Nothing is written for this input yet, so an asynchronous encoder asks for the next input
      // without announcing an output.
      heldB_ = std::make_unique<Frame>(std::move(frame));
    } else {
      // The later picture is written first, since the held one waits for it as a reference; each
      // keeps its own time.
      emitLocked(frame);
      emitHeldB();
    }
  }

  void emitHeldB() {
    if (!heldB_) return;
    // Written before the reset, which frees the frame being read.
    emitLocked(*heldB_);
    heldB_.reset();
  }

  // One picture written, in output order.
  void emitLocked(const Frame& frame) {
    bool idr = frame.idr;
    Output out;
    out.time = frame.time;
    out.idr = idr;
    // With sequenceHeaderOnly the headers appear only in the output type's blob and not in the
    // stream.
    bool headers = idr && !script_.sequenceHeaderOnly;
    if (coder_) {
      // A new mean bit rate applies from the next picture on.
      InputPicture picture{frame.nv12.data(), inputP010_ ? width_ * 2 : width_};
      // The encoder is told whether this is an IDR, so the coded picture follows the decision made
      // when the input came in.
      CodedFrame coded = coder_->encode(picture, idr, meanBitrate_);
      out.bytes = std::move(coded.bytes);
      ready_.push_back(std::move(out));
      return;
    }
    if (script_.synthetic) {
      // A slice header, then the frame's number as text ("frame <n>;", from 0).
      if (headers) out.bytes = writePcmHeaders(writer_);
      // The number is the input index, so with B pictures the stream reads frame 0, frame 2, frame
      // 1, and a reader can check the order.
      std::string text = "frame " + std::to_string(frame.index) + ";";
      // A start code, then the NAL header: the low five bits of 0x65 are 5, an IDR slice, and
      // those of 0x41 are 1, a slice of another picture.
      out.bytes.insert(out.bytes.end(),
                       {0, 0, 0, 1, static_cast<uint8_t>(idr ? 0x65 : 0x41), 0x88});
      out.bytes.insert(out.bytes.end(), text.begin(), text.end());
    } else {
      out.bytes = writePcmPicture(writer_, frame.nv12.data(), width_, idr, headers);
    }
    if (script_.filler > 0) { // filler data (NAL type 12) after the picture
      // Reached for H.264 only, since HEVC and AV1 returned above. The filler makes each output
      // larger by the scripted count plus 6 bytes.
      out.bytes.insert(out.bytes.end(), {0, 0, 0, 1, 0x0c});
      out.bytes.insert(out.bytes.end(), static_cast<size_t>(script_.filler), 0xff);
      out.bytes.push_back(0x80);
    }
    ready_.push_back(std::move(out));
  }

  void work() {
    // The mutex is held all through the loop except while waiting, so encoding and the calls that
    // lock it take turns.
    std::unique_lock<std::mutex> lock(mutex_);
    for (;;) {
      wake_.wait(lock, [this] { return !inputs_.empty() || drainAsked_ || shutdown_; });
      // Shutdown is tested before the queues, so inputs and drains still waiting are dropped.
      if (shutdown_) return;
      // An empty queue here can only mean a drain, as shutdown has been dealt with. Inputs queued
      // before the drain are encoded first.
      if (inputs_.empty()) { // a drain, after every input it had
        drainAsked_ = false;
        // The scripted delay lets go of the mutex, and a shutdown ends it early and stops the
        // worker.
        if (script_.drainMs > 0 &&
            wake_.wait_for(lock, std::chrono::milliseconds(script_.drainMs),
                           [this] { return shutdown_; }))
          return;
        // The order counts: release what is held, announce it, and post drain-complete last, so
        // the caller has seen every output event by the time it learns that the drain is over.
        drainLocked();
        announceLocked();
        postLocked(kMeTransformDrainComplete);
        continue;
      }
      Frame frame = std::move(inputs_.front());
      inputs_.pop_front();
      // Encoding comes before announcing, which counts what is in ready_. The request for more
      // input is posted last, so output events come ahead of it in the queue.
      encodeLocked(std::move(frame));
      announceLocked();
      postLocked(kMeTransformNeedInput);
    }
  }

  void stopWorker() {
    {
      // This block ends before the join on purpose: the worker needs the mutex to see the flag and
      // leave, so joining with it held would hang.
      std::lock_guard<std::mutex> lock(mutex_);
      if (script_.async) shutdown_ = true;
      wake_.notify_all();
    }
    // False for a synchronous encoder and after an earlier stop, which makes repeated calls
    // harmless.
    if (worker_.joinable()) worker_.join();
  }

  ScriptedTransform script_;
  TransformAttributes* attributes_;
  TransformAttributes* inputAttributes_ = nullptr; // with "bind-flags" only
  std::mutex mutex_;
  std::condition_variable wake_;
  std::thread worker_;
  bool shutdown_ = false;
  MediaType* output_ = nullptr;
  bool inputSet_ = false;
  int32_t width_ = 0, height_ = 0;
  PcmH264Writer writer_;
  // HEVC and AV1: the profile asked for (0: none), what the encoder is opened
  // with, and the encoder once the input type is set.
  uint32_t profile_ = 0;
  uint32_t fps_ = 0;
  VuiColour colour_;
  // 0 until one of the two sources has given a rate.
  int64_t meanBitrate_ = 0; // CODECAPI_AVEncCommonMeanBitRate, else the type's
  bool inputP010_ = false;
  std::unique_ptr<CodecEncoder> coder_;
  bool forceKey_ = false;
  uint32_t gop_ = 0;
  uint32_t bPictures_ = 1; // with "b-frames": until told 0
  std::unique_ptr<Frame> heldB_;
  bool draining_ = false, drainAsked_ = false;
  size_t announced_ = 0; // outputs announced and not yet read
  int64_t frameCount_ = 0, sinceIdr_ = 0, outputs_ = 0;
  bool changed_ = false, changePending_ = false;
  std::deque<Frame> inputs_;
  std::deque<Output> ready_;
  std::deque<MediaEventType> events_;
  // needInput_ goes up in GetEvent and down in ProcessInput; haveOutput_ goes up in GetEvent and
  // down in ProcessOutput.
  int needInput_ = 0, haveOutput_ = 0; // events handed out and not yet answered
  int64_t inputsOffered_ = 0;           // for a scripted breakdown
};

// What MFTEnumEx hands out: the transform's registration; ActivateObject
// makes it once and keeps it until ShutdownObject.
class Activate : public Attributes<IMFActivate> {
public:
  Activate(const ScriptedTransform& script, size_t index)
      : Attributes("mf-activate"), script_(script) {
    // The name is set as a string attribute, where a caller finds it with GetAllocatedString.
    setString(kMftFriendlyName, utf8ToUtf16(script.name));
    SetGUID(kMftTransformClsid, clsidOf(index));
    // Only a hardware transform with a named adapter carries the LUID; for others the attribute is
    // missing.
    if (script.hardware && script.adapter >= 0) {
      LUID luid = adapterLuid(script.adapter);
      SetBlob(tarvim::kMftEnumAdapterLuid, reinterpret_cast<const UINT8*>(&luid), sizeof luid);
    }
  }
  ~Activate() override {
    if (object_) object_->Release();
  }
  static GUID clsidOf(size_t index) {
    // The place in the scenario's list goes into the first field, so transform 2 gets 0x7a1e0002.
    // MFTGetInfo finds the transform again by making the same value.
    return {0x7a1e0000u + static_cast<uint32_t>(index), 0, 0, {0, 0, 0, 0, 0, 0, 0, 1}};
  }
  HRESULT ActivateObject(REFIID riid, void** object) override {
    *object = nullptr;
    // A scripted failure is answered at once, without asking for an injected fault.
    HRESULT hr =
        script_.activateFails ? static_cast<HRESULT>(0x80040154) : methodFault("ActivateObject");
    trace("ActivateObject " + script_.name + " -> " + hresultText(hr));
    if (FAILED(hr)) return hr;
    // Later calls give the same encoder with all its state, until ShutdownObject lets go of it.
    if (object_ == nullptr) object_ = new Encoder(script_);
    // The caller's reference comes from QueryInterface; the one from `new` stays with this object.
    return object_->QueryInterface(riid, object);
  }
  HRESULT ShutdownObject() override {
    trace("ShutdownObject " + script_.name);
    if (object_ != nullptr) {
      // Shut down before the release, because a caller may still hold references: the encoder then
      // lives on, but its worker has stopped. The next ActivateObject makes a new one.
      object_->Shutdown();
      object_->Release();
      object_ = nullptr;
    }
    return S_OK;
  }

private:
  ScriptedTransform script_;
  Encoder* object_ = nullptr;
};

} // namespace

class DeviceManager : public ComObject<IMFDXGIDeviceManager> {
public:
  explicit DeviceManager(UINT token) : ComObject("mf-device-manager"), token_(token) {}
  ~DeviceManager() override {
    if (device_ != nullptr) device_->Release();
  }
  HRESULT ResetDevice(IUnknown* device, UINT token) override {
    // The token has to be the one handed out together with this manager.
    HRESULT hr = device == nullptr || token != token_ ? E_INVALIDARG : methodFault("ResetDevice");
    trace("ResetDevice -> " + hresultText(hr));
    if (FAILED(hr)) return hr;
    // The new device is referenced before the old one is released, so setting the same device
    // again cannot destroy it in between.
    device->AddRef();
    if (device_ != nullptr) device_->Release();
    device_ = device;
    return S_OK;
  }

private:
  UINT token_;
  IUnknown* device_ = nullptr;
};

// The video processor's class, for CoCreateInstance.
HRESULT createMediaObject(REFCLSID clsid, REFIID riid, void** out, bool& known) {
  // Tells the caller whether the class belongs here. For any other class the result is S_OK with
  // `out` untouched, so `known` has to be looked at first.
  known = clsid == kClsidVideoProcessorMft;
  if (!known) return S_OK;
  *out = nullptr;
  // A class the scenario leaves out is reported as not registered before the interface is even
  // considered.
  HRESULT hr = !scenario().media.videoProcessor
                   ? static_cast<HRESULT>(0x80040154) // REGDB_E_CLASSNOTREG
               : riid == kIidMfTransform ? fault("CoCreateInstance VideoProcessorMFT")
                                         : E_NOINTERFACE;
  trace("CoCreateInstance VideoProcessorMFT -> " + hresultText(hr));
  if (SUCCEEDED(hr)) *out = static_cast<IMFTransform*>(new VideoProcessor());
  return hr;
}

} // namespace sim

using namespace sim;

HRESULT MFStartup(ULONG version, DWORD) {
  // The version is checked first, so a wrong one does not reach the injected fault.
  HRESULT hr = version != tarvim::kMfVersion ? E_INVALIDARG : fault("MFStartup");
  trace("MFStartup -> " + hresultText(hr));
  return hr;
}

HRESULT MFShutdown() {
  trace("MFShutdown");
  return S_OK;
}

HRESULT MFCreateMediaType(IMFMediaType** type) {
  *type = nullptr;
  // The output is cleared before this, so on failure the caller has a null pointer and nothing to
  // release.
  if (HRESULT hr = fault("MFCreateMediaType")) return hr;
  *type = new MediaType();
  return S_OK;
}

HRESULT MFCreateSample(IMFSample** sample) {
  *sample = nullptr;
  if (HRESULT hr = fault("MFCreateSample")) return hr;
  *sample = new Sample();
  return S_OK;
}

HRESULT MFCreateMemoryBuffer(DWORD maxLength, IMFMediaBuffer** buffer) {
  *buffer = nullptr;
  if (HRESULT hr = fault("MFCreateMemoryBuffer")) return hr;
  *buffer = new MemoryBuffer(maxLength);
  return S_OK;
}

namespace sim {
namespace {

// As MFTEnumEx filters: a type left out matches every transform; one given
// must be among those it registers (its codec's output; NV12 input, P010 too
// with "ten-bit").
bool registers(const ScriptedTransform& t, const MFT_REGISTER_TYPE_INFO* input,
               const MFT_REGISTER_TYPE_INFO* output) {
  // The output has to be the one subtype of the transform's codec.
  if (output != nullptr && !(output->guidSubtype == codecSubtype(t))) return false;
  return input == nullptr || input->guidSubtype == tarvim::kVideoFormatNv12 ||
         (t.tenBit && input->guidSubtype == tarvim::kVideoFormatP010);
}

// The transforms listed for an enumeration, in the scenario's order; with
// `adapter`, hardware transforms of another adapter (or naming none) left out.
HRESULT enumerateTransforms(const char* call, GUID category, UINT32 flags,
                            const MFT_REGISTER_TYPE_INFO* input,
                            const MFT_REGISTER_TYPE_INFO* output, const LUID* adapter,
                            IMFActivate*** activates, UINT32* count) {
  *activates = nullptr;
  *count = 0;
  // The fault is looked up under the name of the calling function, so MFTEnumEx and MFTEnum2 can
  // be made to fail separately.
  HRESULT hr = fault(call);
  std::vector<IMFActivate*> found;
  const auto& transforms = scenario().media.transforms;
  // Any other category succeeds with nothing found.
  if (SUCCEEDED(hr) && category == tarvim::kMftCategoryVideoEncoder)
    for (size_t i = 0; i < transforms.size(); ++i) {
      const ScriptedTransform& t = transforms[i];
      if (!registers(t, input, output)) continue;
      // Hardware transforms answer to the hardware flag alone, even asynchronous ones. Software
      // ones need bit 0x2 if asynchronous, or the synchronous flag if not.
      bool wanted = t.hardware ? (flags & tarvim::kMftEnumHardware) != 0
                               : (t.async ? (flags & 0x2) : (flags & tarvim::kMftEnumSyncMft)) != 0;
      if (wanted && t.hardware && adapter != nullptr) {
        // One that names no adapter belongs to the first.
        LUID own = adapterLuid(t.adapter >= 0 ? t.adapter : 0);
        // Both halves have to agree. Software transforms skip this test and are listed whatever
        // the adapter.
        wanted = own.LowPart == adapter->LowPart && own.HighPart == adapter->HighPart;
      }
      // Takes the index in the scenario and not the place in the result, so a transform keeps its
      // class identifier however the list is filtered.
      if (wanted) found.push_back(new Activate(t, i));
    }
  trace(std::string(call) + " flags " + std::to_string(flags) +
        (adapter != nullptr ? " adapter " + std::to_string(adapter->LowPart) : std::string()) +
        " -> " + hresultText(hr) + " " + std::to_string(found.size()));
  // An empty result is a success with a null array and a count of 0, so callers have to test the
  // count as well as the result.
  if (FAILED(hr) || found.empty()) return hr;
  // The caller releases each entry and then frees the array with CoTaskMemFree, hence calloc.
  auto* array = static_cast<IMFActivate**>(std::calloc(found.size(), sizeof(IMFActivate*)));
  std::memcpy(array, found.data(), found.size() * sizeof(IMFActivate*));
  *activates = array;
  *count = static_cast<UINT32>(found.size());
  return S_OK;
}

} // namespace
} // namespace sim

HRESULT MFTEnumEx(GUID category, UINT32 flags, const MFT_REGISTER_TYPE_INFO* input,
                  const MFT_REGISTER_TYPE_INFO* output, IMFActivate*** activates, UINT32* count) {
  // Passes no adapter, so hardware transforms of all adapters are listed.
  return sim::enumerateTransforms("MFTEnumEx", category, flags, input, output, nullptr, activates,
                                  count);
}

// As documented: the adapter asked for in MFT_ENUM_ADAPTER_LUID (a LUID blob).
HRESULT WINAPI MFTEnum2(GUID category, UINT32 flags, const MFT_REGISTER_TYPE_INFO* input,
                        const MFT_REGISTER_TYPE_INFO* output, IMFAttributes* attributes,
                        IMFActivate*** activates, UINT32* count) {
  LUID adapter{};
  UINT32 size = 0;
  // A blob that is too long makes GetBlob fail, and a shorter one fails the size test. In both
  // cases the list is not filtered by adapter.
  bool named = attributes != nullptr &&
               SUCCEEDED(attributes->GetBlob(tarvim::kMftEnumAdapterLuid,
                                             reinterpret_cast<UINT8*>(&adapter), sizeof adapter,
                                             &size)) &&
               size == sizeof adapter;
  return sim::enumerateTransforms("MFTEnum2", category, flags, input, output,
                                  named ? &adapter : nullptr, activates, count);
}

HRESULT MFCreateAttributes(IMFAttributes** attributes, UINT32) {
  *attributes = nullptr;
  if (HRESULT hr = sim::fault("MFCreateAttributes")) return hr;
  *attributes = sim::newAttributes();
  return S_OK;
}

HRESULT MFCreateDXGIDeviceManager(UINT* token, IMFDXGIDeviceManager** manager) {
  *manager = nullptr;
  if (HRESULT hr = fault("MFCreateDXGIDeviceManager")) return hr;
  // Counts on for the whole process, so each manager has a token of its own, from 1001 on, and one
  // manager's token does not fit another.
  static std::atomic<UINT> tokens{1000};
  *token = ++tokens;
  *manager = new DeviceManager(*token);
  return S_OK;
}

HRESULT MFCreateDXGISurfaceBuffer(REFIID riid, IUnknown* surface, UINT, BOOL,
                                  IMFMediaBuffer** buffer) {
  *buffer = nullptr;
  // The interface identifier is checked because the cast to a texture below depends on it.
  HRESULT hr = riid == tarvim::kIidD3d11Texture2D && surface != nullptr
                   ? fault("MFCreateDXGISurfaceBuffer")
                   : E_INVALIDARG;
  const uint8_t* bytes = nullptr;
  UINT pitch = 0;
  uint64_t version = 0;
  auto* texture = static_cast<ID3D11Texture2D*>(surface);
  // The texture's bytes are asked for here only to see that it has some: SurfaceBuffer::Lock does
  // not look at this result, so other textures have to be turned away now.
  if (SUCCEEDED(hr) && !textureBytes(texture, bytes, pitch, version)) hr = E_INVALIDARG;
  if (FAILED(hr)) return hr;
  *buffer = new SurfaceBuffer(texture);
  return S_OK;
}

HRESULT MFTGetInfo(CLSID clsid, LPWSTR* name, MFT_REGISTER_TYPE_INFO**, UINT32*,
                   MFT_REGISTER_TYPE_INFO**, UINT32*, IMFAttributes**) {
  const auto& transforms = scenario().media.transforms;
  // Looks through the whole scenario and not through an earlier enumeration. Only the name is
  // filled in, as a string the caller frees; the other outputs are left untouched.
  for (size_t i = 0; i < transforms.size(); ++i)
    if (Activate::clsidOf(i) == clsid) {
      *name = taskMemoryCopy(utf8ToUtf16(transforms[i].name));
      return S_OK;
    }
  return static_cast<HRESULT>(0x80040154);
}

void CoTaskMemFree(void* memory) {
  // Matches the calloc in taskMemoryCopy and in enumerateTransforms; free accepts null.
  std::free(memory);
}

namespace sim {
namespace {
char moduleToken;
} // namespace

HMODULE loadMfplat() {
  // The injected fault is asked for only when the scenario has the library at all.
  bool present = scenario().media.mfplat && !injectFault("LoadLibraryExW mfplat.dll");
  trace(std::string("LoadLibraryExW mfplat.dll -> ") + (present ? "loaded" : "failed"));
  return present ? reinterpret_cast<HMODULE>(&moduleToken) : nullptr;
}

bool memoryHeldByTransform(const void* bytes) {
  std::lock_guard<std::mutex> lock(heldMutex);
  for (const auto& held : heldBuffers)
    if (held.second == bytes) return true;
  return false;
}

bool isMfplat(HMODULE module) {
  // A null handle, as a failed load returns it, does not match.
  return module == reinterpret_cast<HMODULE>(&moduleToken);
}

FARPROC mfplatProc(const char* name) {
  struct Entry {
    const char* name;
    void* function;
  };
  // Built once, at the first lookup, so whether MFTEnum2 is present is settled then for the rest
  // of the process.
  static const Entry entries[] = {
      {"MFStartup", reinterpret_cast<void*>(&::MFStartup)},
      {"MFShutdown", reinterpret_cast<void*>(&::MFShutdown)},
      {"MFCreateMediaType", reinterpret_cast<void*>(&::MFCreateMediaType)},
      {"MFCreateSample", reinterpret_cast<void*>(&::MFCreateSample)},
      {"MFCreateMemoryBuffer", reinterpret_cast<void*>(&::MFCreateMemoryBuffer)},
      {"MFTEnumEx", reinterpret_cast<void*>(&::MFTEnumEx)},
      {"MFTEnum2", scenario().media.mftEnum2 ? reinterpret_cast<void*>(&::MFTEnum2) : nullptr},
      {"MFCreateAttributes", reinterpret_cast<void*>(&::MFCreateAttributes)},
      {"MFTGetInfo", reinterpret_cast<void*>(&::MFTGetInfo)},
      {"MFCreateDXGIDeviceManager", reinterpret_cast<void*>(&::MFCreateDXGIDeviceManager)},
      {"MFCreateDXGISurfaceBuffer", reinterpret_cast<void*>(&::MFCreateDXGISurfaceBuffer)},
  };
  // An entry without a function gives null just as an unknown name does, so a caller sees an
  // MFTEnum2 that is left out as not exported. Names have to match exactly, including case.
  for (const Entry& entry : entries)
    if (std::strcmp(entry.name, name) == 0) return reinterpret_cast<FARPROC>(entry.function);
  return nullptr;
}

} // namespace sim
