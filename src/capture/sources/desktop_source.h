// The picture of one monitor, or of one window's client area, for the Media
// Foundation path. A monitor: Desktop Duplication where the session has it,
// GDI (BitBlt from the desktop's DC into a DIB section) where it does not.
// A window: Windows.Graphics.Capture (sources/window_graphics_capture.h)
// where the system has it, GDI from the window's DC (sources/window_gdi.h)
// where it does not.
#pragma once

#include "addon/error_kind.h"
#include "amf/gpu.h"
#include "capture/compositor/pointer.h"
#include "capture/compositor/pointer_texture.h"
#include "capture/compositor/pooled_buffer.h"
#include "capture/decisions.h"
#include "platform/com_ref.h"
#include "platform/graphics_capture.h"
#include "platform/os.h"

#include <atomic>
#include <cstdint>
#include <vector>

namespace tarvim {

enum class DesktopKind { Duplication, Gdi, WindowGraphicsCapture, WindowGdi };

// A window's capture by Windows.Graphics.Capture: its item, a free-threaded
// frame pool on the source's device and the session; the client area of
// the latest frame kept in `client` (a frame comes only when the window
// changes, and the picture must outlive it). A frame whose client area
// could not be copied out yet is `held` (one of the pool's buffers) and
// tried again on the next take.
struct WindowGraphicsCapture {
  ComRef<wgc::Inspectable> device; // the Windows Runtime's wrapper of `DesktopSource::device`
  ComRef<wgc::CaptureItem> item;
  ComRef<wgc::CaptureFramePool> pool;
  ComRef<wgc::CaptureSession> session;
  ComRef<wgc::CaptureFrame> held;
  wgc::SizeInt32 poolSize{0, 0};
  ComRef<ID3D11Texture2D> client;
  bool pending = false;         // `client` holds a picture not yet handed over (after a resize)
  bool cursorByCapture = false; // the session draws the pointer itself
  bool borderShown = false;     // the system draws its border around the window
};

struct SharedDuplication;
struct SharedWindowCapture;

struct DesktopSource {
  MonitorRecord monitor;
  DesktopKind kind = DesktopKind::Duplication;
  // A window's client area instead of the monitor (set before opening; the
  // monitor is then the one it is mostly on). `windowClosed`: it is gone,
  // and the stream ends.
  HWND window = nullptr;
  bool windowClosed = false;
  int32_t fps = 60; // a window capture's pace (its minimum update interval)
  // The stream's run flag: a wait while the source opens ends on a stop.
  const std::atomic<bool>* running = nullptr;
  WindowGraphicsCapture graphicsCapture;
  // Duplication: a device on the monitor's adapter, the output, its
  // duplication, and a staging copy of the desktop image the CPU can read.
  ComRef<ID3D11Device> device;
  ComRef<ID3D11DeviceContext> context;
  ComRef<IDXGIOutput1> output;
  ComRef<IDXGIOutputDuplication> duplication;
  ComRef<ID3D11Texture2D> staging;
  // GDI: the screen's (or the window's) DC, a memory DC and the DIB section
  // selected into it.
  HDC screenDc = nullptr;
  HDC memoryDc = nullptr;
  HBITMAP dib = nullptr;
  HGDIOBJ replaced = nullptr; // what the memory DC held before the DIB
  void* dibBits = nullptr;
  // A monitor's GDI pictures at their own size (handsOverDibs): BitBlt
  // writes into one of two more DIB sections, the one nobody else holds,
  // and the video processor takes its memory as it is; `handed` is the
  // latest picture (held here too, so the next BitBlt goes to the other).
  ComRef<PooledBuffer> dibPictures[2];
  ComRef<PooledBuffer> handed;
  // The desktop's size, and the size of the pictures it delivers (BGRA, top
  // row first, pictureWidth x 4 bytes a row): the desktop's unless it was
  // asked to scale (scalePictures), and then the desktop goes into `placed`
  // of the picture, black around it.
  int32_t width = 0;
  int32_t height = 0;
  int32_t pictureWidth = 0;
  int32_t pictureHeight = 0;
  bool scaled = false;
  PictureRect placed{0, 0, 0, 0};
  // The part of the desktop the stream captures, from the desktop's top
  // left corner (set before opening; width 0: all of it). With
  // `cropsItself` the pictures hold only it (GDI copies only it; a
  // duplication crops its copy in memory); otherwise they hold the whole
  // desktop and the video processor crops them.
  PictureRect region{0, 0, 0, 0};
  bool cropsItself = false;
  // How far the output is turned clockwise (0, 90, 180, 270). A
  // duplication's image is then in the panel's orientation and is turned
  // upright while copied into the picture (through `upright` when the
  // picture is also scaled); GDI's desktop is upright already.
  int32_t rotation = 0;
  std::vector<uint8_t> upright;
  // A duplication just made: its first frame is taken even without a
  // present time (Windows may give it none).
  bool firstFrame = false;
  // The desktop is a secure one (locked, a UAC prompt): DuplicateOutput
  // refuses it (E_ACCESSDENIED) until it is gone; black pictures meanwhile.
  bool unavailable = false;
  bool availabilityChanged = false; // since the last picture
  bool lostAgain = false;           // the last take found the duplication lost (and made it again)
  std::vector<uint8_t> black;
  // The mouse pointer, drawn into the pictures when `drawPointer` (set
  // before opening): as the duplication's frames describe it, or by GDI.
  bool drawPointer = false;
  PointerState pointer;
  PointerTexture pointerTexture; // for pictures copied into a texture
  int64_t devices = 0;           // devices made so far: a new number is a new device
  // A monitor's duplication is one per output per process: every stream of
  // it takes its pictures from one (sources/shared_duplication.h), `device`
  // borrowed from there, and `seen` the number of its latest picture.
  SharedDuplication* shared = nullptr;
  uint64_t seen = 0;
  // The shared duplication's own record (`ownsDuplication`): the pointer is
  // followed but not drawn, while a stream draws it (`followsPointer`);
  // `pointerOnly`: its latest new picture is the desktop as before, only
  // the pointer moved.
  bool ownsDuplication = false;
  bool followsPointer = false;
  bool pointerOnly = false;
  // A window's capture is one for every stream of it
  // (sources/shared_window_capture.h): `sharedWindow` is it, `seen` the
  // number of the latest picture, and with `borrowsDevice` `device` is the
  // capture's. Its own record `ownsWindowCapture`.
  SharedWindowCapture* sharedWindow = nullptr;
  bool borrowsDevice = false;
  bool ownsWindowCapture = false;
  bool hasPicture = false; // a picture was delivered since the last size change
  // The call that failed last, its result, and the kind of failure it is.
  const char* failedCall = nullptr;
  HRESULT failure = S_OK;
  ErrorKind failedKind = ErrorKind::Platform;
};

// Opens the monitor's source: duplication, or GDI where duplication is not
// available here (E_NOTIMPL, DXGI_ERROR_UNSUPPORTED,
// DXGI_ERROR_NOT_CURRENTLY_AVAILABLE, a session without it). With `window`
// set: the window's capture (Windows.Graphics.Capture, else GDI), at its
// client area's size. False when none opens (`failedCall`, `failure` say
// why).
bool openDesktopSource(DesktopSource& source, const MonitorRecord& monitor);

enum class DesktopFrame {
  New,    // `picture` holds a new picture (`availabilityChanged` says whether the desktop came or
          // went)
  Same,   // nothing new on the screen (or only a pointer that is not drawn moved)
  Failed, // `failedCall`, `failure`
  Resized // the desktop changed size: `width`, `height` are the new ones, no picture yet
};

// The bytes of one picture.
inline size_t pictureBytes(const DesktopSource& source) {
  return static_cast<size_t>(source.pictureWidth) * static_cast<size_t>(source.pictureHeight) * 4;
}

// Takes what the screen shows now, without waiting, into `picture` (at least
// pictureBytes long), or for a duplication copies it on the GPU into
// `texture` (of the desktop's size, only for an output that is not
// rotated) when one is given; either is left as it
// was when nothing is new. `presentTicks` is
// the performance-counter time of the present that made a new picture, or 0
// when the source does not know it. A lost duplication
// (DXGI_ERROR_ACCESS_LOST: a mode change, a desktop switch) or a lost device
// is made again here.
DesktopFrame takeDesktopFrame(DesktopSource& source, int64_t& presentTicks, uint8_t* picture,
                              ID3D11Texture2D* texture);

// Whether the source's pictures are handed over in its own memory
// (`handed`) rather than copied into the one given to takeDesktopFrame
// (then null): GDI of a monitor, not scaled.
inline bool handsOverDibs(const DesktopSource& source) {
  return source.kind == DesktopKind::Gdi && !source.scaled;
}

// Makes the source deliver its pictures at `size`, the desktop in `into`
// of them (each pixel the mean of the desktop's under it) and black around it: where
// the video processor cannot scale (Wine's does not) or place its picture.
// At the desktop's own size again when `size` is 0 x 0.
void scalePictures(DesktopSource& source, FrameSize size, PictureRect into);

// Whether the source's pictures hold only its region (`crop`) or the whole
// desktop; GDI's always hold only the region. Undoes any scaling.
void cropPictures(DesktopSource& source, bool crop);

// The part of the desktop the pictures show: the region where the source
// crops, else the whole desktop; of a window, its client area cropped to
// even sides.
PictureRect pictureArea(const DesktopSource& source);

// Everything the source holds, released once.
void closeDesktopSource(DesktopSource& source);

const char* desktopKindName(DesktopKind kind);

// Shared by the sources of this record (desktop_source.cc defines them).
bool failedWith(DesktopSource& source, const char* call, HRESULT hr,
                ErrorKind kind = ErrorKind::Platform);
void resizePicture(DesktopSource& source, int32_t width, int32_t height);
// A DIB section of the picture area's size, selected into the memory DC.
bool makeDib(DesktopSource& source);
void closeDib(DesktopSource& source);
// The rows of the picture's area (`rows` at its top left pixel, `pitch`
// bytes apart) into the picture, scaled where asked (scalePictures).
void copyRows(const DesktopSource& source, const uint8_t* rows, size_t pitch, uint8_t* picture);
// The pointer onto a picture in memory, where it is drawn.
void drawPointerInPicture(const DesktopSource& source, uint8_t* picture);
// Black pictures until the first one (a window minimized at the start).
DesktopFrame blackUntilFirst(DesktopSource& source, uint8_t* picture, ID3D11Texture2D* texture);

// Why a window capture ends: the window was closed.
constexpr const char* kWindowClosed = "Janela fechada";
// = HRESULT_FROM_WIN32(ERROR_INVALID_WINDOW_HANDLE)
constexpr HRESULT kInvalidWindowHandle = static_cast<HRESULT>(0x80070578);

} // namespace tarvim
