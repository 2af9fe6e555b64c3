// The property names and values of the AMF runtime's HEVC and AV1 encoder
// components, as the AMF SDK's public documentation gives them. Every
// property of theirs carries the codec's prefix.
#pragma once

#include <cstdint>

namespace amf {

// HEVC ("AMFVideoEncoderHW_HEVC").
constexpr const wchar_t* kHevcUsage = L"HevcUsage";
// These are namespace-scope constexpr pointers, which have internal linkage, so several source
// files can include the header without duplicate definitions.
constexpr const wchar_t* kHevcFrameSize = L"HevcFrameSize";
constexpr const wchar_t* kHevcFrameRate = L"HevcFrameRate";
constexpr const wchar_t* kHevcRateControlMethod = L"HevcRateControlMethod";
constexpr const wchar_t* kHevcTargetBitrate = L"HevcTargetBitrate";
constexpr const wchar_t* kHevcPeakBitrate = L"HevcPeakBitrate";
constexpr const wchar_t* kHevcProfile = L"HevcProfile";
constexpr const wchar_t* kHevcTier = L"HevcTier";
constexpr const wchar_t* kHevcProfileLevel = L"HevcProfileLevel";
constexpr const wchar_t* kHevcGopSize = L"HevcGOPSize";
// Counts GOPs, not frames, so the IDR distance is this times HevcGOPSize: a GOP size of 60 with 2
// GOPs per IDR gives an IDR every 120 frames.
constexpr const wchar_t* kHevcGopsPerIdr = L"HevcGOPSPerIDR";
constexpr const wchar_t* kHevcHeaderInsertionMode = L"HevcHeaderInsertionMode";
constexpr const wchar_t* kHevcColorBitDepth = L"HevcColorBitDepth";
constexpr const wchar_t* kHevcOutColorProfile = L"HevcOutColorProfile";
constexpr const wchar_t* kHevcOutColorTransferChar = L"HevcOutColorTransferChar";
constexpr const wchar_t* kHevcOutColorPrimaries = L"HevcOutColorPrimaries";
constexpr const wchar_t* kHevcNominalRange = L"HevcNominalRange";
// Per submitted frame, and on an output.
constexpr const wchar_t* kHevcForcePictureType = L"HevcForcePictureType";
constexpr const wchar_t* kHevcInsertHeader = L"HevcInsertHeader";
constexpr const wchar_t* kHevcOutputDataType = L"HevcOutputDataType";

// Ultra low latency is 1 and low latency 2 here, while AV1 numbers the same two modes the other
// way round. Both numbers are valid for both codecs, so a constant used with the wrong codec picks
// the other mode instead of failing.
constexpr int64_t kHevcUsageUltraLowLatency = 1;
constexpr int64_t kHevcUsageLowLatency = 2;
constexpr int64_t kHevcRateControlCbr = 3;
constexpr int64_t kHevcProfileMain = 1;
// HEVC's Main profile is limited to 8-bit pictures, so 10-bit output needs this one together with
// kColorBitDepth10.
constexpr int64_t kHevcProfileMain10 = 2;
constexpr int64_t kHevcTierMain = 0;
constexpr int64_t kHevcHeadersIdrAligned = 2;
// Asking for an IDR and recognising one use different numbers: 2 goes in with the frame, 0 comes
// back on the output. Comparing an output's type with this constant would miss the IDR.
constexpr int64_t kHevcPictureIdr = 2;    // HevcForcePictureType
constexpr int64_t kHevcOutputIdr = 0;     // HevcOutputDataType
// Zero is a real choice here, not "unset". At 8 bits limited range puts luma in 16 to 235.
constexpr int64_t kHevcNominalStudio = 0; // limited range
// The bound is on frames per second, not on the numerator of a rate: 60000/1001, about 59.94, is
// within it, and 120/1 is not.
constexpr int64_t kHevcMaxFrameRate = 60; // HevcFrameRate's documented range: 1 to 60

// AV1 ("AMFVideoEncoderHW_AV1").
constexpr const wchar_t* kAv1Usage = L"Av1Usage";
constexpr const wchar_t* kAv1FrameSize = L"Av1FrameSize";
constexpr const wchar_t* kAv1FrameRate = L"Av1FrameRate";
constexpr const wchar_t* kAv1RateControlMethod = L"Av1RateControlMethod";
constexpr const wchar_t* kAv1TargetBitrate = L"Av1TargetBitrate";
constexpr const wchar_t* kAv1PeakBitrate = L"Av1PeakBitrate";
constexpr const wchar_t* kAv1Profile = L"Av1Profile";
constexpr const wchar_t* kAv1Level = L"Av1Level";
constexpr const wchar_t* kAv1GopSize = L"Av1GOPSize";
constexpr const wchar_t* kAv1HeaderInsertionMode = L"Av1HeaderInsertionMode";
constexpr const wchar_t* kAv1ColorBitDepth = L"Av1ColorBitDepth";
constexpr const wchar_t* kAv1AlignmentMode = L"Av1AlignmentMode";
// The AV1 colour names say "Output" where the HEVC ones say "Out", so a name cannot be made by
// swapping the prefix.
constexpr const wchar_t* kAv1OutputColorProfile = L"Av1OutputColorProfile";
constexpr const wchar_t* kAv1OutputColorTransferChar = L"Av1OutputColorTransferChar";
constexpr const wchar_t* kAv1OutputColorPrimaries = L"Av1OutputColorPrimaries";
// Per submitted frame, and on an output.
constexpr const wchar_t* kAv1ForceFrameType = L"Av1ForceFrameType";
constexpr const wchar_t* kAv1ForceInsertSequenceHeader = L"Av1ForceInsertSequenceHeader";
constexpr const wchar_t* kAv1OutputFrameType = L"Av1OutputFrameType";

constexpr int64_t kAv1UsageLowLatency = 1;
constexpr int64_t kAv1UsageUltraLowLatency = 2;
constexpr int64_t kAv1RateControlCbr = 3;
// AV1's Main profile covers both 8 and 10 bits, so there is no counterpart to kHevcProfileMain10.
constexpr int64_t kAv1ProfileMain = 1;
constexpr int64_t kAv1HeadersKeyFrameAligned = 2;
constexpr int64_t kAv1AlignmentNoRestrictions = 3;
// As with HEVC, the value that forces a key frame (1) differs from the one that reports it (0).
constexpr int64_t kAv1FrameKey = 1;  // Av1ForceFrameType
constexpr int64_t kAv1OutputKey = 0; // Av1OutputFrameType

// The colour bit depths both take ("HevcColorBitDepth", "Av1ColorBitDepth").
constexpr int64_t kColorBitDepth8 = 8;
constexpr int64_t kColorBitDepth10 = 10;

} // namespace amf
