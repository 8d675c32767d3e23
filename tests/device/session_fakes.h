// Stand-ins at the session seam: a port that records what the device writes and a host that
// records what the session asks of its camera.
#pragma once

#include <array>
#include <atomic>
#include <cstring>
#include <deque>
#include <mutex>
#include <string>
#include <vector>

#include "device/device_session.h"
#include "protocol/aes.h"
#include "protocol/packet.h"

namespace voxa::device::testing {

struct Written {
  uint8_t channel;
  std::vector<uint8_t> bytes;
};

class RecordingPort : public SessionPort {
 public:
  protocol::ReceivedPacket receive(uint8_t*, int32_t, uint32_t) override { return {}; }
  void discard(uint32_t) override {}
  int32_t write(uint8_t channel, const std::vector<uint8_t>& packet) override {
    std::lock_guard guard(lock);
    written.push_back({channel, packet});
    return closed ? -14 : static_cast<int32_t>(packet.size());
  }
  uint32_t backlog(uint8_t) override { return backlogBytes.load(); }
  uint32_t pathRate() override { return rateBytes.load(); }
  void close() override {
    std::lock_guard guard(lock);
    closed = true;
  }

  std::vector<Written> take() {
    std::lock_guard guard(lock);
    std::vector<Written> out;
    out.swap(written);
    return out;
  }

  std::mutex lock;
  std::vector<Written> written;  // guarded by lock
  bool closed = false;           // guarded by lock
  std::atomic<uint32_t> backlogBytes{0};
  std::atomic<uint32_t> rateBytes{0};  // bytes per second, 0: unknown
};

class RecordingHost : public SessionHost {
 public:
  bool panTilt(uint8_t action, uint8_t parameter) override {
    std::lock_guard guard(lock);
    ptz.push_back({action, parameter});
    return action == 1 || action == 2 || action == 3 || action == 4 || action == 12 || action == 13;
  }
  void requestKeyFrame() override { keyRequests.fetch_add(1); }
  void log(const std::string& line) override {
    std::lock_guard guard(lock);
    lines.push_back(line);
  }
  uint8_t statusN() override { return 1; }
  PictureFormat pictureFormat() override { return format; }

  bool logged(const std::string& text) {
    std::lock_guard guard(lock);
    for (const auto& line : lines) {
      if (line.find(text) != std::string::npos) return true;
    }
    return false;
  }

  std::mutex lock;
  std::vector<std::array<uint8_t, 2>> ptz;  // guarded by lock
  std::vector<std::string> lines;           // guarded by lock
  std::atomic<int> keyRequests{0};
  PictureFormat format;  // set before the session runs
};

// A packet as the viewer would receive it: type and the bytes after the prefix.
struct ViewerPacket {
  uint8_t type = 0;
  std::vector<uint8_t> body;  // header + payload
};

inline ViewerPacket unframe(const std::vector<uint8_t>& bytes) {
  ViewerPacket packet;
  packet.type = bytes.at(3);
  const uint32_t length = protocol::packetLength(bytes.data());
  packet.body.assign(bytes.begin() + protocol::kPrefixSize, bytes.end());
  if (packet.body.size() != length) packet.body.clear();  // the prefix must state exactly what follows
  return packet;
}

// The viewer's packet as sent by sendPacket, without the prefix (for handleControlPacket).
inline std::vector<uint8_t> viewerHandshake(uint16_t code, const uint8_t* payload, size_t size) {
  std::vector<uint8_t> body(protocol::kHeaderSize + size, 0);
  protocol::writeLe16(body.data(), code);
  protocol::writeLe16(body.data() + 2, static_cast<uint16_t>(size));
  if (size > 0) std::memcpy(body.data() + protocol::kHeaderSize, payload, size);
  return body;
}

inline std::array<uint8_t, 16> encryptUnder(const std::string& code, const uint8_t* block) {
  std::array<uint8_t, 16> out{};
  protocol::aesEncryptBlock(128, block, 16, reinterpret_cast<const uint8_t*>(code.data()),
                            static_cast<int>(code.size()), out.data());
  return out;
}

inline std::array<uint8_t, 16> decryptUnder(const std::string& code, const uint8_t* block) {
  std::array<uint8_t, 16> out{};
  protocol::aesDecryptBlock(128, block, 16, reinterpret_cast<const uint8_t*>(code.data()),
                            static_cast<int>(code.size()), out.data());
  return out;
}

}  // namespace voxa::device::testing
