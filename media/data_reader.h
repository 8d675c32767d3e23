// The data channel of a session: video and audio packets in, queued for the recording and audio
// threads, video decoded and drawn at once; the received bit rate measured.
#pragma once

#include <cstdint>

#include "app/core_services.h"
#include "app/device_channel.h"

namespace voxa::media {

// Received bytes over a window of at least two seconds, turned into kilobits (of 1024 bits) per
// second. Data reader thread only.
class BitRateMeter {
 public:
  static constexpr uint32_t kWindowMs = 2000;

  explicit BitRateMeter(uint32_t startTick) : windowStart_(startTick) {}
  void add(int32_t bytes) { bytes_ += static_cast<uint32_t>(bytes); }
  // The new rate when the window that began at the last reset has lasted kWindowMs by `nowTick`
  // (the window then restarts at `restartTick`); negative while it runs.
  float poll(uint32_t nowTick, uint32_t restartTick);

 private:
  uint32_t windowStart_;
  uint32_t bytes_ = 0;
};

// Data reader thread of `channel`: runs while `running` is set; posts the slot's session-ended
// event when the session ends or an over-long packet is announced. Clears
// channel.dataReader.alive as its last action.
void runDataReader(app::DeviceChannel& channel, app::CoreServices& services);

}  // namespace voxa::media
