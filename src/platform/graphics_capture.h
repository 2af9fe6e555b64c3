// Windows.Graphics.Capture, as far as a window's capture uses it: its
// Windows Runtime interfaces declared by us in their ABI (IInspectable's
// three methods after IUnknown's, then each interface's own in metadata
// order), and the functions that reach them (combase.dll's activation and
// strings, d3d11.dll's Direct3D device wrapper), looked up at run time: a
// system without them (before Windows 10 1903, Wine) captures windows by GDI.
#pragma once

#include "platform/os.h"

#include <cstdint>

namespace tarvim {
namespace wgc {

using HString = struct HStringOpaque*;
using Boolean = uint8_t;  // the Windows Runtime's boolean
using TimeSpan = int64_t; // 100 ns units
struct SizeInt32 {
  int32_t Width;
  int32_t Height;
};
struct EventToken {
  int64_t value;
};

// DirectXPixelFormat.B8G8R8A8UIntNormalized (DXGI_FORMAT_B8G8R8A8_UNORM).
constexpr int32_t kPixelFormatBgra8 = 87;

struct Inspectable : IUnknown {
  virtual HRESULT STDMETHODCALLTYPE GetIids(ULONG* count, IID** iids) = 0;
  virtual HRESULT STDMETHODCALLTYPE GetRuntimeClassName(HString* name) = 0;
  virtual HRESULT STDMETHODCALLTYPE GetTrustLevel(int32_t* level) = 0;
};

// Windows.Foundation.IClosable.
struct Closable : Inspectable {
  virtual HRESULT STDMETHODCALLTYPE Close() = 0;
};

// Windows.Graphics.Capture.IGraphicsCaptureItem.
struct CaptureItem : Inspectable {
  virtual HRESULT STDMETHODCALLTYPE get_DisplayName(HString* name) = 0;
  virtual HRESULT STDMETHODCALLTYPE get_Size(SizeInt32* size) = 0;
  virtual HRESULT STDMETHODCALLTYPE add_Closed(IUnknown* handler, EventToken* token) = 0;
  virtual HRESULT STDMETHODCALLTYPE remove_Closed(EventToken token) = 0;
};

// IGraphicsCaptureItemInterop, of the item's activation factory.
struct CaptureItemInterop : IUnknown {
  virtual HRESULT STDMETHODCALLTYPE CreateForWindow(HWND window, REFIID riid, void** item) = 0;
  virtual HRESULT STDMETHODCALLTYPE CreateForMonitor(HMONITOR monitor, REFIID riid,
                                                     void** item) = 0;
};

// Windows.Graphics.DirectX.Direct3D11.IDirect3DDxgiInterfaceAccess, of a
// frame's surface: its ID3D11Texture2D.
struct DxgiInterfaceAccess : IUnknown {
  virtual HRESULT STDMETHODCALLTYPE GetInterface(REFIID riid, void** object) = 0;
};

// IDirect3D11CaptureFrame.
struct CaptureFrame : Inspectable {
  virtual HRESULT STDMETHODCALLTYPE get_Surface(Inspectable** surface) = 0;
  virtual HRESULT STDMETHODCALLTYPE get_SystemRelativeTime(TimeSpan* time) = 0;
  virtual HRESULT STDMETHODCALLTYPE get_ContentSize(SizeInt32* size) = 0;
};

struct CaptureSession;

// IDirect3D11CaptureFramePool.
struct CaptureFramePool : Inspectable {
  virtual HRESULT STDMETHODCALLTYPE Recreate(Inspectable* device, int32_t pixelFormat,
                                             int32_t buffers, SizeInt32 size) = 0;
  virtual HRESULT STDMETHODCALLTYPE TryGetNextFrame(CaptureFrame** frame) = 0;
  virtual HRESULT STDMETHODCALLTYPE add_FrameArrived(IUnknown* handler, EventToken* token) = 0;
  virtual HRESULT STDMETHODCALLTYPE remove_FrameArrived(EventToken token) = 0;
  virtual HRESULT STDMETHODCALLTYPE CreateCaptureSession(CaptureItem* item,
                                                         CaptureSession** session) = 0;
  virtual HRESULT STDMETHODCALLTYPE get_DispatcherQueue(IUnknown** queue) = 0;
};

// IDirect3D11CaptureFramePoolStatics2: a pool whose frames arrive on the
// system's own threads, for a caller without a dispatcher queue.
struct CaptureFramePoolStatics2 : Inspectable {
  virtual HRESULT STDMETHODCALLTYPE CreateFreeThreaded(Inspectable* device, int32_t pixelFormat,
                                                       int32_t buffers, SizeInt32 size,
                                                       CaptureFramePool** pool) = 0;
};

// IGraphicsCaptureSession, and what later builds added to it.
struct CaptureSession : Inspectable {
  virtual HRESULT STDMETHODCALLTYPE StartCapture() = 0;
};
struct CaptureSession2 : Inspectable { // build 19041
  virtual HRESULT STDMETHODCALLTYPE get_IsCursorCaptureEnabled(Boolean* value) = 0;
  virtual HRESULT STDMETHODCALLTYPE put_IsCursorCaptureEnabled(Boolean value) = 0;
};
struct CaptureSession3 : Inspectable { // build 20348
  virtual HRESULT STDMETHODCALLTYPE get_IsBorderRequired(Boolean* value) = 0;
  virtual HRESULT STDMETHODCALLTYPE put_IsBorderRequired(Boolean value) = 0;
};
struct CaptureSession5 : Inspectable { // build 26100
  virtual HRESULT STDMETHODCALLTYPE get_MinUpdateInterval(TimeSpan* value) = 0;
  virtual HRESULT STDMETHODCALLTYPE put_MinUpdateInterval(TimeSpan value) = 0;
};
struct CaptureSessionStatics : Inspectable {
  virtual HRESULT STDMETHODCALLTYPE IsSupported(Boolean* supported) = 0;
};

// Windows.Foundation.AsyncStatus.
constexpr int32_t kAsyncCompleted = 1;

// Windows.Security.Authorization.AppCapabilityAccess.AppCapabilityAccessStatus.
constexpr int32_t kAccessAllowed = 4;

struct AccessStatusOperation;
// IAsyncOperationCompletedHandler<AppCapabilityAccessStatus>: a delegate,
// called once on a thread of the system's when the operation ends.
struct AccessStatusCompletedHandler : IUnknown {
  virtual HRESULT STDMETHODCALLTYPE Invoke(AccessStatusOperation* operation, int32_t status) = 0;
};
// IAsyncOperation<AppCapabilityAccessStatus>. A handler given to an
// operation that has ended already is called at once, inside put_Completed.
struct AccessStatusOperation : Inspectable {
  virtual HRESULT STDMETHODCALLTYPE put_Completed(AccessStatusCompletedHandler* handler) = 0;
  virtual HRESULT STDMETHODCALLTYPE get_Completed(AccessStatusCompletedHandler** handler) = 0;
  virtual HRESULT STDMETHODCALLTYPE GetResults(int32_t* status) = 0;
};

// GraphicsCaptureAccessKind.Borderless.
constexpr int32_t kAccessKindBorderless = 0;
// IGraphicsCaptureAccessStatics (build 20348): asks the user's consent for
// what a capture may do only with it, such as leaving out the border.
struct CaptureAccessStatics : Inspectable {
  virtual HRESULT STDMETHODCALLTYPE RequestAccessAsync(int32_t kind,
                                                       AccessStatusOperation** operation) = 0;
};

// = IID___x_ABI_CWindows_CFoundation_CIClosable, not in mingw-w64's headers that
// compile as C++ (windows.foundation.h does not)
constexpr IID kIidClosable = {
    0x30d5a829, 0x7fa4, 0x4026, {0x83, 0xbb, 0xd7, 0x5b, 0xae, 0x4e, 0xa9, 0x9e}};
// = IID___x_ABI_CWindows_CGraphics_CCapture_CIGraphicsCaptureItem, not in mingw-w64's headers
constexpr IID kIidCaptureItem = {
    0x79c3f95b, 0x31f7, 0x4ec2, {0xa4, 0x64, 0x63, 0x2e, 0xf5, 0xd3, 0x07, 0x60}};
// = IGraphicsCaptureItemInterop's IID (windows.graphics.capture.interop.h), not in mingw-w64's
// headers
constexpr IID kIidCaptureItemInterop = {
    0x3628e81b, 0x3cac, 0x4c60, {0xb7, 0xf4, 0x23, 0xce, 0x0e, 0x0c, 0x33, 0x56}};
// = IDirect3DDxgiInterfaceAccess's IID (windows.graphics.directx.direct3d11.interop.h), not in
// mingw-w64's headers
constexpr IID kIidDxgiInterfaceAccess = {
    0xa9b3d012, 0x3df2, 0x4ee3, {0xb8, 0xd1, 0x86, 0x95, 0xf4, 0x57, 0xd3, 0xc1}};
// = IID___x_ABI_CWindows_CGraphics_CCapture_CIDirect3D11CaptureFramePoolStatics2, not in
// mingw-w64's headers
constexpr IID kIidCaptureFramePoolStatics2 = {
    0x589b103f, 0x6bbc, 0x5df5, {0xa9, 0x91, 0x02, 0xe2, 0x8b, 0x3b, 0x66, 0xd5}};
// = IID___x_ABI_CWindows_CGraphics_CCapture_CIGraphicsCaptureSession2, not in mingw-w64's headers
constexpr IID kIidCaptureSession2 = {
    0x2c39ae40, 0x7d2e, 0x5044, {0x80, 0x4e, 0x8b, 0x67, 0x99, 0xd4, 0xcf, 0x9e}};
// = IID___x_ABI_CWindows_CGraphics_CCapture_CIGraphicsCaptureSession3, not in mingw-w64's headers
constexpr IID kIidCaptureSession3 = {
    0xf2cdd966, 0x22ae, 0x5ea1, {0x95, 0x96, 0x3a, 0x28, 0x93, 0x44, 0xc3, 0xbe}};
// = IID___x_ABI_CWindows_CGraphics_CCapture_CIGraphicsCaptureSession5, not in mingw-w64's headers
constexpr IID kIidCaptureSession5 = {
    0x67c0ea62, 0x1f85, 0x5061, {0x92, 0x5a, 0x23, 0x9b, 0xe0, 0xac, 0x09, 0xcb}};
// = IID___FIAsyncOperationCompletedHandler_1_Windows__CSecurity__CAuthorization__CAppCapabilityAccess__CAppCapabilityAccessStatus,
// not in mingw-w64's headers: the parameterized interface's IID, derived
// from its signature as the Windows Runtime derives every one
constexpr IID kIidAccessStatusCompletedHandler = {
    0x6ea0f2e9, 0xbc97, 0x58e8, {0xa3, 0xa6, 0xc8, 0x29, 0xb9, 0xe5, 0xf2, 0xaa}};
// = IID___x_ABI_CWindows_CGraphics_CCapture_CIGraphicsCaptureAccessStatics, not in mingw-w64's
// headers
constexpr IID kIidCaptureAccessStatics = {
    0x743ed370, 0x06ec, 0x5040, {0xa5, 0x8a, 0x90, 0x1f, 0x0f, 0x75, 0x70, 0x95}};
// = IID___x_ABI_CWindows_CGraphics_CCapture_CIGraphicsCaptureSessionStatics, not in mingw-w64's
// headers
constexpr IID kIidCaptureSessionStatics = {
    0x2224a540, 0x5974, 0x49aa, {0xb2, 0x32, 0x08, 0x82, 0x53, 0x6f, 0x4c, 0xb5}};

constexpr LPCWSTR kItemClass = L"Windows.Graphics.Capture.GraphicsCaptureItem";
constexpr LPCWSTR kFramePoolClass = L"Windows.Graphics.Capture.Direct3D11CaptureFramePool";
constexpr LPCWSTR kSessionClass = L"Windows.Graphics.Capture.GraphicsCaptureSession";
constexpr LPCWSTR kAccessClass = L"Windows.Graphics.Capture.GraphicsCaptureAccess";

struct Functions {
  HRESULT(WINAPI* RoGetActivationFactory)(HString classId, REFIID iid, void** factory) = nullptr;
  HRESULT(WINAPI* WindowsCreateString)(LPCWSTR text, UINT32 length, HString* string) = nullptr;
  HRESULT(WINAPI* WindowsDeleteString)(HString string) = nullptr;
  // The Windows Runtime's Direct3D device over a DXGI device.
  HRESULT(WINAPI* CreateDirect3D11DeviceFromDXGIDevice)
  (IDXGIDevice* device, Inspectable** graphicsDevice) = nullptr;
};

// Looked up once per process; null where one of them is missing.
const Functions* functions();

// The activation factory (or statics) of a Windows Runtime class, as `iid`.
HRESULT activationFactory(LPCWSTR className, REFIID iid, void** factory);

} // namespace wgc
} // namespace tarvim
