// One camera (one DID) on the transport: registers with the rendezvous server, accepts up to four
// viewer sessions (and a few more awaiting their login), runs each session's control thread, and
// hands the pictures and sound its media side produces to every session that streams.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "device/camera_settings.h"
#include "device/device_session.h"
#include "device/event_sink.h"
#include "device/session_slots.h"

namespace voxa::device {

// What the sessions ask of the camera's picture side.
class CameraControl {
 public:
  virtual ~CameraControl() = default;
  // A session's control thread. Applies a pan/tilt or preset action; false when the camera has no
  // such action (the session logs it and drops the command).
  virtual bool panTilt(uint8_t action, uint8_t parameter) = 0;
  // Any thread. Asks for a key frame as soon as the source can give one.
  virtual void requestKeyFrame() = 0;
};

class CameraServer : private SessionHost {
 public:
  using Sessions = std::vector<std::shared_ptr<DeviceSession>>;

  // Calling thread. Settings, faults, control and sink outlive the server.
  CameraServer(const CameraSettings& settings, const SessionFaults& faults, CameraControl& control,
               EventSink& sink);
  ~CameraServer() override;
  CameraServer(const CameraServer&) = delete;
  CameraServer& operator=(const CameraServer&) = delete;

  // Calling thread; the transport must be initialised. Registers the DID (asking the server to relay
  // every session when relayOnly is set) and starts accepting. Returns 0 or the transport's
  // negative result; `error` then says why in words.
  int32_t start(std::string* error);
  // Calling thread. Withdraws the registration, ends every session (the viewers see the session
  // closed) and joins the session threads. Idempotent.
  void stop();

  // Any thread. The picture size and rate viewers that log in from now on are told.
  void setPictureFormat(PictureFormat format);
  // Any thread. One event line, prefixed by the DID.
  void log(const std::string& text) override;
  // Any thread. Milliseconds since start(): the media timestamps' clock.
  uint32_t clockMs() const;

  // Media thread. The sessions now kept, logged in or not (shared: a session may end meanwhile).
  Sessions sessions();
  static bool anyStreaming(const Sessions& sessions);
  // Media thread. Hands one picture to every session (each decides whether to send it) and tells
  // the sink it went out.
  void deliverVideo(const Sessions& sessions, const VideoFrame& frame, uint32_t clockMs);
  // Media thread. Hands one block of kSamplesPerBlock samples (8 kHz mono) to every session.
  void deliverAudio(const Sessions& sessions, const int16_t* samples, uint32_t clockMs);

  // Any thread. Sessions now open, sessions accepted since start.
  int activeSessions() const { return activeSessions_.load(); }
  int acceptedSessions() const { return sessionCounter_.load(); }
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
  uint8_t statusN() override;
  PictureFormat pictureFormat() override;

  void acceptLoop();
  void admit(int32_t handle);
  void reapEndedSessions();
  // Sessions not yet ended, logged in or not.
  SlotCounts slotCounts();
  // Ends the session that has waited longest for its login.
  void dropOldestAwaitingLogin();

  const CameraSettings& settings_;
  const SessionFaults& faults_;
  CameraControl& control_;
  EventSink& sink_;
  std::atomic<std::chrono::steady_clock::rep> startedAt_{0};

  std::mutex formatLock_;
  PictureFormat format_;  // guarded by formatLock_

  std::atomic<bool> running_{false};
  std::atomic<int> activeSessions_{0};
  std::atomic<int> sessionCounter_{0};
  int32_t listener_ = -1;  // start()/stop() caller's thread
  std::thread acceptThread_;

  std::mutex sessionsLock_;
  std::vector<std::unique_ptr<SessionSlot>> sessions_;  // guarded by sessionsLock_
};

}  // namespace voxa::device
