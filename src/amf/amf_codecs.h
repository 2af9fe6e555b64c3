// The property names and values of the AMF runtime's HEVC and AV1 encoder
// components, as the AMF SDK's public documentation gives them. Every
// property of theirs carries the codec's prefix.
#pragma once

#include <cstdint>

namespace amf {

// AMF SDK: amf/public/include/components/VideoEncoderHEVC.h
// HEVC ("AMFVideoEncoderHW_HEVC").
constexpr const wchar_t* kHevcUsage = L"HevcUsage";         // = AMF_VIDEO_ENCODER_HEVC_USAGE
constexpr const wchar_t* kHevcFrameSize = L"HevcFrameSize"; // = AMF_VIDEO_ENCODER_HEVC_FRAMESIZE
constexpr const wchar_t* kHevcFrameRate = L"HevcFrameRate"; // = AMF_VIDEO_ENCODER_HEVC_FRAMERATE
// = AMF_VIDEO_ENCODER_HEVC_RATE_CONTROL_METHOD
constexpr const wchar_t* kHevcRateControlMethod = L"HevcRateControlMethod";
// = AMF_VIDEO_ENCODER_HEVC_TARGET_BITRATE
constexpr const wchar_t* kHevcTargetBitrate = L"HevcTargetBitrate";
// = AMF_VIDEO_ENCODER_HEVC_PEAK_BITRATE
constexpr const wchar_t* kHevcPeakBitrate = L"HevcPeakBitrate";
constexpr const wchar_t* kHevcProfile = L"HevcProfile"; // = AMF_VIDEO_ENCODER_HEVC_PROFILE
constexpr const wchar_t* kHevcTier = L"HevcTier";       // = AMF_VIDEO_ENCODER_HEVC_TIER
// = AMF_VIDEO_ENCODER_HEVC_PROFILE_LEVEL
constexpr const wchar_t* kHevcProfileLevel = L"HevcProfileLevel";
constexpr const wchar_t* kHevcGopSize = L"HevcGOPSize"; // = AMF_VIDEO_ENCODER_HEVC_GOP_SIZE
// = AMF_VIDEO_ENCODER_HEVC_NUM_GOPS_PER_IDR
constexpr const wchar_t* kHevcGopsPerIdr = L"HevcGOPSPerIDR";
// = AMF_VIDEO_ENCODER_HEVC_HEADER_INSERTION_MODE
constexpr const wchar_t* kHevcHeaderInsertionMode = L"HevcHeaderInsertionMode";
// = AMF_VIDEO_ENCODER_HEVC_COLOR_BIT_DEPTH
constexpr const wchar_t* kHevcColorBitDepth = L"HevcColorBitDepth";
// = AMF_VIDEO_ENCODER_HEVC_OUTPUT_COLOR_PROFILE
constexpr const wchar_t* kHevcOutColorProfile = L"HevcOutColorProfile";
// = AMF_VIDEO_ENCODER_HEVC_OUTPUT_TRANSFER_CHARACTERISTIC
constexpr const wchar_t* kHevcOutColorTransferChar = L"HevcOutColorTransferChar";
// = AMF_VIDEO_ENCODER_HEVC_OUTPUT_COLOR_PRIMARIES
constexpr const wchar_t* kHevcOutColorPrimaries = L"HevcOutColorPrimaries";
// = AMF_VIDEO_ENCODER_HEVC_NOMINAL_RANGE
constexpr const wchar_t* kHevcNominalRange = L"HevcNominalRange";
// Per submitted frame, and on an output.
// = AMF_VIDEO_ENCODER_HEVC_FORCE_PICTURE_TYPE
constexpr const wchar_t* kHevcForcePictureType = L"HevcForcePictureType";
// = AMF_VIDEO_ENCODER_HEVC_INSERT_HEADER
constexpr const wchar_t* kHevcInsertHeader = L"HevcInsertHeader";
// = AMF_VIDEO_ENCODER_HEVC_OUTPUT_DATA_TYPE
constexpr const wchar_t* kHevcOutputDataType = L"HevcOutputDataType";

// AMF SDK: amf/public/include/components/VideoEncoderHEVC.h
constexpr int64_t kHevcUsageUltraLowLatency = 1; // = AMF_VIDEO_ENCODER_HEVC_USAGE_ULTRA_LOW_LATENCY
constexpr int64_t kHevcUsageLowLatency = 2;      // = AMF_VIDEO_ENCODER_HEVC_USAGE_LOW_LATENCY
constexpr int64_t kHevcRateControlCbr = 3;       // = AMF_VIDEO_ENCODER_HEVC_RATE_CONTROL_METHOD_CBR
constexpr int64_t kHevcProfileMain = 1;          // = AMF_VIDEO_ENCODER_HEVC_PROFILE_MAIN
constexpr int64_t kHevcProfileMain10 = 2;        // = AMF_VIDEO_ENCODER_HEVC_PROFILE_MAIN_10
constexpr int64_t kHevcTierMain = 0;             // = AMF_VIDEO_ENCODER_HEVC_TIER_MAIN
// = AMF_VIDEO_ENCODER_HEVC_HEADER_INSERTION_MODE_IDR_ALIGNED
constexpr int64_t kHevcHeadersIdrAligned = 2;
// = AMF_VIDEO_ENCODER_HEVC_PICTURE_TYPE_IDR (HevcForcePictureType)
constexpr int64_t kHevcPictureIdr = 2;
// = AMF_VIDEO_ENCODER_HEVC_OUTPUT_DATA_TYPE_IDR (HevcOutputDataType)
constexpr int64_t kHevcOutputIdr = 0;
// = AMF_VIDEO_ENCODER_HEVC_NOMINAL_RANGE_STUDIO (limited range)
constexpr int64_t kHevcNominalStudio = 0;
// Not an SDK constant: HevcFrameRate's range, 1 to 60, in amf/doc/AMF_Video_Encode_HEVC_API.md.
constexpr int64_t kHevcMaxFrameRate = 60;

// AMF SDK: amf/public/include/components/VideoEncoderAV1.h
// AV1 ("AMFVideoEncoderHW_AV1").
constexpr const wchar_t* kAv1Usage = L"Av1Usage";         // = AMF_VIDEO_ENCODER_AV1_USAGE
constexpr const wchar_t* kAv1FrameSize = L"Av1FrameSize"; // = AMF_VIDEO_ENCODER_AV1_FRAMESIZE
constexpr const wchar_t* kAv1FrameRate = L"Av1FrameRate"; // = AMF_VIDEO_ENCODER_AV1_FRAMERATE
// = AMF_VIDEO_ENCODER_AV1_RATE_CONTROL_METHOD
constexpr const wchar_t* kAv1RateControlMethod = L"Av1RateControlMethod";
// = AMF_VIDEO_ENCODER_AV1_TARGET_BITRATE
constexpr const wchar_t* kAv1TargetBitrate = L"Av1TargetBitrate";
// = AMF_VIDEO_ENCODER_AV1_PEAK_BITRATE
constexpr const wchar_t* kAv1PeakBitrate = L"Av1PeakBitrate";
constexpr const wchar_t* kAv1Profile = L"Av1Profile"; // = AMF_VIDEO_ENCODER_AV1_PROFILE
constexpr const wchar_t* kAv1Level = L"Av1Level";     // = AMF_VIDEO_ENCODER_AV1_LEVEL
constexpr const wchar_t* kAv1GopSize = L"Av1GOPSize"; // = AMF_VIDEO_ENCODER_AV1_GOP_SIZE
// = AMF_VIDEO_ENCODER_AV1_HEADER_INSERTION_MODE
constexpr const wchar_t* kAv1HeaderInsertionMode = L"Av1HeaderInsertionMode";
// = AMF_VIDEO_ENCODER_AV1_COLOR_BIT_DEPTH
constexpr const wchar_t* kAv1ColorBitDepth = L"Av1ColorBitDepth";
// = AMF_VIDEO_ENCODER_AV1_ALIGNMENT_MODE
constexpr const wchar_t* kAv1AlignmentMode = L"Av1AlignmentMode";
// = AMF_VIDEO_ENCODER_AV1_OUTPUT_COLOR_PROFILE
constexpr const wchar_t* kAv1OutputColorProfile = L"Av1OutputColorProfile";
// = AMF_VIDEO_ENCODER_AV1_OUTPUT_TRANSFER_CHARACTERISTIC
constexpr const wchar_t* kAv1OutputColorTransferChar = L"Av1OutputColorTransferChar";
// = AMF_VIDEO_ENCODER_AV1_OUTPUT_COLOR_PRIMARIES
constexpr const wchar_t* kAv1OutputColorPrimaries = L"Av1OutputColorPrimaries";
// Per submitted frame, and on an output.
// = AMF_VIDEO_ENCODER_AV1_FORCE_FRAME_TYPE
constexpr const wchar_t* kAv1ForceFrameType = L"Av1ForceFrameType";
// = AMF_VIDEO_ENCODER_AV1_FORCE_INSERT_SEQUENCE_HEADER
constexpr const wchar_t* kAv1ForceInsertSequenceHeader = L"Av1ForceInsertSequenceHeader";
// = AMF_VIDEO_ENCODER_AV1_OUTPUT_FRAME_TYPE
constexpr const wchar_t* kAv1OutputFrameType = L"Av1OutputFrameType";

// AMF SDK: amf/public/include/components/VideoEncoderAV1.h
constexpr int64_t kAv1UsageLowLatency = 1;      // = AMF_VIDEO_ENCODER_AV1_USAGE_LOW_LATENCY
constexpr int64_t kAv1UsageUltraLowLatency = 2; // = AMF_VIDEO_ENCODER_AV1_USAGE_ULTRA_LOW_LATENCY
constexpr int64_t kAv1RateControlCbr = 3;       // = AMF_VIDEO_ENCODER_AV1_RATE_CONTROL_METHOD_CBR
constexpr int64_t kAv1ProfileMain = 1;          // = AMF_VIDEO_ENCODER_AV1_PROFILE_MAIN
// = AMF_VIDEO_ENCODER_AV1_HEADER_INSERTION_MODE_KEY_FRAME_ALIGNED
constexpr int64_t kAv1HeadersKeyFrameAligned = 2;
// = AMF_VIDEO_ENCODER_AV1_ALIGNMENT_MODE_NO_RESTRICTIONS
constexpr int64_t kAv1AlignmentNoRestrictions = 3;
// = AMF_VIDEO_ENCODER_AV1_FORCE_FRAME_TYPE_KEY (Av1ForceFrameType)
constexpr int64_t kAv1FrameKey = 1;
// = AMF_VIDEO_ENCODER_AV1_OUTPUT_FRAME_TYPE_KEY (Av1OutputFrameType)
constexpr int64_t kAv1OutputKey = 0;

// AMF SDK: amf/public/include/components/ColorSpace.h
// The colour bit depths both take ("HevcColorBitDepth", "Av1ColorBitDepth").
constexpr int64_t kColorBitDepth8 = 8;   // = AMF_COLOR_BIT_DEPTH_8
constexpr int64_t kColorBitDepth10 = 10; // = AMF_COLOR_BIT_DEPTH_10

} // namespace amf
