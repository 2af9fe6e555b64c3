// listAudioSessions: the sessions of the default playback device, each with
// its process id, executable name, whether it is playing and its peak level.
#include "addon/calls.h"
#include "loopback/audio_decisions.h"
#include "loopback/control.h"
#include "platform/com_ref.h"
#include "platform/os.h"
#include "platform/process_name.h"

namespace tarvim {
namespace {

// The session's peak over the engine's last period, 0 to 1; 0 when its
// meter cannot be had or read.
float sessionPeak(IAudioSessionControl* control) {
  ComRef<IAudioMeterInformation> meter;
  if (FAILED(control->QueryInterface(kIidAudioMeterInformation, meter.putVoid())) || !meter)
    return 0.0f;
  float peak = 0.0f;
  if (FAILED(meter->GetPeakValue(&peak)) || !(peak >= 0.0f)) return 0.0f;
  return peak > 1.0f ? 1.0f : peak;
}

Napi::Object sessionEntry(Napi::Env env, DWORD pid, const std::string& name, bool active,
                          float peak) {
  Napi::Object entry = Napi::Object::New(env);
  entry.Set("pid", static_cast<double>(pid));
  entry.Set("name", name);
  entry.Set("active", active);
  entry.Set("peak", static_cast<double>(peak));
  return entry;
}

// Appends one entry per session that has an IAudioSessionControl2.
void listSessions(Napi::Env env, Napi::Array& list) {
  ComRef<IMMDeviceEnumerator> devices;
  ComRef<IMMDevice> endpoint;
  ComRef<IAudioSessionManager2> manager;
  ComRef<IAudioSessionEnumerator> sessions;
  if (FAILED(CoCreateInstance(kClsidMMDeviceEnumerator, nullptr, CLSCTX_ALL, kIidMMDeviceEnumerator,
                              devices.putVoid())) ||
      !devices || FAILED(devices->GetDefaultAudioEndpoint(eRender, eConsole, endpoint.put())) ||
      !endpoint ||
      FAILED(
          endpoint->Activate(kIidAudioSessionManager2, CLSCTX_ALL, nullptr, manager.putVoid())) ||
      !manager || FAILED(manager->GetSessionEnumerator(sessions.put())) || !sessions)
    return;
  int count = 0;
  sessions->GetCount(&count);
  uint32_t next = 0;
  for (int i = 0; i < count; ++i) {
    ComRef<IAudioSessionControl> control;
    if (FAILED(sessions->GetSession(i, control.put())) || !control) continue;
    ComRef<IAudioSessionControl2> control2;
    if (FAILED(control->QueryInterface(kIidAudioSessionControl2, control2.putVoid())) || !control2)
      continue;
    DWORD pid = 0;
    control2->GetProcessId(&pid);
    AudioSessionState state = AudioSessionStateInactive;
    control->GetState(&state);
    list.Set(next++, sessionEntry(env, pid, processImageName(pid), state == AudioSessionStateActive,
                                  sessionPeak(control.get())));
  }
  // Released in reverse: the enumerator, the manager, the device, the device enumerator.
}

} // namespace

Napi::Value listAudioSessions(const Napi::CallbackInfo& info) {
  Napi::Env env = info.Env();
  Napi::Array list = Napi::Array::New(env);
  // On a thread of another apartment the listing runs in that one.
  bool comEntered = SUCCEEDED(CoInitializeEx(nullptr, COINIT_MULTITHREADED));
  listSessions(env, list);
  if (comEntered) CoUninitialize();
  return list;
}

} // namespace tarvim
