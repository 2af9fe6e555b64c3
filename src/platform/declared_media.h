// Declarations for the Desktop Duplication, GDI and Media Foundation path,
// for builds without the Windows SDK (part of declared_windows.h). Only the
// methods the module calls; the stand-in machine defines them.
#pragma once

// --- Direct3D 11 textures and DXGI Desktop Duplication ------------------------
enum DXGI_FORMAT { DXGI_FORMAT_UNKNOWN = 0, DXGI_FORMAT_B8G8R8A8_UNORM = 87 };
struct DXGI_SAMPLE_DESC {
  UINT Count;
  UINT Quality;
};
enum D3D11_USAGE { D3D11_USAGE_DEFAULT = 0, D3D11_USAGE_STAGING = 3 };
constexpr UINT D3D11_CPU_ACCESS_READ = 0x20000;
enum D3D11_MAP { D3D11_MAP_READ = 1 };
struct D3D11_TEXTURE2D_DESC {
  UINT Width;
  UINT Height;
  UINT MipLevels;
  UINT ArraySize;
  DXGI_FORMAT Format;
  DXGI_SAMPLE_DESC SampleDesc;
  D3D11_USAGE Usage;
  UINT BindFlags;
  UINT CPUAccessFlags;
  UINT MiscFlags;
};
struct D3D11_SUBRESOURCE_DATA {
  const void* pSysMem;
  UINT SysMemPitch;
  UINT SysMemSlicePitch;
};
struct D3D11_MAPPED_SUBRESOURCE {
  void* pData;
  UINT RowPitch;
  UINT DepthPitch;
};
struct ID3D11Resource : IUnknown {};
struct ID3D11Texture2D : ID3D11Resource {
  virtual void GetDesc(D3D11_TEXTURE2D_DESC* desc) = 0;
};
struct D3D11_BOX {
  UINT left;
  UINT top;
  UINT front;
  UINT right;
  UINT bottom;
  UINT back;
};
struct ID3D11DeviceContext : IUnknown {
  virtual void CopyResource(ID3D11Resource* destination, ID3D11Resource* source) = 0;
  virtual void CopySubresourceRegion(ID3D11Resource* destination, UINT destinationSubresource,
                                     UINT x, UINT y, UINT z, ID3D11Resource* source,
                                     UINT sourceSubresource, const D3D11_BOX* box) = 0;
  virtual void UpdateSubresource(ID3D11Resource* destination, UINT subresource,
                                 const D3D11_BOX* box, const void* data, UINT rowPitch,
                                 UINT depthPitch) = 0;
  virtual HRESULT Map(ID3D11Resource* resource, UINT subresource, D3D11_MAP type, UINT flags,
                      D3D11_MAPPED_SUBRESOURCE* mapped) = 0;
  virtual void Unmap(ID3D11Resource* resource, UINT subresource) = 0;
};
constexpr UINT D3D11_BIND_SHADER_RESOURCE = 0x8;
constexpr UINT D3D11_BIND_RENDER_TARGET = 0x20;
struct ID3D10Multithread : IUnknown {
  virtual BOOL SetMultithreadProtected(BOOL protect) = 0;
};
struct ID3D11Device : IUnknown {
  virtual HRESULT GetDeviceRemovedReason() = 0;
  virtual HRESULT CreateTexture2D(const D3D11_TEXTURE2D_DESC* desc,
                                  const D3D11_SUBRESOURCE_DATA* initial,
                                  ID3D11Texture2D** texture) = 0;
  virtual void GetImmediateContext(ID3D11DeviceContext** context) = 0;
};

