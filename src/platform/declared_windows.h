// Declarations of the Windows names the module uses, for builds without the
// Windows SDK. The definitions come from the stand-in machine (sim/windows).
// Text units are UTF-16 as on Windows (WCHAR is char16_t); file names are
// passed as wchar_t literals, which only the stand-in loader reads.
#pragma once

#include <cstddef>
#include <cstdint>

using HRESULT = int32_t;
using ULONG = uint32_t;
using UINT = unsigned int;
using BOOL = int;
using LONG = int32_t;
using DWORD = uint32_t;
using SIZE_T = size_t;
using WCHAR = char16_t;
using LPCWSTR = const wchar_t*;
using LPCSTR = const char*;
using HANDLE = void*;
using BYTE = uint8_t;
using WORD = uint16_t;
using UINT32 = uint32_t;
using UINT64 = uint64_t;
using LPWSTR = WCHAR*;
using PDWORD = DWORD*;
using REFERENCE_TIME = int64_t;
using VARTYPE = uint16_t;
struct HINSTANCE__;
using HMODULE = HINSTANCE__*;
using HMONITOR = void*;
using FARPROC = long long (*)();

constexpr BOOL FALSE = 0;
constexpr BOOL TRUE = 1;
constexpr HRESULT S_OK = 0;
constexpr HRESULT S_FALSE = 1;
constexpr HRESULT E_FAIL = static_cast<HRESULT>(0x80004005);
constexpr HRESULT E_NOINTERFACE = static_cast<HRESULT>(0x80004002);
constexpr HRESULT E_POINTER = static_cast<HRESULT>(0x80004003);
constexpr HRESULT E_NOTIMPL = static_cast<HRESULT>(0x80004001);
constexpr HRESULT E_OUTOFMEMORY = static_cast<HRESULT>(0x8007000E);
constexpr HRESULT E_INVALIDARG = static_cast<HRESULT>(0x80070057);
constexpr HRESULT E_ACCESSDENIED = static_cast<HRESULT>(0x80070005);
constexpr HRESULT E_UNEXPECTED = static_cast<HRESULT>(0x8000FFFF);
constexpr HRESULT RPC_E_CHANGED_MODE = static_cast<HRESULT>(0x80010106);
constexpr HRESULT DXGI_ERROR_NOT_FOUND = static_cast<HRESULT>(0x887A0002);
constexpr HRESULT DXGI_ERROR_UNSUPPORTED = static_cast<HRESULT>(0x887A0004);

inline bool SUCCEEDED(HRESULT hr) {
  return hr >= 0;
}
inline bool FAILED(HRESULT hr) {
  return hr < 0;
}

constexpr UINT CP_UTF8 = 65001;
constexpr DWORD LOAD_LIBRARY_SEARCH_SYSTEM32 = 0x00000800;

struct GUID {
  uint32_t Data1;
  uint16_t Data2;
  uint16_t Data3;
  uint8_t Data4[8];
};
using IID = GUID;
using REFIID = const IID&;

inline bool operator==(const GUID& a, const GUID& b) {
  if (a.Data1 != b.Data1 || a.Data2 != b.Data2 || a.Data3 != b.Data3) return false;
  for (int i = 0; i < 8; ++i)
    if (a.Data4[i] != b.Data4[i]) return false;
  return true;
}

struct RECT {
  LONG left;
  LONG top;
  LONG right;
  LONG bottom;
};

struct LUID {
  DWORD LowPart;
  LONG HighPart;
};

using CLSID = GUID;
using REFCLSID = const CLSID&;

#define STDMETHODCALLTYPE
#define WINAPI
using LPDWORD = DWORD*;

struct IUnknown {
  virtual HRESULT QueryInterface(REFIID riid, void** object) = 0;
  virtual ULONG AddRef() = 0;
  virtual ULONG Release() = 0;
};

// --- COM -----------------------------------------------------------------
constexpr DWORD COINIT_MULTITHREADED = 0;
constexpr DWORD CLSCTX_ALL = 0x17;

