// What the data reader thread does with each video packet of its slot: decode it, convert and
// scale it in one step to the place it is drawn in, put it on the canvas, take a pending snapshot
// and flash the place black. When the slot falls behind the camera (pictures come faster than
// they are decoded and drawn), packets are passed over up to the next key frame that is on time.
#pragma once

#include <cstdint>
#include <functional>

#include "media/snapshot.h"
#include "media/video_canvas.h"
#include "media/video_decoder.h"
#include "media/video_layout.h"

namespace voxa::media {

// How far the slot runs behind the camera, from the spread between each packet's arrival tick and
// its camera timestamp: the smallest spread of the last 10 to 20 s is "on time" (this follows
// drifting clocks and a camera whose clock restarted).
class LagGuard {
 public:
  static constexpr uint32_t kMaxLagMs = 400;       // further behind than this: catch up
  static constexpr uint32_t kWindowMs = 10000;     // on-time reference renewal
  static constexpr uint32_t kClockJumpMs = 20000;  // a jump this large is a new camera clock

  // Data reader thread: true when the packet is to be decoded, false when it is passed over.
  bool admit(uint32_t arrivalTick, uint32_t timestampMs, bool keyFrame);
  // Data reader thread: milliseconds the last admitted or passed packet ran behind.
  uint32_t lastLagMs() const { return lastLag_; }
  // Data reader thread: packets passed over so far.
  uint64_t passedOver() const { return passedOver_; }
  // Data reader thread: forget the reference (a new session).
  void reset() { *this = LagGuard(); }

 private:
  bool started_ = false;
  bool catchingUp_ = false;
  uint32_t windowStart_ = 0;
  uint32_t minSpread_ = 0;      // smallest spread of the current window
  uint32_t minSpreadPrev_ = 0;  // of the window before
  uint32_t lastLag_ = 0;
  uint64_t passedOver_ = 0;
};

// Moments of one picture on its way through the path, for timing probes.
enum class PictureStage {
  Received,   // its packet arrived whole and decrypted
  Decoded,    // the decoder completed the picture
  Converted,  // converted and scaled to its place (only when it is drawn)
};
// Data reader thread: told of each stage with the slot and the camera's timestamp of the picture;
// it must only note the moment and return.
using PictureStageProbe = std::function<void(int slot, PictureStage stage, uint32_t stampMs)>;

class PicturePath {
 public:
  using TimeSource = std::function<LocalTime()>;

  // Everything passed must outlive the path; `slot` is 1..4.
  PicturePath(int slot, VideoDecoder& decoder, VideoLayout& layout, VideoCanvas& canvas,
              SnapshotRequest& snapshot, TimeSource localTime = localTimeNow);

  // Data reader thread: one clear video packet (header and payload, `size` bytes) that arrived
  // at `arrivalTick`. True when a picture came out of it.
  bool onVideoPacket(const uint8_t* packet, int32_t size, uint32_t arrivalTick);
  // Data reader thread: a new session starts (the lag reference is forgotten).
  void sessionStarted() { lag_.reset(); }
  // Before the data reader runs: an optional probe told of every stage (empty: none).
  void setStageProbe(PictureStageProbe probe) { probe_ = std::move(probe); }

  const LagGuard& lag() const { return lag_; }

 private:
  void takeSnapshot(const Rect& flash, uint64_t epoch);
  void passed(PictureStage stage, uint32_t stampMs) const {
    if (probe_) probe_(slot_, stage, stampMs);
  }

  const int slot_;
  VideoDecoder& decoder_;
  VideoLayout& layout_;
  VideoCanvas& canvas_;
  SnapshotRequest& snapshot_;
  TimeSource localTime_;
  LagGuard lag_;             // data reader thread only
  PictureStageProbe probe_;  // set before the data reader runs, then read-only
};

}  // namespace voxa::media