struct POINT {
  LONG x;
  LONG y;
};
struct DXGI_OUTDUPL_POINTER_POSITION {
  POINT Position;
  BOOL Visible;
};
struct DXGI_OUTDUPL_FRAME_INFO {
  LARGE_INTEGER LastPresentTime;
  LARGE_INTEGER LastMouseUpdateTime;
  UINT AccumulatedFrames;
  BOOL RectsCoalesced;
  BOOL ProtectedContentMaskedOut;
  DXGI_OUTDUPL_POINTER_POSITION PointerPosition;
  UINT TotalMetadataBufferSize;
  UINT PointerShapeBufferSize;
};
struct DXGI_MODE_DESC {
  UINT Width;
  UINT Height;
  DXGI_FORMAT Format;
};
struct DXGI_OUTDUPL_DESC {
  DXGI_MODE_DESC ModeDesc;
  DXGI_MODE_ROTATION Rotation;
  BOOL DesktopImageInSystemMemory;
};
constexpr UINT DXGI_OUTDUPL_POINTER_SHAPE_TYPE_MONOCHROME = 1;
constexpr UINT DXGI_OUTDUPL_POINTER_SHAPE_TYPE_COLOR = 2;
constexpr UINT DXGI_OUTDUPL_POINTER_SHAPE_TYPE_MASKED_COLOR = 4;
struct DXGI_OUTDUPL_POINTER_SHAPE_INFO {
  UINT Type;
  UINT Width;
  UINT Height;
  UINT Pitch;
  POINT HotSpot;
};
struct IDXGIResource : IUnknown {};
struct IDXGIOutputDuplication : IUnknown {
  virtual void GetDesc(DXGI_OUTDUPL_DESC* desc) = 0;
  virtual HRESULT AcquireNextFrame(UINT timeoutMs, DXGI_OUTDUPL_FRAME_INFO* info,
                                   IDXGIResource** resource) = 0;
  virtual HRESULT GetFramePointerShape(UINT bufferSize, void* buffer, UINT* requiredSize,
                                       DXGI_OUTDUPL_POINTER_SHAPE_INFO* info) = 0;
  virtual HRESULT ReleaseFrame() = 0;
};
struct IDXGIOutput1 : IDXGIOutput {
  virtual HRESULT DuplicateOutput(IUnknown* device, IDXGIOutputDuplication** duplication) = 0;
};

// --- GDI ------------------------------------------------------------------------
struct HWND__;
using HWND = HWND__*;
struct HGDIOBJ__;
using HGDIOBJ = HGDIOBJ__*;
using HBITMAP = HGDIOBJ;
struct BITMAPINFOHEADER {
  DWORD biSize;
  LONG biWidth;
  LONG biHeight;
  WORD biPlanes;
  WORD biBitCount;
  DWORD biCompression;
  DWORD biSizeImage;
  LONG biXPelsPerMeter;
  LONG biYPelsPerMeter;
  DWORD biClrUsed;
  DWORD biClrImportant;
};
struct RGBQUAD {
  BYTE rgbBlue, rgbGreen, rgbRed, rgbReserved;
};
struct BITMAPINFO {
  BITMAPINFOHEADER bmiHeader;
  RGBQUAD bmiColors[1];
};
constexpr DWORD BI_RGB = 0;
constexpr UINT DIB_RGB_COLORS = 0;
constexpr DWORD SRCCOPY = 0x00CC0020;
constexpr DWORD CAPTUREBLT = 0x40000000;
HDC GetDC(HWND window);
int ReleaseDC(HWND window, HDC dc);
HDC CreateCompatibleDC(HDC dc);
BOOL DeleteDC(HDC dc);
HBITMAP CreateDIBSection(HDC dc, const BITMAPINFO* info, UINT usage, void** bits, HANDLE section,
                         DWORD offset);
HGDIOBJ SelectObject(HDC dc, HGDIOBJ object);
BOOL DeleteObject(HGDIOBJ object);
BOOL BitBlt(HDC destination, int x, int y, int width, int height, HDC source, int sourceX,
            int sourceY, DWORD rop);
BOOL GdiFlush();

// --- the mouse pointer ----------------------------------------------------------
struct HICON__;
using HICON = HICON__*;
using HCURSOR = HICON;
struct HBRUSH__;
using HBRUSH = HBRUSH__*;
struct CURSORINFO {
  DWORD cbSize;
  DWORD flags;
  HCURSOR hCursor;
  POINT ptScreenPos;
};
constexpr DWORD CURSOR_SHOWING = 0x1;
struct ICONINFO {
  BOOL fIcon;
  DWORD xHotspot;
  DWORD yHotspot;
  HBITMAP hbmMask;
  HBITMAP hbmColor;
};
constexpr UINT DI_NORMAL = 0x3;
struct BITMAP {
  LONG bmType;
  LONG bmWidth;
  LONG bmHeight;
  LONG bmWidthBytes;
  WORD bmPlanes;
  WORD bmBitsPixel;
  void* bmBits;
};
int GetObjectW(HGDIOBJ object, int size, void* out);
BOOL GetCursorInfo(CURSORINFO* info);
BOOL GetIconInfo(HICON icon, ICONINFO* info);
BOOL DrawIconEx(HDC dc, int left, int top, HICON icon, int width, int height, UINT step,
                HBRUSH flickerFree, UINT flags);

