// The format a microphone client asks the engine for: float at 48 kHz in a
// given channel count. One or two channels are a plain WAVEFORMATEX; more
// take the extensible form, which carries the speaker positions.
#pragma once

#include "addon/delivery.h"
#include "platform/os.h"

#include <cstdint>

namespace tarvim {

constexpr WORD kExtensibleExtra = sizeof(WAVEFORMATEXTENSIBLE) - sizeof(WAVEFORMATEX);

// The speaker positions of a mix format, where it gives them; 0 (none in
// particular) otherwise.
inline DWORD mixChannelMask(const WAVEFORMATEX& mix) {
  if (mix.wFormatTag != WAVE_FORMAT_EXTENSIBLE || mix.cbSize < kExtensibleExtra) return 0;
  return reinterpret_cast<const WAVEFORMATEXTENSIBLE&>(mix).dwChannelMask;
}

inline WAVEFORMATEXTENSIBLE floatFormat48k(uint32_t channels, DWORD channelMask) {
  WAVEFORMATEXTENSIBLE format = {};
  const auto frameBytes = static_cast<WORD>(channels * sizeof(float));
  format.Format.wFormatTag = channels > 2 ? WAVE_FORMAT_EXTENSIBLE : WAVE_FORMAT_IEEE_FLOAT;
  format.Format.nChannels = static_cast<WORD>(channels);
  format.Format.nSamplesPerSec = kAudioSampleRate;
  format.Format.nAvgBytesPerSec = kAudioSampleRate * frameBytes;
  format.Format.nBlockAlign = frameBytes;
  format.Format.wBitsPerSample = 32;
  if (channels <= 2) return format;
  format.Format.cbSize = kExtensibleExtra;
  format.Samples.wValidBitsPerSample = 32;
  format.dwChannelMask = channelMask;
  format.SubFormat = waveFormatSubtype(WAVE_FORMAT_IEEE_FLOAT);
  return format;
}

} // namespace tarvim
