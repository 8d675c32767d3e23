// One camera served by voxacam: its registration with the rendezvous server (kept through every
// fault of the source), and the source thread that opens the source, passes H.264 through or
// transcodes other video, converts the sound, and opens the source again after every failure.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "device/bitrate_governor.h"
#include "device/camera_server.h"
#include "device/event_sink.h"
#include "voxacam/gateway_config.h"
#include "voxacam/media_input.h"
#include "voxacam/reconnect_policy.h"
#include "voxacam/source_clock.h"

struct AVPacket;

namespace voxa::voxacam {

class CameraGateway : private device::CameraControl {
 public:
  // Calling thread. Camera and sink outlive the gateway.
  CameraGateway(const CameraConfig& camera, device::EventSink& sink);
  ~CameraGateway() override;
  CameraGateway(const CameraGateway&) = delete;
  CameraGateway& operator=(const CameraGateway&) = delete;

  // Calling thread; the transport must be initialised. Starts the source thread, which registers
  // the DID (again and again while the server cannot be reached) and serves the source.
  void start();
  // Calling thread. Ends the source thread, the registration and every session. Idempotent.
  void stop();

 private:
  // CameraControl
  bool panTilt(uint8_t action, uint8_t parameter) override;
  void requestKeyFrame() override;

  void run();
  bool registerDevice();
  // Serves one opening of the source until it fails; returns why.
  SourceFailure serve(MediaInput& input);
  void onVideo(MediaInput& input, AVPacket& packet, const device::CameraServer::Sessions& sessions);
  void onSound(const MediaInput& input, AVPacket& packet, const device::CameraServer::Sessions& sessions);
  uint32_t stampOf(const AVPacket& packet, const MediaInput& input, bool video);
  void paceFile(const AVPacket& packet, const MediaInput& input);
  void logStatistics(const device::CameraServer::Sessions& sessions);
  // Sleeps up to `ms`, less when stopped; false when stopped.
  bool waitMs(int64_t ms);
  int64_t nowMs() const;

  const CameraConfig& camera_;
  const device::SessionFaults noFaults_{};  // a real camera's sessions misbehave on no purpose
  device::CameraServer server_;

  std::atomic<bool> stop_{false};
  std::atomic<bool> keyFrameWanted_{false};
  std::atomic<bool> panTiltLogged_{false};
  std::thread thread_;
  const std::chrono::steady_clock::time_point createdAt_ = std::chrono::steady_clock::now();

  // Source thread only.
  struct Opening;
  std::unique_ptr<Opening> opening_;
  ReconnectPolicy policy_;
  SourceClock clock_;
  device::BitrateGovernor governor_;
  device::Resolution lastSize_;
  uint64_t picturesIn_ = 0;
  int reopenings_ = 0;  // the source opened again after a failure
  int64_t nextStatisticsMs_ = 0;
};

}  // namespace voxa::voxacam
