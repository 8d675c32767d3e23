// One simulated camera (one DID): registers with the rendezvous server, accepts up to four viewer
// sessions, and films, encodes and sends its scene to every session that streams.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "devicesim/bitrate_governor.h"
#include "devicesim/device_session.h"
#include "devicesim/scene.h"
#include "devicesim/session_slots.h"
#include "devicesim/settings.h"
#include "devicesim/video_source.h"

namespace voxa::devicesim {

// Receives the event lines. Any thread; implementations must be safe for concurrent calls.
class EventSink {
 public:
  virtual ~EventSink() = default;
  virtual void line(const std::string& text) = 0;
  // Media thread: the picture stamped `stampMs` (the camera's clock; `keyFrame` when it is one) has
  // been written into the transport of every session that streams; nothing by default (benchmarks
  // time the path from here).
  virtual void videoSent(uint32_t stampMs, bool keyFrame) {
    (void)stampMs;
    (void)keyFrame;
  }
};

// Writes each line to standard output at once.
class StdoutEventSink : public EventSink {
 public:
  void line(const std::string& text) override;

 private:
  std::mutex lock_;  // keeps lines of different threads apart
};

class SimulatedDevice : private SessionHost {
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
  int activeSessions() const { return activeSessions_.load(); }
  int acceptedSessions() const { return sessionCounter_.load(); }
  const DeviceSettings& settings() const { return settings_; }
  // Any thread. The live scene switches to faults.resolutionChangeTo with the next frame, as the
  // timed resolution-change fault does, for a caller that must choose the moment; once per device,
  // and not for a file source.
  void changeResolutionNow() { resolutionChangeAsked_.store(true); }
  // Calling thread of start(). The transport's listener handle while started, else -1.
  int32_t listener() const { return listener_; }

 private:
  struct SessionSlot {
    std::atomic<bool> running{true};
    std::shared_ptr<DeviceSession> session;
    std::thread thread;
    std::chrono::steady_clock::time_point acceptedAt;  // written before the slot is shared
  };

  // SessionHost
  bool panTilt(uint8_t action, uint8_t parameter) override;
  void requestKeyFrame() override;
  void log(const std::string& text) override;
  uint8_t statusN() override;

  void acceptLoop();
  void mediaLoop();
  void reapEndedSessions();
  std::vector<std::shared_ptr<DeviceSession>> snapshotSessions();
  // Sessions not yet ended, logged in or not.
  SlotCounts slotCounts();
  // Ends the session that has waited longest for its login.
  void dropOldestAwaitingLogin();
  bool makeSource(Resolution size, std::string* error);
  void produceVideo(const std::vector<std::shared_ptr<DeviceSession>>& sessions);
  void maybeChangeResolution();
  uint32_t deviceClockMs() const;

  const DeviceSettings settings_;
  EventSink& sink_;
  PanTilt panTilt_;
  std::chrono::steady_clock::time_point startedAt_;

  std::atomic<bool> running_{false};
  std::atomic<bool> keyFrameWanted_{false};
  std::atomic<bool> resolutionChangeAsked_{false};  // any thread sets; the media thread acts on it
  std::atomic<int> activeSessions_{0};
  std::atomic<int> sessionCounter_{0};
  int32_t listener_ = -1;  // start()/stop() caller's thread
  std::thread acceptThread_;
  std::thread mediaThread_;

  std::mutex sessionsLock_;
  std::vector<std::unique_ptr<SessionSlot>> sessions_;  // guarded by sessionsLock_

  // Media thread only (prepared by start() before the thread runs).
  std::unique_ptr<VideoSource> source_;
  BitrateGovernor governor_{0};  // follows the paths' rates unless fixedRate (a new source resets it)
  AccessUnitLayout layout_;
  uint64_t frameNumber_ = 0;
  bool streamedOnce_ = false;
  std::chrono::steady_clock::time_point firstStreamAt_;
  bool resolutionChanged_ = false;
};

}  // namespace voxa::devicesim
