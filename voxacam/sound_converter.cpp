/*
 * Decodes sound packets, resamples them to the device's format and cuts the result into fixed
 * blocks. Each decoded frame is appended to pending_, whole blocks go to the sink from its front,
 * and the remainder waits for the next packet. The decoder, the resampler and pending_ carry state
 * between calls, so packets must come in stream order.
 */
#include "voxacam/sound_converter.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/channel_layout.h>
#include <libavutil/frame.h>
#include <libswresample/swresample.h>
}

#include "device/adpcm.h"

namespace voxa::voxacam {

// Owns the FFmpeg objects. The free functions accept null, so a Codec that open() abandons halfway
// is released the same way as a complete one.
struct SoundConverter::Codec {
  AVCodecContext* decoder = nullptr;
  SwrContext* resampler = nullptr;
  AVFrame* frame = nullptr;
  int resamplerRate = 0;  // the input rate the resampler was made for
  ~Codec() {
    swr_free(&resampler);
    av_frame_free(&frame);
    avcodec_free_context(&decoder);
  }
};

std::unique_ptr<SoundConverter> SoundConverter::open(const AVCodecParameters& parameters,
                                                     std::string* error) {
  const AVCodec* decoder = avcodec_find_decoder(parameters.codec_id);
  if (decoder == nullptr) {
    *error = std::string("no decoder for the sound codec ") + avcodec_get_name(parameters.codec_id);
    return nullptr;
  }
  auto codec = std::make_unique<Codec>();
  codec->decoder = avcodec_alloc_context3(decoder);
  codec->frame = av_frame_alloc();
  if (!codec->decoder || !codec->frame || avcodec_parameters_to_context(codec->decoder, &parameters) < 0 ||
      avcodec_open2(codec->decoder, decoder, nullptr) < 0) {
    *error = std::string("cannot open the decoder of ") + avcodec_get_name(parameters.codec_id);
    return nullptr;
  }
  std::unique_ptr<SoundConverter> converter(new SoundConverter(std::move(codec)));
  converter->description_ = std::string(avcodec_get_name(parameters.codec_id)) + " " +
                            std::to_string(parameters.sample_rate) + " Hz";
  return converter;
}

SoundConverter::SoundConverter(std::unique_ptr<Codec> codec) : codec_(std::move(codec)) {}

SoundConverter::~SoundConverter() = default;

void SoundConverter::convert(const AVPacket& packet, uint32_t stampMs, const BlockSink& sink) {
  if (avcodec_send_packet(codec_->decoder, &packet) < 0) return;
  AVFrame* frame = codec_->frame;
  while (avcodec_receive_frame(codec_->decoder, frame) == 0) {
    // Made from the first decoded frame, which carries the real rate, layout and sample format,
    // and made again when the rate changes.
    if (codec_->resampler == nullptr || codec_->resamplerRate != frame->sample_rate) {
      swr_free(&codec_->resampler);
      AVChannelLayout mono = AV_CHANNEL_LAYOUT_MONO;
      if (swr_alloc_set_opts2(&codec_->resampler, &mono, AV_SAMPLE_FMT_S16, device::kAudioSampleRate,
                              &frame->ch_layout, static_cast<AVSampleFormat>(frame->format),
                              frame->sample_rate, 0, nullptr) < 0 ||
          swr_init(codec_->resampler) < 0) {
        // With the resampler back at null, the next frame tries to build it again.
        swr_free(&codec_->resampler);
        av_frame_unref(frame);
        return;
      }
      codec_->resamplerRate = frame->sample_rate;
    }
    // An upper bound that includes samples the resampler still holds. 960 samples at 48000 Hz make
    // about 160 at 8000 Hz; pending_ grows by the bound and is then cut to what was really made,
    // or to its former length on an error.
    const int room = swr_get_out_samples(codec_->resampler, frame->nb_samples);
    const size_t before = pending_.size();
    pending_.resize(before + static_cast<size_t>(std::max(room, 0)));
    uint8_t* out = reinterpret_cast<uint8_t*>(pending_.data() + before);
    const int made = swr_convert(codec_->resampler, &out, room,
                                 const_cast<const uint8_t**>(frame->extended_data), frame->nb_samples);
    pending_.resize(before + static_cast<size_t>(std::max(made, 0)));
    av_frame_unref(frame);
  }
  size_t used = 0;
  // All blocks completed by one packet get that packet's stamp. With two and a half blocks
  // pending, two go out and the half stays.
  while (pending_.size() - used >= static_cast<size_t>(device::kSamplesPerBlock)) {
    sink(pending_.data() + used, stampMs);
    used += device::kSamplesPerBlock;
  }
  // Erased after the loop, since the sink is given pointers into this buffer.
  pending_.erase(pending_.begin(), pending_.begin() + static_cast<std::ptrdiff_t>(used));
}

}  // namespace voxa::voxacam