// --- Media Foundation -------------------------------------------------------------
using REFGUID = const GUID&;
using UINT8 = uint8_t;
using LONGLONG = int64_t;
using ULONG_PTR = uintptr_t;
using MediaEventType = DWORD;
constexpr DWORD CLSCTX_INPROC_SERVER = 0x1;
constexpr VARTYPE VT_BOOL = 11;
constexpr VARTYPE VT_UI4 = 19;
using VARIANT_BOOL = int16_t;
constexpr VARIANT_BOOL VARIANT_TRUE = -1;
struct VARIANT {
  VARTYPE vt;
  WORD wReserved1, wReserved2, wReserved3;
  union {
    ULONG ulVal;
    VARIANT_BOOL boolVal;
    uint64_t ullVal;
  };
};

struct IMFAttributes : IUnknown {
  virtual HRESULT GetUINT32(REFGUID key, UINT32* value) = 0;
  virtual HRESULT GetUINT64(REFGUID key, UINT64* value) = 0;
  virtual HRESULT GetGUID(REFGUID key, GUID* value) = 0;
  virtual HRESULT GetBlobSize(REFGUID key, UINT32* size) = 0;
  virtual HRESULT GetBlob(REFGUID key, UINT8* buffer, UINT32 size, UINT32* written) = 0;
  virtual HRESULT GetAllocatedString(REFGUID key, LPWSTR* value, UINT32* length) = 0;
  virtual HRESULT SetUINT32(REFGUID key, UINT32 value) = 0;
  virtual HRESULT SetUINT64(REFGUID key, UINT64 value) = 0;
  virtual HRESULT SetGUID(REFGUID key, REFGUID value) = 0;
  virtual HRESULT SetBlob(REFGUID key, const UINT8* buffer, UINT32 size) = 0;
};
struct IMFMediaType : IMFAttributes {};
struct IMFMediaBuffer : IUnknown {
  virtual HRESULT Lock(BYTE** data, DWORD* maxLength, DWORD* currentLength) = 0;
  virtual HRESULT Unlock() = 0;
  virtual HRESULT GetCurrentLength(DWORD* length) = 0;
  virtual HRESULT SetCurrentLength(DWORD length) = 0;
  virtual HRESULT GetMaxLength(DWORD* length) = 0;
};
struct IMFSample : IMFAttributes {
  virtual HRESULT GetSampleTime(LONGLONG* time) = 0;
  virtual HRESULT SetSampleTime(LONGLONG time) = 0;
  virtual HRESULT SetSampleDuration(LONGLONG duration) = 0;
  virtual HRESULT AddBuffer(IMFMediaBuffer* buffer) = 0;
  virtual HRESULT ConvertToContiguousBuffer(IMFMediaBuffer** buffer) = 0;
};
struct IMFMediaEvent : IMFAttributes {
  virtual HRESULT GetType(MediaEventType* type) = 0;
  virtual HRESULT GetStatus(HRESULT* status) = 0;
};
struct IMFMediaEventGenerator : IUnknown {
  virtual HRESULT GetEvent(DWORD flags, IMFMediaEvent** event) = 0;
};
struct IMFShutdown : IUnknown {
  virtual HRESULT Shutdown() = 0;
};
struct IMFActivate : IMFAttributes {
  virtual HRESULT ActivateObject(REFIID riid, void** object) = 0;
  virtual HRESULT ShutdownObject() = 0;
};
struct IMFDXGIDeviceManager : IUnknown {
  virtual HRESULT ResetDevice(IUnknown* device, UINT resetToken) = 0;
};
struct ICodecAPI : IUnknown {
  virtual HRESULT IsSupported(const GUID* api) = 0; // S_OK, or S_FALSE when not supported
  virtual HRESULT IsModifiable(const GUID* api) = 0;
  virtual HRESULT GetParameterRange(const GUID* api, VARIANT* low, VARIANT* high,
                                    VARIANT* step) = 0;
  virtual HRESULT GetParameterValues(const GUID* api, VARIANT** values, ULONG* count) = 0;
  virtual HRESULT GetDefaultValue(const GUID* api, VARIANT* value) = 0;
  virtual HRESULT GetValue(const GUID* api, VARIANT* value) = 0;
  virtual HRESULT SetValue(const GUID* api, VARIANT* value) = 0;
};
struct MFARGB {
  BYTE rgbBlue, rgbGreen, rgbRed, rgbAlpha;
};
// The video processor's placement of its picture in the output frame.
struct IMFVideoProcessorControl : IUnknown {
  virtual HRESULT SetBorderColor(MFARGB* color) = 0;
  virtual HRESULT SetSourceRectangle(RECT* rect) = 0;
  virtual HRESULT SetDestinationRectangle(RECT* rect) = 0;
};

