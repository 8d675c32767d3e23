// Live H.264 encoding through libavcodec's libx264 (ultrafast, zero latency: one access unit out
// for every picture in, no B-frames).
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "device/camera_settings.h"
#include "device/picture_buffer.h"

namespace voxa::device {

struct EncoderSettings {
  Resolution size;
  int fps = 25;
  int keyInterval = 50;
  int slices = 1;
  // Bits per second the stream never exceeds (a VBV cap under the quality setting, lowered by
  // setBitrate); 0: quality setting only, the rate cannot be changed later.
  uint32_t maxBitrate = 0;
};

class H264Encoder {
 public:
  // Calling thread. Opens libx264 with `settings`; null with `error` set when it cannot.
  static std::unique_ptr<H264Encoder> open(const EncoderSettings& settings, std::string* error);
  ~H264Encoder();
  H264Encoder(const H264Encoder&) = delete;
  H264Encoder& operator=(const H264Encoder&) = delete;

  // Owner's thread. The picture to draw into before the next encode(); owned by the encoder.
  PictureBuffer picture();

  // Owner's thread. Encodes the picture; forceKey makes it an IDR with SPS and PPS in front.
  // Returns the access unit as libx264 gives it (Annex-B), empty on failure.
  std::vector<uint8_t> encode(bool forceKey);

  // Owner's thread. Caps the stream at `bitsPerSecond` (at most maxBitrate) from the next picture
  // on, with a buffer of a quarter second so that a key frame fits; false when the encoder was
  // opened without a cap.
  bool setBitrate(uint32_t bitsPerSecond);
  uint32_t bitrate() const { return bitrate_; }  // the cap now in force (0: none)

  const EncoderSettings& settings() const { return settings_; }

 private:
  struct Codec;
  H264Encoder(const EncoderSettings& settings, std::unique_ptr<Codec> codec);
  EncoderSettings settings_;
  std::unique_ptr<Codec> codec_;
  int64_t nextPts_ = 0;
  uint32_t bitrate_ = 0;
};

}  // namespace voxa::device
