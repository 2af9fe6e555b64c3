#include "scenario.h"

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>

namespace sim {

const char* const kDefaultScenario =
    R"(# an AMD adapter driving a 1920x1080 primary display, the AMF runtime installed
adapter 0x1002 AMD Radeon RX 7800 XT
output 1 0 0 1920 1080
amf-runtime present
# its encoder makes real H.264 of a moving test pattern (where openh264 is)
encoder real
# a default playback device with two sessions, each playing its own tone
endpoint present
session 4242 1 tone 330
process 4242 C:\Program Files\Tone Player\toneplayer.exe
session 5150 1 tone 880 level 0.125
process 5150 C:\Program Files\Voice Chat\voicechat.exe
tone 480 10
# Media Foundation: Microsoft's software H.264 encoder, as on every Windows
mft sync software H264 Encoder MFT
)";

namespace {

bool parseInt(const std::string& word, long long& value) {
  if (word.empty()) return false;
  char* end = nullptr;
  value = std::strtoll(word.c_str(), &end, 0);
  return end != nullptr && *end == '\0';
}

std::string restOfLine(std::istringstream& in) {
  std::string rest;
  std::getline(in, rest);
  size_t start = rest.find_first_not_of(" \t");
  return start == std::string::npos ? std::string() : rest.substr(start);
}

bool parseEncoderCase(const std::string& word, EncoderInitRule& rule) {
  if (word == "*") {
    rule.any = true;
    return true;
  }
  int width = 0, height = 0, fps = 0;
  char tail = 0;
  if (std::sscanf(word.c_str(), "%dx%d@%d%c", &width, &height, &fps, &tail) != 3) return false;
  rule.width = width;
  rule.height = height;
  rule.fps = fps;
  return true;
}

// "<period ms> <length ms> <offset ms>"; the offset may be left out at the
// end of a line (`offsetRequired` false).
bool parseBursts(std::istringstream& in, Bursts& bursts, bool offsetRequired) {
  long long values[3] = {0, 0, 0};
  std::string word;
  for (int i = 0; i < 3; ++i) {
    if (!(in >> word)) {
      if (i == 2 && !offsetRequired) break;
      return false;
    }
    if (!parseInt(word, values[i]) || values[i] < (i < 2 ? 1 : 0)) return false;
  }
  bursts = {static_cast<int>(values[0]), static_cast<int>(values[1]), static_cast<int>(values[2])};
  return bursts.lengthMs <= bursts.periodMs;
}

bool parseCallList(std::istringstream& in, std::vector<int64_t>& calls) {
  std::string word;
  long long number = 0;
  while (in >> word) {
    if (!parseInt(word, number) || number < 1) return false;
    calls.push_back(number);
  }
  return !calls.empty();
}

// "desktop ...": the picture and the duplication's behaviour.
bool parseDesktop(std::istringstream& in, DesktopScript& d, std::string& why) {
  std::string word;
  long long number = 0;
  in >> word;
  if (word == "background") {
    std::string rgb;
    if (!(in >> rgb) || !parseInt("0x" + rgb, number))
      return why = "desktop background RRGGBB", false;
    d.background = static_cast<uint32_t>(number);
    d.pictured = true;
  } else if (word == "rect") {
    long long v[4];
    std::string rgb;
    for (long long& value : v) {
      if (!(in >> word) || !parseInt(word, value))
        return why = "desktop rect L T W H RRGGBB", false;
    }
    if (!(in >> rgb) || !parseInt("0x" + rgb, number))
      return why = "desktop rect L T W H RRGGBB", false;
    d.rects.push_back({static_cast<int32_t>(v[0]), static_cast<int32_t>(v[1]),
                       static_cast<int32_t>(v[2]), static_cast<int32_t>(v[3]),
                       static_cast<uint32_t>(number)});
    d.pictured = true;
  } else if (word == "duplicate-result") {
    if (!(in >> word) || !parseInt(word, number))
      return why = "desktop duplicate-result <code>", false;
    d.duplicateResult = static_cast<int32_t>(number);
  } else if (word == "presents") {
    if (!(in >> word) || !parseInt(word, number) || number < 0)
      return why = "desktop presents <per second>", false;
    d.presentsPerSecond = static_cast<int>(number);
  } else if (word == "present-latency") {
    if (!(in >> word) || !parseInt(word, number) || number < 0)
      return why = "desktop present-latency <ms>", false;
    d.presentLatencyMs = static_cast<int>(number);
  } else if (word == "first-present-zero") {
    d.firstPresentZero = true;
  } else if (word == "pointer") {
    const char* usage = "desktop pointer X Y W H RRGGBB [color|monochrome|masked]";
    long long v[4];
    std::string rgb;
    for (long long& value : v)
      if (!(in >> word) || !parseInt(word, value)) return why = usage, false;
    if (v[2] < 1 || v[3] < 1 || !(in >> rgb) || !parseInt("0x" + rgb, number))
      return why = usage, false;
    ScriptedPointer& p = d.pointer;
    p = {true,
         static_cast<int32_t>(v[0]),
         static_cast<int32_t>(v[1]),
         static_cast<int32_t>(v[2]),
         static_cast<int32_t>(v[3]),
         static_cast<uint32_t>(number),
         2};
    if (in >> word) {
      if (word == "monochrome")
        p.type = 1;
      else if (word == "masked")
        p.type = 4;
      else if (word != "color")
        return why = usage, false;
    }
  } else if (word == "pointer-move") {
    long long v[3];
    for (long long& value : v)
      if (!(in >> word) || !parseInt(word, value))
        return why = "desktop pointer-move <acquire> X Y", false;
    if (v[0] < 1) return why = "desktop pointer-move <acquire> X Y", false;
    d.pointerMoves.push_back({v[0], static_cast<int32_t>(v[1]), static_cast<int32_t>(v[2])});
  } else if (word == "pointer-hide") {
    if (!parseCallList(in, d.pointerHides)) return why = "desktop pointer-hide <acquire>...", false;
  } else if (word == "pointer-only") {
    if (!parseCallList(in, d.pointerOnly)) return why = "desktop pointer-only <acquire>...", false;
  } else if (word == "secure") {
    long long after = 0, length = 0;
    if (!(in >> word) || !parseInt(word, after) || !(in >> word) || !parseInt(word, length) ||
        after < 0 || length <= 0)
      return why = "desktop secure <after ms> <for ms>", false;
    d.secureAfterMs = after;
    d.secureForMs = length;
  } else if (word == "access-lost") {
    if (!parseCallList(in, d.accessLost)) return why = "desktop access-lost <acquire>...", false;
  } else if (word == "mode") {
    long long v[3];
    for (long long& value : v)
      if (!(in >> word) || !parseInt(word, value) || value < 1)
        return why = "desktop mode <acquire> <W> <H>", false;
    d.modes.push_back({v[0], static_cast<int32_t>(v[1]), static_cast<int32_t>(v[2])});
  } else {
    return why = "unknown desktop line", false;
  }
  return true;
}

// "mft <sync|async> <hardware|software> [flags] <name>" and "video-processor missing".
bool parseTransform(std::istringstream& in, MediaScript& m, std::string& why) {
  ScriptedTransform t;
  std::string word;
  if (!(in >> word) || (word != "sync" && word != "async")) return why = "mft sync|async", false;
  t.async = word == "async";
  if (!(in >> word) || (word != "hardware" && word != "software"))
    return why = "mft <mode> hardware|software", false;
  t.hardware = word == "hardware";
  for (;;) {
    std::streampos at = in.tellg();
    if (!(in >> word)) break;
    long long number = 0;
    if (word == "hevc" || word == "av1") {
      t.codec = word;
    } else if (word == "ten-bit") {
      t.tenBit = true;
    } else if (word == "no-codecapi") {
      t.codecApi = false;
    } else if (word == "sequence-header-only") {
      t.sequenceHeaderOnly = true;
    } else if (word == "synthetic") {
      t.synthetic = true;
    } else if (word == "keeps-inputs") {
      t.keepsInputs = true;
    } else if (word == "activate-fails") {
      t.activateFails = true;
    } else if (word == "d3d11") {
      t.d3d11 = true;
    } else if (word == "stream-change") {
      if (!(in >> word) || !parseInt(word, number)) return why = "stream-change <output>", false;
      t.streamChangeAt = number;
    } else if (word == "basic-codecapi") {
      t.optionalControls = false;
    } else if (word == "b-frames") {
      t.bFrames = true;
    } else if (word == "holds") {
      if (!(in >> word) || !parseInt(word, number) || number < 0)
        return why = "holds <frames>", false;
      t.holds = number;
    } else if (word == "drain-ms") {
      if (!(in >> word) || !parseInt(word, number) || number < 0)
        return why = "drain-ms <ms>", false;
      t.drainMs = number;
    } else if (word == "level") {
      if (!(in >> word) || !parseInt(word, number) || number <= 0) return why = "level <n>", false;
      t.level = number;
    } else if (word == "fails-after") {
      if (!(in >> word) || !parseInt(word, number) || number <= 0)
        return why = "fails-after <input>", false;
      t.failsAfter = number;
    } else if (word == "bind-flags") {
      if (!(in >> word) || !parseInt(word, number) || number <= 0 || number > 0xffffffffLL)
        return why = "bind-flags <D3D11_BIND_FLAG bits>", false;
      t.bindFlags = static_cast<uint32_t>(number);
    } else if (word == "adapter") {
      if (!(in >> word) || !parseInt(word, number) || number < 0)
        return why = "adapter <index>", false;
      t.adapter = static_cast<int>(number);
    } else if (word == "max-bitrate") {
      if (!(in >> word) || !parseInt(word, number) || number <= 0)
        return why = "max-bitrate <bits>", false;
      t.maxBitrate = number;
    } else if (word == "filler") {
      if (!(in >> word) || !parseInt(word, number) || number <= 0)
        return why = "filler <bytes>", false;
      t.filler = number;
    } else if (word == "stream-info-size") {
      if (!(in >> word) || !parseInt(word, number) || number < 0)
        return why = "stream-info-size <bytes>", false;
      t.streamInfoSize = number;
    } else {
      in.clear();
      in.seekg(at);
      break;
    }
  }
  t.name = restOfLine(in);
  if (t.name.empty()) return why = "mft needs a name", false;
  m.transforms.push_back(t);
  return true;
}

// "window <pid|self> <left> <top> <width> <height> [flags] <title...>".
bool parseWindow(std::istringstream& in, std::vector<ScriptedWindow>& windows, std::string& why) {
  ScriptedWindow w;
  std::string word;
  long long number = 0;
  const char* shape = "window <pid|self> <left> <top> <width> <height> [flags] <title>";
  if (!(in >> word)) return why = shape, false;
  if (word == "self")
    w.ownProcess = true;
  else if (parseInt(word, number) && number > 0)
    w.pid = static_cast<uint32_t>(number);
  else
    return why = shape, false;
  int32_t* sides[] = {&w.left, &w.top, &w.width, &w.height};
  for (int32_t* side : sides) {
    if (!(in >> word) || !parseInt(word, number)) return why = shape, false;
    *side = static_cast<int32_t>(number);
  }
  if (w.width <= 0 || w.height <= 0) return why = "window needs a positive size", false;
  bool untitled = false;
  for (;;) {
    std::streampos at = in.tellg();
    if (!(in >> word)) break;
    if (word == "minimized") {
      w.minimized = true;
    } else if (word == "cloaked") {
      w.cloaked = true;
    } else if (word == "tool") {
      w.tool = true;
    } else if (word == "hidden") {
      w.hidden = true;
    } else if (word == "hung") {
      w.hung = true;
    } else if (word == "checker") {
      w.checker = true;
    } else if (word == "child") {
      w.child = true;
    } else if (word == "message-only") {
      w.messageOnly = true;
    } else if (word == "untitled") {
      untitled = true;
    } else if (word == "closes-after") {
      if (!(in >> word) || !parseInt(word, number) || number < 0)
        return why = "closes-after <ms>", false;
      w.closesAfterMs = number;
    } else if (word == "moves-after" || word == "resizes-after" || word == "minimizes-after" ||
               word == "restores-after") {
      ScriptedWindowChange change;
      change.kind = word == "moves-after"      ? ScriptedWindowChange::Move
                    : word == "resizes-after"  ? ScriptedWindowChange::Resize
                    : word == "minimizes-after" ? ScriptedWindowChange::Minimize
                                                : ScriptedWindowChange::Restore;
      bool two = change.kind == ScriptedWindowChange::Move || change.kind == ScriptedWindowChange::Resize;
      long long a = 0, b = 0;
      if (!(in >> word) || !parseInt(word, number) || number < 0 ||
          (two && (!(in >> word) || !parseInt(word, a) || !(in >> word) || !parseInt(word, b))) ||
          (change.kind == ScriptedWindowChange::Resize && (a <= 0 || b <= 0)) ||
          (!w.changes.empty() && number < w.changes.back().atMs))
        return why = "moves-after <ms> <left> <top>, resizes-after <ms> <width> <height>, "
                     "minimizes-after <ms> or restores-after <ms>, in time order",
               false;
      change.atMs = number;
      change.a = static_cast<int32_t>(a);
      change.b = static_cast<int32_t>(b);
      w.changes.push_back(change);
    } else if (word == "colour") {
      if (!(in >> word) || word.size() != 6 || !parseInt("0x" + word, number))
        return why = "colour <RRGGBB>", false;
      w.rgb = static_cast<uint32_t>(number);
    } else {
      in.clear();
      in.seekg(at);
      break;
    }
  }
  w.title = restOfLine(in);
  if (untitled != w.title.empty()) return why = "a window has a title unless it is untitled", false;
  if (w.child && w.messageOnly) return why = "a window is a child or message-only, not both", false;
  if (w.child) {
    for (size_t index = windows.size(); index-- > 0 && w.parent < 0;)
      if (!windows[index].child) w.parent = static_cast<int>(index);
    if (w.parent < 0) return why = "a child window needs a window line above it", false;
  }
  windows.push_back(w);
  return true;
}

bool parseLine(const std::string& line, Scenario& out, std::string& error) {
  std::istringstream in(line);
  std::string key;
  if (!(in >> key) || key[0] == '#') return true;
  long long number = 0;
  std::string word;
  auto fail = [&](const char* why) {
    error = std::string(why) + ": " + line;
    return false;
  };
  if (key == "windows-build") {
    if (!(in >> word) || !parseInt(word, number) || number < 0) return fail("windows-build <n>");
    out.windowsBuild = static_cast<uint32_t>(number);
    return true;
  }
  if (key == "amf-codecs") {
    // "amf-codecs <h264|hevc|av1>... [8bit-only] [headers-first-only]"
    out.encoder.codecs.clear();
    out.encoder.tenBit = true;
    while (in >> word) {
      if (word == "8bit-only")
        out.encoder.tenBit = false;
      else if (word == "headers-first-only")
        out.encoder.headersFirstOnly = true;
      else if (word == "h264" || word == "hevc" || word == "av1")
        out.encoder.codecs.push_back(word);
      else
        return fail("amf-codecs <h264|hevc|av1>... [8bit-only] [headers-first-only]");
    }
    return true;
  }
  if (key == "graphics-capture") {
    const char* shape = "graphics-capture absent|present, or graphics-capture border-consent "
                        "granted|denied|unanswered|absent";
    if (!(in >> word)) return fail(shape);
    if (word == "border-consent") {
      using Consent = Scenario::BorderConsent;
      if (!(in >> word)) return fail(shape);
      if (word == "granted") out.borderConsent = Consent::Granted;
      else if (word == "denied") out.borderConsent = Consent::Denied;
      else if (word == "unanswered") out.borderConsent = Consent::Unanswered;
      else if (word == "absent") out.borderConsent = Consent::Absent;
      else return fail(shape);
      return true;
    }
    if (word != "absent" && word != "present") return fail(shape);
    out.graphicsCapture = word == "present";
    return true;
  }
  if (key == "dpi") {
    // Windows' display scaling: 100 to 500 %, custom values included.
    if (!(in >> word) || !parseInt(word, number) || number < 100 || number > 500)
      return fail("dpi <percent, 100 to 500>");
    out.dpiPercent = static_cast<int32_t>(number);
    return true;
  }
  if (key == "window") {
    std::string why;
    return parseWindow(in, out.windows, why) || fail(why.c_str());
  }
  if (key == "desktop" || key == "mft") {
    std::string why;
    bool ok =
        key == "desktop" ? parseDesktop(in, out.desktop, why) : parseTransform(in, out.media, why);
    return ok || fail(why.c_str());
  }
  if (key == "mftenum2") {
    in >> word;
    if (word != "missing" && word != "present") return fail("mftenum2 missing|present");
    out.media.mftEnum2 = word == "present";
    return true;
  }
  if (key == "mfplat") {
    in >> word;
    if (word != "missing" && word != "present") return fail("mfplat missing|present");
    out.media.mfplat = word == "present";
    return true;
  }
  if (key == "video-processor") {
    in >> word;
    if (word == "no-scaling") {
      out.media.videoProcessorScales = false;
      return true;
    }
    if (word == "d3d11") {
      out.media.videoProcessorD3d11 = true;
      return true;
    }
    if (word == "no-control") {
      out.media.videoProcessorControl = false;
      return true;
    }
    if (word == "widths-of-4") {
      out.media.videoProcessorWidthsOf4 = true;
      return true;
    }
    if (word == "keeps-input") {
      out.media.videoProcessorKeepsInput = true;
      return true;
    }
    if (word != "missing" && word != "present")
      return fail("video-processor missing|present|no-scaling|d3d11|no-control|widths-of-4|keeps-input");
    out.media.videoProcessor = word == "present";
    return true;
  }
  if (key == "dxgi-factory") {
    in >> word;
    if (word == "stale") {
      while (in >> word) {
        if (!parseInt(word, number) || number <= 0) return fail("dxgi-factory stale <n>...");
        out.staleFactoryChecks.push_back(number);
      }
      return !out.staleFactoryChecks.empty() || fail("dxgi-factory stale <n>...");
    }
    out.dxgiFactoryFails = word == "fail";
    return true;
  }
  if (key == "output-unplug") {
    long long output = 0, call = 0;
    if (!(in >> word) || !parseInt(word, output) || !(in >> word) || !parseInt(word, call) ||
        call <= 0)
      return fail("output-unplug <output> <EnumDisplayMonitors call>");
    for (ScriptedAdapter& adapter : out.adapters)
      for (ScriptedOutput& scripted : adapter.outputs)
        if (output-- == 0) scripted.unpluggedAt = call;
    return output < 0 || fail("output-unplug: no such output");
  }
  if (key == "avrt") {
    in >> word;
    if (word != "missing" && word != "present") return fail("avrt is missing or present");
    out.avrt = word == "present";
    return true;
  }
  if (key == "adapter") {
    ScriptedAdapter adapter;
    if (!(in >> word) || !parseInt(word, number)) return fail("adapter needs a vendor id");
    adapter.vendorId = static_cast<uint32_t>(number);
    adapter.description = utf8ToUtf16(restOfLine(in));
    out.adapters.push_back(adapter);
    return true;
  }
  if (key == "adapter-fail") {
    if (out.adapters.empty()) return fail("adapter-fail before any adapter");
    while (in >> word) {
      if (word == "EnumOutputs")
        out.adapters.back().failEnumOutputs = true;
      else if (word == "GetDesc1")
        out.adapters.back().failGetDesc1 = true;
      else
        return fail("unknown adapter failure");
    }
    return true;
  }
  if (key == "output") {
    if (out.adapters.empty()) return fail("output before any adapter");
    ScriptedOutput output;
    long long values[5] = {1, 0, 0, 1920, 1080};
    int count = 0;
    while (in >> word) {
      long long degrees = 0;
      if (word == "fail-GetDesc") {
        output.failGetDesc = true;
      } else if (word == "rotate") {
        if (!(in >> word) || !parseInt(word, degrees) ||
            (degrees != 90 && degrees != 180 && degrees != 270))
          return fail("output ... rotate 90|180|270");
        output.rotation = static_cast<int32_t>(degrees);
      } else if (count < 5 && parseInt(word, values[count])) {
        ++count;
      } else {
        return fail("bad output field");
      }
    }
    size_t earlier = 0;
    for (const ScriptedAdapter& adapter : out.adapters)
      earlier += adapter.outputs.size();
    output.deviceName = utf8ToUtf16("\\\\.\\DISPLAY" + std::to_string(earlier + 1));
    output.attached = values[0] != 0;
    output.left = static_cast<int32_t>(values[1]);
    output.top = static_cast<int32_t>(values[2]);
    output.width = static_cast<int32_t>(values[3]);
    output.height = static_cast<int32_t>(values[4]);
    out.adapters.back().outputs.push_back(output);
    return true;
  }
  if (key == "amf-runtime") {
    in >> word;
    if (word == "missing")
      out.runtime = RuntimeKind::Missing;
    else if (word == "no-init")
      out.runtime = RuntimeKind::WithoutInit;
    else if (word == "present")
      out.runtime = RuntimeKind::Present;
    else
      return fail("amf-runtime is missing, no-init or present");
    return true;
  }
  if (key == "system32") {
    out.system32 = restOfLine(in);
    return true;
  }
  if (key == "amf-load-failures") {
    if (!(in >> word) || !parseInt(word, number)) return fail("amf-load-failures needs a count");
    out.loadFailures = static_cast<int>(number);
    return true;
  }
  if (key == "amf-init") {
    if (!(in >> word) || !parseInt(word, number)) return fail("amf-init needs a result");
    out.amfInitResult = static_cast<int32_t>(number);
    if (in >> word) {
      if (!parseInt(word, number)) return fail("amf-init times must be a number");
      out.amfInitResultTimes = static_cast<int>(number);
    }
    return true;
  }
  // "amf-fail" is the older spelling of the same switch.
  if (key == "fail" || key == "amf-fail") {
    std::vector<std::string> words;
    while (in >> word)
      words.push_back(word);
    std::vector<int64_t> calls;
    int64_t from = 0;
    while (!words.empty() && words.back()[0] == '#') {
      std::string n = words.back().substr(1);
      bool onwards = !n.empty() && n.back() == '+'; // #N+: the N-th call and every later one
      if (onwards) n.pop_back();
      if (!parseInt(n, number) || number < 1) return fail("a call number is #N or #N+, N from 1");
      if (onwards)
        from = number;
      else
        calls.insert(calls.begin(), number);
      words.pop_back();
    }
    bool hasCode = words.size() > 1 && parseInt(words.back(), number);
    int64_t code = hasCode ? number : 0;
    if (hasCode) words.pop_back();
    if (words.empty()) return fail("fail needs an entry point");
    std::string call = words[0];
    for (size_t i = 1; i < words.size(); ++i)
      call += " " + words[i];
    ScriptedFailure& failure = out.failures[call];
    if (hasCode) {
      failure.hasCode = true;
      failure.code = code;
    }
    if (from > 0) failure.from = from;
    if (calls.empty() && from == 0) failure.every = true;
    failure.calls.insert(failure.calls.end(), calls.begin(), calls.end());
    return true;
  }
  if (key == "encoder-init") {
    EncoderInitRule rule;
    if (!(in >> word) || !parseEncoderCase(word, rule)) return fail("encoder-init WxH@FPS or *");
    if (!(in >> word) || !parseInt(word, number)) return fail("encoder-init needs a result");
    rule.result = static_cast<int32_t>(number);
    out.encoderInit.push_back(rule);
    return true;
  }
  if (key == "capture") {
    CaptureScript& c = out.capture;
    if (!(in >> word)) return fail("capture needs a setting");
    if (word == "resolution") {
      std::string w, h;
      in >> w;
      if (w == "none") {
        c.resolution = ResolutionReport::None;
      } else if (w == "int64") {
        c.resolution = ResolutionReport::OtherType;
      } else {
        long long width = 0, height = 0;
        if (!parseInt(w, width) || !(in >> h) || !parseInt(h, height))
          return fail("capture resolution <W> <H>, none or int64");
        c.resolution = ResolutionReport::Size;
        c.resolutionScripted = true;
        c.width = static_cast<int32_t>(width);
        c.height = static_cast<int32_t>(height);
      }
    } else if (word == "format") {
      in >> word;
      c.reportsFormat = word != "none";
      if (c.reportsFormat && !parseInt(word, number)) return fail("capture format <F> or none");
      if (c.reportsFormat) c.format = number;
    } else if (word == "frames") {
      if (!(in >> word) || !parseInt(word, number)) return fail("capture frames <N>");
      c.frameLimit = number;
    } else if (word == "free-running") {
      c.freeRunning = true;
    } else if (word == "repeat-at-once") {
      c.repeatsAtOnce = true;
    } else if (word == "mode") {
      ScriptedMode mode;
      long long values[4] = {0, 0, 0, 3};
      int count = 0;
      while (in >> word) {
        if (word == "signal")
          mode.signalled = true;
        else if (count < 4 && parseInt(word, values[count]))
          ++count;
        else
          return fail("capture mode <frame> <W> <H> [<format>] [signal]");
      }
      if (count < 3) return fail("capture mode <frame> <W> <H> [<format>] [signal]");
      mode.fromFrame = values[0];
      mode.width = static_cast<int32_t>(values[1]);
      mode.height = static_cast<int32_t>(values[2]);
      mode.format = values[3];
      c.modes.push_back(mode);
    } else if (word == "flip-time") {
      in >> word;
      if (word != "none" && word != "present") return fail("capture flip-time none|present");
      c.flipTime = word == "present";
    } else if (word == "hand-late") {
      if (!(in >> word) || !parseInt(word, number)) return fail("capture hand-late <ms>");
      c.handLateMs = static_cast<int>(number);
    } else if (word == "device-lost") {
      if (!(in >> word) || !parseInt(word, number)) return fail("capture device-lost <frame>");
      c.deviceLostAt = number;
    } else if (word == "rotate") {
      if (!(in >> word) || !parseInt(word, number) ||
          (number != 0 && number != 90 && number != 180 && number != 270))
        return fail("capture rotate 0|90|180|270");
      c.rotation = static_cast<int32_t>(number);
    } else if (word == "flash") {
      if (!parseBursts(in, c.flash, false))
        return fail("capture flash <period ms> <length ms> [<offset ms>]");
      c.flashes = true;
    } else {
      return fail("unknown capture setting");
    }
    return true;
  }
  if (key == "encoder") {
    EncoderScript& e = out.encoder;
    if (!(in >> word)) return fail("encoder needs a setting");
    long long frame = 0;
    std::string value;
    if (word == "outputs") {
      if (!(in >> value) || !parseInt(value, frame) || !(in >> value) || !parseInt(value, number))
        return fail("encoder outputs <frame> <count>");
      e.outputsPerFrame[frame] = static_cast<int>(number);
    } else if (word == "type") {
      long long type = 0;
      if (!(in >> value) || !parseInt(value, frame) || !(in >> value) || !parseInt(value, type))
        return fail("encoder type <frame> <OutputDataType>");
      e.typeOfFrame[frame] = type;
    } else if (word == "not-buffer") {
      if (!(in >> value) || !parseInt(value, frame)) return fail("encoder not-buffer <frame>");
      e.notBuffer.push_back(frame);
    } else if (word == "output-type") {
      in >> value;
      if (value == "set")
        e.outputType = OutputTypeReport::Set;
      else if (value == "missing")
        e.outputType = OutputTypeReport::Missing;
      else if (value == "size")
        e.outputType = OutputTypeReport::OtherType;
      else
        return fail("encoder output-type set, missing or size");
    } else if (word == "drain-outputs") {
      if (!(in >> value) || !parseInt(value, number)) return fail("encoder drain-outputs <n>");
      e.drainOutputs = static_cast<int>(number);
    } else if (word == "real") {
      e.real = true;
    } else if (word == "no-usage") {
      if (!(in >> value) || !parseInt(value, number))
        return fail("encoder no-usage <usage> [init]");
      e.refusedUsages.push_back(number);
      if (in >> value) {
        if (value != "init") return fail("encoder no-usage <usage> [init]");
        e.usageRefusedAtInit = true;
      }
    } else if (word == "output-delay") {
      if (!(in >> value) || !parseInt(value, number)) return fail("encoder output-delay <ms>");
      e.outputDelayMs = static_cast<int>(number);
    } else if (word == "holds") {
      if (!(in >> value) || !parseInt(value, number)) return fail("encoder holds <n>");
      e.holds = static_cast<int>(number);
    } else if (word == "queue-limit") {
      if (!(in >> value) || !parseInt(value, number)) return fail("encoder queue-limit <n>");
      e.queueLimit = static_cast<int>(number);
    } else if (word == "packet-bytes") {
      if (!(in >> value) || !parseInt(value, number)) return fail("encoder packet-bytes <n>");
      e.packetBytes = number;
    } else {
      return fail("unknown encoder setting");
    }
    return true;
  }
  AudioScript& a = out.audio;
  if (key == "com-init") {
    if (!(in >> word) || !parseInt(word, number)) return fail("com-init <HRESULT>");
    a.comInitResult = static_cast<int32_t>(number);
    return true;
  }
  if (key == "activation") {
    // "... for <pid>" at the end: only activations for that target end so.
    std::vector<std::string> words;
    while (in >> word) words.push_back(word);
    ScriptedActivation* target = &a.activation;
    if (words.size() >= 3 && words[words.size() - 2] == "for") {
      if (!parseInt(words.back(), number)) return fail("activation ... for <pid>");
      target = &a.activationFor.emplace(static_cast<uint32_t>(number), a.activation).first->second;
      words.resize(words.size() - 2);
    }
    if (words.empty()) return fail("activation needs an outcome");
    const std::string& outcome = words[0];
    if (outcome == "refuse" || outcome == "code") {
      if (words.size() < 2 || !parseInt(words[1], number))
        return fail("activation refuse|code <HRESULT>");
      target->outcome =
          outcome == "refuse" ? ActivationOutcome::Refused : ActivationOutcome::FailureCode;
      target->result = static_cast<int32_t>(number);
    } else if (outcome == "no-object") {
      target->outcome = ActivationOutcome::NoObject;
    } else if (outcome == "no-audio-client") {
      target->outcome = ActivationOutcome::NoAudioClient;
    } else if (outcome == "never") {
      target->outcome = ActivationOutcome::Never;
    } else if (outcome == "after") {
      if (target != &a.activation) return fail("activation after <ms> is for every target");
      if (words.size() < 2 || !parseInt(words[1], number)) return fail("activation after <ms>");
      a.completionDelayMs = static_cast<int>(number);
    } else {
      return fail("unknown activation outcome");
    }
    return true;
  }
  if (key == "audio-fail") {
    std::string call, hr;
    if (!(in >> call) || !(in >> hr) || !parseInt(hr, number))
      return fail("audio-fail Initialize|GetService <HRESULT>");
    if (call == "Initialize")
      a.initializeResult = static_cast<int32_t>(number);
    else if (call == "GetService")
      a.getServiceResult = static_cast<int32_t>(number);
    else
      return fail("audio-fail knows Initialize and GetService");
    return true;
  }
  if (key == "packet") {
    ScriptedPacket packet;
    if (!(in >> word) || !parseInt(word, number)) return fail("packet <frames> ...");
    packet.frames = static_cast<uint32_t>(number);
    std::vector<std::string> words;
    while (in >> word)
      words.push_back(word);
    for (size_t i = 0; i < words.size(); ++i) {
      const std::string& setting = words[i];
      if (setting == "silent") {
        packet.silent = true;
      } else if (setting == "fail") {
        packet.failGetBuffer = true;
      } else if (setting == "gap") {
        packet.gap = true;
      } else if (setting == "time-error") {
        packet.timeError = true;
      } else if (setting == "after" || setting == "announce") {
        if (i + 1 >= words.size() || !parseInt(words[++i], number))
          return fail("packet after|announce <n>");
        if (setting == "after")
          packet.afterMs = static_cast<int>(number);
        else
          packet.announced = number;
      } else if (setting == "values") {
        // Numbers up to the next setting.
        while (i + 1 < words.size()) {
          char* end = nullptr;
          float value = std::strtof(words[i + 1].c_str(), &end);
          if (end == words[i + 1].c_str() || *end != '\0') break;
          packet.values.push_back(value);
          ++i;
        }
      } else {
        return fail("unknown packet setting");
      }
    }
    a.packets.push_back(packet);
    return true;
  }
  if (key == "audio-clock") {
    if (!(in >> word) || !parseInt(word, number) || number <= -100000 || number >= 100000)
      return fail("audio-clock <ppm>");
    a.clockPpm = static_cast<int>(number);
    return true;
  }
  if (key == "audio-time-error") {
    if (!parseCallList(in, a.timeErrorReads)) return fail("audio-time-error <packet read>...");
    return true;
  }
  if (key == "audio-buffer") {
    if (!(in >> word) || !parseInt(word, number) || number < 0) return fail("audio-buffer <ms>");
    a.deviceBufferMs = static_cast<int>(number);
    return true;
  }
  if (key == "tone") {
    std::string interval;
    if (!(in >> word) || !parseInt(word, number) || !(in >> interval))
      return fail("tone <frames> <ms>");
    long long ms = 0;
    if (!parseInt(interval, ms)) return fail("tone <frames> <ms>");
    a.toneFrames = static_cast<uint32_t>(number);
    a.toneIntervalMs = static_cast<int>(ms);
    if (in >> word) {
      if (word != "stamped") return fail("tone <frames> <ms> [stamped]");
      a.toneStamped = true;
    }
    return true;
  }
  if (key == "endpoint") {
    in >> word;
    a.endpoint = word == "present";
    return true;
  }
  if (key == "endpoint-default-change") {
    if (!(in >> word) || !parseInt(word, number) || number < 0)
      return fail("endpoint-default-change <ms> [none]");
    a.endpointChangeMs = static_cast<int>(number);
    if (in >> word) {
      if (word != "none") return fail("endpoint-default-change <ms> [none]");
      a.endpointChangeRemoves = true;
    }
    return true;
  }
  if (key == "session") {
    ScriptedSession session;
    std::string state;
    if (!(in >> word) || !parseInt(word, number) || !(in >> state))
      return fail("session <pid> <state>");
    long long stateValue = 0;
    if (!parseInt(state, stateValue)) return fail("session <pid> <state>");
    session.pid = static_cast<uint32_t>(number);
    session.state = static_cast<int>(stateValue);
    while (in >> word) {
      if (word == "no-control2") {
        session.hasControl2 = false;
      } else if (word == "fail") {
        session.failGetSession = true;
      } else if (word == "meter-fail") {
        session.meterFails = true;
      } else if (word == "tone" || word == "level") {
        std::string value;
        char* end = nullptr;
        double parsed = (in >> value) ? std::strtod(value.c_str(), &end) : -1;
        if (end == nullptr || *end != '\0' || parsed < 0)
          return fail("session ... tone <Hz> | level <0-1>");
        if (word == "tone")
          session.toneHz = parsed;
        else
          session.level = static_cast<float>(parsed);
      } else if (word == "bursts") {
        if (!parseBursts(in, session.bursts, true))
          return fail("session ... bursts <period ms> <length ms> <offset ms>");
      } else {
        return fail("unknown session setting");
      }
    }
    a.sessions.push_back(session);
    return true;
  }
  if (key == "parent") {
    long long parent = 0;
    if (!(in >> word) || !parseInt(word, number) || !(in >> word) || !parseInt(word, parent))
      return fail("parent <pid> <parent pid>");
    a.parents[static_cast<uint32_t>(number)] = static_cast<uint32_t>(parent);
    return true;
  }
  if (key == "process") {
    if (!(in >> word) || !parseInt(word, number)) return fail("process <pid> <path>|open-fail");
    ScriptedProcess process;
    std::string rest = restOfLine(in);
    long long ms = 0;
    if (rest.rfind("exits-after ", 0) == 0) { // exits-after <ms> [<path...>]
      std::istringstream words(rest.substr(12));
      std::string msWord;
      if (!(words >> msWord) || !parseInt(msWord, ms) || ms < 0)
        return fail("process <pid> exits-after <ms> [<path>]");
      process.exitsAfterMs = static_cast<int>(ms);
      rest = restOfLine(words);
    }
    if (rest == "open-fail")
      process.openFails = true;
    else if (rest == "gone")
      process.gone = true;
    else
      process.path = rest;
    a.processes[static_cast<uint32_t>(number)] = process;
    return true;
  }
  return fail("unknown scenario line");
}

Scenario loadScenario() {
  Scenario result;
  const char* name = std::getenv("TARVIM_SIM_SCENARIO");
  if (name == nullptr || *name == '\0') return result;
  std::string text;
  if (std::string(name) == "default") {
    text = kDefaultScenario;
  } else {
    std::ifstream file(name, std::ios::binary);
    if (!file) {
      std::fprintf(stderr, "stand-in: cannot read scenario file %s\n", name);
      std::abort();
    }
    std::ostringstream content;
    content << file.rdbuf();
    text = content.str();
  }
  std::string error;
  if (!parseScenario(text, result, error)) {
    // A test that asks for a machine we cannot build must not run against
    // another one.
    std::fprintf(stderr, "stand-in: bad scenario %s: %s\n", name, error.c_str());
    std::abort();
  }
  return result;
}

} // namespace

