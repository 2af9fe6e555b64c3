// The loopback worker's own buffer towards JavaScript. The audio engine keeps
// only a few milliseconds of a process-loopback stream and overwrites what is
// not read in time, so the worker reads every packet as soon as it is ready
// and keeps it here until the channel has room. When JavaScript is behind,
// packets that followed each other without a gap leave as one block; when
// the buffer is full the oldest audio goes and the next block follows a gap.
#pragma once

#include "addon/delivery.h"

#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>

namespace tarvim {

// At most half a second in one block, so that a backlog of seconds arrives in
// a few callbacks, none of them holding the JavaScript thread for long.
constexpr size_t kMaxMergedFrames = 24000;

struct AudioBacklog {
  std::deque<std::unique_ptr<AudioBlock>> blocks;
  size_t frames = 0;
  size_t limitFrames = 0;
  uint64_t droppedFrames = 0;
};

inline void keepBlock(AudioBacklog& backlog, std::unique_ptr<AudioBlock> block) {
  backlog.frames += block->frames();
  backlog.blocks.push_back(std::move(block));
  bool dropped = false;
  while (backlog.frames > backlog.limitFrames && backlog.blocks.size() > 1) {
    size_t lost = backlog.blocks.front()->frames();
    backlog.frames -= lost;
    backlog.droppedFrames += lost;
    backlog.blocks.pop_front();
    dropped = true;
  }
  if (dropped) backlog.blocks.front()->discontinuity = true;
}

inline void putBack(AudioBacklog& backlog, std::unique_ptr<AudioBlock> block) {
  backlog.frames += block->frames();
  backlog.blocks.push_front(std::move(block));
}

// The oldest block; with `merge`, together with the blocks that followed it
// without a gap, up to kMaxMergedFrames. A merged block is placed by its first
// block's time alone, so a later block whose time is uncertain merges like any
// other, and the merged block's time is as certain as the first one's.
inline std::unique_ptr<AudioBlock> takeBlock(AudioBacklog& backlog, bool merge) {
  std::unique_ptr<AudioBlock> block = std::move(backlog.blocks.front());
  backlog.blocks.pop_front();
  while (merge && !backlog.blocks.empty() && !backlog.blocks.front()->discontinuity &&
         block->frames() + backlog.blocks.front()->frames() <= kMaxMergedFrames) {
    const std::vector<float>& next = backlog.blocks.front()->samples;
    block->samples.insert(block->samples.end(), next.begin(), next.end());
    backlog.blocks.pop_front();
  }
  backlog.frames -= block->frames();
  return block;
}

// Hands over what fits in the channel now: one block per packet while there
// is room for each, merged blocks once there is not.
inline void deliverWhatFits(AudioBacklog& backlog, ChannelState& channel) {
  while (!backlog.blocks.empty()) {
    size_t room = roomNow(channel);
    if (room == 0) return;
    std::unique_ptr<AudioBlock> block = takeBlock(backlog, backlog.blocks.size() > room);
    if (tryHandOver(channel, block) != HandOver::Taken) {
      if (block) putBack(backlog, std::move(block));
      return;
    }
  }
}

// Everything left, merged: after a stop (whatever the room), or before the
// failure that ends the stream (waiting for room).
inline void deliverAll(AudioBacklog& backlog, ChannelState& channel, bool stopped) {
  while (!backlog.blocks.empty()) {
    std::unique_ptr<AudioBlock> block = takeBlock(backlog, true);
    if (stopped ? !handOverAtStop(channel, std::move(block)) : !handOver(channel, std::move(block)))
      break;
  }
  backlog.blocks.clear();
  backlog.frames = 0;
}

} // namespace tarvim
