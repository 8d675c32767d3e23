// The part of a slot that its recording thread works on: the key-frame gate, the pacing marks and
// the counts the status tick reads.
#pragma once

#include <atomic>
#include <cstdint>

namespace voxa::record {

struct RecordingState {
  RecordingState() = default;
  RecordingState(const RecordingState&) = delete;
  RecordingState& operator=(const RecordingState&) = delete;

  std::atomic<uint32_t> videoFrameCount{0};  // recording thread counts; status ticks read
  std::atomic<int32_t> lastStatusN{0};       // recording thread writes; status ticks read

  // Recording thread only.
  bool awaitKeyFrame = true;  // frames are passed over until the first key frame
  uint32_t paceBaseTick = 0;
  uint32_t paceBaseTimestamp = 0;
};

}  // namespace voxa::record
