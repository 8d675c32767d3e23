#include "voxacam/camera_gateway.h"

#include <algorithm>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
}

#include "device/access_unit_framer.h"
#include "voxacam/sound_converter.h"
#include "voxacam/video_transcoder.h"

namespace voxa::voxacam {

using Clock = std::chrono::steady_clock;

namespace {

constexpr int64_t kStatisticsEveryMs = 60000;

std::string sizeText(device::Resolution size) {
  return std::to_string(size.width) + "x" + std::to_string(size.height);
}

int framesPerSecond(const AVStream& stream) {
  AVRational rate = stream.avg_frame_rate;
  if (rate.num <= 0 || rate.den <= 0) rate = stream.r_frame_rate;
  if (rate.num <= 0 || rate.den <= 0) return 25;
  return std::clamp(static_cast<int>(av_q2d(rate) + 0.5), 1, device::kMaxFps);
}

const char* failureText(SourceFailure failure) {
  switch (failure) {
    case SourceFailure::kOpenFailed:
      return "could not be opened";
    case SourceFailure::kUnauthorized:
      return "refused the credentials";
    case SourceFailure::kEnded:
      return "ended";
    case SourceFailure::kStalled:
      return "stalled (no video for 5 s)";
    case SourceFailure::kFormatChanged:
      return "changed its picture format";
  }
  return "failed";
}

}  // namespace

// What one opening of the source needs besides the input itself.
struct CameraGateway::Opening {
  device::AccessUnitFramer framer;              // H.264 passed through
  std::unique_ptr<VideoTranscoder> transcoder;  // any other video
  std::unique_ptr<SoundConverter> sound;        // null: no sound, or none this program reads
  device::Resolution size;
  bool delivered = false;
  bool sawKey = false;
  bool transcoderWaitsForKey = true;  // skipped pictures while nobody watched: restart at a key
  std::optional<int64_t> fileOriginUs;
  Clock::time_point fileStartedAt;
};

CameraGateway::CameraGateway(const CameraConfig& camera, device::EventSink& sink)
    : camera_(camera), server_(camera, noFaults_, *this, sink), governor_(camera.maxBitrate) {}

CameraGateway::~CameraGateway() { stop(); }

void CameraGateway::start() {
  if (thread_.joinable()) return;
  stop_.store(false);
  thread_ = std::thread([this] { run(); });
}

void CameraGateway::stop() {
  stop_.store(true);
  if (thread_.joinable()) {
    thread_.join();
    server_.stop();
    server_.log("stopped");
  }
}

bool CameraGateway::panTilt(uint8_t action, uint8_t parameter) {
  (void)action;
  (void)parameter;
  // Accepted and ignored: a relayed camera cannot move. Said once, not at every press.
  if (!panTiltLogged_.exchange(true)) server_.log("pan/tilt asked for: this source cannot move (ignored)");
  return true;
}

void CameraGateway::requestKeyFrame() { keyFrameWanted_.store(true); }

int64_t CameraGateway::nowMs() const {
  return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - createdAt_).count();
}

bool CameraGateway::waitMs(int64_t ms) {
  const auto until = Clock::now() + std::chrono::milliseconds(ms);
  while (!stop_.load()) {
    const auto now = Clock::now();
    if (now >= until) return true;
    std::this_thread::sleep_for(std::min<Clock::duration>(until - now, std::chrono::milliseconds(50)));
  }
  return false;
}

bool CameraGateway::registerDevice() {
  ReconnectPolicy retries;  // a server out of reach is waited for like a source
  while (!stop_.load()) {
    std::string error;
    if (server_.start(&error) == 0) {
      server_.log(std::string("registered") + (camera_.relayOnly ? ", relay only" : ""));
      return true;
    }
    const int64_t delayMs = retries.failed(SourceFailure::kOpenFailed, nowMs());
    server_.log(error + "; trying again in " + std::to_string(delayMs / 1000) + " s");
    if (!waitMs(delayMs)) return false;
  }
  return false;
}