struct MFT_OUTPUT_STREAM_INFO {
  DWORD dwFlags;
  DWORD cbSize;
  DWORD cbAlignment;
};
struct IMFCollection : IUnknown {};
struct MFT_OUTPUT_DATA_BUFFER {
  DWORD dwStreamID;
  IMFSample* pSample;
  DWORD dwStatus;
  IMFCollection* pEvents;
};
enum MFT_MESSAGE_TYPE {
  MFT_MESSAGE_COMMAND_FLUSH = 0,
  MFT_MESSAGE_COMMAND_DRAIN = 1,
  MFT_MESSAGE_SET_D3D_MANAGER = 2,
  MFT_MESSAGE_NOTIFY_BEGIN_STREAMING = 0x10000000,
  MFT_MESSAGE_NOTIFY_END_STREAMING = 0x10000001,
  MFT_MESSAGE_NOTIFY_END_OF_STREAM = 0x10000002,
  MFT_MESSAGE_NOTIFY_START_OF_STREAM = 0x10000003,
};
struct IMFTransform : IUnknown {
  virtual HRESULT GetAttributes(IMFAttributes** attributes) = 0;
  virtual HRESULT GetOutputStreamInfo(DWORD stream, MFT_OUTPUT_STREAM_INFO* info) = 0;
  virtual HRESULT GetInputStreamAttributes(DWORD stream, IMFAttributes** attributes) = 0;
  virtual HRESULT GetOutputStreamAttributes(DWORD stream, IMFAttributes** attributes) = 0;
  virtual HRESULT GetOutputAvailableType(DWORD stream, DWORD index, IMFMediaType** type) = 0;
  virtual HRESULT SetInputType(DWORD stream, IMFMediaType* type, DWORD flags) = 0;
  virtual HRESULT SetOutputType(DWORD stream, IMFMediaType* type, DWORD flags) = 0;
  virtual HRESULT GetOutputCurrentType(DWORD stream, IMFMediaType** type) = 0;
  virtual HRESULT ProcessMessage(MFT_MESSAGE_TYPE message, ULONG_PTR param) = 0;
  virtual HRESULT ProcessInput(DWORD stream, IMFSample* sample, DWORD flags) = 0;
  virtual HRESULT ProcessOutput(DWORD flags, DWORD count, MFT_OUTPUT_DATA_BUFFER* buffers,
                                DWORD* status) = 0;
};

struct MFT_REGISTER_TYPE_INFO {
  GUID guidMajorType;
  GUID guidSubtype;
};
HRESULT MFStartup(ULONG version, DWORD flags);
HRESULT MFShutdown();
HRESULT MFCreateMediaType(IMFMediaType** type);
HRESULT MFCreateSample(IMFSample** sample);
HRESULT MFCreateMemoryBuffer(DWORD maxLength, IMFMediaBuffer** buffer);
HRESULT MFTEnumEx(GUID category, UINT32 flags, const MFT_REGISTER_TYPE_INFO* input,
                  const MFT_REGISTER_TYPE_INFO* output, IMFActivate*** activates, UINT32* count);
HRESULT MFCreateAttributes(IMFAttributes** attributes, UINT32 initialSize);
HRESULT MFTGetInfo(CLSID clsid, LPWSTR* name, MFT_REGISTER_TYPE_INFO** inputTypes,
                   UINT32* inputCount, MFT_REGISTER_TYPE_INFO** outputTypes, UINT32* outputCount,
                   IMFAttributes** attributes);
HRESULT MFCreateDXGIDeviceManager(UINT* resetToken, IMFDXGIDeviceManager** manager);
HRESULT MFCreateDXGISurfaceBuffer(REFIID riid, IUnknown* surface, UINT subresource,
                                  BOOL bottomUpWhenLinear, IMFMediaBuffer** buffer);
void CoTaskMemFree(void* memory);
