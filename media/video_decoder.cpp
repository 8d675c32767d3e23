#include "media/video_decoder.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/frame.h>
#include <libavutil/pixfmt.h>
#include <libswscale/swscale.h>
}

namespace voxa::media {
namespace {

// Some SIMD converters write a few bytes past the last row; the picture's buffer keeps room.
constexpr size_t kConverterSlack = 64;

// Full-range ("J") formats are deprecated in the scaler; they convert as their ordinary
// counterpart with the source range set to full.
AVPixelFormat ordinaryFormat(AVPixelFormat format, bool* fullRange) {
  switch (format) {
    case AV_PIX_FMT_YUVJ420P:
      *fullRange = true;
      return AV_PIX_FMT_YUV420P;
    case AV_PIX_FMT_YUVJ422P:
      *fullRange = true;
      return AV_PIX_FMT_YUV422P;
    case AV_PIX_FMT_YUVJ444P:
      *fullRange = true;
      return AV_PIX_FMT_YUV444P;
    case AV_PIX_FMT_YUVJ440P:
      *fullRange = true;
      return AV_PIX_FMT_YUV440P;
    default:
      return format;
  }
}

}  // namespace

VideoDecoder::~VideoDecoder() { close(); }

bool VideoDecoder::open() {
  close();
  const AVCodec* codec = avcodec_find_decoder(AV_CODEC_ID_H264);
  if (codec == nullptr) return false;
  codecContext_ = avcodec_alloc_context3(codec);
  picture_ = av_frame_alloc();
  received_ = av_frame_alloc();
  packet_ = av_packet_alloc();
  if (codecContext_ == nullptr || picture_ == nullptr || received_ == nullptr || packet_ == nullptr ||
      avcodec_open2(codecContext_, codec, nullptr) < 0) {
    close();
    return false;
  }
  return true;
}

void VideoDecoder::close() {
  avcodec_free_context(&codecContext_);
  av_frame_free(&picture_);
  av_frame_free(&received_);
  av_packet_free(&packet_);
  havePicture_ = false;
  freeScaler(fullSize_);
  freeScaler(scaled_);
}

std::unique_ptr<Picture> VideoDecoder::decode(const uint8_t* packet, int32_t size) {
  if (!decodeFrame(packet, size)) return nullptr;
  std::unique_ptr<Picture> converted = convert(0, 0);
  av_frame_unref(picture_);
  havePicture_ = false;
  return converted;
}

bool VideoDecoder::decodeFrame(const uint8_t* packet, int32_t size) {
  if (codecContext_ == nullptr || packet == nullptr || size <= kHeaderSize) return false;
  if (!sendPayload(packet + kHeaderSize, size - kHeaderSize) || !receiveNewestFrame()) return false;
  havePicture_ = true;
  return true;
}

int VideoDecoder::pictureWidth() const { return havePicture_ ? picture_->width : 0; }
int VideoDecoder::pictureHeight() const { return havePicture_ ? picture_->height : 0; }

// Hands one access unit to the decoder. The packet is not reference-counted, so the decoder
// copies it into a padded buffer of its own and the caller's bytes are never read past their end.
bool VideoDecoder::sendPayload(const uint8_t* payload, int32_t size) {
  av_packet_unref(packet_);
  packet_->data = const_cast<uint8_t*>(payload);
  packet_->size = size;
  int result = avcodec_send_packet(codecContext_, packet_);
  if (result == AVERROR(EAGAIN)) {  // pictures left from before: drop them and retry once
    while (avcodec_receive_frame(codecContext_, received_) == 0) av_frame_unref(received_);
    result = avcodec_send_packet(codecContext_, packet_);
  }
  packet_->data = nullptr;
  packet_->size = 0;
  return result == 0;
}

// Takes every picture the packet completed and keeps the newest in `picture_`.
bool VideoDecoder::receiveNewestFrame() {
  bool got = false;
  while (avcodec_receive_frame(codecContext_, received_) == 0) {
    av_frame_unref(picture_);
    av_frame_move_ref(picture_, received_);
    got = true;
  }
  return got && picture_->width > 0 && picture_->height > 0;
}

void VideoDecoder::freeScaler(Scaler& scaler) {
  sws_freeContext(scaler.context);
  scaler = {};
}

bool VideoDecoder::prepareScaler(Scaler& scaler, const Scaler::Key& key) {
  if (scaler.context != nullptr && key == scaler.key) return true;
  freeScaler(scaler);
  // Same size: a plain colour conversion. Smaller: area averaging, which keeps fine detail from
  // turning into moire when a large picture lands in a small cell.
  const bool sameSize = key.width == key.targetWidth && key.height == key.targetHeight;
  const int flags = sameSize ? SWS_FAST_BILINEAR : SWS_AREA;
  scaler.context =
      sws_getContext(key.width, key.height, static_cast<AVPixelFormat>(key.format), key.targetWidth,
                     key.targetHeight, AV_PIX_FMT_BGR24, flags, nullptr, nullptr, nullptr);
  if (scaler.context == nullptr) return false;
  int* sourceTable = nullptr;
  int* targetTable = nullptr;
  int sourceRange = 0, targetRange = 0, brightness = 0, contrast = 0, saturation = 0;
  sws_getColorspaceDetails(scaler.context, &sourceTable, &sourceRange, &targetTable, &targetRange,
                           &brightness, &contrast, &saturation);
  sws_setColorspaceDetails(scaler.context, sws_getCoefficients(key.colorSpace), key.fullRange ? 1 : 0,
                           targetTable, targetRange, brightness, contrast, saturation);
  scaler.key = key;
  return true;
}

std::unique_ptr<Picture> VideoDecoder::convert(int width, int height) {
  if (!havePicture_) return nullptr;
  Scaler::Key key;
  key.width = picture_->width;
  key.height = picture_->height;
  key.fullRange = picture_->color_range == AVCOL_RANGE_JPEG;
  key.format = ordinaryFormat(static_cast<AVPixelFormat>(picture_->format), &key.fullRange);
  key.colorSpace = picture_->colorspace;
  const bool fullSize = width <= 0 || height <= 0 || (width == key.width && height == key.height);
  key.targetWidth = fullSize ? key.width : width;
  key.targetHeight = fullSize ? key.height : height;
  Scaler& scaler = fullSize ? fullSize_ : scaled_;
  if (!prepareScaler(scaler, key)) return nullptr;

  auto converted = std::make_unique<Picture>();
  converted->width = key.targetWidth;
  converted->height = key.targetHeight;
  const size_t rowBytes = static_cast<size_t>(key.targetWidth) * 3;
  converted->bgr.resize(rowBytes * static_cast<size_t>(key.targetHeight) + kConverterSlack);
  uint8_t* const target[4] = {converted->bgr.data(), nullptr, nullptr, nullptr};
  const int targetStride[4] = {static_cast<int>(rowBytes), 0, 0, 0};
  if (sws_scale(scaler.context, picture_->data, picture_->linesize, 0, key.height, target, targetStride) !=
      key.targetHeight) {
    return nullptr;
  }
  converted->bgr.resize(rowBytes * static_cast<size_t>(key.targetHeight));
  return converted;
}

}  // namespace voxa::media
