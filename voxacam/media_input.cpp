/*
 * Opens a source through libavformat and hands out its video and sound packets, turning errors
 * into a failure kind and words for the log. One Interrupt record carries the stop flag and the
 * current deadline into FFmpeg's blocking calls: open() sets the deadline once for connecting and
 * probing, and read() moves it to follow the last video packet. The two stream indexes chosen in
 * open() decide which packets read() returns.
 */
#include "voxacam/media_input.h"

#include <cctype>

extern "C" {
#include <libavdevice/avdevice.h>
#include <libavformat/avformat.h>
#include <libavutil/dict.h>
#include <libavutil/error.h>
}

namespace voxa::voxacam {
namespace {

using Clock = std::chrono::steady_clock;

std::string avError(int code) {
  char text[AV_ERROR_MAX_STRING_SIZE] = {};
  av_strerror(code, text, sizeof text);
  return text;
}

bool isUnreserved(unsigned char c) { return std::isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~'; }

std::string whyNotOpened(int code, const CameraConfig& camera, SourceFailure* failure) {
  *failure = SourceFailure::kOpenFailed;
  if (code == AVERROR_HTTP_UNAUTHORIZED || code == AVERROR_HTTP_FORBIDDEN) {
    *failure = SourceFailure::kUnauthorized;
    return camera.credentialsFile.empty()
               ? "the camera asks for a user name and password (credentials-file=)"
               : "the camera refused user " + camera.user + " (wrong user name or password?)";
  }
  if (code == AVERROR_HTTP_NOT_FOUND) return "the camera has no stream at that path (404)";
  if (code == AVERROR_EXIT)
    return "no answer within " + std::to_string(MediaInput::kOpenTimeoutMs / 1000) + " s";
  if (code == AVERROR(ECONNREFUSED)) return "nothing listens at that address (connection refused)";
  if (code == AVERROR_INVALIDDATA)
    return "what answers is not a stream this program reads (" + avError(code) + ")";
  return avError(code);
}

}  // namespace

// Each byte outside the unreserved set becomes a percent sign and two hex digits, the high half
// first: '@' is 0x40 and gives %40, so "p@ss:1" becomes "p%40ss%3A1".
std::string encodeUserinfo(const std::string& text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  // The bytes are taken as unsigned because a negative char would be invalid for isalnum and would
  // index kHex out of range.
  for (unsigned char c : text) {
    if (isUnreserved(c)) {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

std::string inputAddress(const CameraConfig& camera) {
  if (camera.kind == SourceKind::kFile) return "file:" + camera.source;
  if (camera.kind != SourceKind::kRtsp || camera.credentialsFile.empty()) return camera.source;
  const size_t hostStart = camera.source.find("//") + 2;
  return camera.source.substr(0, hostStart) + encodeUserinfo(camera.user) + ":" +
         encodeUserinfo(camera.password) + "@" + camera.source.substr(hostStart);
}

// FFmpeg calls this while it blocks, and 1 makes it give up. The stop flag is tested first, so a
// stop is not recorded as a stall; a deadline missed during opening leaves stalled unset too.
int MediaInput::interrupted(void* opaque) {
  auto* interrupt = static_cast<Interrupt*>(opaque);
  if (interrupt->stop->load()) return 1;
  if (Clock::now() < interrupt->deadline) return 0;
  if (interrupt->reading) interrupt->stalled = true;
  return 1;
}

std::unique_ptr<MediaInput> MediaInput::open(const CameraConfig& camera, const std::atomic<bool>& stop,
                                             SourceFailure* failure, std::string* error) {
  // A static's initialiser runs once even when several source threads arrive together, so the
  // devices are registered a single time per process.
  static const bool devicesRegistered = [] {
    avdevice_register_all();
    return true;
  }();
  (void)devicesRegistered;
  std::unique_ptr<MediaInput> input(new MediaInput());
  input->interrupt_ = std::make_unique<Interrupt>();
  input->interrupt_->stop = &stop;
  input->interrupt_->deadline = Clock::now() + std::chrono::milliseconds(kOpenTimeoutMs);
  input->context_ = avformat_alloc_context();
  if (input->context_ == nullptr) {
    *failure = SourceFailure::kOpenFailed;
    *error = "out of memory";
    return nullptr;
  }
  // Set before the source is opened, so that connecting can be interrupted as well.
  input->context_->interrupt_callback = {&MediaInput::interrupted, input->interrupt_.get()};
  AVDictionary* options = nullptr;
  const AVInputFormat* format = nullptr;
  if (camera.kind == SourceKind::kRtsp) {
    av_dict_set(&options, "rtsp_transport", camera.transport == RtspTransport::kTcp ? "tcp" : "udp", 0);
    // This option counts in microseconds: 10000 ms times 1000 is 10 s.
    av_dict_set(&options, "timeout", std::to_string(kOpenTimeoutMs * 1000).c_str(), 0);
    av_dict_set(&options, "max_delay", "200000", 0);  // UDP reordering: at most 0.2 s of delay
  } else if (camera.kind == SourceKind::kV4l2) {
    format = av_find_input_format("video4linux2");
  }
  av_dict_set(&options, "fflags", "nobuffer", 0);
  av_dict_set(&options, "analyzeduration", "2000000", 0);
  const std::string address = inputAddress(camera);
  int rc = avformat_open_input(&input->context_, address.c_str(), format, &options);
  // FFmpeg leaves the options it did not use in the dictionary, so it is freed on success and
  // failure alike.
  av_dict_free(&options);
  // A failed avformat_open_input has already freed the context and set the pointer to null, so the
  // destructor then has nothing to close.
  if (rc < 0) {
    *error = "cannot open " + camera.source + ": " + whyNotOpened(rc, camera, failure);
    return nullptr;
  }
  if (rc = avformat_find_stream_info(input->context_, nullptr); rc < 0) {
    *error = camera.source + ": cannot read its streams: " + whyNotOpened(rc, camera, failure);
    return nullptr;
  }
  input->videoIndex_ = av_find_best_stream(input->context_, AVMEDIA_TYPE_VIDEO, -1, -1, nullptr, 0);
  // Passing the video index prefers sound from the same programme; a negative result means no
  // sound, which audio() reports as null.
  input->audioIndex_ =
      av_find_best_stream(input->context_, AVMEDIA_TYPE_AUDIO, -1, input->videoIndex_, nullptr, 0);
  if (input->videoIndex_ < 0) {
    *failure = SourceFailure::kOpenFailed;
    *error = camera.source + " holds no video";
    return nullptr;
  }
  for (unsigned i = 0; i < input->context_->nb_streams; ++i) {
    const bool used = static_cast<int>(i) == input->videoIndex_ || static_cast<int>(i) == input->audioIndex_;
    input->context_->streams[i]->discard = used ? AVDISCARD_DEFAULT : AVDISCARD_ALL;
  }
  // The stall time starts once opening is done, so a slow opening does not shorten the wait for
  // the first picture.
  input->lastVideo_ = Clock::now();
  input->interrupt_->reading = true;
  return input;
}

MediaInput::~MediaInput() { avformat_close_input(&context_); }

AVStream* MediaInput::video() const { return context_->streams[videoIndex_]; }

AVStream* MediaInput::audio() const { return audioIndex_ < 0 ? nullptr : context_->streams[audioIndex_]; }

MediaInput::Read MediaInput::read(AVPacket* packet, std::string* error) {
  for (;;) {
    // Counted from the last video packet, so sound cannot extend it: with video at 0 s and sound
    // at 4.9 s, the deadline remains 5 s.
    interrupt_->deadline = lastVideo_ + std::chrono::milliseconds(kStallMs);
    if (interrupt_->stop->load()) return Read::kStopped;
    // Checked here as well because av_read_frame can return buffered packets without asking the
    // interrupt callback.
    if (Clock::now() >= interrupt_->deadline) return Read::kStalled;
    const int rc = av_read_frame(context_, packet);
    if (rc == AVERROR_EOF) return Read::kEnded;
    if (rc < 0) {
      // An interrupted read comes back as a plain error; the flags tell a stop or a stall from a
      // real failure.
      if (interrupt_->stop->load()) return Read::kStopped;
      if (interrupt_->stalled) return Read::kStalled;
      *error = avError(rc);
      return Read::kFailed;
    }
    if (packet->stream_index == videoIndex_) {
      lastVideo_ = Clock::now();
      return Read::kPacket;
    }
    if (packet->stream_index == audioIndex_) return Read::kPacket;
    // The loop reads into the same packet again, so an unwanted one is released first.
    av_packet_unref(packet);
  }
}

}  // namespace voxa::voxacam
