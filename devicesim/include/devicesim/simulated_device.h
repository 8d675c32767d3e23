// One simulated camera (one DID): films, encodes and sends its scene (or loops a file) to every
// viewer session that streams; the sessions themselves are the shared camera server's.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <thread>

#include "device/bitrate_governor.h"
#include "device/camera_server.h"
#include "device/event_sink.h"
#include "devicesim/scene.h"
#include "devicesim/settings.h"
#include "devicesim/video_source.h"

namespace voxa::devicesim {

using device::EventSink;
using device::StdoutEventSink;

class SimulatedDevice : private device::CameraControl {
 public:
  // Calling thread. The sink outlives the device.
  SimulatedDevice(DeviceSettings settings, EventSink& sink);
  ~SimulatedDevice() override;
  SimulatedDevice(const SimulatedDevice&) = delete;
  SimulatedDevice& operator=(const SimulatedDevice&) = delete;

  // Calling thread; the transport must be initialised. Prepares the video source, registers the DID
  // (asking the server to relay every session when relayOnly is set) and starts serving. Returns 0, a
  // transport error (negative) or -100 when the video source cannot be made; `error` then says why.
  int32_t start(std::string* error);
  // Calling thread. Withdraws the registration, ends every session (the viewers see the session
  // closed) and joins all threads. Idempotent.
  void stop();

  // Any thread. Where the camera points, sessions now open, sessions accepted since start.
  ViewPosition viewPosition() const { return panTilt_.position(); }
  int activeSessions() const { return server_.activeSessions(); }
  int acceptedSessions() const { return server_.acceptedSessions(); }
  const DeviceSettings& settings() const { return settings_; }
  // Any thread. The live scene switches to faults.resolutionChangeTo with the next frame, as the
  // timed resolution-change fault does, for a caller that must choose the moment; once per device,
  // and not for a file source.
  void changeResolutionNow() { resolutionChangeAsked_.store(true); }
  // Calling thread of start(). The transport's listener handle while started, else -1.
  int32_t listener() const { return server_.listener(); }

 private:
  // CameraControl
  bool panTilt(uint8_t action, uint8_t parameter) override;
  void requestKeyFrame() override;

  void mediaLoop();
  bool makeSource(Resolution size, std::string* error);
  void produceVideo(const device::CameraServer::Sessions& sessions);
  void maybeChangeResolution();

  const DeviceSettings settings_;
  PanTilt panTilt_;
  device::CameraServer server_;

  std::atomic<bool> running_{false};
  std::atomic<bool> keyFrameWanted_{false};
  std::atomic<bool> resolutionChangeAsked_{false};  // any thread sets; the media thread acts on it
  std::thread mediaThread_;

  // Media thread only (prepared by start() before the thread runs).
  std::unique_ptr<VideoSource> source_;
  device::BitrateGovernor governor_{0};  // follows the paths' rates unless fixedRate (a new source resets it)
  AccessUnitLayout layout_;
  uint64_t frameNumber_ = 0;
  bool streamedOnce_ = false;
  std::chrono::steady_clock::time_point firstStreamAt_;
  bool resolutionChanged_ = false;
};

}  // namespace voxa::devicesim
