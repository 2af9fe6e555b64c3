// The machine a test asks the stand-ins to be, read once per process from the
// file named by TARVIM_SIM_SCENARIO ("default" selects the embedded machine).
// The format is documented in test/README.md.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace sim {

struct ScriptedOutput {
  std::u16string deviceName; // \\.\DISPLAY1 for the first output of the scenario, and so on
  bool attached = true;
  int32_t left = 0;
  int32_t top = 0;
  int32_t width = 1920;
  int32_t height = 1080;
  int32_t rotation = 0; // degrees the panel is turned clockwise: 0, 90, 180 or 270
  bool failGetDesc = false;
  int64_t unpluggedAt = 0; // off the desktop from that EnumDisplayMonitors call on (0: never)
};

struct ScriptedAdapter {
  uint32_t vendorId = 0;
  std::u16string description;
  std::vector<ScriptedOutput> outputs;
  bool failEnumOutputs = false;
  bool failGetDesc1 = false;
};

enum class RuntimeKind { Missing, WithoutInit, Present };

struct EncoderInitRule {
  bool any = false; // matches every size and rate
  int32_t width = 0;
  int32_t height = 0;
  int32_t fps = 0;
  int32_t result = 0;
};

// The calls of one entry point that fail (faults.h).
struct ScriptedFailure {
  bool hasCode = false;
  int64_t code = 0;
  bool every = false;         // every call fails
  std::vector<int64_t> calls; // else these 1-based call numbers
  int64_t from = 0;           // and, when > 0, this call and every later one
};

// A display mode that starts at a frame: the capture reports it from then on.
struct ScriptedMode {
  int64_t fromFrame = 0;
  int32_t width = 0;
  int32_t height = 0;
  int64_t format = 3;
  bool signalled = false; // QueryOutput answers AMF_RESOLUTION_CHANGED once at the change
};

// A burst schedule on the monotonic clock: on while
// (t - offsetMs) mod periodMs < lengthMs; periodMs 0: always on.
struct Bursts {
  int periodMs = 0;
  int lengthMs = 0;
  int offsetMs = 0;
  bool onAt(int64_t monotonicNs) const {
    if (periodMs <= 0) return true;
    int64_t period = int64_t{periodMs} * 1000000;
    int64_t phase = ((monotonicNs - int64_t{offsetMs} * 1000000) % period + period) % period;
    return phase < int64_t{lengthMs} * 1000000;
  }
};

// What the display capture reports and yields.
enum class ResolutionReport { Size, None, OtherType };
struct CaptureScript {
  ResolutionReport resolution = ResolutionReport::Size;
  bool resolutionScripted = false; // else the size of the captured output, where known
  int32_t width = 1920;
  int32_t height = 1080;
  bool reportsFormat = true;
  int64_t format = 3;         // BGRA
  int64_t frameLimit = -1;    // frames yielded in all; -1: no limit
  bool freeRunning = false;   // a frame on every query instead of "FrameRate" pacing
  bool repeatsAtOnce = false; // AMF_REPEAT without a pause until a frame is due, as the real one
  std::vector<ScriptedMode> modes; // in frame order
  bool flipTime = true;            // surfaces carry "FlipTimesamp"
  int32_t rotation = -1;           // degrees the monitor is turned; -1: as its output says
  int handLateMs = 0;              // a frame is handed over this long after its present
  int64_t deviceLostAt = -1;       // the first device is lost when this frame is due
  // Frames presented while these are on show a white screen; with them the
  // frames are presented on the frame rate's grid of the monotonic clock.
  Bursts flash;
  bool flashes = false;
};

