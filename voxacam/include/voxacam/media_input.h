// A camera's source opened through libavformat: an RTSP camera (TCP interleaved or UDP, digest or
// basic authentication), a V4L2 webcam or a file. Every blocking call gives up when the caller
// stops it, when opening takes longer than kOpenTimeoutMs, or when no video packet came for
// kStallMs (also while sound still flows).
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

#include "voxacam/gateway_config.h"
#include "voxacam/reconnect_policy.h"

struct AVFormatContext;
struct AVPacket;
struct AVStream;

namespace voxa::voxacam {

class MediaInput {
 public:
  static constexpr int64_t kOpenTimeoutMs = 10000;
  static constexpr int64_t kStallMs = 5000;

  enum class Read { kPacket, kEnded, kStalled, kFailed, kStopped };

  // Source thread. Opens the source and finds its streams; null with `failure` and `error` (words,
  // without credentials) when it cannot, or when it has no video. `stop` outlives the input.
  static std::unique_ptr<MediaInput> open(const CameraConfig& camera, const std::atomic<bool>& stop,
                                          SourceFailure* failure, std::string* error);
  ~MediaInput();
  MediaInput(const MediaInput&) = delete;
  MediaInput& operator=(const MediaInput&) = delete;

  // Source thread. The next packet into `packet` (the caller unrefs it); why not otherwise, with
  // `error` in words for kFailed.
  Read read(AVPacket* packet, std::string* error);

  // Source thread. The video stream, and the sound stream or null.
  AVStream* video() const;
  AVStream* audio() const;

 private:
  struct Interrupt {
    const std::atomic<bool>* stop = nullptr;
    std::chrono::steady_clock::time_point deadline;
    bool stalled = false;  // the deadline passed while reading packets
    bool reading = false;
  };
  static int interrupted(void* opaque);

  MediaInput() = default;
  AVFormatContext* context_ = nullptr;
  int videoIndex_ = -1;
  int audioIndex_ = -1;
  std::unique_ptr<Interrupt> interrupt_;  // its address is FFmpeg's
  std::chrono::steady_clock::time_point lastVideo_;
};

// Any thread. The address FFmpeg opens: the RTSP address with the user name and password put in
// percent-encoded (RFC 3986 userinfo), or the file with FFmpeg's file: prefix so that no name is
// taken for another protocol.
std::string inputAddress(const CameraConfig& camera);

// Any thread. "percent-encoded" form of a user name or password for an address's userinfo.
std::string encodeUserinfo(const std::string& text);

}  // namespace voxa::voxacam
