#pragma once

#include <cstdint>
#include <string>
#include <vector>

struct AVCodecContext;
struct AVFrame;
struct AVPacket;

namespace voxa::testing {

// An RGB picture the tests draw and compare against: 3 bytes per pixel, rows top-down.
struct RgbImage {
  int width = 0;
  int height = 0;
  std::vector<uint8_t> rgb;
  void set(int x, int y, uint8_t r, uint8_t g, uint8_t b);
};

// Encodes pictures with libx264 into Annex B access units (parameter sets repeated on every key
// frame, no reordering, one access unit per picture), as a camera sends them.
class H264Encoder {
 public:
  // fullRange: encode as full-range YUV (yuvj420p) instead of limited range; crf: x264's
  // constant rate factor (lower is closer to the source); preset: x264's speed preset
  // ("ultrafast" is baseline profile, slower ones use CABAC and the loop filter like cameras do).
  H264Encoder(int width, int height, bool fullRange = false, int keyInterval = 10, int crf = 12,
              const char* preset = "ultrafast");
  ~H264Encoder();
  H264Encoder(const H264Encoder&) = delete;
  H264Encoder& operator=(const H264Encoder&) = delete;

  bool ok() const { return context_ != nullptr; }
  const std::string& error() const { return error_; }
  // One access unit for `image` (its size must be the encoder's); empty on failure.
  std::vector<uint8_t> encode(const RgbImage& image, bool forceKeyFrame = false);

 private:
  void fillFrame(const RgbImage& image);

  AVCodecContext* context_ = nullptr;
  AVFrame* frame_ = nullptr;
  AVPacket* packet_ = nullptr;
  bool fullRange_ = false;
  int64_t nextPts_ = 0;
  std::string error_;
};

// The access unit behind a 16-byte header, as the data reader hands it to the decoder.
std::vector<uint8_t> withMediaHeader(const std::vector<uint8_t>& accessUnit, uint8_t headerFill = 0xA5);

// True when the access unit holds an IDR slice (NAL type 5).
bool isKeyFrame(const std::vector<uint8_t>& accessUnit);

}  // namespace voxa::testing