// What the encoder makes of each submitted frame.
enum class OutputTypeReport { Set, Missing, OtherType };
struct EncoderScript {
  std::map<int64_t, int> outputsPerFrame; // frame number -> outputs (default 1)
  std::vector<int64_t> notBuffer;         // frames whose output is no AMFBuffer
  std::map<int64_t, int64_t> typeOfFrame; // "OutputDataType" other than the encoder's choice
  OutputTypeReport outputType = OutputTypeReport::Set;
  int64_t packetBytes = 0; // 0: "TargetBitrate" / 8 / frame rate
  int drainOutputs = 0;    // outputs Drain releases (frames the encoder held back)
  bool real = false;       // real H.264 of a test pattern (real_encoder.h) where openh264 is
  std::vector<int64_t> refusedUsages; // usages this encoder does not have
  bool usageRefusedAtInit = false;    // refused at Init (as older cards) rather than at SetProperty
  int queueLimit = 0;    // > 0: SubmitInput answers AMF_INPUT_FULL with this many unread
  int outputDelayMs = 0; // an output can be read this long after its frame was submitted
  int holds = 0;         // its last n outputs are held back until more input or Drain
  // "amf-codecs": the encoder components the runtime has ("h264", "hevc",
  // "av1"; all three without the line), and whether the HEVC and AV1 ones
  // take P010 (10 bit).
  std::vector<std::string> codecs{"h264", "hevc", "av1"};
  bool tenBit = true;
  bool headersFirstOnly = false; // "headers-first-only": VPS/SPS/PPS (the sequence header) once
};

// One packet the loopback capture client hands out.
struct ScriptedPacket {
  uint32_t frames = 480;
  bool silent = false;
  bool failGetBuffer = false;
  bool gap = false;          // flagged as following a discontinuity
  bool timeError = false;    // flagged as having an unreliable time, which is off
  int afterMs = 10;          // after the previous packet; 0: waiting together with it
  int64_t announced = -1;    // what GetNextPacketSize reports for it; -1: its frames
  std::vector<float> values; // interleaved left/right, repeated over the frames; empty: a tone
};

enum class ActivationOutcome { Complete, Refused, FailureCode, NoObject, NoAudioClient, Never };

struct ScriptedSession {
  uint32_t pid = 0;
  int state = 1; // AudioSessionStateActive
  bool hasControl2 = true;
  bool failGetSession = false;
  // What an active session plays: a sine (0 Hz: one of its own, from its
  // pid) at `level`, on while its bursts are.
  double toneHz = 0;
  float level = 0.25f;
  Bursts bursts;
  bool meterFails = false; // its IAudioMeterInformation cannot be had
};

struct ScriptedProcess {
  std::string path; // UTF-8
  bool openFails = false;
  bool gone = false;     // it has exited: opening it fails with ERROR_INVALID_PARAMETER
  int exitsAfterMs = -1; // it exits this long after it is first opened; -1: never
};

// How a process-loopback activation ends.
struct ScriptedActivation {
  ActivationOutcome outcome = ActivationOutcome::Complete;
  int32_t result = 0; // the refusal or the completion's failure code
};

struct AudioScript {
  int32_t comInitResult = 0;
  ScriptedActivation activation; // of every target not in `activationFor`
  std::map<uint32_t, ScriptedActivation> activationFor; // "activation ... for <pid>"
  int completionDelayMs = 5;
  int32_t initializeResult = 0;
  int32_t getServiceResult = 0;
  std::vector<ScriptedPacket> packets;
  uint32_t toneFrames = 0;  // > 0: endless tone packets after the scripted ones
  int toneIntervalMs = 10;  // 0: as fast as they are read, at most 32 waiting
  int clockPpm = 0;         // the device's sample clock runs this much slow (+) or fast (-)
  int deviceBufferMs = -1;  // what the engine keeps unread before it overwrites the oldest (-1: what Initialize asked for)
  bool toneStamped = false; // GetBuffer writes its monotonic time into the first three frames
  // Packets read (1-based over the process, tone packets included) whose
  // time is flagged as unreliable, and off.
  std::vector<int64_t> timeErrorReads;
  bool endpoint = false;
  // "endpoint-default-change <ms>": that long after the first client made on
  // the playback device, the default playback device is a second one, which
  // the sessions play on from then on (-1: never). With "none" after it the
  // playback device is removed then instead, and no default is left.
  int endpointChangeMs = -1;
  bool endpointChangeRemoves = false;
  std::vector<ScriptedSession> sessions;
  std::map<uint32_t, ScriptedProcess> processes;
  std::map<uint32_t, uint32_t> parents; // pid -> parent pid, for process trees

  // How an activation for `targetPid` ends.
  const ScriptedActivation& activationOf(uint32_t targetPid) const {
    auto found = activationFor.find(targetPid);
    return found == activationFor.end() ? activation : found->second;
  }
};

