/*
 * Supplies H.264 access units one frame at a time, either from a scene rendered and encoded live
 * or from a file replayed in a loop. Both routes split a byte stream into NAL units and pass them
 * to buildAccessUnit with the caller's layout, which also fills in the key-frame flag. The live
 * source does this on each call to next; the file source does it once, in its constructor, and
 * then only copies stored frames. The two factory functions return null when the encoder or a
 * playable file is not available.
 */
#include "devicesim/video_source.h"

#include <fstream>
#include <iterator>

namespace voxa::devicesim {

using device::buildAccessUnit;
using device::groupAccessUnits;
using device::splitNalUnits;
namespace {

class SceneSource : public VideoSource {
 public:
  SceneSource(std::unique_ptr<H264Encoder> encoder, const AccessUnitLayout& layout)
      : encoder_(std::move(encoder)), scene_(encoder_->settings().size), layout_(layout) {}

  bool next(const FrameContext& context, bool forceKey, VideoFrame* frame) override {
    // The scene is drawn straight into the encoder's own picture, so this has to come before
    // encode.
    scene_.render(context.view, context.frameNumber, context.clockMs, encoder_->picture());
    const std::vector<uint8_t> encoded = encoder_->encode(forceKey);
    if (encoded.empty()) return false;
    frame->accessUnit = buildAccessUnit(splitNalUnits(encoded.data(), encoded.size()), layout_, &frame->key);
    frame->size = scene_.picture();
    return !frame->accessUnit.empty();
  }
  bool setBitrate(uint32_t bitsPerSecond) override { return encoder_->setBitrate(bitsPerSecond); }
  uint32_t bitrate() const override { return encoder_->bitrate(); }
  Resolution size() const override { return scene_.picture(); }
  Resolution canvas() const override { return scene_.canvas(); }

 private:
  // Must stay declared before scene_: members are initialised in declaration order, and scene_
  // takes its size from the encoder already moved in here.
  std::unique_ptr<H264Encoder> encoder_;
  Scene scene_;
  AccessUnitLayout layout_;
};

class FileSource : public VideoSource {
 public:
  FileSource(std::vector<uint8_t> bytes, Resolution size, const AccessUnitLayout& layout)
      : bytes_(std::move(bytes)), size_(size) {
    for (const auto& unit : groupAccessUnits(splitNalUnits(bytes_.data(), bytes_.size()))) {
      VideoFrame frame;
      frame.accessUnit = buildAccessUnit(unit, layout, &frame.key);
      frame.size = size;
      frames_.push_back(std::move(frame));
    }
    // Start (and loop back) at the first key frame so that every round can be decoded.
    while (firstKey_ < frames_.size() && !frames_[firstKey_].key) ++firstKey_;
    next_ = firstKey_;
  }

  // Also false when the file yields no frames. next() indexes frames_ without a check, so it may
  // be called only if this holds.
  bool hasKeyFrame() const { return firstKey_ < frames_.size(); }

  bool next(const FrameContext&, bool, VideoFrame* frame) override {
    *frame = frames_[next_];
    // With 5 frames and the first key at index 2, the order is 2, 3, 4, 2, 3, 4; frames 0 and 1
    // are never delivered.
    if (++next_ == frames_.size()) next_ = firstKey_;
    return true;
  }
  Resolution size() const override { return size_; }
  Resolution canvas() const override { return size_; }

 private:
  std::vector<uint8_t> bytes_;
  Resolution size_;
  std::vector<VideoFrame> frames_;
  size_t firstKey_ = 0;
  size_t next_ = 0;
};

}  // namespace

std::unique_ptr<VideoSource> makeSceneSource(const EncoderSettings& settings, const AccessUnitLayout& layout,
                                             std::string* error) {
  auto encoder = H264Encoder::open(settings, error);
  if (!encoder) return nullptr;
  return std::make_unique<SceneSource>(std::move(encoder), layout);
}

std::unique_ptr<VideoSource> makeFileSource(const std::string& path, Resolution size,
                                            const AccessUnitLayout& layout, std::string* error) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    *error = "cannot read " + path;
    return nullptr;
  }
  std::vector<uint8_t> bytes{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  auto source = std::make_unique<FileSource>(std::move(bytes), size, layout);
  if (!source->hasKeyFrame()) {
    *error = path + " holds no H.264 key frame";
    return nullptr;
  }
  return source;
}

}  // namespace voxa::devicesim
