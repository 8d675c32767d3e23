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

// Encodes a SessionInfo into the fixed-size byte record and checks the result in three ways: raw
// bytes at the public offsets, the P2P_Info_ readers that applications call, and
// decodeSessionInfo. The raw checks are needed because an encoder and a decoder that share a
// mistake would still agree with each other. Records are filled with 0xee before the first
// encoding, so a byte the encoder skips shows up. The parameterized cases cover IPv4 remotes, and
// a separate test covers IPv6 and the change back to IPv4 in the same record.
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
  // High byte first: port 50000 is 0xc350, so the record holds 0xc3 and then 0x50.
  EXPECT_EQ(record[P2P_INFO_OFFSET_REMOTE_PORT], in.remote.port >> 8);
  EXPECT_EQ(record[P2P_INFO_OFFSET_REMOTE_PORT + 1], in.remote.port & 0xff);
  // The address 0xc0000201 is stored as 0xc0, 0x00, 0x02, 0x01, so the first byte is 192 and the
  // last is 1.
  EXPECT_EQ(record[P2P_INFO_OFFSET_REMOTE_IP], in.remote.ip >> 24);
  EXPECT_EQ(record[P2P_INFO_OFFSET_REMOTE_IP + 3], in.remote.ip & 0xff);
  EXPECT_EQ(record[P2P_INFO_OFFSET_MODE], in.relayed ? P2P_MODE_RELAY : P2P_MODE_DIRECT);
  // These two bytes belong to no field in these cases and would still read 0xee if the encoder
  // wrote only its fields.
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
  // Compared with didRead and not with the input, because a long id is cut: 30 characters go in
  // and 23 come back.
  EXPECT_EQ(out.did, GetParam().didRead);
  EXPECT_EQ(out.openMs, in.openMs);
  EXPECT_EQ(out.srttUs, in.srttUs);
  EXPECT_EQ(out.role, in.role);
  EXPECT_EQ(out.rateBytesPerSecond, in.rateBytesPerSecond);
  EXPECT_EQ(out.minRttUs, in.minRttUs);
  EXPECT_EQ(out.relayed, in.relayed);
}

// The second case takes several fields to their largest values, such as port 65535 and 0xffffffff,
// and leaves the local address at its default, so a narrowed or sign-extended field would not read
// back equal.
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

// An IPv6 remote: family 10, offset 8 zero, the 16 bytes spread over the reserved bytes in order,
// and every field an IPv4 reader knows where it was.
TEST(SessionInfoIpv6, RemoteAddressFillsTheReservedBytes) {
  // All sixteen bytes differ, so a swapped, shifted or repeated byte cannot go unnoticed.
  const std::array<uint8_t, 16> ip6 = {0x20, 0x01, 0x0d, 0xb8, 0xa1, 0xa2, 0xa3, 0xa4,
                                       0xa5, 0xa6, 0xa7, 0xa8, 0xa9, 0xaa, 0xab, 0xac};
  SessionInfo in;
  in.remote = Address::fromIp6(ip6, 50000);
  in.local = Address{0, 40001};
  in.did = "VOXA-000001-ABCDE";
  in.rateBytesPerSecond = 0x01020304;
  in.minRttUs = 0x05060708;
  in.relayed = true;
  in.authenticated = true;
  std::array<uint8_t, P2P_SESSION_INFO_SIZE> record;
  record.fill(0xee);
  encodeSessionInfo(in, record.data());

  EXPECT_EQ(record[P2P_INFO_OFFSET_FAMILY], P2P_FAMILY_IPV6);
  EXPECT_EQ(record[P2P_INFO_OFFSET_FAMILY + 1], 0);
  EXPECT_EQ(record[0], 1) << "record version";
  // The address lies in three pieces: its bytes 0 and 1 at offsets 2 and 3, bytes 2 to 13 at 68 to
  // 79, and bytes 14 and 15 at 82 and 83. For example ip6[13], 0xaa, lands at offset 79.
  EXPECT_EQ(record[2], 0x20);
  EXPECT_EQ(record[3], 0x01);
  for (size_t i = 0; i < 12; ++i) EXPECT_EQ(record[68 + i], ip6[2 + i]) << "offset " << 68 + i;
  EXPECT_EQ(record[82], 0xab);
  EXPECT_EQ(record[83], 0xac);
  for (size_t i = 8; i < 12; ++i) EXPECT_EQ(record[i], 0) << "offset 8 holds 0 for IPv6";
  EXPECT_EQ(record[P2P_INFO_OFFSET_REMOTE_PORT], 50000 >> 8);
  EXPECT_EQ(record[P2P_INFO_OFFSET_MODE], P2P_MODE_RELAY);
  EXPECT_EQ(record[P2P_INFO_OFFSET_AUTHENTICATED], 1);

  P2P_SessionInfo appView;
  std::copy(record.begin(), record.end(), appView.bytes);
  std::array<uint8_t, 16> read{};
  P2P_Info_RemoteIp6(&appView, read.data());
  EXPECT_EQ(read, ip6);
  EXPECT_EQ(P2P_Info_Family(&appView), P2P_FAMILY_IPV6);
  // A reader that knows only IPv4 gets address 0 here, not a fragment of the IPv6 one.
  EXPECT_EQ(P2P_Info_RemoteIp(&appView), 0u);
  EXPECT_EQ(P2P_Info_Rate(&appView), in.rateBytesPerSecond);
  EXPECT_EQ(P2P_Info_MinRtt(&appView), in.minRttUs);

  const SessionInfo out = decodeSessionInfo(record.data());
  EXPECT_EQ(out.remote, in.remote);
  EXPECT_EQ(out.local, in.local);
  EXPECT_EQ(out.did, in.did);
  EXPECT_TRUE(out.relayed);

  // An IPv4 remote leaves those bytes zero and says family 2.
  in.remote = Address{0xc0000201, 1};
  // The record is not refilled, so it still holds the IPv6 bytes; the zeros below prove that
  // encoding clears them.
  encodeSessionInfo(in, record.data());
  EXPECT_EQ(record[P2P_INFO_OFFSET_FAMILY], P2P_FAMILY_IPV4);
  // The OR is zero only when all four bytes are.
  EXPECT_EQ(record[2] | record[3] | record[82] | record[83], 0);
  for (size_t i = 68; i < 80; ++i) EXPECT_EQ(record[i], 0) << "offset " << i;
}

}  // namespace
}  // namespace p2ptest
