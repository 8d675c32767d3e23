// A source's sound (AAC, G.711, Opus or anything else libavcodec decodes) as the device sends it:
// 8 kHz mono 16-bit samples in blocks of device::kSamplesPerBlock.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

struct AVCodecParameters;
struct AVPacket;

namespace voxa::voxacam {

// Source thread only.
class SoundConverter {
 public:
  // Called with each whole block (kSamplesPerBlock samples, the converter's buffer) and the stamp
  // of the packet that completed it.
  using BlockSink = std::function<void(const int16_t* samples, uint32_t stampMs)>;

  // Null with `error` set when the codec cannot be decoded here.
  static std::unique_ptr<SoundConverter> open(const AVCodecParameters& parameters, std::string* error);
  ~SoundConverter();
  SoundConverter(const SoundConverter&) = delete;
  SoundConverter& operator=(const SoundConverter&) = delete;

  // Decodes one packet and hands every block it completes to `sink`. A packet that fails to
  // decode is skipped (the next decodes on its own).
  void convert(const AVPacket& packet, uint32_t stampMs, const BlockSink& sink);

  // What the source sends, for the log ("AAC 48000 Hz").
  const std::string& description() const { return description_; }

 private:
  struct Codec;
  explicit SoundConverter(std::unique_ptr<Codec> codec);
  std::unique_ptr<Codec> codec_;
  std::vector<int16_t> pending_;
  std::string description_;
};

}  // namespace voxa::voxacam
