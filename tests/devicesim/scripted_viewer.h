// A viewer scripted from the protocol layer and the real transport: connects to a DID, answers the
// login, sends commands and reads the control and data channels with deadlines.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "p2p/p2p_api.h"
#include "protocol/aes.h"
#include "protocol/commands.h"
#include "protocol/packet.h"

namespace voxa::devicesim::testing {

using Millis = std::chrono::milliseconds;

// A packet as read and checked by the viewer.
struct Received {
  protocol::ReceiveStatus status = protocol::ReceiveStatus::Nothing;
  uint8_t type = 0;
  uint32_t length = 0;        // prefix length (also for an oversized packet)
  std::vector<uint8_t> body;  // header + payload, decrypted for protected types that passed
  int decryptResult = 0;      // decryptPacket's result for protected types
  protocol::PacketHeader header() const { return protocol::PacketHeader(body.data()); }
  const uint8_t* payload() const { return body.data() + protocol::kHeaderSize; }
  size_t payloadSize() const { return body.size() - protocol::kHeaderSize; }
};

struct LoginResult {
  bool challenged = false;
  bool accepted = false;
  bool refused = false;
  std::string identity;  // from MSG_DEVICE_INFO, up to its first zero
  size_t deviceInfoPayload = 0;
};

class ScriptedViewer {
 public:
  ScriptedViewer() : watchdog_([this] { watch(); }) {}
  ~ScriptedViewer() {
    {
      std::lock_guard guard(lock_);
      quit_ = true;
    }
    wake_.notify_all();
    watchdog_.join();
    close();
  }
  ScriptedViewer(const ScriptedViewer&) = delete;
  ScriptedViewer& operator=(const ScriptedViewer&) = delete;

  // Opens the session and proves the security code `code` as the viewer does before its login;
  // false when either failed (authResult() says how the proof ended).
  bool connect(const std::string& did, const std::string& code) {
    session_ = P2P_Connect(did.c_str(), 1, 0);
    if (session_ < 0) return false;
    authResult_ = P2P_Authenticate(session_, code.data(), static_cast<int32_t>(code.size()), 10000);
    return authResult_ == 0;
  }
  int32_t authResult() const { return authResult_; }

  void close() {
    if (session_ >= 0) P2P_Close(session_);
    session_ = -1;
  }

  int32_t session() const { return session_; }
  const std::array<uint8_t, 32>& sessionKey() const { return sessionKey_; }

  // One packet of `channel` whose prefix arrives within `timeout`; protected packets go through
  // decryptPacket. The prefix is awaited with plain time-outs so that giving up never splits a
  // packet; the rest is read with readExact (bounded by a generous watchdog).
  Received receive(uint8_t channel, Millis timeout) {
    std::vector<uint8_t>& buffer = channel == protocol::kControlChannel ? control_ : data_;
    Received received;
    if (lostPlace_) return received;
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    int32_t have = pendingPrefix_[channel];
    while (have < protocol::kPrefixSize) {
      int32_t size = protocol::kPrefixSize - have;
      const uint32_t waitMs = static_cast<uint32_t>(std::min<int64_t>(remaining(deadline).count(), 100));
      const int32_t result =
          P2P_Read(session_, channel, reinterpret_cast<char*>(prefix_[channel].data() + have), &size, waitMs);
      have += std::max(size, 0);
      if (protocol::isSessionEnd(result)) {
        received.status = protocol::ReceiveStatus::SessionEnded;
        return received;
      }
      if (result < 0 && result != P2P_ERROR_TIME_OUT) return received;
      if (have < protocol::kPrefixSize && std::chrono::steady_clock::now() >= deadline) {
        pendingPrefix_[channel] = have;  // keep the bytes for the next call
        return received;
      }
    }
    pendingPrefix_[channel] = 0;
    received.type = prefix_[channel][3];
    received.length = protocol::packetLength(prefix_[channel].data());
    if (received.length > buffer.size()) {
      received.status = protocol::ReceiveStatus::Oversized;
      return received;
    }
    int32_t count = static_cast<int32_t>(received.length);
    arm(Millis(5000));
    const int32_t result = protocol::readExact(session_, &running_, channel, buffer.data(), &count, 100);
    disarm();
    if (protocol::isSessionEnd(result)) {
      received.status = protocol::ReceiveStatus::SessionEnded;
      return received;
    }
    if (result < 0 || count <= 0) {
      lostPlace_ = true;  // part of a packet was consumed: what follows cannot be framed
      return received;
    }
    received.status = protocol::ReceiveStatus::Packet;
    received.body.assign(buffer.begin(), buffer.begin() + count);
    if (received.type != protocol::PKT_HANDSHAKE) {
      received.decryptResult =
          protocol::decryptPacket(received.type, received.body.data(),
                                  static_cast<uint32_t>(received.body.size()), sessionKey_.data());
    }
    return received;
  }