bool parseScenario(const std::string& text, Scenario& out, std::string& error) {
  std::istringstream lines(text);
  std::string line;
  while (std::getline(lines, line)) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (!parseLine(line, out, error)) return false;
  }
  return true;
}

const Scenario& scenario() {
  static const Scenario loaded = loadScenario();
  return loaded;
}

std::u16string utf8ToUtf16(const std::string& text) {
  std::u16string out;
  for (size_t i = 0; i < text.size();) {
    unsigned char lead = static_cast<unsigned char>(text[i]);
    uint32_t code = 0xFFFD;
    size_t extra = lead < 0x80 ? 0 : lead >= 0xF0 ? 3 : lead >= 0xE0 ? 2 : lead >= 0xC0 ? 1 : 0;
    if (lead < 0x80)
      code = lead;
    else if (extra > 0 && i + extra < text.size()) {
      code = lead & (0x3F >> extra);
      for (size_t k = 1; k <= extra; ++k)
        code = code << 6 | (static_cast<unsigned char>(text[i + k]) & 0x3F);
    }
    i += extra + 1;
    if (code >= 0x10000) {
      code -= 0x10000;
      out.push_back(static_cast<char16_t>(0xD800 | code >> 10));
      out.push_back(static_cast<char16_t>(0xDC00 | (code & 0x3FF)));
    } else {
      out.push_back(static_cast<char16_t>(code));
    }
  }
  return out;
}

std::string wideToUtf8(const wchar_t* text) {
  std::string out;
  for (; text != nullptr && *text != 0; ++text) {
    uint32_t code = static_cast<uint32_t>(*text);
    if (code < 0x80)
      out.push_back(static_cast<char>(code));
    else
      out.push_back('?'); // identifiers and names the module passes are ASCII
  }
  return out;
}

} // namespace sim
