/*
 * Holds media frames in a linked queue that owns them, with running totals of frames and bytes.
 * Frames are built by makeFrame, appended singly or as a chain by push, and handed back to the
 * caller's ownership by pop. One lock guards the links and the updates of the totals, while the
 * totals can be read without it.
 */
#include "media/frame_queue.h"

#include <cstring>
#include <new>

namespace voxa::media {

MediaFrame::~MediaFrame() {
  // Unlink before deleting so each deletion finds an empty `next`: no recursion on long chains.
  MediaFrame* rest = next;
  next = nullptr;
  while (rest != nullptr) {
    MediaFrame* following = rest->next;
    rest->next = nullptr;
    delete rest;
    rest = following;
  }
}

std::unique_ptr<MediaFrame> makeFrame(const uint8_t* bytes, int32_t count) {
  if (bytes == nullptr || count <= 0) return nullptr;
  std::unique_ptr<MediaFrame> frame(new (std::nothrow) MediaFrame);
  if (!frame) return nullptr;
  frame->data.reset(new (std::nothrow) uint8_t[static_cast<size_t>(count)]);
  if (!frame->data) return nullptr;
  std::memcpy(frame->data.get(), bytes, static_cast<size_t>(count));
  frame->size = count;
  return frame;
}

FrameQueue::~FrameQueue() { clear(); }

// Returns the new queue length, or 0 for a null chain. Pushing frames of 100 and 50 bytes onto an
// empty queue adds 150 bytes and returns 2.
int FrameQueue::push(std::unique_ptr<MediaFrame> chain) {
  if (!chain) return 0;
  // The chain is still the caller's alone, so it is measured before the lock is taken.
  int32_t frames = 1;
  int32_t bytes = chain->size;
  MediaFrame* last = chain.get();
  for (; last->next != nullptr; last = last->next) {
    ++frames;
    bytes += last->next->size;
  }
  std::lock_guard<std::mutex> guard(lock_);
  *tail_ = chain.release();
  // The tail is the address of the pointer to fill next, head_ itself when empty, so appending
  // needs no special case.
  tail_ = &last->next;
  bytes_.store(bytes_.load(std::memory_order_relaxed) + bytes, std::memory_order_relaxed);
  const int32_t count = count_.load(std::memory_order_relaxed) + frames;
  count_.store(count, std::memory_order_relaxed);
  return count;
}

std::unique_ptr<MediaFrame> FrameQueue::pop() {
  std::unique_ptr<MediaFrame> frame;
  {
    std::lock_guard<std::mutex> guard(lock_);
    if (head_ == nullptr) return nullptr;
    frame.reset(head_);
    head_ = head_->next;
    // Without this the next push would write into the frame just removed.
    if (head_ == nullptr) tail_ = &head_;
    count_.store(count_.load(std::memory_order_relaxed) - 1, std::memory_order_relaxed);
    bytes_.store(bytes_.load(std::memory_order_relaxed) - frame->size, std::memory_order_relaxed);
  }
  // The frame still links to its successor, which the queue owns; its destructor would delete the
  // rest of the queue.
  frame->next = nullptr;
  return frame;
}

int FrameQueue::frameCount() const { return count_.load(std::memory_order_relaxed); }

int FrameQueue::byteCount() const { return bytes_.load(std::memory_order_relaxed); }

void FrameQueue::clear() {
  std::unique_ptr<MediaFrame> detached;
  {
    std::lock_guard<std::mutex> guard(lock_);
    detached.reset(head_);
    head_ = nullptr;
    tail_ = &head_;
    count_.store(0, std::memory_order_relaxed);
    bytes_.store(0, std::memory_order_relaxed);
  }
  // `detached` releases the whole list here, outside the lock.
}

}  // namespace voxa::media