HRESULT CoInitializeEx(void* reserved, DWORD coInit);
void CoUninitialize();
HRESULT CoCreateInstance(REFCLSID clsid, IUnknown* outer, DWORD context, REFIID riid, void** out);
HRESULT CoCreateFreeThreadedMarshaler(IUnknown* outer, IUnknown** marshaler);

struct IStream;
struct IMarshal : IUnknown {
  virtual HRESULT GetUnmarshalClass(REFIID riid, void* pv, DWORD destContext, void* pvDestContext,
                                    DWORD flags, CLSID* clsid) = 0;
  virtual HRESULT GetMarshalSizeMax(REFIID riid, void* pv, DWORD destContext, void* pvDestContext,
                                    DWORD flags, DWORD* size) = 0;
  virtual HRESULT MarshalInterface(IStream* stream, REFIID riid, void* pv, DWORD destContext,
                                   void* pvDestContext, DWORD flags) = 0;
  virtual HRESULT UnmarshalInterface(IStream* stream, REFIID riid, void** out) = 0;
  virtual HRESULT ReleaseMarshalData(IStream* stream) = 0;
  virtual HRESULT DisconnectObject(DWORD reserved) = 0;
};

constexpr VARTYPE VT_BLOB = 65;
struct BLOB {
  ULONG cbSize;
  BYTE* pBlobData;
};
struct PROPVARIANT {
  VARTYPE vt;
  WORD wReserved1, wReserved2, wReserved3;
  union {
    BLOB blob;
    uint64_t uhVal;
    void* pointers[2];
  };
};

// --- events, waits, processes ---------------------------------------------
constexpr DWORD INFINITE = 0xFFFFFFFF;
constexpr DWORD WAIT_OBJECT_0 = 0;
constexpr DWORD WAIT_TIMEOUT = 258;
constexpr DWORD WAIT_FAILED = 0xFFFFFFFF;
constexpr DWORD PROCESS_QUERY_LIMITED_INFORMATION = 0x1000;
constexpr DWORD MAX_PATH = 260;

struct SECURITY_ATTRIBUTES;
HANDLE CreateEventW(SECURITY_ATTRIBUTES* attributes, BOOL manualReset, BOOL initialState,
                    LPCWSTR name);
BOOL SetEvent(HANDLE event);
DWORD WaitForSingleObject(HANDLE handle, DWORD milliseconds);
DWORD WaitForMultipleObjects(DWORD count, const HANDLE* handles, BOOL waitAll, DWORD milliseconds);
BOOL CloseHandle(HANDLE handle);
DWORD GetCurrentProcessId();
HANDLE OpenProcess(DWORD access, BOOL inherit, DWORD processId);
DWORD GetLastError();
BOOL QueryFullProcessImageNameW(HANDLE process, DWORD flags, LPWSTR name, PDWORD size);

// --- Core Audio -------------------------------------------------------------
struct WAVEFORMATEX {
  WORD wFormatTag;
  WORD nChannels;
  DWORD nSamplesPerSec;
  DWORD nAvgBytesPerSec;
  WORD nBlockAlign;
  WORD wBitsPerSample;
  WORD cbSize;
};
constexpr WORD WAVE_FORMAT_IEEE_FLOAT = 3;

enum AUDCLNT_SHAREMODE { AUDCLNT_SHAREMODE_SHARED, AUDCLNT_SHAREMODE_EXCLUSIVE };
constexpr DWORD AUDCLNT_STREAMFLAGS_LOOPBACK = 0x00020000;
constexpr DWORD AUDCLNT_STREAMFLAGS_EVENTCALLBACK = 0x00040000;
constexpr DWORD AUDCLNT_STREAMFLAGS_SRC_DEFAULT_QUALITY = 0x08000000;
constexpr DWORD AUDCLNT_STREAMFLAGS_AUTOCONVERTPCM = 0x80000000;
constexpr DWORD AUDCLNT_BUFFERFLAGS_DATA_DISCONTINUITY = 0x1;
constexpr DWORD AUDCLNT_BUFFERFLAGS_SILENT = 0x2;
constexpr DWORD AUDCLNT_BUFFERFLAGS_TIMESTAMP_ERROR = 0x4;