  // The login as the viewer performs it: answer the challenge under `code`, then wait for the
  // session key or the refusal, then for the device's identity.
  LoginResult login(const std::string& code, Millis timeout = Millis(3000)) {
    LoginResult result;
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!result.accepted && !result.refused) {
      const Received r = receive(protocol::kControlChannel, remaining(deadline));
      if (r.status != protocol::ReceiveStatus::Packet) return result;
      if (r.type != protocol::PKT_HANDSHAKE) continue;  // protected packets before the key: dropped
      const protocol::PacketHeader header = r.header();
      if (header.code() == protocol::HS_CHALLENGE && r.payloadSize() >= 16) {
        result.challenged = true;
        uint8_t answer[16] = {};
        protocol::aesEncryptBlock(128, r.payload(), 16, reinterpret_cast<const uint8_t*>(code.data()),
                                  static_cast<int>(code.size()), answer);
        protocol::sendPacket(session_, sessionKey_.data(), protocol::HS_RESPONSE, answer, 16,
                             protocol::PKT_HANDSHAKE);
      } else if (header.code() == protocol::HS_SESSION_KEY && r.payloadSize() >= 16) {
        protocol::aesDecryptBlock(128, r.payload(), 16, reinterpret_cast<const uint8_t*>(code.data()),
                                  static_cast<int>(code.size()), sessionKey_.data());
        result.accepted = true;
      } else if (header.code() == protocol::HS_REFUSED) {
        result.refused = true;
      }
    }
    while (result.accepted) {
      const Received r = receive(protocol::kControlChannel, remaining(deadline));
      if (r.status != protocol::ReceiveStatus::Packet) break;
      if (r.decryptResult == 0 && r.type == protocol::PKT_MESSAGE &&
          r.header().code() == protocol::MSG_DEVICE_INFO) {
        result.deviceInfoPayload = r.payloadSize();
        result.identity.assign(reinterpret_cast<const char*>(r.payload()),
                               strnlen(reinterpret_cast<const char*>(r.payload()), 16));
        break;
      }
    }
    return result;
  }

  // The viewer's start: CMD_POST_LOGIN, CMD_START, CMD_START_FINAL.
  void startStream() {
    protocol::sendCommand(session_, sessionKey_.data(), protocol::CMD_POST_LOGIN);
    protocol::sendCommand(session_, sessionKey_.data(), protocol::CMD_START);
    protocol::sendCommand(session_, sessionKey_.data(), protocol::CMD_START_FINAL);
  }

  void stopStream() {
    protocol::sendCommand(session_, sessionKey_.data(), protocol::CMD_STOP_FIRST);
    std::this_thread::sleep_for(Millis(5));
    protocol::sendCommand(session_, sessionKey_.data(), protocol::CMD_STOP);
  }

  void ptz(protocol::PtzAction action, uint8_t parameter) {
    protocol::sendPtz(session_, sessionKey_.data(), action, parameter);
  }

  static Millis remaining(std::chrono::steady_clock::time_point deadline) {
    const auto left = std::chrono::duration_cast<Millis>(deadline - std::chrono::steady_clock::now());
    return std::max(left, Millis(1));
  }

 private:
  // The running flag of the reads is cleared by the watchdog when the armed deadline passes.
  void arm(Millis timeout) {
    std::lock_guard guard(lock_);
    running_.store(true);
    deadline_ = std::chrono::steady_clock::now() + timeout;
    armed_ = true;
    wake_.notify_all();
  }
  void disarm() {
    std::lock_guard guard(lock_);
    armed_ = false;
  }
  void watch() {
    std::unique_lock guard(lock_);
    while (!quit_) {
      if (armed_ && std::chrono::steady_clock::now() >= deadline_) {
        running_.store(false);
        armed_ = false;
      }
      wake_.wait_for(guard, Millis(10));
    }
  }

  int32_t session_ = -1;
  int32_t authResult_ = 1;  // P2P_Authenticate's result; 1 before it ran
  std::array<uint8_t, 32> sessionKey_{};
  std::array<std::array<uint8_t, 4>, 2> prefix_{};  // prefix bytes per channel, kept across time-outs
  std::array<int32_t, 2> pendingPrefix_{};
  bool lostPlace_ = false;  // a packet body did not arrive within the watchdog: reads stop
  std::vector<uint8_t> control_ = std::vector<uint8_t>(protocol::kControlBufferSize);
  std::vector<uint8_t> data_ = std::vector<uint8_t>(protocol::kDataBufferSize);
  std::atomic<bool> running_{true};
  std::mutex lock_;
  std::condition_variable wake_;
  std::chrono::steady_clock::time_point deadline_;  // guarded by lock_
  bool armed_ = false;                              // guarded by lock_
  bool quit_ = false;                               // guarded by lock_
  std::thread watchdog_;
};

}  // namespace voxa::devicesim::testing
