#include "capture/compositor/pooled_buffer.h"

#include "platform/media_foundation.h"

#include <new>

namespace tarvim {

// Left uninitialised: the processor writes every byte of a picture.
PooledBuffer::PooledBuffer(DWORD capacity)
    : own_(new (std::nothrow) uint8_t[capacity]), bytes_(own_.get()), capacity_(capacity) {}

PooledBuffer::PooledBuffer(HBITMAP dib, void* bits, DWORD capacity)
    : bytes_(static_cast<uint8_t*>(bits)), dib_(dib), capacity_(capacity) {}

PooledBuffer::~PooledBuffer() {
  if (dib_ != nullptr) DeleteObject(dib_);
}

HRESULT PooledBuffer::QueryInterface(REFIID riid, void** out) {
  if (out == nullptr) return E_POINTER;
  if (riid == kIidUnknown || riid == kIidMfMediaBuffer) {
    *out = static_cast<IMFMediaBuffer*>(this);
    AddRef();
    return S_OK;
  }
  *out = nullptr;
  return E_NOINTERFACE;
}

ULONG PooledBuffer::AddRef() {
  return references_.fetch_add(1, std::memory_order_relaxed) + 1;
}

ULONG PooledBuffer::Release() {
  ULONG left = references_.fetch_sub(1, std::memory_order_acq_rel) - 1;
  if (left == 0) delete this;
  return left;
}

// As a memory buffer: several locks at once are allowed.
HRESULT PooledBuffer::Lock(BYTE** data, DWORD* maxLength, DWORD* currentLength) {
  if (data == nullptr) return E_POINTER;
  *data = bytes_;
  if (maxLength != nullptr) *maxLength = capacity_;
  if (currentLength != nullptr) *currentLength = length_.load();
  return S_OK;
}

HRESULT PooledBuffer::Unlock() {
  return S_OK;
}

HRESULT PooledBuffer::GetCurrentLength(DWORD* length) {
  if (length == nullptr) return E_POINTER;
  *length = length_.load();
  return S_OK;
}

HRESULT PooledBuffer::SetCurrentLength(DWORD length) {
  if (length > capacity_) return E_INVALIDARG;
  length_.store(length);
  return S_OK;
}

HRESULT PooledBuffer::GetMaxLength(DWORD* length) {
  if (length == nullptr) return E_POINTER;
  *length = capacity_;
  return S_OK;
}

namespace {

ComRef<PooledBuffer> makeBuffer(DWORD bytes) {
  ComRef<PooledBuffer> buffer;
  *buffer.put() = new (std::nothrow) PooledBuffer(bytes);
  if (buffer && !buffer->made()) buffer.reset();
  return buffer;
}

} // namespace

HRESULT pooledSample(BufferPool& pool, DWORD bytes, ComRef<IMFSample>& sample) {
  if (bytes != pool.bytes) {
    emptyPool(pool);
    pool.bytes = bytes;
  }
  PooledBuffer* chosen = nullptr;
  for (ComRef<PooledBuffer>& buffer : pool.buffers)
    if (buffer->unused()) {
      chosen = buffer.get();
      break;
    }
  ComRef<PooledBuffer> ownOne; // past the pool's bound
  if (chosen == nullptr) {
    ComRef<PooledBuffer> made = makeBuffer(bytes);
    if (!made) return E_OUTOFMEMORY;
    if (pool.buffers.size() < kPooledPictures) {
      pool.buffers.push_back(std::move(made));
      chosen = pool.buffers.back().get();
    } else {
      ownOne = std::move(made);
      chosen = ownOne.get();
    }
  }
  chosen->SetCurrentLength(0);
  HRESULT hr = mediaFoundation()->MFCreateSample(sample.put());
  if (SUCCEEDED(hr) && !sample) hr = E_FAIL;
  if (SUCCEEDED(hr)) hr = sample->AddBuffer(chosen);
  if (FAILED(hr)) sample.reset();
  return hr;
}

void emptyPool(BufferPool& pool) {
  pool.buffers.clear();
  pool.bytes = 0;
}

} // namespace tarvim
