// Presentation times for the samples of one track, handed over in decode order. Each picture's
// rank in display order comes from its order count; it is shown from the decode time of the sample
// a fixed number of places later (the reorder delay), so every picture stays on screen for one of
// the camera's own frame gaps and no picture is shown before it is decoded. A sample is held back
// until its time is known: when more pictures wait than the stream may reorder, the first of them
// in display order is certain. Without reordering every sample leaves at once, shown at its decode
// time. Pure: no clock, no I/O.
#pragma once

#include <cstdint>
#include <deque>
#include <optional>
#include <vector>

#include "record/picture_order.h"

namespace voxa::record {

class PresentationSchedule {
 public:
  struct Sample {
    std::vector<uint8_t> bytes;
    uint32_t durationTicks = 0;
    bool sync = false;
    uint32_t compositionOffsetTicks = 0;  // presentation time minus decode time
  };

  // Owner thread: a schedule for a stream that may hold back `reorderBound` pictures, shown
  // `initialDelay` samples after their decode-order turn (the delay grows by itself when a picture
  // needs more).
  PresentationSchedule(uint32_t reorderBound, uint32_t initialDelay);

  // Owner thread: the next sample in decode order, lasting `durationTicks`; `order` is nothing when
  // the picture's order count could not be read (it is then taken as following every earlier one).
  void add(std::vector<uint8_t> bytes, uint32_t durationTicks, bool sync, std::optional<PictureOrder> order);
  // Owner thread: no more samples come; those held back get their times (the last ones continue
  // with the last duration).
  void finish();
  // Owner thread: the next sample whose presentation time is known, in decode order.
  std::optional<Sample> takeReady();
  // Owner thread: samples added and not yet taken.
  size_t held() const { return queue_.size(); }
  // Owner thread: samples between a picture's display turn and the sample whose time it takes.
  uint64_t delay() const { return delay_; }

 private:
  struct OrderKey {
    int64_t sequence = 0;
    int64_t poc = 0;
    bool operator<(const OrderKey& other) const {
      return sequence != other.sequence ? sequence < other.sequence : poc < other.poc;
    }
  };
  struct Entry {
    Sample sample;
    OrderKey key;
    uint64_t decodeIndex = 0;
    int64_t decodeTime = 0;
    bool ranked = false;
    uint64_t shownAt = 0;  // index of the sample whose decode time it is shown at
  };
  void rankFirstInDisplayOrder();
  std::optional<int64_t> decodeTimeOf(uint64_t index) const;
  void forgetTimesBefore(uint64_t index);

  // All fields belong to the owner thread.
  const uint32_t reorderBound_;
  uint64_t delay_;
  std::deque<Entry> queue_;  // decode order
  size_t unranked_ = 0;
  uint64_t added_ = 0;
  uint64_t nextRank_ = 0;
  int64_t sequence_ = 0;
  std::optional<int64_t> highestPoc_;  // of the current sequence
  std::deque<int64_t> times_;          // decode times of samples timesBase_ ... added_
  uint64_t timesBase_ = 0;
  uint32_t lastDuration_ = 0;
  bool finished_ = false;
};

}  // namespace voxa::record
