/*
 * Writes one H.264 track into a fragmented MP4 through libavformat, with the bytes going to an
 * OutputFile by way of a write callback. addH264Track must succeed before writeSample is of use,
 * and close ends the file with the trailer. After the header and after each sample the I/O buffer
 * is flushed and completeEnd_ moves up to the bytes written so far. A failure in muxing or
 * flushing cuts the file back to that mark, so what was finished earlier stays playable.
 */
#include "record/mp4_writer.h"

#include <cstdio>
#include <cstring>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/dict.h>
#include <libavutil/error.h>
#include <libavutil/mem.h>
}

namespace voxa::record {

namespace {

constexpr int kIoBufferSize = 64 * 1024;

std::string avErrorText(int code) {
  char text[AV_ERROR_MAX_STRING_SIZE] = {};
  av_strerror(code, text, sizeof text);
  return text;
}

void putBe16(std::vector<uint8_t>& out, size_t value) {
  out.push_back(static_cast<uint8_t>(value >> 8));
  out.push_back(static_cast<uint8_t>(value));
}

// For these profiles the configuration record ends with the chroma format and bit depths.
bool highProfile(uint8_t profileIdc) {
  return profileIdc == 100 || profileIdc == 110 || profileIdc == 122 || profileIdc == 144;
}

}  // namespace

// Builds the avcC record that players read in place of in-stream parameter sets. The SPS count
// shares its byte with three set bits: one SPS gives 0xE0 | 1 = 0xE1. Sizes are 16-bit big-endian,
// so a parameter set has to stay below 65536 bytes.
std::vector<uint8_t> makeAvcConfiguration(const std::vector<std::vector<uint8_t>>& spsUnits,
                                          const std::vector<std::vector<uint8_t>>& ppsUnits,
                                          const SpsInfo& format) {
  std::vector<uint8_t> out = {1,
                              format.profileIdc,
                              format.constraintFlags,
                              format.levelIdc,
                              0xFF,  // six reserved bits, lengthSizeMinusOne = 3
                              static_cast<uint8_t>(0xE0 | (spsUnits.size() & 0x1F))};
  for (const auto& sps : spsUnits) {
    putBe16(out, sps.size());
    out.insert(out.end(), sps.begin(), sps.end());
  }
  out.push_back(static_cast<uint8_t>(ppsUnits.size()));
  for (const auto& pps : ppsUnits) {
    putBe16(out, pps.size());
    out.insert(out.end(), pps.begin(), pps.end());
  }
  if (highProfile(format.profileIdc)) {
    out.push_back(static_cast<uint8_t>(0xFC | (format.chromaFormatIdc & 3)));
    // The depth is stored less 8 under five set bits: 10-bit luma gives 0xF8 | 2 = 0xFA.
    out.push_back(static_cast<uint8_t>(0xF8 | ((format.bitDepthLuma - 8) & 7)));
    out.push_back(static_cast<uint8_t>(0xF8 | ((format.bitDepthChroma - 8) & 7)));
    out.push_back(0);  // no SPS extensions
  }
  return out;
}

// Owns the libavformat objects and frees them in any state of construction, so early returns in
// addH264Track need no cleanup of their own.
struct Mp4Writer::Muxer {
  AVFormatContext* format = nullptr;
  AVIOContext* io = nullptr;
  AVPacket* packet = nullptr;
  bool headerWritten = false;
  ~Muxer() {
    av_packet_free(&packet);
    // avio_context_free leaves the buffer alone, and libavformat may have replaced the one first
    // passed in, so it is freed through the context.
    if (io != nullptr) av_freep(&io->buffer);
    avio_context_free(&io);
    avformat_free_context(format);
  }
};

Mp4Writer::Mp4Writer(std::unique_ptr<OutputFile> file, std::string path)
    : file_(std::move(file)), path_(std::move(path)) {}

Mp4Writer::~Mp4Writer() { close(); }

// libavformat calls this when its buffer is flushed. After a failure it refuses further data, so
// nothing lands behind the cut end; written_ counts only bytes the file accepted.
int Mp4Writer::writeToFile(void* opaque, uint8_t* data, int size) {
  auto* self = static_cast<Mp4Writer*>(opaque);
  if (self->failed_ || !self->file_->write(data, static_cast<size_t>(size))) return AVERROR(EIO);
  self->written_ += static_cast<uint64_t>(size);
  return size;
}

// Works once per writer. Failures before muxer_ is set leave only error_, not failed_, so the file
// stays open and without a track.
bool Mp4Writer::addH264Track(const std::vector<std::vector<uint8_t>>& spsUnits,
                             const std::vector<std::vector<uint8_t>>& ppsUnits, const SpsInfo& format) {
  if (muxer_ || failed_ || closed_ || spsUnits.empty() || ppsUnits.empty()) return false;
  auto muxer = std::make_unique<Muxer>();
  if (avformat_alloc_output_context2(&muxer->format, nullptr, "mp4", nullptr) < 0 ||
      muxer->format == nullptr) {
    error_ = "no MP4 muxer";
    return false;
  }
  auto* buffer = static_cast<uint8_t*>(av_malloc(kIoBufferSize));
  muxer->io = buffer != nullptr
                  ? avio_alloc_context(buffer, kIoBufferSize, 1, this, nullptr, writeToFile, nullptr)
                  : nullptr;
  muxer->packet = av_packet_alloc();
  AVStream* stream = avformat_new_stream(muxer->format, nullptr);
  // When no context was created the buffer still belongs to this function; av_free accepts null.
  if (muxer->io == nullptr) av_free(buffer);
  if (muxer->io == nullptr || muxer->packet == nullptr || stream == nullptr) {
    error_ = "out of memory";
    return false;
  }
  muxer->format->pb = muxer->io;
  // Custom I/O tells libavformat that pb belongs to the caller and must not be closed by it.
  muxer->format->flags |= AVFMT_FLAG_CUSTOM_IO | AVFMT_FLAG_FLUSH_PACKETS;
  stream->time_base = AVRational{1, static_cast<int>(kTimeScale)};
  AVCodecParameters* par = stream->codecpar;
  par->codec_type = AVMEDIA_TYPE_VIDEO;
  par->codec_id = AV_CODEC_ID_H264;
  par->width = format.width;
  par->height = format.height;
  const std::vector<uint8_t> avcc = makeAvcConfiguration(spsUnits, ppsUnits, format);
  // The padding must exist and be zero because FFmpeg's bit readers may read past the end. The
  // block comes from av_mallocz because libavformat frees it with the stream.
  par->extradata = static_cast<uint8_t*>(av_mallocz(avcc.size() + AV_INPUT_BUFFER_PADDING_SIZE));
  if (par->extradata == nullptr) {
    error_ = "out of memory";
    return false;
  }
  std::memcpy(par->extradata, avcc.data(), avcc.size());
  par->extradata_size = static_cast<int>(avcc.size());

  AVDictionary* options = nullptr;
  // The header is written at once without samples, and a new fragment starts at key frames, so the
  // file can be read up to its last whole fragment even without a trailer.
  av_dict_set(&options, "movflags", "frag_keyframe+empty_moov+default_base_moof", 0);
  av_dict_set_int(&options, "frag_duration", kMaxFragmentMicroseconds, 0);
  av_dict_set_int(&options, "video_track_timescale", kTimeScale, 0);
  // Handed over before the header is written, since fail and flushToFile work on muxer_.
  muxer_ = std::move(muxer);
  const int rc = avformat_write_header(muxer_->format, &options);
  av_dict_free(&options);
  if (rc < 0) {
    fail(failureText(rc));
    return false;
  }
  muxer_->headerWritten = true;
  return flushToFile();
}

// Samples must arrive in decode order: the decode time is the sum of the durations before it. With
// 9000 ticks written and an offset of 3000, the sample decodes at 9000 and shows at 12000.
bool Mp4Writer::writeSample(const uint8_t* data, size_t size, uint32_t durationTicks, bool sync,
                            uint32_t compositionOffsetTicks) {
  if (!muxer_ || failed_ || closed_ || data == nullptr || size == 0) return false;
  AVStream* stream = muxer_->format->streams[0];
  const AVRational ticks{1, static_cast<int>(kTimeScale)};
  AVPacket* packet = muxer_->packet;
  packet->data = const_cast<uint8_t*>(data);  // the muxer copies, never writes
  packet->size = static_cast<int>(size);
  packet->stream_index = 0;
  // avformat_write_header may change the stream's time base, so ticks are rescaled instead of
  // passed as they are.
  packet->dts = av_rescale_q(nextDecodeTime_, ticks, stream->time_base);
  packet->pts = av_rescale_q(nextDecodeTime_ + compositionOffsetTicks, ticks, stream->time_base);
  packet->duration = av_rescale_q(durationTicks, ticks, stream->time_base);
  packet->flags = sync ? AV_PKT_FLAG_KEY : 0;
  const int rc = av_write_frame(muxer_->format, packet);
  // The packet only borrowed the caller's bytes. It is reset before fail, which frees the packet.
  packet->data = nullptr;
  packet->size = 0;
  if (rc < 0) {
    fail(failureText(rc));
    return false;
  }
  nextDecodeTime_ += durationTicks;
  return flushToFile();
}

// Write errors from the callback surface in io->error, not always in the muxer's return value.
// completeEnd_ moves only after a clean flush.
bool Mp4Writer::flushToFile() {
  avio_flush(muxer_->io);
  if (failed_ || muxer_->io->error < 0) {
    fail(failureText(muxer_->io->error));
    return false;
  }
  completeEnd_ = written_;
  return true;
}

std::string Mp4Writer::failureText(int avError) const {
  return file_->errorText().empty() ? avErrorText(avError) : file_->errorText();
}

// The first failure wins; later calls change nothing. The muxer is dropped without a trailer,
// which would otherwise be written after the cut.
void Mp4Writer::fail(const std::string& what) {
  if (failed_) return;
  failed_ = true;
  error_ = what;
  // Whatever followed the last complete fragment would make the end of the file unreadable.
  file_->truncate(completeEnd_);
  file_->close();
  if (completeEnd_ == 0) std::remove(path_.c_str());  // not even a header: nothing to keep
  releaseMuxer();
}

void Mp4Writer::releaseMuxer() { muxer_.reset(); }

// Repeated calls return the first outcome. A file that never got a track is removed, and that
// counts as success.
bool Mp4Writer::close() {
  if (closed_) return !failed_;
  closed_ = true;
  if (failed_) return false;
  if (!muxer_) {
    file_->close();
    std::remove(path_.c_str());
    return true;
  }
  const int rc = av_write_trailer(muxer_->format);
  if (rc < 0) {
    fail(failureText(rc));
    return false;
  }
  // The trailer call can still write the last fragment, so its bytes must be flushed before the
  // muxer and then the file go away.
  if (!flushToFile()) return false;
  releaseMuxer();
  if (!file_->close()) {
    // Does not go through fail: the descriptor is already given up, so the file can no longer be
    // shortened.
    failed_ = true;
    error_ = file_->errorText();
    return false;
  }
  return true;
}

}  // namespace voxa::record
