#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>

namespace voxa::media {

// One received packet: the 16-byte clear media header followed by the clear payload.
// A frame owns the frames linked behind it through `next`: releasing the first frame of a chain
// that was never pushed releases the whole chain. Inside a queue the queue owns every frame.
struct MediaFrame {
  MediaFrame* next = nullptr;  // following frame of a chain or queue; null outside any queue
  int32_t size = 0;            // number of bytes in `data`
  std::unique_ptr<uint8_t[]> data;

  ~MediaFrame();  // releases the chain behind this frame without recursion
};

// Any thread: a new frame holding a copy of `count` bytes; null for null bytes, count <= 0 or
// when memory is short. The caller owns the frame.
std::unique_ptr<MediaFrame> makeFrame(const uint8_t* bytes, int32_t count);

// First-in-first-out list of frames between one producer and one consumer thread.
// The lock is held only for pointer and counter updates; copying and releasing happen outside.
class FrameQueue {
 public:
  FrameQueue() = default;
  FrameQueue(const FrameQueue&) = delete;
  FrameQueue& operator=(const FrameQueue&) = delete;
  ~FrameQueue();  // releases every queued frame

  // Any thread: appends the chain starting at `chain` (linked by `next`), taking ownership of all
  // its frames; returns the frame count right after the append, 0 for a null chain.
  int push(std::unique_ptr<MediaFrame> chain);
  // Any thread: removes the oldest frame and hands it to the caller with `next` null; null when empty.
  std::unique_ptr<MediaFrame> pop();
  // Any thread, lock-free: number of queued frames (may be stale by the time it is used).
  int frameCount() const;
  // Any thread, lock-free: sum of the sizes of the queued frames.
  int byteCount() const;
  // Any thread: empties the queue; the frames are released after the lock is left.
  void clear();

 private:
  std::mutex lock_;
  MediaFrame* head_ = nullptr;     // guarded by lock_; owns the list
  MediaFrame** tail_ = &head_;     // guarded by lock_; the link that receives the next frame
  std::atomic<int32_t> count_{0};  // written under lock_, read without it
  std::atomic<int32_t> bytes_{0};  // written under lock_, read without it
};

}  // namespace voxa::media