void CameraGateway::run() {
  if (!registerDevice()) return;
  bool afterFailure = false;
  while (!stop_.load()) {
    SourceFailure failure = SourceFailure::kOpenFailed;
    std::string error;
    auto input = MediaInput::open(camera_, stop_, &failure, &error);
    if (stop_.load()) break;
    if (afterFailure) ++reopenings_;
    afterFailure = true;
    if (input) {
      failure = serve(*input);
      input.reset();
      if (stop_.load()) break;
      // A looped file starts over at once; nothing failed.
      if (failure == SourceFailure::kEnded && camera_.kind == SourceKind::kFile) {
        afterFailure = false;
        continue;
      }
      error = std::string("source ") + failureText(failure);
    }
    const int64_t delayMs = policy_.failed(failure, nowMs());
    server_.log(error + (delayMs > 0 ? "; opening it again in " + std::to_string(delayMs / 1000) + " s"
                                     : "; opening it again"));
    if (!waitMs(delayMs)) break;
  }
}

SourceFailure CameraGateway::serve(MediaInput& input) {
  opening_ = std::make_unique<Opening>();
  clock_.restart();
  const AVStream& video = *input.video();
  const AVCodecParameters& parameters = *video.codecpar;
  const int fps = framesPerSecond(video);
  std::string how;
  if (parameters.codec_id == AV_CODEC_ID_H264) {
    if (!opening_->framer.setExtradata(parameters.extradata,
                                       static_cast<size_t>(parameters.extradata_size))) {
      server_.log("source: the H.264 configuration record is malformed");
      return SourceFailure::kOpenFailed;
    }
    opening_->size = {parameters.width, parameters.height};
    how = "H.264 passed through";
  } else {
    std::string error;
    opening_->transcoder = VideoTranscoder::open(parameters, fps, camera_.maxBitrate, &error);
    if (!opening_->transcoder) {
      server_.log("source: " + error);
      return SourceFailure::kOpenFailed;
    }
    opening_->size = opening_->transcoder->size();
    governor_ = device::BitrateGovernor(camera_.maxBitrate);
    how = std::string(avcodec_get_name(parameters.codec_id)) + " encoded to H.264 (this costs CPU)";
  }
  std::string soundText = "no sound";
  if (const AVStream* audio = input.audio(); audio && camera_.audio != device::AudioCoding::None) {
    std::string error;
    opening_->sound = SoundConverter::open(*audio->codecpar, &error);
    soundText = opening_->sound ? "sound " + opening_->sound->description() + " sent as 8 kHz ADPCM"
                                : "sound left out: " + error;
  }
  if (lastSize_.width != 0 && !(lastSize_ == opening_->size))
    server_.log("picture size changed from " + sizeText(lastSize_) + " to " + sizeText(opening_->size));
  lastSize_ = opening_->size;
  server_.setPictureFormat({opening_->size, fps});
  server_.log("source open: " + sizeText(opening_->size) + " at " + std::to_string(fps) + " fps, " + how +
              ", " + soundText);
  opening_->fileStartedAt = Clock::now();

  AVPacket* packet = av_packet_alloc();
  SourceFailure failure = SourceFailure::kEnded;
  for (;;) {
    std::string error;
    const MediaInput::Read read = input.read(packet, &error);
    if (read == MediaInput::Read::kStopped) break;
    if (read == MediaInput::Read::kStalled) {
      failure = SourceFailure::kStalled;
      break;
    }
    if (read == MediaInput::Read::kEnded || read == MediaInput::Read::kFailed) {
      if (read == MediaInput::Read::kFailed) server_.log("source read failed: " + error);
      failure = SourceFailure::kEnded;
      break;
    }
    const auto sessions = server_.sessions();
    if (packet->stream_index == video.index) {
      onVideo(input, *packet, sessions);
    } else {
      onSound(input, *packet, sessions);
    }
    av_packet_unref(packet);
    if (opening_->framer.takeFormatChange()) {
      failure = SourceFailure::kFormatChanged;
      break;
    }
    logStatistics(sessions);
  }
  av_packet_free(&packet);
  opening_.reset();
  return failure;
}

