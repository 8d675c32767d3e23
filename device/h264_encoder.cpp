#include "device/h264_encoder.h"

#include <algorithm>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/error.h>
#include <libavutil/frame.h>
#include <libavutil/opt.h>
}

namespace voxa::device {

struct H264Encoder::Codec {
  AVCodecContext* context = nullptr;
  AVFrame* frame = nullptr;
  AVPacket* packet = nullptr;
  ~Codec() {
    av_packet_free(&packet);
    av_frame_free(&frame);
    avcodec_free_context(&context);
  }
};

namespace {

constexpr uint32_t kMinBitrate = 64'000;

// A quarter second of the rate: room for a key frame, little delay for the frames after it.
int vbvBufferBits(uint32_t bitsPerSecond) { return static_cast<int>(bitsPerSecond / 4); }

std::string avError(int code) {
  char text[AV_ERROR_MAX_STRING_SIZE] = {};
  av_strerror(code, text, sizeof text);
  return text;
}

}  // namespace

std::unique_ptr<H264Encoder> H264Encoder::open(const EncoderSettings& settings, std::string* error) {
  const AVCodec* x264 = avcodec_find_encoder_by_name("libx264");
  if (x264 == nullptr) {
    *error = "libavcodec has no libx264 encoder";
    return nullptr;
  }
  auto codec = std::make_unique<Codec>();
  codec->context = avcodec_alloc_context3(x264);
  codec->frame = av_frame_alloc();
  codec->packet = av_packet_alloc();
  if (!codec->context || !codec->frame || !codec->packet) {
    *error = "out of memory";
    return nullptr;
  }
  AVCodecContext* c = codec->context;
  c->width = settings.size.width;
  c->height = settings.size.height;
  c->pix_fmt = AV_PIX_FMT_YUV420P;
  c->time_base = AVRational{1, settings.fps};
  c->framerate = AVRational{settings.fps, 1};
  c->gop_size = settings.keyInterval;
  c->max_b_frames = 0;
  // One thread per encoder: several cameras share few cores, and sliced threads would split every
  // picture into slices.
  c->thread_count = 1;
  c->slices = settings.slices;
  av_opt_set(c->priv_data, "preset", "ultrafast", 0);
  av_opt_set(c->priv_data, "tune", "zerolatency", 0);
  av_opt_set(c->priv_data, "crf", "26", 0);
  if (settings.maxBitrate > 0) {
    // The quality setting under a VBV cap: the cap can then be moved while the encoder runs.
    const uint32_t cap = std::max(settings.maxBitrate, kMinBitrate);
    c->rc_max_rate = cap;
    c->rc_buffer_size = vbvBufferBits(cap);
  }
  av_opt_set(c->priv_data, "forced-idr", "1", 0);
  av_opt_set(c->priv_data, "x264-params", "scenecut=0:repeat-headers=1", 0);
  if (const int rc = avcodec_open2(c, x264, nullptr); rc < 0) {
    *error = "cannot open libx264: " + avError(rc);
    return nullptr;
  }
  AVFrame* f = codec->frame;
  f->format = AV_PIX_FMT_YUV420P;
  f->width = settings.size.width;
  f->height = settings.size.height;
  if (const int rc = av_frame_get_buffer(f, 0); rc < 0) {
    *error = "cannot allocate a picture: " + avError(rc);
    return nullptr;
  }
  return std::unique_ptr<H264Encoder>(new H264Encoder(settings, std::move(codec)));
}

H264Encoder::H264Encoder(const EncoderSettings& settings, std::unique_ptr<Codec> codec)
    : settings_(settings),
      codec_(std::move(codec)),
      bitrate_(settings.maxBitrate > 0 ? std::max(settings.maxBitrate, kMinBitrate) : 0) {}

bool H264Encoder::setBitrate(uint32_t bitsPerSecond) {
  if (settings_.maxBitrate == 0) return false;
  bitrate_ = std::clamp(bitsPerSecond, kMinBitrate, std::max(settings_.maxBitrate, kMinBitrate));
  // libx264 takes new VBV values at the next picture handed to it.
  codec_->context->rc_max_rate = bitrate_;
  codec_->context->rc_buffer_size = vbvBufferBits(bitrate_);
  return true;
}

H264Encoder::~H264Encoder() = default;

PictureBuffer H264Encoder::picture() {
  // The encoder may still reference the previous picture's buffer; give it a fresh one if so.
  av_frame_make_writable(codec_->frame);
  PictureBuffer buffer;
  for (int p = 0; p < 3; ++p) {
    buffer.planes[p] = codec_->frame->data[p];
    buffer.strides[p] = codec_->frame->linesize[p];
  }
  return buffer;
}

std::vector<uint8_t> H264Encoder::encode(bool forceKey) {
  AVFrame* f = codec_->frame;
  f->pts = nextPts_++;
  f->pict_type = forceKey ? AV_PICTURE_TYPE_I : AV_PICTURE_TYPE_NONE;
  std::vector<uint8_t> out;
  if (avcodec_send_frame(codec_->context, f) < 0) return out;
  while (avcodec_receive_packet(codec_->context, codec_->packet) == 0) {
    out.insert(out.end(), codec_->packet->data, codec_->packet->data + codec_->packet->size);
    av_packet_unref(codec_->packet);
  }
  return out;
}

}  // namespace voxa::device
