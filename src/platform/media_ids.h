// The ids and values the Desktop Duplication and Media Foundation path asks
// for, declared by us on both builds: mingw-w64's SDK declares some without
// link-time definitions (the CODECAPI ids) and lacks others (the video
// processor's class). Values as Windows documents them.
#pragma once

#include <cstdint>

namespace tarvim {

constexpr GUID mediaSubtype(uint32_t fourcc) {
  return {fourcc, 0x0000, 0x0010, {0x80, 0x00, 0x00, 0xaa, 0x00, 0x38, 0x9b, 0x71}};
}
constexpr uint32_t fourcc(char a, char b, char c, char d) {
  return static_cast<uint32_t>(static_cast<uint8_t>(a)) |
         static_cast<uint32_t>(static_cast<uint8_t>(b)) << 8 |
         static_cast<uint32_t>(static_cast<uint8_t>(c)) << 16 |
         static_cast<uint32_t>(static_cast<uint8_t>(d)) << 24;
}

constexpr GUID kMediaTypeVideo = mediaSubtype(0x73646976); // = MFMediaType_Video ('vids')
constexpr GUID kVideoFormatRgb32 = mediaSubtype(22); // = MFVideoFormat_RGB32 (D3DFMT_X8R8G8B8)
constexpr GUID kVideoFormatNv12 = mediaSubtype(fourcc('N', 'V', '1', '2')); // = MFVideoFormat_NV12
constexpr GUID kVideoFormatH264 = mediaSubtype(fourcc('H', '2', '6', '4')); // = MFVideoFormat_H264
constexpr GUID kVideoFormatHevc = mediaSubtype(fourcc('H', 'E', 'V', 'C')); // = MFVideoFormat_HEVC
constexpr GUID kVideoFormatAv1 = mediaSubtype(fourcc('A', 'V', '0', '1'));  // = MFVideoFormat_AV1
// 4:2:0 in 16-bit samples, the value in their top ten bits.
constexpr GUID kVideoFormatP010 = mediaSubtype(fourcc('P', '0', '1', '0')); // = MFVideoFormat_P010

// = MF_MT_MAJOR_TYPE
constexpr GUID kMtMajorType = {
    0x48eba18e, 0xf8c9, 0x4687, {0xbf, 0x11, 0x0a, 0x74, 0xc9, 0xf9, 0x6a, 0x8f}};
// = MF_MT_SUBTYPE
constexpr GUID kMtSubtype = {
    0xf7e34c9a, 0x42e8, 0x4714, {0xb7, 0x4b, 0xcb, 0x29, 0xd7, 0x2c, 0x35, 0xe5}};
// = MF_MT_FRAME_SIZE
constexpr GUID kMtFrameSize = {
    0x1652c33d, 0xd6b2, 0x4012, {0xb8, 0x34, 0x72, 0x03, 0x08, 0x49, 0xa3, 0x7d}};
// = MF_MT_FRAME_RATE
constexpr GUID kMtFrameRate = {
    0xc459a2e8, 0x3d2c, 0x4e44, {0xb1, 0x32, 0xfe, 0xe5, 0x15, 0x6c, 0x7b, 0xb0}};
// = MF_MT_PIXEL_ASPECT_RATIO
constexpr GUID kMtPixelAspectRatio = {
    0xc6376a1e, 0x8d0a, 0x4027, {0xbe, 0x45, 0x6d, 0x9a, 0x0a, 0xd3, 0x9b, 0xb6}};
// = MF_MT_INTERLACE_MODE
constexpr GUID kMtInterlaceMode = {
    0xe2724bb8, 0xe676, 0x4806, {0xb4, 0xb2, 0xa8, 0xd6, 0xef, 0xb4, 0x4c, 0xcd}};
// = MF_MT_DEFAULT_STRIDE
constexpr GUID kMtDefaultStride = {
    0x644b4e48, 0x1e02, 0x4516, {0xb0, 0xeb, 0xc0, 0x1c, 0xa9, 0xd4, 0x9a, 0xc6}};
// = MF_MT_AVG_BITRATE
constexpr GUID kMtAvgBitrate = {
    0x20332624, 0xfb0d, 0x4d9e, {0xbd, 0x0d, 0xcb, 0xf6, 0x78, 0x6c, 0x10, 0x2e}};
// = MF_MT_MPEG2_PROFILE
constexpr GUID kMtMpeg2Profile = {
    0xad76a80b, 0x2d5c, 0x4e0b, {0xb3, 0x75, 0x64, 0xe5, 0x20, 0x13, 0x70, 0x36}};
// = MF_MT_MPEG2_LEVEL
constexpr GUID kMtMpeg2Level = {
    0x96f66574, 0x11c5, 0x4015, {0x86, 0x66, 0xbf, 0xf5, 0x16, 0x43, 0x6d, 0xa7}};
// = MF_MT_MPEG_SEQUENCE_HEADER
constexpr GUID kMtMpegSequenceHeader = {
    0x3c036de7, 0x3ad0, 0x4c9e, {0x92, 0x16, 0xee, 0x6d, 0x6a, 0xc2, 0x1c, 0xb3}};
// The colour description of a video type, each a UINT32 of its enumeration.
// = MF_MT_YUV_MATRIX
constexpr GUID kMtYuvMatrix = {
    0x3e23d450, 0x2c75, 0x4d25, {0xa0, 0x0e, 0xb9, 0x16, 0x70, 0xd1, 0x23, 0x27}};
// = MF_MT_VIDEO_NOMINAL_RANGE
constexpr GUID kMtVideoNominalRange = {
    0xc21b8ee5, 0xb956, 0x4071, {0x8d, 0xaf, 0x32, 0x5e, 0xdf, 0x5c, 0xab, 0x11}};
// = MF_MT_VIDEO_PRIMARIES
constexpr GUID kMtVideoPrimaries = {
    0xdbfbe4d7, 0x0740, 0x4ee0, {0x81, 0x92, 0x85, 0x0a, 0xb0, 0xe2, 0x19, 0x35}};
// = MF_MT_TRANSFER_FUNCTION
constexpr GUID kMtTransferFunction = {
    0x5fb0fce9, 0xbe5c, 0x4935, {0xa8, 0x11, 0xec, 0x83, 0x8f, 0x8e, 0xed, 0x93}};
constexpr uint32_t kYuvMatrixBt709 = 1;       // = MFVideoTransferMatrix_BT709
constexpr uint32_t kNominalRange16To235 = 2;  // = MFNominalRange_16_235
constexpr uint32_t kPrimariesBt709 = 2;       // = MFVideoPrimaries_BT709
constexpr uint32_t kTransferBt709 = 5;        // = MFVideoTransFunc_709
constexpr uint32_t kInterlaceProgressive = 2; // = MFVideoInterlace_Progressive
constexpr uint32_t kH264ProfileHigh = 100;    // = eAVEncH264VProfile_High
constexpr uint32_t kHevcProfileMain = 1;      // = eAVEncH265VProfile_Main_420_8
constexpr uint32_t kHevcProfileMain10 = 2;    // = eAVEncH265VProfile_Main_420_10
// = eAVEncAV1VProfile_Main_420_8, not in mingw-w64's headers
constexpr uint32_t kAv1ProfileMain8 = 1;
// = eAVEncAV1VProfile_Main_420_10, not in mingw-w64's headers
constexpr uint32_t kAv1ProfileMain10 = 2;

// = MFT_CATEGORY_VIDEO_ENCODER
constexpr GUID kMftCategoryVideoEncoder = {
    0xf79eac7d, 0xe545, 0x4387, {0xbd, 0xee, 0xd6, 0x47, 0xd7, 0xbd, 0xe4, 0x2a}};
// = MFT_FRIENDLY_NAME_Attribute
constexpr GUID kMftFriendlyName = {
    0x314ffbae, 0x5b41, 0x4c95, {0x9c, 0x19, 0x4e, 0x7d, 0x58, 0x6f, 0xac, 0xe3}};
// A LUID (blob): the adapter a hardware transform belongs to, on its
// activation object, and the one MFTEnum2 is asked to list.
// = MFT_ENUM_ADAPTER_LUID, not in mingw-w64's headers
constexpr GUID kMftEnumAdapterLuid = {
    0x1d39518c, 0xe220, 0x4da8, {0xa0, 0x7f, 0xba, 0x17, 0x25, 0x52, 0xd6, 0xb1}};
// = MFT_TRANSFORM_CLSID_Attribute
constexpr GUID kMftTransformClsid = {
    0x6821c42b, 0x65a4, 0x4e82, {0x99, 0xbc, 0x9a, 0x88, 0x20, 0x5e, 0xcd, 0x0c}};
// = MF_TRANSFORM_ASYNC
constexpr GUID kTransformAsync = {
    0xf81a699a, 0x649a, 0x497d, {0x8c, 0x73, 0x29, 0xf8, 0xfe, 0xd6, 0xad, 0x7a}};
// = MF_TRANSFORM_ASYNC_UNLOCK
constexpr GUID kTransformAsyncUnlock = {
    0xe5666d6b, 0x3422, 0x4eb6, {0xa4, 0x21, 0xda, 0x7d, 0xb1, 0xf8, 0xe2, 0x07}};
// = MF_SA_D3D11_AWARE
constexpr GUID kSaD3d11Aware = {
    0x206b4fc8, 0xfcf9, 0x4c51, {0xaf, 0xe3, 0x97, 0x64, 0x36, 0x9e, 0x33, 0xa0}};
// D3D11_BIND_FLAG bits (UINT32) for the textures of a transform's stream:
// asked for on an input stream's attributes, told on an output stream's.
// = MF_SA_D3D11_BINDFLAGS
constexpr GUID kSaD3d11BindFlags = {
    0xeacf97ad, 0x065c, 0x4408, {0xbe, 0xe3, 0xfd, 0xcb, 0xfd, 0x12, 0x8b, 0xe2}};
// = MFSampleExtension_CleanPoint
constexpr GUID kSampleCleanPoint = {
    0x9cdf01d8, 0xa0f0, 0x43ba, {0xb0, 0x77, 0xea, 0xa0, 0x6c, 0xbd, 0x72, 0x8a}};

// = CLSID_VideoProcessorMFT, not in mingw-w64's headers
constexpr CLSID kClsidVideoProcessorMft = {
    0x88753b26, 0x5b24, 0x49bd, {0xb2, 0xe7, 0x0c, 0x44, 0x5c, 0x78, 0xc9, 0x82}};

// = IID_IMFTransform
constexpr IID kIidMfTransform = {
    0xbf94c121, 0x5b05, 0x4e6f, {0x80, 0x00, 0xba, 0x59, 0x89, 0x61, 0x41, 0x4d}};
// = IID_IMFMediaBuffer
constexpr IID kIidMfMediaBuffer = {
    0x045fa593, 0x8799, 0x42b8, {0xbc, 0x8d, 0x89, 0x68, 0xc6, 0x45, 0x35, 0x07}};
// = IID_ICodecAPI, not in mingw-w64's headers with a value beside strmif.h's
// declaration (icodecapi.h, which has it, cannot be included with strmif.h)
constexpr IID kIidCodecApi = {
    0x901db4c7, 0x31ce, 0x41a2, {0x85, 0xdc, 0x8f, 0xa0, 0xbf, 0x41, 0xb8, 0xda}};
// = IID_IMFMediaEventGenerator
constexpr IID kIidMfMediaEventGenerator = {
    0x2cd0bd52, 0xbcd5, 0x4b89, {0xb6, 0x2c, 0xea, 0xdc, 0x0c, 0x03, 0x1e, 0x7d}};
// = IID_IMFVideoProcessorControl
constexpr IID kIidMfVideoProcessorControl = {
    0xa3f675d5, 0x6119, 0x4f7f, {0xa1, 0x00, 0x1d, 0x8b, 0x28, 0x0f, 0x0e, 0xfb}};
// = IID_IMFShutdown
constexpr IID kIidMfShutdown = {
    0x97ec2ea4, 0x0e42, 0x4937, {0x97, 0xac, 0x9d, 0x6d, 0x32, 0x88, 0x24, 0xe1}};
// = IID_IDXGIOutput1
constexpr IID kIidDxgiOutput1 = {
    0x00cddea8, 0x939b, 0x4b83, {0xa3, 0x40, 0xa6, 0x85, 0x22, 0x66, 0x66, 0xcc}};
// = IID_ID3D11Texture2D
constexpr IID kIidD3d11Texture2D = {
    0x6f15aaf2, 0xd208, 0x4e89, {0x9a, 0xb4, 0x48, 0x95, 0x35, 0xd3, 0x4f, 0x9c}};

// = IID_ID3D10Multithread
constexpr IID kIidD3d10Multithread = {
    0x9b7e4e00, 0x342c, 0x4106, {0xa1, 0x9f, 0x4f, 0x27, 0x04, 0xf6, 0x89, 0xf0}};

// ICodecAPI properties of a video encoder (H.264, HEVC, AV1).
// = CODECAPI_AVEncCommonRateControlMode
constexpr GUID kCodecRateControlMode = {
    0x1c0608e9, 0x370c, 0x4710, {0x8a, 0x58, 0xcb, 0x61, 0x81, 0xc4, 0x24, 0x23}};
// = CODECAPI_AVEncCommonMeanBitRate
constexpr GUID kCodecMeanBitRate = {
    0xf7222374, 0x2144, 0x4815, {0xb5, 0x50, 0xa3, 0x7f, 0x8e, 0x12, 0xee, 0x52}};
// = CODECAPI_AVLowLatencyMode
constexpr GUID kCodecLowLatencyMode = {
    0x9c27891a, 0xed7a, 0x40e1, {0x88, 0xe8, 0xb2, 0x27, 0x27, 0xa0, 0x24, 0xee}};
// = CODECAPI_AVEncVideoForceKeyFrame
constexpr GUID kCodecForceKeyFrame = {
    0x398c1b98, 0x8353, 0x475a, {0x9e, 0xf2, 0x8f, 0x26, 0x5d, 0x26, 0x03, 0x45}};
// = CODECAPI_AVEncMPVGOPSize
constexpr GUID kCodecGopSize = {
    0x95f31b26, 0x95a4, 0x41aa, {0x93, 0x03, 0x24, 0x6a, 0x7f, 0xc6, 0xee, 0xf1}};
// = CODECAPI_AVEncMPVDefaultBPictureCount
constexpr GUID kCodecBPictureCount = {
    0x8d390aac, 0xdc5c, 0x4200, {0xb5, 0x7f, 0x81, 0x4d, 0x04, 0xba, 0xba, 0xb2}};
constexpr uint32_t kRateControlCbr = 0; // = eAVEncCommonRateControlMode_CBR

// Media Foundation and DXGI results the path tells apart.
constexpr HRESULT kMfBufferTooSmall = static_cast<HRESULT>(0xC00D36B1); // = MF_E_BUFFERTOOSMALL
constexpr HRESULT kMfNotAccepting = static_cast<HRESULT>(0xC00D36B5);   // = MF_E_NOTACCEPTING
constexpr HRESULT kMfNoMoreTypes = static_cast<HRESULT>(0xC00D36B9);    // = MF_E_NO_MORE_TYPES
// = MF_E_ATTRIBUTENOTFOUND
constexpr HRESULT kMfAttributeNotFound = static_cast<HRESULT>(0xC00D36E6);
// = MF_E_NO_EVENTS_AVAILABLE
constexpr HRESULT kMfNoEventsAvailable = static_cast<HRESULT>(0xC00D3E80);
// = MF_E_TRANSFORM_STREAM_CHANGE
constexpr HRESULT kMfTransformStreamChange = static_cast<HRESULT>(0xC00D6D61);
// = MF_E_TRANSFORM_NEED_MORE_INPUT
constexpr HRESULT kMfTransformNeedMoreInput = static_cast<HRESULT>(0xC00D6D72);
// = MF_E_INVALID_TIMESTAMP
constexpr HRESULT kMfInvalidTimestamp = static_cast<HRESULT>(0xC00D36C0);
constexpr HRESULT kDxgiAccessLost = static_cast<HRESULT>(0x887A0026);  // = DXGI_ERROR_ACCESS_LOST
constexpr HRESULT kDxgiWaitTimeout = static_cast<HRESULT>(0x887A0027); // = DXGI_ERROR_WAIT_TIMEOUT
constexpr HRESULT kDxgiMoreData = static_cast<HRESULT>(0x887A0003);    // = DXGI_ERROR_MORE_DATA
// = DXGI_ERROR_NOT_CURRENTLY_AVAILABLE
constexpr HRESULT kDxgiNotCurrentlyAvailable = static_cast<HRESULT>(0x887A0022);
// = DXGI_ERROR_SESSION_DISCONNECTED
constexpr HRESULT kDxgiSessionDisconnected = static_cast<HRESULT>(0x887A0028);

constexpr uint32_t kMfVersion = 0x00020070;             // = MF_VERSION
constexpr uint32_t kMfStartupLite = 1;                  // = MFSTARTUP_NOSOCKET
constexpr uint32_t kMftEnumSyncMft = 0x1;               // = MFT_ENUM_FLAG_SYNCMFT
constexpr uint32_t kMftEnumHardware = 0x4;              // = MFT_ENUM_FLAG_HARDWARE
constexpr uint32_t kMftEnumSortAndFilter = 0x40;        // = MFT_ENUM_FLAG_SORTANDFILTER
constexpr uint32_t kMftOutputProvidesSamples = 0x100;   // = MFT_OUTPUT_STREAM_PROVIDES_SAMPLES
constexpr uint32_t kMftOutputCanProvideSamples = 0x200; // = MFT_OUTPUT_STREAM_CAN_PROVIDE_SAMPLES
constexpr uint32_t kMfEventNoWait = 1;                  // = MF_EVENT_FLAG_NO_WAIT
constexpr uint32_t kMeTransformNeedInput = 601;         // = METransformNeedInput
constexpr uint32_t kMeTransformHaveOutput = 602;        // = METransformHaveOutput
constexpr uint32_t kMeTransformDrainComplete = 603;     // = METransformDrainComplete
constexpr uint32_t kMeError = 1;                        // = MEError

// Two 32-bit values in one attribute, as MFSetAttributeSize writes them.
constexpr uint64_t packPair(uint32_t high, uint32_t low) {
  return static_cast<uint64_t>(high) << 32 | low;
}

} // namespace tarvim