// The desktop's picture, as the duplication and GDI stand-ins show it:
// a background and rectangles, in desktop coordinates.
struct ScriptedRect {
  int32_t left = 0, top = 0, width = 0, height = 0;
  uint32_t rgb = 0;
};
// A display mode of the duplicated output from an acquire on (1-based,
// counted over the process).
struct ScriptedDesktopMode {
  int64_t fromAcquire = 0;
  int32_t width = 0;
  int32_t height = 0;
};
// The mouse pointer: a solid shape of one colour, its hot spot at its
// top-left, at a desktop position; moved or hidden from an acquire on (for
// GDI, from a GetCursorInfo call on; both 1-based, counted over the process).
struct ScriptedPointer {
  bool present = false;
  int32_t x = 0, y = 0, width = 0, height = 0;
  uint32_t rgb = 0;
  uint32_t type = 2; // as DXGI_OUTDUPL_POINTER_SHAPE_TYPE: 1 monochrome, 2 colour, 4 masked colour
};
struct ScriptedPointerMove {
  int64_t at = 0;
  int32_t x = 0, y = 0;
};
struct DesktopScript {
  // A background or a rectangle was scripted: the AMF display capture's
  // surfaces show the desktop too (without, its pictures are a test pattern).
  bool pictured = false;
  uint32_t background = 0x202020;
  ScriptedPointer pointer;
  std::vector<ScriptedPointerMove> pointerMoves;
  std::vector<int64_t> pointerHides;
  std::vector<ScriptedRect> rects;
  std::vector<ScriptedDesktopMode> modes; // in acquire order
  // Desktop Duplication: what DuplicateOutput answers (0: it works), how
  // often the screen is presented, and the acquires (1-based) that only
  // moved the pointer or found the duplication lost.
  int32_t duplicateResult = 0;
  int presentsPerSecond = 60; // 0: a still desktop after its first picture
  int presentLatencyMs = 0;   // how long after its time a present can be acquired
  bool firstPresentZero = false; // a duplication's first frame has no present time
  std::vector<int64_t> pointerOnly;
  std::vector<int64_t> accessLost;
  // A secure desktop (locked, a UAC prompt) from `secureAfterMs` after the
  // process's first DuplicateOutput, for `secureForMs` (0: never).
  int64_t secureAfterMs = 0;
  int64_t secureForMs = 0;
};

// One encoder transform Media Foundation lists: H.264 unless "hevc" or "av1".
struct ScriptedTransform {
  std::string name;
  std::string codec = "h264"; // "h264", "hevc" or "av1"
  bool tenBit = false;        // "ten-bit": it registers P010 input besides NV12
  bool async = false;
  bool hardware = false;
  bool codecApi = true;
  bool sequenceHeaderOnly = false; // SPS and PPS only in MF_MT_MPEG_SEQUENCE_HEADER
  int64_t streamChangeAt = -1;     // this output is preceded by MF_E_TRANSFORM_STREAM_CHANGE
  bool synthetic = false;          // small packets of NAL headers instead of real H.264
  bool keepsInputs = false;        // it keeps each input's buffer until three more came
  bool activateFails = false;
  bool d3d11 = false; // MF_SA_D3D11_AWARE: it takes a DXGI device manager
  bool optionalControls = true; // low latency, GOP size and B-picture count in its ICodecAPI
  bool bFrames = false;  // one B picture between references unless its B-picture count is 0
  int64_t holds = 0;     // frames it keeps before their outputs come (all of them at a drain)
  int64_t drainMs = 0;   // an asynchronous one's drain completes that long after it was asked
  int64_t level = 0;     // the level it picks and puts in its output type; 0: the lowest that fits
  int64_t maxBitrate = 0; // a mean bit rate above it is refused (0: none)
  int64_t filler = 0;     // bytes of filler data after each picture
  int64_t streamInfoSize = -1; // cbSize of its output stream info; -1: its own
  int64_t failsAfter = 0; // ProcessInput fails from this input on (0: never)
  // D3D11_BIND_FLAG bits its input stream attributes ask for (MF_SA_D3D11_BINDFLAGS);
  // a texture input lacking one is refused. 0: no input stream attributes.
  uint32_t bindFlags = 0;
  int adapter = -1;       // the scenario adapter (0 the first) it belongs to and names; -1: the first, unnamed
};
struct MediaScript {
  bool mfplat = true; // Media Foundation is installed (not a Windows N edition)
  bool mftEnum2 = true; // MFTEnum2 is there (Windows 10 1703 and later)
  bool videoProcessor = true;
  bool videoProcessorScales = true; // as Windows' does; Wine's converts at one size only
  bool videoProcessorD3d11 = false; // MF_SA_D3D11_AWARE (Windows' is; Wine's is not)
  bool videoProcessorControl = true; // it has IMFVideoProcessorControl
  // Frames of a width of 2 modulo 4 fail, and a flush keeps its input (Wine 8's).
  bool videoProcessorWidthsOf4 = false;
  bool videoProcessorKeepsInput = false; // it keeps its last input's buffer until the next is done
  std::vector<ScriptedTransform> transforms;
};

