// Helpers shared by the transport tests: a library fixture over an in-process server, exact
// reads and writes, and deterministic test data.
#ifndef VOXA_TESTS_P2P_TEST_UTIL_H
#define VOXA_TESTS_P2P_TEST_UTIL_H

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "p2p/p2p_api.h"
#include "p2p/testing/test_server.h"

namespace p2ptest {

using Clock = std::chrono::steady_clock;

inline int64_t msSince(Clock::time_point start) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
}

// Bytes that differ per stream and position, so misordering or mixing streams shows.
inline std::vector<char> pattern(size_t size, uint32_t seed) {
  std::vector<char> data(size);
  uint32_t x = seed * 2654435761u + 1;
  for (auto& c : data) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    c = static_cast<char>(x);
  }
  return data;
}

// Reads exactly `size` bytes, repeating on time-outs until `budgetMs` is spent. Returns the last
// result (0 when complete).
inline int32_t readExact(int32_t session, uint8_t channel, char* buf, int32_t size, int budgetMs = 10000) {
  const auto start = Clock::now();
  int32_t got = 0;
  for (;;) {
    int32_t n = size - got;
    const int32_t rc = P2P_Read(session, channel, buf + got, &n, 200);
    got += n;
    if (rc == 0 || (rc != P2P_ERROR_TIME_OUT) || msSince(start) > budgetMs) return got == size ? 0 : rc;
  }
}

inline std::vector<char> readBytes(int32_t session, uint8_t channel, size_t size, int budgetMs = 10000) {
  std::vector<char> data(size);
  EXPECT_EQ(readExact(session, channel, data.data(), static_cast<int32_t>(size), budgetMs), 0);
  return data;
}

// A device secret as the 64 hex digits the test device takes on its command line.
inline std::string hexOf(const p2p::testing::DeviceSecret& secret) {
  char hex[65];
  for (size_t i = 0; i < secret.size(); ++i) std::snprintf(hex + 2 * i, 3, "%02x", secret[i]);
  return hex;
}

// A viewer's echo round trip on channel 0 through the echoing test device.
inline bool echoes(int32_t viewer, const char* text) {
  const size_t size = std::strlen(text);
  if (P2P_Write(viewer, 0, text, static_cast<int32_t>(size)) != static_cast<int32_t>(size)) return false;
  return readBytes(viewer, 0, size, 3000) == std::vector<char>(text, text + size);
}

// A library initialised against an in-process server, with one registered device.
class P2PFixture : public ::testing::Test {
 protected:
  static constexpr const char* kDid = "VOXA-000001-TEST";

  explicit P2PFixture(p2p::testing::TestServerOptions options = {}) : server_(withRuntimeKey(options)) {}

  static p2p::testing::TestServerOptions withRuntimeKey(p2p::testing::TestServerOptions options) {
    options.runtimeKey = true;
    return options;
  }

  void SetUp() override {
    secret_ = server_.addDevice(kDid);
    ASSERT_EQ(P2P_Initialize(server_.initString().c_str()), 0);
  }
  void TearDown() override { P2P_DeInitialize(); }

  int32_t startDevice(const char* did = kDid) {
    const int32_t listener = P2P_Listen_Start(did, secret_.data(), 0);
    EXPECT_GE(listener, 0);
    return listener;
  }

  struct Pair {
    int32_t viewer = -1;
    int32_t device = -1;
  };
  // Connects a viewer to the listening device and accepts on the device side.
  Pair connectPair(int32_t listener, bool direct = true) {
    Pair p;
    p.viewer = P2P_Connect(kDid, direct ? 1 : 0, 0);
    EXPECT_GE(p.viewer, 0);
    if (p.viewer < 0) return p;
    p.device = P2P_Listen_Accept(listener, 2000);
    EXPECT_GE(p.device, 0);
    return p;
  }

  p2p::testing::TestServer server_;
  p2p::testing::DeviceSecret secret_{};
};

inline uint16_t recordPort(const P2P_SessionInfo& info) {
  return static_cast<uint16_t>((info.bytes[P2P_INFO_OFFSET_REMOTE_PORT] << 8) |
                               info.bytes[P2P_INFO_OFFSET_REMOTE_PORT + 1]);
}
inline uint32_t recordIp(const P2P_SessionInfo& info) {
  const uint8_t* p = &info.bytes[P2P_INFO_OFFSET_REMOTE_IP];
  return (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | p[3];
}

}  // namespace p2ptest

#endif  // VOXA_TESTS_P2P_TEST_UTIL_H
