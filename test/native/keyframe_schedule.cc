// Runs the capture loop's key-frame schedule on a made-up stream, without a
// device: `keyframe_schedule <interval ms> <fps> <event>...`, each event a
// frame's pts in milliseconds (taken by the encoder), `r` (a request) or
// `x<ms>` (a frame the encoder refused). Prints one letter per frame: F
// (first), R (requested), P (periodic), - (none), and for a refused one the
// same in lower case.
#include "capture/decisions.h"

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <string>

int main(int argc, char** argv) {
  if (argc < 3) return 2;
  tarvim::KeyframeSchedule k;
  if (!tarvim::streamKeyframeInterval(std::atof(argv[1]), k.interval)) return 3;
  int fps = std::atoi(argv[2]);
  k.frameDuration = fps > 0 ? 10000000 / fps : 0;
  std::atomic<bool> requested{false};
  std::string out;
  for (int i = 3; i < argc; i++) {
    std::string event = argv[i];
    if (event == "r") {
      requested.exchange(true);
      continue;
    }
    bool refused = event[0] == 'x';
    int64_t pts = std::llround(std::atof(event.c_str() + (refused ? 1 : 0)) * 10000);
    tarvim::KeyReason key = tarvim::keyframeDue(k, requested, pts);
    char letter = key == tarvim::KeyReason::First       ? 'F'
                  : key == tarvim::KeyReason::Requested ? 'R'
                  : key == tarvim::KeyReason::Periodic  ? 'P'
                                                        : '-';
    if (refused) {
      // As the loop does: a refused request stays standing, nothing is counted.
      if (key == tarvim::KeyReason::Requested) requested.exchange(true);
      out += static_cast<char>(letter == '-' ? '.' : letter + ('a' - 'A'));
    } else {
      tarvim::frameTaken(k, key, pts);
      out += letter;
    }
  }
  std::printf("%s\n", out.c_str());
  return 0;
}
