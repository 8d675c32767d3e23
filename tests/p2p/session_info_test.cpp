// The session information record: the fields the viewer application reads sit where it reads
// them, in network byte order, and everything written reads back.
#include "transport/session_info.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>

#include "p2p/p2p_api.h"

namespace p2ptest {
namespace {

using p2p::net::Address;
using p2p::transport::decodeSessionInfo;
using p2p::transport::encodeSessionInfo;
using p2p::transport::SessionInfo;

struct InfoCase {
  const char* name;
  SessionInfo info;
  std::string didRead;  // what reads back (23 characters at most)
};

class SessionInfoTest : public ::testing::TestWithParam<InfoCase> {};

TEST_P(SessionInfoTest, AppFieldsSitAtTheirOffsetsAndEverythingReadsBack) {
  const SessionInfo& in = GetParam().info;
  std::array<uint8_t, P2P_SESSION_INFO_SIZE> record;
  record.fill(0xee);  // whatever no field names must come out zero
  encodeSessionInfo(in, record.data());
  EXPECT_EQ(record[P2P_INFO_OFFSET_REMOTE_PORT], in.remote.port >> 8);
  EXPECT_EQ(record[P2P_INFO_OFFSET_REMOTE_PORT + 1], in.remote.port & 0xff);
  EXPECT_EQ(record[P2P_INFO_OFFSET_REMOTE_IP], in.remote.ip >> 24);
  EXPECT_EQ(record[P2P_INFO_OFFSET_REMOTE_IP + 3], in.remote.ip & 0xff);
  EXPECT_EQ(record[P2P_INFO_OFFSET_MODE], in.relayed ? P2P_MODE_RELAY : P2P_MODE_DIRECT);
  EXPECT_EQ(record[P2P_SESSION_INFO_SIZE - 1], 0);
  EXPECT_EQ(record[P2P_INFO_OFFSET_MODE - 1], 0);

  // The readers applications use see what was written.
  P2P_SessionInfo appView;
  std::copy(record.begin(), record.end(), appView.bytes);
  EXPECT_EQ(P2P_Info_RemotePort(&appView), in.remote.port);
  EXPECT_EQ(P2P_Info_RemoteIp(&appView), in.remote.ip);
  EXPECT_EQ(P2P_Info_Mode(&appView), in.relayed ? P2P_MODE_RELAY : P2P_MODE_DIRECT);
  EXPECT_EQ(P2P_Info_Rate(&appView), in.rateBytesPerSecond);
  EXPECT_EQ(P2P_Info_MinRtt(&appView), in.minRttUs);

  const SessionInfo out = decodeSessionInfo(record.data());
  EXPECT_EQ(out.remote, in.remote);
  EXPECT_EQ(out.local, in.local);
  EXPECT_EQ(out.selfPublic, in.selfPublic);
  EXPECT_EQ(out.did, GetParam().didRead);
  EXPECT_EQ(out.openMs, in.openMs);
  EXPECT_EQ(out.srttUs, in.srttUs);
  EXPECT_EQ(out.role, in.role);
  EXPECT_EQ(out.rateBytesPerSecond, in.rateBytesPerSecond);
  EXPECT_EQ(out.minRttUs, in.minRttUs);
  EXPECT_EQ(out.relayed, in.relayed);
}

INSTANTIATE_TEST_SUITE_P(Cases, SessionInfoTest,
                         ::testing::Values(InfoCase{"direct_viewer",
                                                    {Address{0xc0000201, 50000}, Address{0x7f000001, 40001},
                                                     Address{0xcb00710a, 1}, "VOXA-000001-ABCDE", 1234,
                                                     20'000, 0, 1'000'000, 18'000, false},
                                                    "VOXA-000001-ABCDE"},
                                           InfoCase{"relayed_device_long_did",
                                                    {Address{0xc6336401, 32100}, Address{},
                                                     Address{0xffffffff, 65535}, std::string(30, 'D'),
                                                     0xffffffff, 7, 1, 0xffffffff, 0, true},
                                                    std::string(23, 'D')}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace p2ptest
