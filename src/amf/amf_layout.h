// Binary-layout facts of our AMF declarations that must hold on every build.
// Sizes and offsets are checked at compile time; vtable slots are checked by
// amf_layout_check (built and run with the module), since a member-function
// pointer is not a constant expression.
#pragma once

#include "amf/amf.h"

#include <cstring>

namespace amf {

static_assert(sizeof(AMF_RESULT) == 4, "AMF_RESULT is a 4-byte int");
static_assert(sizeof(AMFGuid) == 16, "AMFGuid matches a Windows GUID");
static_assert(sizeof(AMFSize) == 8 && sizeof(AMFRate) == 8, "AMFSize and AMFRate are 8 bytes");
// The 24 bytes are 8 up to the union plus 16 for AMFRect, the widest of the members checked here.
static_assert(sizeof(AMFVariantStruct) == 24, "AMFVariantStruct is 24 bytes");
static_assert(alignof(AMFVariantStruct) == 8, "AMFVariantStruct is 8-aligned");
static_assert(offsetof(AMFVariantStruct, type) == 0, "variant type tag at 0");
// The tag alone does not fill the first 8 bytes; the 8-byte alignment of the union pushes it to
// offset 8. A tag or packing change that moved it would make both sides read different bytes as
// the value.
static_assert(offsetof(AMFVariantStruct, int64Value) == 8, "variant union at 8");
static_assert(offsetof(AMFVariantStruct, sizeValue) == 8, "variant union at 8");
static_assert(offsetof(AMFVariantStruct, rateValue) == 8, "variant union at 8");
static_assert(sizeof(AMFRect) == 16 && sizeof(AMFColor) == 4, "AMFRect is 16 bytes, AMFColor 4");
static_assert(offsetof(AMFVariantStruct, rectValue) == 8, "variant union at 8");
static_assert(offsetof(AMFVariantStruct, colorValue) == 8, "variant union at 8");
static_assert(offsetof(AMFColor, r) == 0 && offsetof(AMFColor, a) == 3, "AMFColor is r, g, b, a");
// Our declarations use bool where the runtime has amf_bool, also for results written through a
// pointer, as in GetFormatAt. With another size the runtime would write too much or too little.
static_assert(sizeof(bool) == 1, "amf_bool is one byte");
#if defined(_WIN32)
// Checked under _WIN32 alone, because GCC on Linux has a 4-byte wchar_t and, on 64-bit targets, an
// 8-byte long.
static_assert(sizeof(wchar_t) == 2, "AMF names are UTF-16 on Windows");
static_assert(sizeof(long) == 4, "Acquire/Release return a 4-byte long on Windows");
#endif

// With the Itanium C++ ABI (GCC, also for mingw-w64 targets) a pointer to a
// virtual member function holds 1 + the byte offset of its vtable slot.
template <typename MemberFunction> long vtableSlot(MemberFunction member) {
  // The two words are the function part and the adjustment to "this". An ABI with another form of
  // member pointer stops the build here instead of yielding meaningless slots.
  static_assert(sizeof(MemberFunction) == 2 * sizeof(void*), "Itanium member pointer");
  uintptr_t raw = 0;
  // Copies just the first word, the function part. memcpy is used because a member pointer cannot
  // be cast to an integer.
  std::memcpy(&raw, &member, sizeof raw);
  // Function addresses are even, so a clear low bit means a plain address. As expected slots start
  // at 0, -1 is bound to show up as a mismatch.
  if ((raw & 1) == 0) return -1; // not virtual
  // With 8-byte pointers, slot 3 lies at byte 24, so raw is 25 and (25 - 1) / 8 gives 3.
  return static_cast<long>((raw - 1) / sizeof(void*));
}

struct SlotFact {
  const char* name;
  long expected;
  long actual;
};

// Every method the module calls, with the slot the runtime has it in.
inline int collectSlotFacts(SlotFact* out) {
  // The caller's array must hold all the facts added below; the return value says how many entries
  // were filled.
  int n = 0;
  auto add = [&](const char* name, long expected, long actual) {
    out[n++] = SlotFact{name, expected, actual};
  };
  // Slots count from 0 and a derived interface continues after its base: AMFInterface takes 0 to
  // 2, so AMFPropertyStorage starts at 3.
  add("AMFInterface::Acquire", 0, vtableSlot(&AMFInterface::Acquire));
  add("AMFInterface::Release", 1, vtableSlot(&AMFInterface::Release));
  add("AMFInterface::QueryInterface", 2, vtableSlot(&AMFInterface::QueryInterface));
  add("AMFPropertyStorage::SetProperty", 3, vtableSlot(&AMFPropertyStorage::SetProperty));
  add("AMFPropertyStorage::GetProperty", 4, vtableSlot(&AMFPropertyStorage::GetProperty));
  // Not called, but it sits directly before AMFComponent::Init in slot 17. Checking it shows
  // whether a wrong Init slot comes from the base interfaces or from AMFComponent itself.
  add("AMFPropertyStorageEx::ValidateProperty", 16,
      vtableSlot(&AMFPropertyStorageEx::placeholderValidateProperty));
  add("AMFComponent::Init", 17, vtableSlot(&AMFComponent::Init));
  // Slot 18 is skipped in this list, yet it must stay declared in AMFComponent. Dropping a method
  // that looks unused would shift Terminate and all that follow it.
  add("AMFComponent::Terminate", 19, vtableSlot(&AMFComponent::Terminate));
  add("AMFComponent::Drain", 20, vtableSlot(&AMFComponent::Drain));
  add("AMFComponent::SubmitInput", 22, vtableSlot(&AMFComponent::SubmitInput));
  add("AMFComponent::QueryOutput", 23, vtableSlot(&AMFComponent::QueryOutput));
  add("AMFComponent::GetCaps", 26, vtableSlot(&AMFComponent::GetCaps));
  add("AMFCaps::GetAccelerationType", 13, vtableSlot(&AMFCaps::GetAccelerationType));
  add("AMFCaps::GetInputCaps", 14, vtableSlot(&AMFCaps::GetInputCaps));
  add("AMFIOCaps::GetWidthRange", 3, vtableSlot(&AMFIOCaps::GetWidthRange));
  add("AMFIOCaps::GetNumOfFormats", 6, vtableSlot(&AMFIOCaps::GetNumOfFormats));
  add("AMFIOCaps::GetFormatAt", 7, vtableSlot(&AMFIOCaps::GetFormatAt));
  add("AMFContext::Terminate", 13, vtableSlot(&AMFContext::Terminate));
  add("AMFContext::InitDX11", 18, vtableSlot(&AMFContext::InitDX11));
  add("AMFContext::LockDX11", 20, vtableSlot(&AMFContext::LockDX11));
  add("AMFContext::UnlockDX11", 21, vtableSlot(&AMFContext::UnlockDX11));
  add("AMFContext::AllocSurface", 44, vtableSlot(&AMFContext::AllocSurface));
  add("AMFSurface::GetFormat", 23, vtableSlot(&AMFSurface::GetFormat));
  add("AMFSurface::GetPlaneAt", 25, vtableSlot(&AMFSurface::GetPlaneAt));
  add("AMFSurface::SetCrop", 29, vtableSlot(&AMFSurface::SetCrop));
  add("AMFPlane::GetType", 3, vtableSlot(&AMFPlane::GetType));
  add("AMFPlane::GetNative", 4, vtableSlot(&AMFPlane::GetNative));
  // Slot 0 is the factory's own method: it has no Acquire or Release in front, unlike the
  // interfaces above.
  add("AMFFactory::CreateContext", 0, vtableSlot(&AMFFactory::CreateContext));
  add("AMFFactory::CreateComponent", 1, vtableSlot(&AMFFactory::CreateComponent));
  add("AMFData::GetMemoryType", 13, vtableSlot(&AMFData::GetMemoryType));
  add("AMFData::Convert", 15, vtableSlot(&AMFData::Convert));
  add("AMFData::SetPts", 19, vtableSlot(&AMFData::SetPts));
  add("AMFData::GetPts", 20, vtableSlot(&AMFData::GetPts));
  // A placeholder checked for its position: it is the slot right before AMFSurface::GetFormat in
  // 23, so it guards the end of AMFData.
  add("AMFData::GetDuration", 22, vtableSlot(&AMFData::placeholderGetDuration));
  add("AMFBuffer::GetSize", 24, vtableSlot(&AMFBuffer::GetSize));
  add("AMFBuffer::GetNative", 25, vtableSlot(&AMFBuffer::GetNative));
  return n;
}

// Must be at least the number of add calls in collectSlotFacts, now 36; raise it before adding
// more than 12 others.
constexpr int kMaxSlotFacts = 48;

} // namespace amf
