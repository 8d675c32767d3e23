// Video the device cannot pass through (H.265, MJPEG, a webcam's raw pictures) decoded and encoded
// to H.264 with libx264 at the source's size, zero-latency, at a rate that follows the viewers' paths.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "device/camera_settings.h"

struct AVCodecParameters;
struct AVPacket;

namespace voxa::voxacam {

// Source thread only.
class VideoTranscoder {
 public:
  // Null with `error` set when the codec cannot be decoded or libx264 cannot be opened.
  static std::unique_ptr<VideoTranscoder> open(const AVCodecParameters& parameters, int fps,
                                               uint32_t maxBitrate, std::string* error);
  ~VideoTranscoder();
  VideoTranscoder(const VideoTranscoder&) = delete;
  VideoTranscoder& operator=(const VideoTranscoder&) = delete;

  // Decodes one packet; for the picture it gives (if any) encodes one access unit into `out`
  // (forceKey: an IDR picture). False when no picture came out.
  bool transcode(const AVPacket& packet, bool forceKey, device::VideoFrame* out);
  // Caps the encoder's rate (bits per second) from the next picture; false when it cannot.
  bool setBitrate(uint32_t bitsPerSecond);
  device::Resolution size() const;

 private:
  struct Codec;
  explicit VideoTranscoder(std::unique_ptr<Codec> codec);
  std::unique_ptr<Codec> codec_;
};

}  // namespace voxa::voxacam
