// System memory for the video processor's pictures, in a pool: a buffer
// goes back into use only once every holder (the sample it was handed out
// in, a transform that keeps its input for a while) has let go of it, which
// its own reference count tells. Pictures are written into memory made once
// per size instead of fresh memory each frame. A buffer can also be over a
// DIB section's bits (GDI's pictures, handed to the processor as BitBlt
// wrote them), and then deletes the DIB when the last holder lets go.
#pragma once

#include "platform/com_ref.h"
#include "platform/os.h"

#include <atomic>
#include <cstdint>
#include <memory>
#include <vector>

namespace tarvim {

class PooledBuffer final : public IMFMediaBuffer {
public:
  explicit PooledBuffer(DWORD capacity);
  // Its bits are `dib`'s, which must not be selected into a DC when the
  // last reference goes.
  PooledBuffer(HBITMAP dib, void* bits, DWORD capacity);
  PooledBuffer(const PooledBuffer&) = delete;
  PooledBuffer& operator=(const PooledBuffer&) = delete;

  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** out) override;
  ULONG STDMETHODCALLTYPE AddRef() override;
  ULONG STDMETHODCALLTYPE Release() override;
  HRESULT STDMETHODCALLTYPE Lock(BYTE** data, DWORD* maxLength, DWORD* currentLength) override;
  HRESULT STDMETHODCALLTYPE Unlock() override;
  HRESULT STDMETHODCALLTYPE GetCurrentLength(DWORD* length) override;
  HRESULT STDMETHODCALLTYPE SetCurrentLength(DWORD length) override;
  HRESULT STDMETHODCALLTYPE GetMaxLength(DWORD* length) override;

  // Only the pool holds it.
  bool unused() const { return references_.load(std::memory_order_acquire) == 1; }
  bool made() const { return bytes_ != nullptr; }
  DWORD capacity() const { return capacity_; }
  HBITMAP dib() const { return dib_; }

private:
  ~PooledBuffer();
  std::unique_ptr<uint8_t[]> own_;
  uint8_t* bytes_;
  HBITMAP dib_ = nullptr;
  DWORD capacity_;
  std::atomic<DWORD> length_{0};
  std::atomic<ULONG> references_{1};
};

// The pool of one output size. Buffers still held when it is emptied are
// freed by their last holder.
struct BufferPool {
  std::vector<ComRef<PooledBuffer>> buffers;
  DWORD bytes = 0;
};

// Beyond this many buffers in use at once (an encoder keeping many inputs),
// a picture gets a buffer of its own, freed when it is let go.
constexpr size_t kPooledPictures = 6;

// A new sample holding an unused buffer of at least `bytes` from the pool
// (made when none is unused). E_OUTOFMEMORY when memory cannot be had.
HRESULT pooledSample(BufferPool& pool, DWORD bytes, ComRef<IMFSample>& sample);

void emptyPool(BufferPool& pool);

} // namespace tarvim
