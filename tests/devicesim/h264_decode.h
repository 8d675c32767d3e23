// A small libavcodec H.264 decoder for the tests: access units in, YUV pictures out.
#pragma once

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/frame.h>
}

#include <cstdint>
#include <optional>
#include <vector>

namespace voxa::devicesim::testing {

// Turns H.264 access units into planar YUV pictures through libavcodec, so that tests can look at
// single pixels or average the colour of an area. One decoder keeps its codec context across
// calls, so units of a stream go in one after another, in order, and each finished picture is
// copied out into its own vectors. Lookups take luma coordinates throughout; chroma planes are
// half as wide and half as high.
struct DecodedPicture {
  int width = 0;
  int height = 0;
  std::vector<uint8_t> y, u, v;  // tightly packed planes

  uint8_t lumaAt(int x, int yy) const { return y[static_cast<size_t>(yy) * width + x]; }
  // Halves both coordinates, so a 2x2 block of luma pixels shares one sample: at width 320, (5, 3)
  // reads index 1 * 160 + 2 = 162. Coordinates are not range-checked.
  uint8_t uAt(int x, int yy) const { return u[static_cast<size_t>(yy / 2) * (width / 2) + x / 2]; }
  uint8_t vAt(int x, int yy) const { return v[static_cast<size_t>(yy / 2) * (width / 2) + x / 2]; }
};

class H264Decoder {
 public:
  H264Decoder() {
    const AVCodec* codec = avcodec_find_decoder(AV_CODEC_ID_H264);
    context_ = avcodec_alloc_context3(codec);
    // One thread and the low-delay flag keep libavcodec from holding pictures back for threading,
    // since decode() asks for a picture right after sending each unit.
    context_->thread_count = 1;
    context_->flags |= AV_CODEC_FLAG_LOW_DELAY;
    avcodec_open2(context_, codec, nullptr);
    frame_ = av_frame_alloc();
    packet_ = av_packet_alloc();
  }
  ~H264Decoder() {
    av_packet_free(&packet_);
    av_frame_free(&frame_);
    avcodec_free_context(&context_);
  }
  H264Decoder(const H264Decoder&) = delete;
  H264Decoder& operator=(const H264Decoder&) = delete;

  // One access unit in; the picture it completes, if any.
  std::optional<DecodedPicture> decode(const uint8_t* data, size_t size) {
    std::vector<uint8_t> padded(data, data + size);
    // libavcodec may read past the end of the input, so it needs zeroed padding there;
    // packet_->size still counts only the real bytes.
    padded.resize(size + AV_INPUT_BUFFER_PADDING_SIZE, 0);
    packet_->data = padded.data();
    packet_->size = static_cast<int>(size);
    if (avcodec_send_packet(context_, packet_) < 0) return std::nullopt;
    if (avcodec_receive_frame(context_, frame_) != 0) return std::nullopt;
    DecodedPicture picture;
    picture.width = frame_->width;
    picture.height = frame_->height;
    copyPlane(frame_->data[0], frame_->linesize[0], picture.width, picture.height, picture.y);
    copyPlane(frame_->data[1], frame_->linesize[1], picture.width / 2, picture.height / 2, picture.u);
    copyPlane(frame_->data[2], frame_->linesize[2], picture.width / 2, picture.height / 2, picture.v);
    av_frame_unref(frame_);
    return picture;
  }

 private:
  static void copyPlane(const uint8_t* from, int stride, int w, int h, std::vector<uint8_t>& to) {
    to.resize(static_cast<size_t>(w) * h);
    // Rows in the frame lie `stride` bytes apart, which can exceed w, so copying row by row drops
    // the alignment bytes.
    for (int row = 0; row < h; ++row)
      std::copy(from + row * stride, from + row * stride + w, &to[static_cast<size_t>(row) * w]);
  }

  AVCodecContext* context_ = nullptr;
  AVFrame* frame_ = nullptr;
  AVPacket* packet_ = nullptr;
};

// Mean chroma over a square of `half` pixels around (cx, cy).
inline std::pair<double, double> meanChroma(const DecodedPicture& p, int cx, int cy, int half = 8) {
  double u = 0, v = 0;
  int n = 0;
  // Steps by 2 to read each chroma sample once: the default half of 8 covers 16x16 pixels and
  // averages 64 samples. The square must lie inside the picture, and half must be above zero or n
  // stays 0.
  for (int y = cy - half; y < cy + half; y += 2) {
    for (int x = cx - half; x < cx + half; x += 2) {
      u += p.uAt(x, y);
      v += p.vAt(x, y);
      ++n;
    }
  }
  return {u / n, v / n};
}

}  // namespace voxa::devicesim::testing
