// One viewer session as a camera sees it: the login, the commands, and the media the
// camera's media thread hands it. The transport is reached only through SessionPort, so the whole
// state machine runs in tests without a network.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "device/adpcm.h"
#include "device/camera_settings.h"
#include "protocol/packet.h"

namespace voxa::device {

// The session's channels as the device uses them.
class SessionPort {
 public:
  virtual ~SessionPort() = default;
  // Control thread. One read pass on the control channel into buf (bufSize bytes, caller's); returns
  // Nothing after about `waitMs` without the start of a packet.
  virtual protocol::ReceivedPacket receive(uint8_t* buf, int32_t bufSize, uint32_t waitMs) = 0;
  // Control thread. Reads and throws away `size` bytes of the control channel (an oversized packet).
  virtual void discard(uint32_t size) = 0;
  // Any thread. Writes one whole packet on `channel`; returns the transport result (> 0 written).
  virtual int32_t write(uint8_t channel, const std::vector<uint8_t>& packet) = 0;
  // Any thread. Bytes written on `channel` that the viewer cannot read yet.
  virtual uint32_t backlog(uint8_t channel) = 0;
  // Any thread. The transport's estimate of the rate the path to the viewer carries, in bytes per
  // second; 0 while it is unknown.
  virtual uint32_t pathRate() { return 0; }
  // Control thread. Ends the session; waits for writes in progress; later writes fail. Idempotent.
  virtual void close() = 0;
  // Any thread. Drops the session off the network: the transport stops sending anything at all
  // (keep-alives included), so the viewer finds the session lost. Idempotent.
  virtual void goSilent() {}
  // Control thread, before anything is sent. Proves the security code `code` with the viewer and
  // moves the session to a key only the two ends know; 0, or the transport's negative result (the
  // session is then over). A port without such a transport has nothing to prove.
  virtual int32_t authenticate(const std::string& code) {
    (void)code;
    return 0;
  }
};

// What a session needs from its camera.
class SessionHost {
 public:
  virtual ~SessionHost() = default;
  // Control thread. Applies a pan/tilt or preset action; false when the action is unknown.
  virtual bool panTilt(uint8_t action, uint8_t parameter) = 0;
  // Any thread. Asks the camera to make its next picture a key frame.
  virtual void requestKeyFrame() = 0;
  // Any thread. Writes one event line (prefixed by the camera's DID).
  virtual void log(const std::string& line) = 0;
  // Any thread. The number reported in the media headers' statusN (sessions of the camera).
  virtual uint8_t statusN() = 0;
  // Control thread. The picture size and rate a viewer is told at its login.
  virtual PictureFormat pictureFormat() = 0;
};

enum class LoginState { AwaitingResponse, LoggedIn, Refused };

class DeviceSession {
 public:
  using Clock = std::chrono::steady_clock;

  // Calling thread. `number` names the session in event lines; settings, faults and host outlive
  // the session.
  DeviceSession(int number, const CameraSettings& settings, const SessionFaults& faults, SessionHost& host,
                std::unique_ptr<SessionPort> port);

  // Control thread. What the device sends on a new session: the junk of the fault switch, then
  // HS_CHALLENGE (unless the challenge is switched off).
  void begin();
  // Control thread. Handles one received control packet: `buf` holds header and payload (`count`
  // bytes, decrypted in place when protected).
  void handleControlPacket(uint8_t type, uint8_t* buf, int32_t count);
  // Control thread. begin(), then reads and handles control packets until `running` clears, the
  // session ends or a close fault fires; closes the port before it returns.
  void run(const std::atomic<bool>& running);

  // Media thread. Sends one video frame if the session streams and the viewer keeps up.
  void deliverVideo(const VideoFrame& frame, uint32_t deviceClockMs);
  // Media thread. Sends one audio frame (kSamplesPerBlock samples of 8 kHz mono).
  void deliverAudio(const int16_t* samples, uint32_t deviceClockMs);