// One top-level window ("window" lines, in Z order, top first). Its handle
// is 0x10010 + 16 * its place among the window lines. What a window capture
// will need is kept too: the client area (the rectangle less a fixed frame,
// sim/windows/windows.cc) shows `rgb`.
// A scripted window's change, this long after the process's first window call.
struct ScriptedWindowChange {
  enum Kind { Move, Resize, Minimize, Restore } kind = Move;
  int64_t atMs = 0;
  int32_t a = 0, b = 0; // Move: left, top; Resize: width, height
};
struct ScriptedWindow {
  uint32_t pid = 0;
  bool ownProcess = false; // "self": a window of the module's own process
  int32_t left = 0, top = 0, width = 0, height = 0; // its visible frame, physical pixels
  bool minimized = false;
  bool cloaked = false;
  bool tool = false;
  bool hidden = false;
  // "child": a child of the nearest window line above that is not one (its
  // rectangle still on the desktop); "message-only": a window whose parent
  // is the message-only parent (HWND_MESSAGE), never shown.
  bool child = false;
  bool messageOnly = false;
  int parent = -1;            // a child's parent: its place among the window lines
  bool hung = false;          // its thread answers no message
  int64_t closesAfterMs = -1; // closed this long after the process's first window call; -1: never
  uint32_t rgb = 0xC0C0C0;
  bool checker = false; // the client area a checker of 4 x 4 squares, grey 40 and C0 (clientColour)
  std::vector<ScriptedWindowChange> changes; // in time order
  std::string title; // UTF-8; empty: untitled
};

struct Scenario {
  bool dxgiFactoryFails = false;
  std::vector<int64_t> staleFactoryChecks; // the IsCurrent calls that answer FALSE
  bool avrt = true; // the MMCSS library is installed
  std::vector<ScriptedAdapter> adapters;

  RuntimeKind runtime = RuntimeKind::Missing;
  std::string system32; // folder the stand-in loader searches; empty: beside the module
  int loadFailures = 0; // the first N loads of the runtime fail
  int32_t amfInitResult = 0;
  int amfInitResultTimes = -1; // how many AMFInit calls get amfInitResult; -1: all
  // Failing calls by entry point name ("fail" lines; faults.h).
  std::map<std::string, ScriptedFailure> failures;
  std::vector<EncoderInitRule> encoderInit;
  CaptureScript capture;
  EncoderScript encoder;
  AudioScript audio;
  DesktopScript desktop;
  MediaScript media;
  std::vector<ScriptedWindow> windows;
  uint32_t windowsBuild = 22631; // what RtlGetVersion reports (Windows 11 23H2)
  // Windows.Graphics.Capture is registered (from build 18362 on), unless
  // "graphics-capture absent" (a session or edition without it).
  bool graphicsCapture = true;
  // What the user answers when asked for a capture without the border
  // (GraphicsCaptureAccess, from build 20348): "graphics-capture
  // border-consent granted|denied|unanswered|absent" (absent: not offered).
  enum class BorderConsent { Granted, Denied, Unanswered, Absent } borderConsent = BorderConsent::Granted;
  int32_t dpiPercent = 100;      // the display scaling every monitor has (dpi.h)
};

// Parses scenario text; unknown lines are reported in `error` and stop parsing.
bool parseScenario(const std::string& text, Scenario& out, std::string& error);

const Scenario& scenario();

extern const char* const kDefaultScenario;

std::u16string utf8ToUtf16(const std::string& text);
std::string wideToUtf8(const wchar_t* text);

} // namespace sim
