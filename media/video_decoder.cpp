#include "media/video_decoder.h"

#include <cstring>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/frame.h>
#include <libavutil/imgutils.h>
#include <libavutil/pixdesc.h>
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

// The scaler's SIMD converters to packed BGR work on groups of 8 pixels and may leave the last
// pixels of a row unconverted unless the row has room for a whole group.
int convertedRowBytes(int width) { return ((width + 7) & ~7) * 3; }

bool isYuv(AVPixelFormat format) {
  const AVPixFmtDescriptor* descriptor = av_pix_fmt_desc_get(format);
  return descriptor != nullptr && (descriptor->flags & AV_PIX_FMT_FLAG_RGB) == 0 &&
         (descriptor->flags & AV_PIX_FMT_FLAG_PAL) == 0;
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
  freeScaler(shrink_);
  freeScaler(placeToBgr_);
  av_freep(&placePlanes_.data[0]);
  placePlanes_ = {};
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
  scaler.context = sws_getContext(
      key.width, key.height, static_cast<AVPixelFormat>(key.format), key.targetWidth, key.targetHeight,
      static_cast<AVPixelFormat>(key.targetFormat), key.flags, nullptr, nullptr, nullptr);
  if (scaler.context == nullptr) return false;
  int* sourceTable = nullptr;
  int* targetTable = nullptr;
  int sourceRange = 0, targetRange = 0, brightness = 0, contrast = 0, saturation = 0;
  sws_getColorspaceDetails(scaler.context, &sourceTable, &sourceRange, &targetTable, &targetRange,
                           &brightness, &contrast, &saturation);
  const int* coefficients = sws_getCoefficients(key.colorSpace);
  // Into BGR: the stream's matrix and range. Into YUV (scaling only): the samples keep both.
  const bool toYuv = isYuv(static_cast<AVPixelFormat>(key.targetFormat));
  sws_setColorspaceDetails(scaler.context, coefficients, key.fullRange ? 1 : 0,
                           toYuv ? coefficients : targetTable, toYuv ? (key.fullRange ? 1 : 0) : targetRange,
                           brightness, contrast, saturation);
  scaler.key = key;
  return true;
}

// Scales the picture's YUV planes to `width` x `height` into placePlanes_.
bool VideoDecoder::scaleToPlace(const Scaler::Key& source, int width, int height) {
  if (placePlanes_.width != width || placePlanes_.height != height) {
    av_freep(&placePlanes_.data[0]);
    placePlanes_ = {};
    if (av_image_alloc(placePlanes_.data, placePlanes_.linesize, width, height, AV_PIX_FMT_YUV420P, 64) < 0) {
      placePlanes_ = {};
      return false;
    }
    placePlanes_.width = width;
    placePlanes_.height = height;
  }
  Scaler::Key key = source;
  key.targetWidth = width;
  key.targetHeight = height;
  key.targetFormat = AV_PIX_FMT_YUV420P;
  // Area averaging keeps fine detail from turning into moire when a large picture lands in a small cell.
  key.flags = SWS_AREA;
  if (!prepareScaler(shrink_, key)) return false;
  return sws_scale(shrink_.context, picture_->data, picture_->linesize, 0, source.height, placePlanes_.data,
                   placePlanes_.linesize) == height;
}

std::unique_ptr<Picture> VideoDecoder::convert(int width, int height) {
  if (!havePicture_) return nullptr;
  Scaler::Key key;
  key.width = picture_->width;
  key.height = picture_->height;
  key.fullRange = picture_->color_range == AVCOL_RANGE_JPEG;
  key.format = ordinaryFormat(static_cast<AVPixelFormat>(picture_->format), &key.fullRange);
  key.colorSpace = picture_->colorspace;
  key.targetFormat = AV_PIX_FMT_BGR24;
  const bool fullSize = width <= 0 || height <= 0 || (width == key.width && height == key.height);
  if (fullSize) {
    key.targetWidth = key.width;
    key.targetHeight = key.height;
    key.flags = SWS_FAST_BILINEAR;
    return toBgr(fullSize_, key, picture_->data, picture_->linesize, key.width, key.height);
  }
  if (!isYuv(static_cast<AVPixelFormat>(key.format))) {
    key.targetWidth = width;
    key.targetHeight = height;
    key.flags = SWS_AREA;
    return toBgr(scaled_, key, picture_->data, picture_->linesize, width, height);
  }
  // Scaling straight into packed BGR runs the scaler's slow generic output; scaling the YUV planes
  // and then converting them at their new size (the fast converter, which needs an even height: an
  // odd place takes the top rows of one a row taller) costs a fraction of it.
  const int evenHeight = height + (height & 1);
  if (!scaleToPlace(key, width, evenHeight)) return nullptr;
  Scaler::Key place;
  place.width = place.targetWidth = width;
  place.height = place.targetHeight = evenHeight;
  place.format = AV_PIX_FMT_YUV420P;
  place.colorSpace = key.colorSpace;
  place.fullRange = key.fullRange;
  place.targetFormat = AV_PIX_FMT_BGR24;
  place.flags = SWS_FAST_BILINEAR;
  return toBgr(placeToBgr_, place, placePlanes_.data, placePlanes_.linesize, width, height);
}

// Converts `planes` as `key` says and keeps the top `height` rows of `width` pixels, packed.
std::unique_ptr<Picture> VideoDecoder::toBgr(Scaler& scaler, const Scaler::Key& key,
                                             const uint8_t* const planes[], const int strides[], int width,
                                             int height) {
  if (!prepareScaler(scaler, key)) return nullptr;
  auto converted = std::make_unique<Picture>();
  converted->width = width;
  converted->height = height;
  const int rowStride = convertedRowBytes(key.targetWidth);
  converted->bgr.resize(static_cast<size_t>(rowStride) * static_cast<size_t>(key.targetHeight) +
                        kConverterSlack);
  uint8_t* const target[4] = {converted->bgr.data(), nullptr, nullptr, nullptr};
  const int targetStride[4] = {rowStride, 0, 0, 0};
  if (sws_scale(scaler.context, planes, strides, 0, key.height, target, targetStride) != key.targetHeight) {
    return nullptr;
  }
  const size_t rowBytes = static_cast<size_t>(width) * 3;
  if (rowBytes != static_cast<size_t>(rowStride)) {
    uint8_t* const bgr = converted->bgr.data();
    for (int y = 1; y < height; ++y)
      std::memmove(bgr + y * rowBytes, bgr + static_cast<size_t>(y) * rowStride, rowBytes);
  }
  converted->bgr.resize(rowBytes * static_cast<size_t>(height));
  return converted;
}

}  // namespace voxa::media
