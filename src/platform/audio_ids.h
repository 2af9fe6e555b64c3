// The interface and class ids the audio code asks for, and the process-
// loopback activation block, declared by us on both builds: the Windows SDK
// of mingw-w64 carries neither the block nor link-time definitions of these
// ids. Values as Windows documents them.
#pragma once

#include <cstdint>

namespace tarvim {

// = __uuidof(IUnknown)
constexpr IID kIidUnknown = {0x00000000, 0x0000, 0x0000, {0xc0, 0, 0, 0, 0, 0, 0, 0x46}};
// = IID_IMarshal
constexpr IID kIidMarshal = {0x00000003, 0x0000, 0x0000, {0xc0, 0, 0, 0, 0, 0, 0, 0x46}};
// = IID_IAgileObject
constexpr IID kIidAgileObject = {
    0x94ea2b94, 0xe9cc, 0x49e0, {0xc0, 0xff, 0xee, 0x64, 0xca, 0x8f, 0x5b, 0x90}};
// = IID_IAudioClient
constexpr IID kIidAudioClient = {
    0x1cb9ad4c, 0xdbfa, 0x4c32, {0xb1, 0x78, 0xc2, 0xf5, 0x68, 0xa7, 0x03, 0xb2}};
// = IID_IAudioCaptureClient
constexpr IID kIidAudioCaptureClient = {
    0xc8adbd64, 0xe71e, 0x48a0, {0xa4, 0xde, 0x18, 0x5c, 0x39, 0x5c, 0xd3, 0x17}};
// = IID_IActivateAudioInterfaceCompletionHandler
constexpr IID kIidActivateCompletionHandler = {
    0x41d949ab, 0x9862, 0x444a, {0x80, 0xf6, 0xc2, 0x61, 0x33, 0x4d, 0xa5, 0xeb}};
// = CLSID_MMDeviceEnumerator
constexpr CLSID kClsidMMDeviceEnumerator = {
    0xbcde0395, 0xe52f, 0x467c, {0x8e, 0x3d, 0xc4, 0x57, 0x92, 0x91, 0x69, 0x2e}};
// = IID_IMMDeviceEnumerator
constexpr IID kIidMMDeviceEnumerator = {
    0xa95664d2, 0x9614, 0x4f35, {0xa7, 0x46, 0xde, 0x8d, 0xb6, 0x36, 0x17, 0xe6}};
// = IID_IAudioSessionManager2
constexpr IID kIidAudioSessionManager2 = {
    0x77aa99a0, 0x1bd6, 0x484f, {0x8b, 0xc7, 0x2c, 0x65, 0x4c, 0x9a, 0x9b, 0x6f}};
// = IID_IAudioSessionControl2
constexpr IID kIidAudioSessionControl2 = {
    0xbfb7ff88, 0x7239, 0x4fc9, {0x8f, 0xa2, 0x07, 0xc9, 0x50, 0xbe, 0x9c, 0x6d}};
// = IID_IAudioMeterInformation, not in mingw-w64's headers
constexpr IID kIidAudioMeterInformation = {
    0xc02216f6, 0x8c67, 0x4b5b, {0x9d, 0x00, 0xd0, 0x08, 0xe7, 0x3e, 0x00, 0x64}};

} // namespace tarvim

// A session's or an endpoint's peak meter (endpointvolume.h). The mingw-w64
// header only names it, so both builds declare it here, slots in the
// documented order.
struct IAudioMeterInformation : IUnknown {
  virtual HRESULT STDMETHODCALLTYPE GetPeakValue(float* peak) = 0;
  virtual HRESULT STDMETHODCALLTYPE GetMeteringChannelCount(UINT* channels) = 0;
  virtual HRESULT STDMETHODCALLTYPE GetChannelsPeakValues(UINT32 count, float* peaks) = 0;
  virtual HRESULT STDMETHODCALLTYPE QueryHardwareSupport(DWORD* mask) = 0;
};

namespace tarvim {

// = VIRTUAL_AUDIO_DEVICE_PROCESS_LOOPBACK, not in mingw-w64's headers
constexpr const wchar_t* kProcessLoopbackDevice = L"VAD\\Process_Loopback";

// AUDIOCLIENT_ACTIVATION_PARAMS for a process-loopback activation: 12 bytes.
struct ProcessLoopbackParams {
  int32_t activationType; // 1: process loopback
  uint32_t targetProcessId;
  int32_t loopbackMode; // 0: include the target's tree, 1: exclude it
};
static_assert(sizeof(ProcessLoopbackParams) == 12, "the activation block is 12 bytes");
// = AUDIOCLIENT_ACTIVATION_TYPE_PROCESS_LOOPBACK, not in mingw-w64's headers
constexpr int32_t kActivationTypeProcessLoopback = 1;
// = PROCESS_LOOPBACK_MODE_INCLUDE_TARGET_PROCESS_TREE, not in mingw-w64's headers
constexpr int32_t kLoopbackIncludeTargetTree = 0;
// = PROCESS_LOOPBACK_MODE_EXCLUDE_TARGET_PROCESS_TREE, not in mingw-w64's headers
constexpr int32_t kLoopbackExcludeTargetTree = 1;

// Results that say the audio client itself is gone (the device changed, the
// audio service restarted): the client must be released and made again.
// = AUDCLNT_E_DEVICE_INVALIDATED
constexpr HRESULT kAudclntDeviceInvalidated = static_cast<HRESULT>(0x88890004);
// = AUDCLNT_E_SERVICE_NOT_RUNNING
constexpr HRESULT kAudclntServiceNotRunning = static_cast<HRESULT>(0x88890010);
// = AUDCLNT_E_RESOURCES_INVALIDATED
constexpr HRESULT kAudclntResourcesInvalidated = static_cast<HRESULT>(0x88890026);

// = E_NOTFOUND (HRESULT_FROM_WIN32(ERROR_NOT_FOUND)): no such endpoint, or no default
constexpr HRESULT kErrorNotFound = static_cast<HRESULT>(0x80070490);

// = AUDCLNT_S_BUFFER_EMPTY (a success code)
constexpr HRESULT kAudclntBufferEmpty = static_cast<HRESULT>(0x08890001);

// OpenProcess of a process id that names no running process fails with it.
constexpr DWORD kErrorInvalidParameter = 87;     // = ERROR_INVALID_PARAMETER
constexpr DWORD kSynchronizeAccess = 0x00100000; // = SYNCHRONIZE

} // namespace tarvim