struct IAudioClient : IUnknown {
  virtual HRESULT Initialize(AUDCLNT_SHAREMODE shareMode, DWORD streamFlags,
                             REFERENCE_TIME bufferDuration, REFERENCE_TIME periodicity,
                             const WAVEFORMATEX* format, const GUID* sessionGuid) = 0;
  virtual HRESULT Start() = 0;
  virtual HRESULT Stop() = 0;
  virtual HRESULT SetEventHandle(HANDLE event) = 0;
  virtual HRESULT GetService(REFIID riid, void** service) = 0;
};

struct IAudioCaptureClient : IUnknown {
  virtual HRESULT GetBuffer(BYTE** data, UINT32* frames, DWORD* flags, UINT64* devicePosition,
                            UINT64* qpcPosition) = 0;
  virtual HRESULT ReleaseBuffer(UINT32 frames) = 0;
  virtual HRESULT GetNextPacketSize(UINT32* frames) = 0;
};

struct IActivateAudioInterfaceAsyncOperation : IUnknown {
  virtual HRESULT GetActivateResult(HRESULT* activateResult, IUnknown** activatedInterface) = 0;
};

struct IActivateAudioInterfaceCompletionHandler : IUnknown {
  virtual HRESULT ActivateCompleted(IActivateAudioInterfaceAsyncOperation* operation) = 0;
};

HRESULT ActivateAudioInterfaceAsync(LPCWSTR deviceInterfacePath, REFIID riid,
                                    PROPVARIANT* activationParams,
                                    IActivateAudioInterfaceCompletionHandler* completionHandler,
                                    IActivateAudioInterfaceAsyncOperation** operation);

enum EDataFlow { eRender, eCapture, eAll };
enum ERole { eConsole, eMultimedia, eCommunications };
enum AudioSessionState {
  AudioSessionStateInactive = 0,
  AudioSessionStateActive = 1,
  AudioSessionStateExpired = 2
};

struct IAudioSessionControl : IUnknown {
  virtual HRESULT GetState(AudioSessionState* state) = 0;
};
struct IAudioSessionControl2 : IAudioSessionControl {
  virtual HRESULT GetProcessId(DWORD* processId) = 0;
};
struct IAudioSessionEnumerator : IUnknown {
  virtual HRESULT GetCount(int* count) = 0;
  virtual HRESULT GetSession(int index, IAudioSessionControl** session) = 0;
};
struct IAudioSessionManager2 : IUnknown {
  virtual HRESULT GetSessionEnumerator(IAudioSessionEnumerator** enumerator) = 0;
};
struct IMMDevice : IUnknown {
  virtual HRESULT Activate(REFIID iid, DWORD context, PROPVARIANT* params, void** out) = 0;
  virtual HRESULT GetId(LPWSTR* id) = 0;
};
struct IMMDeviceEnumerator : IUnknown {
  virtual HRESULT GetDefaultAudioEndpoint(EDataFlow flow, ERole role, IMMDevice** endpoint) = 0;
};

struct DXGI_ADAPTER_DESC1 {
  WCHAR Description[128];
  UINT VendorId;
  UINT DeviceId;
  UINT SubSysId;
  UINT Revision;
  SIZE_T DedicatedVideoMemory;
  SIZE_T DedicatedSystemMemory;
  SIZE_T SharedSystemMemory;
  LUID AdapterLuid;
  UINT Flags;
};

enum DXGI_MODE_ROTATION {
  DXGI_MODE_ROTATION_UNSPECIFIED = 0,
  DXGI_MODE_ROTATION_IDENTITY = 1,
  DXGI_MODE_ROTATION_ROTATE90 = 2,
  DXGI_MODE_ROTATION_ROTATE180 = 3,
  DXGI_MODE_ROTATION_ROTATE270 = 4
};

