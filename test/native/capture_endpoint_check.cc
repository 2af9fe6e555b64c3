// Initializes a client of the default capture device with each format given
// on the command line ("<rate> <channels> <bits> <convert 0|1>") and prints
// what Initialize answered, one line each: the formats the module never asks
// for, which the stand-in must refuse or convert as the real engine does.
#include "platform/com_ref.h"
#include "platform/os.h"

#include <cstdio>
#include <cstdlib>

int main(int argc, char** argv) {
  CoInitializeEx(nullptr, COINIT_MULTITHREADED);
  {
    ComRef<IMMDeviceEnumerator> devices;
    ComRef<IMMDevice> device;
    if (FAILED(CoCreateInstance(tarvim::kClsidMMDeviceEnumerator, nullptr, CLSCTX_ALL,
                                tarvim::kIidMMDeviceEnumerator, devices.putVoid())) ||
        FAILED(devices->GetDefaultAudioEndpoint(eCapture, eConsole, device.put())))
      return 2;
    for (int i = 1; i + 3 < argc; i += 4) {
      auto rate = static_cast<DWORD>(std::atoi(argv[i]));
      auto channels = static_cast<WORD>(std::atoi(argv[i + 1]));
      auto bits = static_cast<WORD>(std::atoi(argv[i + 2]));
      DWORD flags = std::atoi(argv[i + 3]) != 0 ? AUDCLNT_STREAMFLAGS_AUTOCONVERTPCM : 0;
      auto frameBytes = static_cast<WORD>(channels * bits / 8);
      const WAVEFORMATEX format = {bits == 32 ? WAVE_FORMAT_IEEE_FLOAT : WAVE_FORMAT_PCM,
                                   channels,
                                   rate,
                                   rate * frameBytes,
                                   frameBytes,
                                   bits,
                                   0};
      ComRef<IAudioClient> client;
      HRESULT hr = device->Activate(tarvim::kIidAudioClient, CLSCTX_ALL, nullptr, client.putVoid());
      if (SUCCEEDED(hr))
        hr = client->Initialize(AUDCLNT_SHAREMODE_SHARED, flags, 2000000, 0, &format, nullptr);
      std::printf("0x%08X\n", static_cast<unsigned>(hr));
    }
  }
  CoUninitialize();
  return 0;
}
