#include "media/picture_path.h"

#include "protocol/packet.h"

namespace voxa::media {
namespace {

// a - b on a wrapping 32-bit clock, as a signed distance.
int32_t distance(uint32_t a, uint32_t b) { return static_cast<int32_t>(a - b); }

}  // namespace

bool LagGuard::admit(uint32_t arrivalTick, uint32_t timestampMs, bool keyFrame) {
  const uint32_t spread = arrivalTick - timestampMs;
  if (!started_ || distance(arrivalTick, windowStart_) >= static_cast<int32_t>(kWindowMs)) {
    minSpreadPrev_ = started_ ? minSpread_ : spread;
    minSpread_ = spread;
    windowStart_ = arrivalTick;
    started_ = true;
  }
  if (distance(spread, minSpread_) < 0) minSpread_ = spread;
  const uint32_t onTime = distance(minSpread_, minSpreadPrev_) < 0 ? minSpread_ : minSpreadPrev_;
  int32_t lag = distance(spread, onTime);
  if (lag > static_cast<int32_t>(kClockJumpMs)) {
    // The camera's clock jumped back: this packet is the new "on time".
    minSpread_ = minSpreadPrev_ = spread;
    lag = 0;
  }
  lastLag_ = lag > 0 ? static_cast<uint32_t>(lag) : 0;
  if (lastLag_ > kMaxLagMs) catchingUp_ = true;
  if (catchingUp_ && keyFrame && lastLag_ <= kMaxLagMs) catchingUp_ = false;
  if (catchingUp_) ++passedOver_;
  return !catchingUp_;
}

PicturePath::PicturePath(int slot, VideoDecoder& decoder, VideoLayout& layout, VideoCanvas& canvas,
                         SnapshotRequest& snapshot, TimeSource localTime)
    : slot_(slot),
      decoder_(decoder),
      layout_(layout),
      canvas_(canvas),
      snapshot_(snapshot),
      localTime_(std::move(localTime)) {}

bool PicturePath::onVideoPacket(const uint8_t* packet, int32_t size, uint32_t arrivalTick) {
  if (packet == nullptr || size < protocol::kHeaderSize) return false;
  const protocol::PacketHeader header(packet);
  passed(PictureStage::Received, header.timestampMs());
  if (!lag_.admit(arrivalTick, header.timestampMs(), header.frameKind() == 0)) return false;
  if (!decoder_.decodeFrame(packet, size)) return false;
  passed(PictureStage::Decoded, header.timestampMs());

  // The epoch first: a layout read after it is at least as new, so a picture laid out for a
  // layout the window has since replaced is refused by the canvas.
  const uint64_t epoch = canvas_.epoch();
  const auto [width, height] = canvas_.size();
  const Destination destination = layout_.destination(slot_, width, height);
  if (destination.draw && !destination.rect.empty()) {
    std::shared_ptr<const Picture> picture =
        decoder_.convert(destination.rect.width, destination.rect.height);
    if (picture) passed(PictureStage::Converted, header.timestampMs());
    if (picture) canvas_.draw(destination.rect, std::move(picture), slot_, header.timestampMs(), epoch);
  }
  if (snapshot_.pending()) takeSnapshot(destination.rect, epoch);
  return true;
}

void PicturePath::takeSnapshot(const Rect& flash, uint64_t epoch) {
  std::string folder;
  if (snapshot_.take(folder)) {
    // The full-size conversion happens only for a snapshot.
    if (std::unique_ptr<Picture> full = decoder_.convert(0, 0)) {
      if (saveSnapshot(*full, slot_, folder, localTime_()).saved) snapshot_.fulfilled();
    }
  }
  // Every attempt flashes the destination black, saved or not.
  canvas_.drawBlack(flash, slot_, epoch);
}

}  // namespace voxa::media