struct DXGI_OUTPUT_DESC {
  WCHAR DeviceName[32];
  RECT DesktopCoordinates;
  BOOL AttachedToDesktop;
  DXGI_MODE_ROTATION Rotation;
  HMONITOR Monitor;
};

struct IDXGIOutput : IUnknown {
  virtual HRESULT GetDesc(DXGI_OUTPUT_DESC* desc) = 0;
};

struct IDXGIAdapter : IUnknown {
  virtual HRESULT EnumOutputs(UINT index, IDXGIOutput** output) = 0;
};

struct IDXGIAdapter1 : IDXGIAdapter {
  virtual HRESULT GetDesc1(DXGI_ADAPTER_DESC1* desc) = 0;
};

struct IDXGIFactory1 : IUnknown {
  virtual HRESULT EnumAdapters1(UINT index, IDXGIAdapter1** adapter) = 0;
  virtual BOOL IsCurrent() = 0;
};

// --- monitors (user32) ------------------------------------------------------------
struct HDC__;
using HDC = HDC__*;
using LPARAM = intptr_t;
#define CALLBACK
struct MONITORINFO {
  DWORD cbSize;
  RECT rcMonitor;
  RECT rcWork;
  DWORD dwFlags;
};
struct MONITORINFOEXW : MONITORINFO {
  WCHAR szDevice[32];
};
using MONITORENUMPROC = BOOL (*)(HMONITOR monitor, HDC dc, RECT* rect, LPARAM data);
BOOL EnumDisplayMonitors(HDC dc, const RECT* clip, MONITORENUMPROC callback, LPARAM data);
BOOL GetMonitorInfoW(HMONITOR monitor, MONITORINFO* info);

struct IDXGIDevice : IUnknown {
  virtual HRESULT GetAdapter(IDXGIAdapter** adapter) = 0;
};

// {770AAE78-F26F-4DBA-A829-253C83D1B387}
constexpr IID IID_IDXGIFactory1 = {
    0x770aae78, 0xf26f, 0x4dba, {0xa8, 0x29, 0x25, 0x3c, 0x83, 0xd1, 0xb3, 0x87}};
// {29038F61-3839-4626-91FD-086879011A05}
constexpr IID IID_IDXGIAdapter1 = {
    0x29038f61, 0x3839, 0x4626, {0x91, 0xfd, 0x08, 0x68, 0x79, 0x01, 0x1a, 0x05}};
// {54EC77FA-1377-44E6-8C32-88FD5F44C84C}
constexpr IID IID_IDXGIDevice = {
    0x54ec77fa, 0x1377, 0x44e6, {0x8c, 0x32, 0x88, 0xfd, 0x5f, 0x44, 0xc8, 0x4c}};

constexpr HRESULT DXGI_ERROR_DEVICE_REMOVED = static_cast<HRESULT>(0x887A0005);
constexpr HRESULT DXGI_ERROR_DEVICE_RESET = static_cast<HRESULT>(0x887A0007);

void Sleep(DWORD milliseconds);

union LARGE_INTEGER {
  int64_t QuadPart;
};

// Direct3D 11, DXGI duplication, GDI and Media Foundation.
#include "platform/declared_media.h"

enum D3D_DRIVER_TYPE { D3D_DRIVER_TYPE_UNKNOWN = 0, D3D_DRIVER_TYPE_HARDWARE = 1 };
enum D3D_FEATURE_LEVEL { D3D_FEATURE_LEVEL_11_0 = 0xb000, D3D_FEATURE_LEVEL_11_1 = 0xb100 };
constexpr UINT D3D11_CREATE_DEVICE_BGRA_SUPPORT = 0x20;
constexpr UINT D3D11_CREATE_DEVICE_VIDEO_SUPPORT = 0x800;
constexpr UINT D3D11_SDK_VERSION = 7;

