// The transport for a whole test program: one in-process rendezvous server and one transport
// initialisation (the transport is initialised once per process; viewer and cameras share it).
// Including this header registers the environment with GoogleTest.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "devicesim/simulated_device.h"
#include "p2p/p2p_api.h"
#include "p2p/testing/test_server.h"

namespace voxa::testing {

class TransportEnvironment : public ::testing::Environment {
 public:
  void SetUp() override {
    server = std::make_unique<p2p::testing::TestServer>();
    ASSERT_EQ(P2P_Initialize(server->initString().c_str()), 0);
  }
  void TearDown() override {
    P2P_DeInitialize();
    server.reset();
  }
  // Set up before the first test and torn down after the last.
  static inline std::unique_ptr<p2p::testing::TestServer> server;
};

inline const auto* const kTransportEnvironment =
    ::testing::AddGlobalTestEnvironment(new TransportEnvironment);

// A camera's event lines, not kept.
class QuietSink : public devicesim::EventSink {
 public:
  void line(const std::string&) override {}
};

}  // namespace voxa::testing
