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
  sws_freeContext(scaler_);
  scaler_ = nullptr;
  scalerSource_ = {};
}

std::unique_ptr<Picture> VideoDecoder::decode(const uint8_t* packet, int32_t size) {
  if (codecContext_ == nullptr || packet == nullptr || size <= kHeaderSize) return nullptr;
  if (!sendPayload(packet + kHeaderSize, size - kHeaderSize) || !receiveNewestFrame()) return nullptr;
  std::unique_ptr<Picture> converted = convertPicture();
  av_frame_unref(picture_);
  return converted;
}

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

bool VideoDecoder::prepareScaler(int width, int height, int format, bool fullRange, int colorSpace) {
  const ScalerSource source{width, height, format, colorSpace, fullRange};
  if (scaler_ != nullptr && source == scalerSource_) return true;
  sws_freeContext(scaler_);
  scalerSource_ = {};
  scaler_ = sws_getContext(width, height, static_cast<AVPixelFormat>(format), width, height, AV_PIX_FMT_BGR24,
                           SWS_FAST_BILINEAR, nullptr, nullptr, nullptr);
  if (scaler_ == nullptr) return false;
  int* sourceTable = nullptr;
  int* targetTable = nullptr;
  int sourceRange = 0, targetRange = 0, brightness = 0, contrast = 0, saturation = 0;
  sws_getColorspaceDetails(scaler_, &sourceTable, &sourceRange, &targetTable, &targetRange, &brightness,
                           &contrast, &saturation);
  sws_setColorspaceDetails(scaler_, sws_getCoefficients(colorSpace), fullRange ? 1 : 0, targetTable,
                           targetRange, brightness, contrast, saturation);
  scalerSource_ = source;
  return true;
}

std::unique_ptr<Picture> VideoDecoder::convertPicture() {
  const int width = picture_->width;
  const int height = picture_->height;
  bool fullRange = picture_->color_range == AVCOL_RANGE_JPEG;
  const AVPixelFormat format = ordinaryFormat(static_cast<AVPixelFormat>(picture_->format), &fullRange);
  if (!prepareScaler(width, height, format, fullRange, picture_->colorspace)) return nullptr;

  auto converted = std::make_unique<Picture>();
  converted->width = width;
  converted->height = height;
  const size_t rowBytes = static_cast<size_t>(width) * 3;
  converted->bgr.resize(rowBytes * static_cast<size_t>(height) + kConverterSlack);
  uint8_t* const target[4] = {converted->bgr.data(), nullptr, nullptr, nullptr};
  const int targetStride[4] = {static_cast<int>(rowBytes), 0, 0, 0};
  if (sws_scale(scaler_, picture_->data, picture_->linesize, 0, height, target, targetStride) != height) {
    return nullptr;
  }
  converted->bgr.resize(rowBytes * static_cast<size_t>(height));
  return converted;
}

}  // namespace voxa::media