HRESULT D3D11CreateDevice(IDXGIAdapter* adapter, D3D_DRIVER_TYPE driverType, HMODULE software,
                          UINT flags, const D3D_FEATURE_LEVEL* featureLevels, UINT levelCount,
                          UINT sdkVersion, ID3D11Device** device, D3D_FEATURE_LEVEL* level,
                          ID3D11DeviceContext** immediateContext);

HRESULT CreateDXGIFactory1(REFIID riid, void** factory);
using PTIMERAPCROUTINE = void (*)(void* context, DWORD low, DWORD high);
constexpr DWORD TIMER_ALL_ACCESS = 0x1F0003;
BOOL QueryPerformanceCounter(LARGE_INTEGER* count);
BOOL QueryPerformanceFrequency(LARGE_INTEGER* frequency);
HANDLE CreateWaitableTimerExW(SECURITY_ATTRIBUTES* attributes, LPCWSTR name, DWORD flags,
                              DWORD access);
BOOL SetWaitableTimer(HANDLE timer, const LARGE_INTEGER* due, LONG period,
                      PTIMERAPCROUTINE completion, void* context, BOOL resume);

HMODULE LoadLibraryExW(LPCWSTR fileName, HANDLE reserved, DWORD flags);
HMODULE GetModuleHandleW(LPCWSTR moduleName);
FARPROC GetProcAddress(HMODULE module, LPCSTR name);

// What ntdll's RtlGetVersion fills in.
struct OSVERSIONINFOW {
  DWORD dwOSVersionInfoSize;
  DWORD dwMajorVersion;
  DWORD dwMinorVersion;
  DWORD dwBuildNumber;
  DWORD dwPlatformId;
  WCHAR szCSDVersion[128];
};

int WideCharToMultiByte(UINT codePage, DWORD flags, const WCHAR* wide, int wideCount,
                        char* multiByte, int multiByteSize, LPCSTR defaultChar,
                        BOOL* usedDefaultChar);

// --- top-level windows (user32, dwmapi) -------------------------------------------
using WPARAM = uintptr_t;
using LONG_PTR = intptr_t;
using LRESULT = intptr_t;
using DWORD_PTR = uintptr_t;
using PDWORD_PTR = DWORD_PTR*;
using WNDENUMPROC = BOOL (*)(HWND window, LPARAM data);
BOOL EnumWindows(WNDENUMPROC callback, LPARAM data);
BOOL IsWindow(HWND window);
BOOL IsWindowVisible(HWND window);
BOOL IsIconic(HWND window);
HWND GetDesktopWindow();
constexpr UINT GA_PARENT = 1;
HWND GetAncestor(HWND window, UINT flags);
int GetWindowTextW(HWND window, LPWSTR text, int maxCount);
int GetWindowTextLengthW(HWND window);
DWORD GetWindowThreadProcessId(HWND window, LPDWORD processId);
constexpr int GWL_EXSTYLE = -20;
constexpr LONG_PTR WS_EX_TOOLWINDOW = 0x00000080;
LONG_PTR GetWindowLongPtrW(HWND window, int index);
BOOL GetWindowRect(HWND window, RECT* rect);
BOOL GetClientRect(HWND window, RECT* rect);
BOOL ClientToScreen(HWND window, POINT* point);
constexpr UINT WM_GETTEXT = 0x000D;
constexpr UINT SMTO_ABORTIFHUNG = 0x0002;
LRESULT SendMessageTimeoutW(HWND window, UINT message, WPARAM wParam, LPARAM lParam, UINT flags,
                            UINT timeout, PDWORD_PTR result);
constexpr DWORD MONITOR_DEFAULTTONULL = 0;
constexpr DWORD MONITOR_DEFAULTTOPRIMARY = 1;
constexpr DWORD MONITOR_DEFAULTTONEAREST = 2;
HMONITOR MonitorFromWindow(HWND window, DWORD flags);
enum DWMWINDOWATTRIBUTE { DWMWA_EXTENDED_FRAME_BOUNDS = 9, DWMWA_CLOAKED = 14 };
HRESULT DwmGetWindowAttribute(HWND window, DWORD attribute, void* value, DWORD size);