uint32_t CameraGateway::stampOf(const AVPacket& packet, const MediaInput& input, bool video) {
  const AVStream* stream = video ? input.video() : input.audio();
  const int64_t pts = packet.pts != AV_NOPTS_VALUE ? packet.pts : packet.dts;
  std::optional<int64_t> ptsUs;
  if (pts != AV_NOPTS_VALUE) ptsUs = av_rescale_q(pts, stream->time_base, AVRational{1, 1000000});
  return clock_.stamp(ptsUs, server_.clockMs());
}

void CameraGateway::paceFile(const AVPacket& packet, const MediaInput& input) {
  // A file is read as fast as the disk allows: send it at the pace it was filmed.
  if (camera_.kind != SourceKind::kFile || packet.pts == AV_NOPTS_VALUE) return;
  const int64_t ptsUs = av_rescale_q(packet.pts, input.video()->time_base, AVRational{1, 1000000});
  if (!opening_->fileOriginUs) opening_->fileOriginUs = ptsUs;
  const int64_t aheadUs =
      ptsUs - *opening_->fileOriginUs -
      std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - opening_->fileStartedAt).count();
  if (aheadUs > 0) waitMs(std::min<int64_t>(aheadUs / 1000, 1000));
}

void CameraGateway::onVideo(MediaInput& input, AVPacket& packet,
                            const device::CameraServer::Sessions& sessions) {
  paceFile(packet, input);
  const uint32_t stamp = stampOf(packet, input, true);
  device::VideoFrame frame;
  if (opening_->transcoder) {
    // Decoding and encoding cost a core's share: only while a viewer watches.
    if (!device::CameraServer::anyStreaming(sessions)) {
      opening_->transcoderWaitsForKey = true;
      return;
    }
    if (opening_->transcoderWaitsForKey && !(packet.flags & AV_PKT_FLAG_KEY)) return;
    opening_->transcoderWaitsForKey = false;
    if (const uint32_t cap = governor_.follow(sessions, *opening_->transcoder, nowMs() / 1000.0))
      server_.log("encoder bit rate " + std::to_string(cap / 1000) + " kbit/s");
    if (!opening_->transcoder->transcode(packet, keyFrameWanted_.exchange(false), &frame)) return;
  } else {
    if (!opening_->framer.frame(packet.data, static_cast<size_t>(packet.size), &frame)) return;
    // A new opening may begin inside a group of pictures whose key frame it never saw.
    if (!opening_->sawKey && !frame.key) return;
    opening_->sawKey = true;
    frame.size = opening_->size;
    keyFrameWanted_.store(false);  // passed-through video has its own key frames
  }
  ++picturesIn_;
  if (!opening_->delivered) {
    opening_->delivered = true;
    policy_.delivered(nowMs());
  }
  server_.deliverVideo(sessions, frame, stamp);
}

void CameraGateway::onSound(const MediaInput& input, AVPacket& packet,
                            const device::CameraServer::Sessions& sessions) {
  if (!opening_->sound || !device::CameraServer::anyStreaming(sessions)) return;
  const uint32_t stamp = stampOf(packet, input, false);
  opening_->sound->convert(packet, stamp, [&](const int16_t* samples, uint32_t blockStamp) {
    server_.deliverAudio(sessions, samples, blockStamp);
  });
}

void CameraGateway::logStatistics(const device::CameraServer::Sessions& sessions) {
  const int64_t now = nowMs();
  if (now < nextStatisticsMs_) return;
  const bool first = nextStatisticsMs_ == 0;
  nextStatisticsMs_ = now + kStatisticsEveryMs;
  if (first) return;
  uint64_t sent = 0;
  uint64_t dropped = 0;
  for (const auto& session : sessions) {
    sent += session->sentVideoFrames();
    dropped += session->droppedFrames();
  }
  server_.log("statistics: " + std::to_string(picturesIn_) + " pictures from the source, " +
              std::to_string(sessions.size()) + " sessions, " + std::to_string(sent) + " pictures sent and " +
              std::to_string(dropped) + " dropped for slow viewers in them, " + std::to_string(reopenings_) +
              " reopenings");
}

}  // namespace voxa::voxacam
