// Addresses of either family: text forms, comparison, IPv4-mapped addresses held as IPv4, and a
// dual-stack socket on loopback that reports an IPv4 sender as IPv4.
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "net/udp_socket.h"

namespace p2ptest {
namespace {

using p2p::net::Address;
using p2p::net::UdpSocket;

// Builds through fromIp6 instead of filling fields, so expected values get the same folding of
// mapped addresses as any other IPv6 input. Passing {} gives sixteen zero bytes, the address ::.
Address v6(std::array<uint8_t, 16> bytes, uint16_t port) { return Address::fromIp6(bytes, port); }

// 2001:db8::1 in network byte order. Indexes 0 to 7 are the /64 prefix and 8 to 15 the host part,
// a split the source key checks rely on when they change single bytes.
constexpr std::array<uint8_t, 16> kDocOne = {0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};

struct ParseCase {
  const char* text;
  std::optional<Address> parsed;  // nullopt: refused
  const char* shown;              // toString() of the parsed address
};

class AddressParse : public ::testing::TestWithParam<ParseCase> {};

TEST_P(AddressParse, ParsesAndShowsOrRefuses) {
  const ParseCase& c = GetParam();
  const auto a = Address::parse(c.text);
  // Fatal on a mismatch because the lines below dereference both optionals.
  ASSERT_EQ(a.has_value(), c.parsed.has_value()) << c.text;
  // Past the ASSERT both sides are empty together, so a refused row ends here and its `shown` is
  // never compared.
  if (!a) return;
  EXPECT_EQ(*a, *c.parsed);
  EXPECT_EQ(a->toString(), c.shown);
  EXPECT_EQ(Address::parse(a->toString()), a) << "what is shown parses back";
}

INSTANTIATE_TEST_SUITE_P(
    Table, AddressParse,
    ::testing::Values(ParseCase{"127.0.0.1:80", Address{0x7f000001, 80}, "127.0.0.1:80"},
                      ParseCase{"0.0.0.0:0", Address{0, 0}, "0.0.0.0:0"},
                      ParseCase{"[::1]:5000", p2p::net::ipv6Loopback(5000), "[::1]:5000"},
                      ParseCase{"[2001:DB8:0:0:0:0:0:1]:65535", v6(kDocOne, 65535), "[2001:db8::1]:65535"},
                      ParseCase{"[::]:7", v6({}, 7), "[::]:7"},
                      // A mapped address is the IPv4 host it names.
                      ParseCase{"[::ffff:192.0.2.7]:9", Address{0xc0000207, 9}, "192.0.2.7:9"},
                      ParseCase{"[::ffff:c000:0207]:9", Address{0xc0000207, 9}, "192.0.2.7:9"},
                      ParseCase{"::1:5000", std::nullopt, ""},  // IPv6 needs its brackets
                      ParseCase{"[::1]5000", std::nullopt, ""}, ParseCase{"[::1]:", std::nullopt, ""},
                      ParseCase{"[::1]:65536", std::nullopt, ""}, ParseCase{"[::1", std::nullopt, ""},
                      ParseCase{"[zz::1]:1", std::nullopt, ""}, ParseCase{"[1.2.3.4]:5", std::nullopt, ""},
                      ParseCase{"1.2.3.4:x", std::nullopt, ""}, ParseCase{"1.2.3:4", std::nullopt, ""},
                      ParseCase{"", std::nullopt, ""}),
    [](const auto& info) { return "row" + std::to_string(info.index); });

TEST(AddressCompare, FamiliesHostsAndSourceKeys) {
  // Both loopback addresses use port 1000, so the port cannot be what makes them differ.
  const Address loop4{p2p::net::kLoopback, 1000};
  const Address loop6 = p2p::net::ipv6Loopback(1000);
  EXPECT_NE(loop4, loop6) << "127.0.0.1 and ::1 are different hosts";
  EXPECT_FALSE(loop4.sameHost(loop6));
  // sameHost ignores the port, while equality on the next line includes it: ::1 on 1000 and on
  // 2000 are one host but two addresses.
  EXPECT_TRUE(loop6.sameHost(p2p::net::ipv6Loopback(2000)));
  EXPECT_NE(loop6, p2p::net::ipv6Loopback(2000));
  EXPECT_TRUE(loop6.isV6());
  EXPECT_FALSE(loop4.isV6());
  EXPECT_EQ(loop6.ip, 0u);

  std::array<uint8_t, 16> mapped{};
  // Ten zero bytes, two of 0xff, then the four IPv4 octets, which spells ::ffff:127.0.0.1.
  mapped[10] = mapped[11] = 0xff;
  mapped[12] = 127;
  mapped[15] = 1;
  EXPECT_EQ(Address::fromIp6(mapped, 1000), loop4) << "a mapped address compares as IPv4";

  EXPECT_TRUE(Address{}.isAnyHost());
  // Port 5 makes no difference: only the host part decides.
  EXPECT_TRUE(v6({}, 5).isAnyHost());
  EXPECT_FALSE(loop6.isAnyHost());

  // Limits per sender count an IPv6 /64 as one source.
  std::array<uint8_t, 16> sameSlash64 = kDocOne;
  // Bytes 15 and 9 both lie beyond the prefix, and the ports compared below differ too, yet the
  // key must stay the same.
  sameSlash64[15] = 0x99;
  sameSlash64[9] = 0x42;
  std::array<uint8_t, 16> otherSlash64 = kDocOne;
  // Index 7 is the last byte of the prefix, so this is 2001:db8:0:1::1, the neighbouring /64.
  otherSlash64[7] = 1;
  EXPECT_EQ(v6(kDocOne, 1).sourceKey(), v6(sameSlash64, 2).sourceKey());
  EXPECT_NE(v6(kDocOne, 1).sourceKey(), v6(otherSlash64, 1).sourceKey());
  // For IPv4 the key is the whole address widened to 64 bits, with port 1000 left out.
  EXPECT_EQ(loop4.sourceKey(), uint64_t{p2p::net::kLoopback});
}

TEST(AddressResolve, NumericFormsAndLocalhost) {
  EXPECT_EQ(p2p::net::resolve("[::1]:7"), p2p::net::ipv6Loopback(7));
  // The extra parentheses keep the comma inside the braces from splitting the macro's arguments.
  EXPECT_EQ(p2p::net::resolve("127.0.0.1:7"), (Address{p2p::net::kLoopback, 7}));
  // A name with both families resolves to IPv4, the family every peer has.
  EXPECT_EQ(p2p::net::resolve("localhost:7"), (Address{p2p::net::kLoopback, 7}));
  // A port is required, and the next line's 99999 is above 65535.
  EXPECT_FALSE(p2p::net::resolve("localhost"));
  EXPECT_FALSE(p2p::net::resolve("localhost:99999"));
}

// Port 0 lets the system choose, so the probe does not depend on a particular port being free.
bool hostHasIpv6Loopback() { return UdpSocket::open(p2p::net::ipv6Loopback(0)) != nullptr; }

// Sends one datagram and returns the source address the receiver saw; nullopt when none came.
std::optional<Address> sourceSeen(UdpSocket& from, UdpSocket& to, const Address& toAddress) {
  const uint8_t byte = 0x5a;
  // A refused send and a datagram that never arrives both give nullopt, so callers cannot tell
  // them apart.
  if (!from.sendTo(toAddress, &byte, 1)) return std::nullopt;
  UdpSocket* sockets[] = {&to};
  if (p2p::net::waitReadable(sockets, 1'000'000) == 0) return std::nullopt;
  // Larger than the one byte sent, so a longer datagram returns a size other than 1 and is
  // rejected.
  uint8_t buf[4];
  Address seen;
  if (to.recvFrom(buf, sizeof buf, &seen) != 1 || buf[0] != byte) return std::nullopt;
  return seen;
}

TEST(DualStackSocket, CarriesBothFamiliesAndShowsIpv4SendersAsIpv4) {
  if (!hostHasIpv6Loopback()) GTEST_SKIP() << "this host has no ::1";
  auto dual = UdpSocket::open(Address{0, 0});  // every address of both families
  auto only4 = UdpSocket::open(Address{p2p::net::kLoopback, 0});
  auto only6 = UdpSocket::open(p2p::net::ipv6Loopback(0));
  ASSERT_TRUE(dual && only4 && only6);
  EXPECT_TRUE(dual->localAddress().isAnyHost());
  EXPECT_EQ(only4->localAddress().ip, p2p::net::kLoopback) << "a socket bound to IPv4 shows IPv4";
  EXPECT_FALSE(only4->localAddress().isV6());
  // The system picked the port, so the expected value borrows it and the check is really about the
  // host being ::1.
  EXPECT_EQ(only6->localAddress(), p2p::net::ipv6Loopback(only6->localAddress().port));

  // The dual socket is bound to the wildcard address, so senders combine its port with the
  // loopback address of their own family.
  const uint16_t dualPort = dual->localAddress().port;
  // An empty optional never equals an address, so a lost datagram fails this check as well.
  EXPECT_EQ(sourceSeen(*only4, *dual, Address{p2p::net::kLoopback, dualPort}), only4->localAddress())
      << "an IPv4 sender shows as IPv4, not as ::ffff:127.0.0.1";
  EXPECT_EQ(sourceSeen(*only6, *dual, p2p::net::ipv6Loopback(dualPort)), only6->localAddress());
  // And back: one socket answers either family.
  const auto dualFrom4 = sourceSeen(*dual, *only4, only4->localAddress());
  ASSERT_TRUE(dualFrom4);
  EXPECT_EQ(*dualFrom4, (Address{p2p::net::kLoopback, dualPort}));
  const auto dualFrom6 = sourceSeen(*dual, *only6, only6->localAddress());
  ASSERT_TRUE(dualFrom6);
  EXPECT_EQ(*dualFrom6, p2p::net::ipv6Loopback(dualPort));
  // A socket bound to an IPv4 address cannot reach an IPv6 one: refused, not sent astray.
  const uint8_t byte = 1;
  EXPECT_FALSE(only4->sendTo(only6->localAddress(), &byte, 1));

  // The answer carries port 0 although the target has a real port: only the local host is worked
  // out.
  EXPECT_EQ(p2p::net::localAddressToward(only6->localAddress()), p2p::net::ipv6Loopback(0));
  EXPECT_EQ(p2p::net::localAddressToward(only4->localAddress()), (Address{p2p::net::kLoopback, 0}));
}

}  // namespace
}  // namespace p2ptest