  // Any thread.
  int number() const { return number_; }
  LoginState loginState() const { return login_.load(); }
  bool streaming() const { return streaming_.load(); }
  bool ended() const { return ended_.load(); }
  uint64_t droppedPackets() const { return droppedPackets_.load(); }
  uint64_t droppedFrames() const { return droppedFrames_.load(); }
  uint64_t sentVideoFrames() const { return sentVideoFrames_.load(); }
  // Any thread. The path's rate as last seen by the media thread (bytes per second, 0: unknown).
  uint32_t pathRate() const { return pathRate_.load(); }

 private:
  void sendHandshake(uint16_t code, const uint8_t* payload, size_t size);
  void sendMessage(uint16_t code, const uint8_t* payload, size_t size);
  void sendJunk();
  void onResponse(const uint8_t* payload, size_t size);
  void onCommand(uint16_t code, const uint8_t* payload, size_t size);
  void startStream();
  void drop(const char* reason);
  bool silent();
  // Control thread. True once a silenced session has gone unheard for the transport's time-out.
  bool lostWhileSilent();
  // Control thread. True once the close-after fault is due.
  bool closeDue() const;
  // Control thread. How long the next control read may wait: the read time-out, cut short so that
  // a pending close-after fires on time even when the viewer sends nothing.
  uint32_t controlWaitMs() const;
  // Media thread. Writes a media packet unless the viewer is behind; false when dropped.
  bool sendMedia(uint8_t type, uint16_t codec, uint8_t frameKind, const uint8_t* payload, size_t size,
                 uint32_t deviceClockMs);
  double secondsSince(Clock::time_point t) const;
  // Media thread. True when the viewer is too far behind for another frame: the data it cannot read
  // yet exceeds `share` of the byte limit, or would take longer than `share` of the delay limit at
  // the path's rate.
  bool viewerBehind(double share);
  // Media thread. Resets the per-stream media state when a new CMD_START began a stream.
  void followStream();

  const int number_;
  const CameraSettings& settings_;
  const SessionFaults& faults_;
  SessionHost& host_;
  std::unique_ptr<SessionPort> port_;
  const Clock::time_point connectedAt_;

  // Control thread only.
  std::array<uint8_t, 16> challenge_{};
  bool challengeSent_ = false;
  uint8_t controlScramble_ = 1;

  // Written by the control thread before login_ turns LoggedIn, read-only afterwards.
  std::array<uint8_t, 16> sessionKey_{};
  std::atomic<LoginState> login_{LoginState::AwaitingResponse};

  // Set by the control thread, read by the media thread.
  std::atomic<bool> streaming_{false};
  std::atomic<bool> needKey_{true};  // cleared by the media thread when a key frame went out
  std::atomic<int64_t> streamStartNs_{0};
  std::atomic<bool> ended_{false};
  std::atomic<bool> silentAnnounced_{false};
  std::atomic<Clock::rep> silentSince_{0};  // set once, by whichever thread announces the silence

  // Media thread only.
  uint8_t mediaScramble_ = 0x5A;
  AdpcmEncoder adpcm_;
  int64_t mediaStreamNs_ = -1;  // the stream the following fields belong to
  bool timestampJumped_ = false;
  uint32_t timestampOffsetMs_ = 0;  // subtracted from the device clock after a timestamp jump
  bool nonKeyPhaseOver_ = false;
  bool keyRequested_ = false;  // a key frame has been asked for since needKey_ was set
  bool dropping_ = false;      // inside a run of frames dropped for a slow viewer

  std::atomic<uint64_t> droppedPackets_{0};
  std::atomic<const char*> lastDropReason_{""};  // a string literal
  std::atomic<uint64_t> droppedFrames_{0};
  std::atomic<uint64_t> sentVideoFrames_{0};
  std::atomic<uint32_t> pathRate_{0};  // written by the media thread
};

}  // namespace voxa::device
