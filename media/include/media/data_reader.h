// The data channel of a session: video and audio packets in, queued for the recording and audio
// threads, video decoded at once and handed up; the received bit rate measured.
#pragma once

#include <cstdint>

#include "clock/clock.h"
#include "media/channel_media.h"
#include "media/picture_path.h"
#include "protocol/session_link.h"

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

// What the data reader hands up to the part of the program that composes the channel.
class DataReaderPort {
 public:
  virtual ~DataReaderPort() = default;
  // Data reader thread: the session ended with transport result `result`, or a packet longer than
  // the reader's buffer was announced (`result` is then that read's result). The reader returns
  // right after this call; it must not block on the window thread.
  virtual void sessionEnded(int32_t result) = 0;
  // Data reader thread: a picture of `width` x `height` was decoded from the channel's video and
  // went its way into the canvas.
  virtual void pictureDecoded(int width, int height) = 0;
};

// Data reader thread: reads the data channel of `link` while link.running is set, filling the
// queues and bit rate of `media` and handing video to `pictures` (which decodes with
// media.decoder); ends after reporting a session end to `port`.
void runDataReader(const protocol::SessionLink& link, ChannelMedia& media, PicturePath& pictures,
                   DataReaderPort& port, Clock& clock);

}  // namespace voxa::media
