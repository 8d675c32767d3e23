/*
 * Turns RGB pictures into H.264 for the tests. The constructor opens libx264 and allocates one
 * frame and one packet, which later calls of encode() reuse. encode() converts the picture into
 * that frame through fillFrame() and rgbToYuv(), sends it and gathers the bytes that come out. A
 * failed open leaves context_ null, which makes ok() false and encode() return nothing.
 */
#include "h264_encoder.h"

#include <algorithm>
#include <cmath>
#include <string>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/frame.h>
#include <libavutil/opt.h>
}

namespace voxa::testing {
namespace {

// Rounds before clamping, so 255.6 becomes 256 and then 255; the long literals match lround's
// result type, which std::clamp needs.
uint8_t clampByte(double value) { return static_cast<uint8_t>(std::clamp(std::lround(value), 0L, 255L)); }

// BT.601 conversion written out by hand, independent of the scaler the decoder uses.
void rgbToYuv(const uint8_t* rgb, bool fullRange, uint8_t* y, uint8_t* u, uint8_t* v) {
  const double r = rgb[0], g = rgb[1], b = rgb[2];
  // White shows the difference: luma 255 in full range, 16 + 219 = 235 in limited range.
  if (fullRange) {
    *y = clampByte(0.299 * r + 0.587 * g + 0.114 * b);
    *u = clampByte(128 - 0.168736 * r - 0.331264 * g + 0.5 * b);
    *v = clampByte(128 + 0.5 * r - 0.418688 * g - 0.081312 * b);
  } else {
    *y = clampByte(16 + (65.481 * r + 128.553 * g + 24.966 * b) / 255);
    *u = clampByte(128 + (-37.797 * r - 74.203 * g + 112.0 * b) / 255);
    *v = clampByte(128 + (112.0 * r - 93.786 * g - 18.214 * b) / 255);
  }
}

}  // namespace

void RgbImage::set(int x, int y, uint8_t r, uint8_t g, uint8_t b) {
  uint8_t* pixel = &rgb[(static_cast<size_t>(y) * static_cast<size_t>(width) + static_cast<size_t>(x)) * 3];
  pixel[0] = r;
  pixel[1] = g;
  pixel[2] = b;
}

H264Encoder::H264Encoder(int width, int height, bool fullRange, int keyInterval, int crf, const char* preset)
    : fullRange_(fullRange) {
  const AVCodec* codec = avcodec_find_encoder_by_name("libx264");
  if (codec == nullptr) {
    error_ = "libx264 encoder not available";
    return;
  }
  context_ = avcodec_alloc_context3(codec);
  frame_ = av_frame_alloc();
  packet_ = av_packet_alloc();
  context_->width = width;
  context_->height = height;
  context_->time_base = AVRational{1, 25};
  context_->framerate = AVRational{25, 1};
  context_->pix_fmt = fullRange ? AV_PIX_FMT_YUVJ420P : AV_PIX_FMT_YUV420P;
  // Must agree with the formula rgbToYuv() picks from fullRange_, or decoded colours shift.
  context_->color_range = fullRange ? AVCOL_RANGE_JPEG : AVCOL_RANGE_MPEG;
  context_->gop_size = keyInterval;
  // Without B-frames, extra threads or lookahead each picture comes out in the call that sent it;
  // encode() relies on this, as it does not drain delayed packets later.
  context_->max_b_frames = 0;
  context_->thread_count = 1;
  av_opt_set(context_->priv_data, "preset", preset, 0);
  av_opt_set(context_->priv_data, "tune", "zerolatency", 0);
  av_opt_set(context_->priv_data, "crf", std::to_string(crf).c_str(), 0);
  const int opened = avcodec_open2(context_, codec, nullptr);
  frame_->format = context_->pix_fmt;
  frame_->width = width;
  frame_->height = height;
  if (opened < 0 || av_frame_get_buffer(frame_, 0) < 0) {
    error_ = "cannot open libx264";
    avcodec_free_context(&context_);
  }
}

H264Encoder::~H264Encoder() {
  avcodec_free_context(&context_);
  av_frame_free(&frame_);
  av_packet_free(&packet_);
}

void H264Encoder::fillFrame(const RgbImage& image) {
  for (int y = 0; y < image.height; ++y) {
    for (int x = 0; x < image.width; ++x) {
      const uint8_t* rgb = &image.rgb[(static_cast<size_t>(y) * static_cast<size_t>(image.width) + x) * 3];
      uint8_t luma, cb, cr;
      rgbToYuv(rgb, fullRange_, &luma, &cb, &cr);
      // linesize can be wider than the picture because of alignment, so rows are stepped by it and
      // not by the width.
      frame_->data[0][y * frame_->linesize[0] + x] = luma;
      if (x % 2 == 0 && y % 2 == 0) {  // 4:2:0, chroma of the top-left pixel of each 2x2 block
        frame_->data[1][(y / 2) * frame_->linesize[1] + x / 2] = cb;
        frame_->data[2][(y / 2) * frame_->linesize[2] + x / 2] = cr;
      }
    }
  }
}

std::vector<uint8_t> H264Encoder::encode(const RgbImage& image, bool forceKeyFrame) {
  if (context_ == nullptr || image.width != context_->width || image.height != context_->height) return {};
  // The encoder may still hold a reference to the last picture's buffer; this gives the frame its
  // own before it is overwritten.
  if (av_frame_make_writable(frame_) < 0) return {};
  fillFrame(image);
  frame_->pts = nextPts_++;
  frame_->pict_type = forceKeyFrame ? AV_PICTURE_TYPE_I : AV_PICTURE_TYPE_NONE;
  if (avcodec_send_frame(context_, frame_) < 0) return {};
  std::vector<uint8_t> accessUnit;
  while (avcodec_receive_packet(context_, packet_) == 0) {
    accessUnit.insert(accessUnit.end(), packet_->data, packet_->data + packet_->size);
    av_packet_unref(packet_);
  }
  return accessUnit;
}

std::vector<uint8_t> withMediaHeader(const std::vector<uint8_t>& accessUnit, uint8_t headerFill) {
  std::vector<uint8_t> packet(16 + accessUnit.size(), headerFill);
  std::copy(accessUnit.begin(), accessUnit.end(), packet.begin() + 16);
  return packet;
}

bool isKeyFrame(const std::vector<uint8_t>& accessUnit) {
  // Writing the bound as i + 3 keeps inputs under four bytes from underflowing. A four-byte start
  // code matches too, one position later, and 0x65 & 0x1F gives 5.
  for (size_t i = 0; i + 3 < accessUnit.size(); ++i) {
    if (accessUnit[i] == 0 && accessUnit[i + 1] == 0 && accessUnit[i + 2] == 1 &&
        (accessUnit[i + 3] & 0x1F) == 5) {
      return true;
    }
  }
  return false;
}

}  // namespace voxa::testing
