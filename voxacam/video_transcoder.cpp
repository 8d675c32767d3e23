/*
 * Decodes a camera's compressed video packets and encodes the pictures again as H.264 access
 * units. Opening fixes the output size and sets up both decoder and encoder; the scaler is built
 * when the first picture arrives. Each packet then goes through decoder, scaler, the encoder's own
 * picture buffer and the encoder, all kept in one shared state, so the order of packets matters.
 */
#include "voxacam/video_transcoder.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/frame.h>
#include <libswscale/swscale.h>
}

#include "device/annexb.h"
#include "device/h264_encoder.h"

namespace voxa::voxacam {

struct VideoTranscoder::Codec {
  AVCodecContext* decoder = nullptr;
  AVFrame* frame = nullptr;
  SwsContext* scaler = nullptr;
  std::unique_ptr<device::H264Encoder> encoder;
  // Also runs when opening fails halfway; the three free functions accept null, so unset members
  // need no check.
  ~Codec() {
    sws_freeContext(scaler);
    av_frame_free(&frame);
    avcodec_free_context(&decoder);
  }
};

std::unique_ptr<VideoTranscoder> VideoTranscoder::open(const AVCodecParameters& parameters, int fps,
                                                       uint32_t maxBitrate, std::string* error) {
  const AVCodec* decoder = avcodec_find_decoder(parameters.codec_id);
  if (decoder == nullptr) {
    *error = std::string("no decoder for the video codec ") + avcodec_get_name(parameters.codec_id);
    return nullptr;
  }
  auto codec = std::make_unique<Codec>();
  codec->decoder = avcodec_alloc_context3(decoder);
  codec->frame = av_frame_alloc();
  if (!codec->decoder || !codec->frame || avcodec_parameters_to_context(codec->decoder, &parameters) < 0) {
    *error = "out of memory";
    return nullptr;
  }
  // One thread rules out frame threading, which would hold pictures back by several packets.
  codec->decoder->thread_count = 1;
  if (avcodec_open2(codec->decoder, decoder, nullptr) < 0) {
    *error = std::string("cannot open the decoder of ") + avcodec_get_name(parameters.codec_id);
    return nullptr;
  }
  // x264 takes even sizes only: an odd row or column is cut off.
  const device::Resolution size{parameters.width & ~1, parameters.height & ~1};
  // Checked after rounding to even: 17x17 becomes 16x16 and passes, while 15 becomes 14 and is
  // refused.
  if (size.width < 16 || size.height < 16 || size.width > device::kMaxWidth ||
      size.height > device::kMaxHeight) {
    *error = "picture size " + std::to_string(parameters.width) + "x" + std::to_string(parameters.height) +
             " is outside 16x16 .. 1920x1080";
    return nullptr;
  }
  codec->encoder =
      device::H264Encoder::open(device::EncoderSettings{size, fps, 2 * fps, 1, maxBitrate}, error);
  if (!codec->encoder) return nullptr;
  return std::unique_ptr<VideoTranscoder>(new VideoTranscoder(std::move(codec)));
}

VideoTranscoder::VideoTranscoder(std::unique_ptr<Codec> codec) : codec_(std::move(codec)) {}

VideoTranscoder::~VideoTranscoder() = default;

device::Resolution VideoTranscoder::size() const { return codec_->encoder->settings().size; }

bool VideoTranscoder::setBitrate(uint32_t bitsPerSecond) {
  return codec_->encoder->setBitrate(bitsPerSecond);
}

// Returns true only if this packet led to encoded output; false also covers a decoder that has no
// picture ready yet.
bool VideoTranscoder::transcode(const AVPacket& packet, bool forceKey, device::VideoFrame* out) {
  if (avcodec_send_packet(codec_->decoder, &packet) < 0) return false;
  AVFrame* frame = codec_->frame;
  bool made = false;
  // Drains the decoder until it has nothing left, so that it can accept the next packet.
  while (avcodec_receive_frame(codec_->decoder, frame) == 0) {
    const device::Resolution size = this->size();
    // Reuses the scaler while the picture's size and format stay the same and rebuilds it when
    // they change, so the output keeps the encoder's size.
    codec_->scaler = sws_getCachedContext(codec_->scaler, frame->width, frame->height,
                                          static_cast<AVPixelFormat>(frame->format), size.width, size.height,
                                          AV_PIX_FMT_YUV420P, SWS_BILINEAR, nullptr, nullptr, nullptr);
    if (codec_->scaler == nullptr) {
      av_frame_unref(frame);
      continue;
    }
    const device::PictureBuffer picture = codec_->encoder->picture();
    sws_scale(codec_->scaler, frame->data, frame->linesize, 0, frame->height, picture.planes.data(),
              picture.strides.data());
    av_frame_unref(frame);
    // The key request stays on until a picture yields output, so an empty result doesn't use it
    // up.
    const std::vector<uint8_t> encoded = codec_->encoder->encode(forceKey && !made);
    if (encoded.empty()) continue;
    out->accessUnit = device::buildAccessUnit(device::splitNalUnits(encoded.data(), encoded.size()),
                                              device::AccessUnitLayout{}, &out->key);
    out->size = size;
    made = true;
  }
  return made;
}

}  // namespace voxa::voxacam
