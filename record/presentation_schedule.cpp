/*
 * Turns pictures arriving in decode order into samples that carry a composition offset, the
 * distance from decode time to display time. add() queues a picture and, once more than
 * reorderBound_ wait unranked, ranks the earliest in display order. takeReady() releases pictures
 * from the front of the queue, so they leave in decode order. finish() has to follow the last
 * add(), or the tail stays unranked or without a known display time.
 */
#include "record/presentation_schedule.h"

#include <algorithm>

namespace voxa::record {

PresentationSchedule::PresentationSchedule(uint32_t reorderBound, uint32_t initialDelay)
    : reorderBound_(reorderBound), delay_(initialDelay), times_{0} {}

void PresentationSchedule::add(std::vector<uint8_t> bytes, uint32_t durationTicks, bool sync,
                               std::optional<PictureOrder> order) {
  if (finished_) return;
  Entry entry;
  if (order && order->startsSequence) {
    // Whatever waits belongs to the sequence before: all of it is shown first.
    while (unranked_ > 0) rankFirstInDisplayOrder();
    if (added_ > 0) ++sequence_;
    highestPoc_.reset();
  }
  // Without an order the picture goes right after the highest poc so far, so display order follows
  // decode order.
  const int64_t poc = order ? order->poc : (highestPoc_ ? *highestPoc_ + 1 : 0);
  highestPoc_ = std::max(poc, highestPoc_.value_or(poc));
  entry.key = OrderKey{sequence_, poc};
  entry.decodeIndex = added_++;
  entry.decodeTime = times_.back();
  entry.sample = Sample{std::move(bytes), durationTicks, sync, 0};
  times_.push_back(entry.decodeTime + durationTicks);
  lastDuration_ = durationTicks;
  queue_.push_back(std::move(entry));
  ++unranked_;
  while (unranked_ > reorderBound_) rankFirstInDisplayOrder();
}

void PresentationSchedule::finish() {
  while (unranked_ > 0) rankFirstInDisplayOrder();
  finished_ = true;
}

void PresentationSchedule::rankFirstInDisplayOrder() {
  Entry* first = nullptr;
  for (Entry& entry : queue_) {
    if (!entry.ranked && (first == nullptr || entry.key < first->key)) first = &entry;
  }
  if (first == nullptr) return;
  const uint64_t rank = nextRank_++;
  // A picture cannot be shown before it is decoded: a deeper reorder than expected delays the rest.
  if (first->decodeIndex > rank) delay_ = std::max(delay_, first->decodeIndex - rank);
  first->ranked = true;
  // With reorderBound 1, delay 1 and durations of 10, pictures of poc 0, 4, 2 get slots 1, 3, 2:
  // decoded at 0, 10, 20, shown at 10, 30, 20, offsets 10, 20, 0.
  first->shownAt = rank + delay_;
  --unranked_;
}

std::optional<int64_t> PresentationSchedule::decodeTimeOf(uint64_t index) const {
  const uint64_t known = timesBase_ + times_.size();  // indices below this are known
  if (index < known) return times_[index - timesBase_];
  if (!finished_) return std::nullopt;
  // times_ also holds the end of the last picture, at index known - 1; slots beyond it are spaced
  // by the last duration.
  return times_.back() + static_cast<int64_t>(index - (known - 1)) * lastDuration_;
}

void PresentationSchedule::forgetTimesBefore(uint64_t index) {
  // One time stays, since add() and decodeTimeOf() read times_.back().
  while (timesBase_ < index && times_.size() > 1) {
    times_.pop_front();
    ++timesBase_;
  }
}

std::optional<PresentationSchedule::Sample> PresentationSchedule::takeReady() {
  if (queue_.empty() || !queue_.front().ranked) return std::nullopt;
  const std::optional<int64_t> shown = decodeTimeOf(queue_.front().shownAt);
  if (!shown) return std::nullopt;
  Sample sample = std::move(queue_.front().sample);
  // Not negative: ranking raised delay_ far enough that shownAt is at least the picture's
  // decodeIndex.
  sample.compositionOffsetTicks = static_cast<uint32_t>(*shown - queue_.front().decodeTime);
  queue_.pop_front();
  // Times still needed: those of the waiting pictures and of every later rank.
  uint64_t needed = nextRank_ + delay_;
  for (const Entry& entry : queue_) {
    if (entry.ranked) needed = std::min(needed, entry.shownAt);
  }
  forgetTimesBefore(needed);
  return sample;
}

}  // namespace voxa::record
