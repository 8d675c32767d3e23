// The initialisation string: its format, its check, the p2pinitstring tool and the demo default.
#include "wire/init_string.h"

#include <gtest/gtest.h>
#include <sodium.h>

#include <array>
#include <vector>

#include "p2p/p2p_api.h"
#include "p2p/testing/child_process.h"

namespace {

using p2p::net::Address;

// Encodes server lists to strings and decodes them back, then gives damaged strings to the
// decoder, to P2P_Initialize and to the command-line tool. To reach the rules behind the check,
// payloadOf turns a string's letters into bytes, a test edits them, and withCheck wraps them in a
// string with a fresh check. The tests share no state; the one that initialises the library with a
// good string also de-initialises it.
TEST(InitStringTest, RoundTripsOneToSevenServersInTheDocumentedShape) {
  ASSERT_GE(sodium_init(), 0);
  std::vector<Address> servers;
  for (uint32_t i = 0; i < 7; ++i) {
    servers.push_back(Address{0x0a000001 + i * 0x01010101u, static_cast<uint16_t>(1000 + 7919 * i)});
    const auto text = p2p::wire::encodeInitString(servers);
    ASSERT_TRUE(text);
    ASSERT_EQ(text->size(), static_cast<size_t>(P2P_INIT_STRING_LENGTH));
    // Seven IPv4 servers fill the payload: a leading byte plus 7 * 6 bytes of address and port is
    // 43 bytes, written as 86 letters. Shorter lists keep the same length.
    EXPECT_EQ(text->find_first_not_of("ABCDEFGHIJKLMNOP"), 86u);
    EXPECT_EQ((*text)[86], ':');
    EXPECT_EQ(p2p::wire::decodeInitString(*text), servers);
  }
  servers.push_back(Address{1, 1});
  EXPECT_FALSE(p2p::wire::encodeInitString(servers));
  EXPECT_FALSE(p2p::wire::encodeInitString({}));
  EXPECT_FALSE(p2p::wire::encodeInitString({Address{0x7f000001, 0}}));
}

TEST(InitStringTest, AnyDamageIsRefusedByTheLibrary) {
  ASSERT_GE(sodium_init(), 0);
  const std::string good = p2p::wire::encodeInitString({Address{0x7f000001, 32108}}).value();
  auto with = [&](size_t pos, char c) {
    std::string s = good;
    s[pos] = c;
    return s;
  };
  // 86 letters, a colon and five check characters make 92, so substr(0, 91) is one short and index
  // 90 is the fourth check character. The conditional picks make sure the character really
  // changes. The leading byte is 0x11, written BB, so an A at index 1 claims zero servers.
  const std::vector<std::string> bad = {
      "",
      good.substr(0, 91),
      good + "A",
      with(0, 'Q'),                           // outside A-P
      with(5, 'a'),                           // lower case
      with(86, '-'),                          // no colon
      with(3, good[3] == 'B' ? 'C' : 'B'),    // a changed server byte fails the check
      with(90, good[90] == 'A' ? 'B' : 'A'),  // a changed check character
      with(1, 'A'),                           // a changed server count
  };
  for (const auto& s : bad) {
    EXPECT_FALSE(p2p::wire::decodeInitString(s)) << s;
    EXPECT_EQ(P2P_Initialize(s.c_str()), P2P_ERROR_INIT_STRING) << s;
  }
  EXPECT_EQ(P2P_Initialize(nullptr), P2P_ERROR_INIT_STRING);
  // The good string must still work after all the refusals, so a refused call may not leave the
  // library half initialised.
  ASSERT_EQ(P2P_Initialize(good.c_str()), 0);
  EXPECT_EQ(P2P_DeInitialize(), 0);
}

Address v6At(uint8_t last, uint16_t port) {
  std::array<uint8_t, 16> b = {0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, last};
  return Address::fromIp6(b, port);
}

// The payload bytes behind a string's 86 letters.
std::vector<uint8_t> payloadOf(const std::string& text) {
  // Each letter carries four bits, high half first: C then B gives 2, then 0x21. The caller must
  // pass at least 86 characters, with the first 86 from A to P.
  std::vector<uint8_t> bytes(43);
  for (size_t i = 0; i < 86; ++i) bytes[i / 2] = static_cast<uint8_t>((bytes[i / 2] << 4) | (text[i] - 'A'));
  return bytes;
}

TEST(InitStringTest, NamesIpv6ServersInTheEntryFormWhileIpv4OnlyListsKeepTheirSlots) {
  ASSERT_GE(sodium_init(), 0);
  const Address v4a{0x0a000001, 4000};
  const Address v4b{0x0a000002, 4001};
  const Address v4c{0x0a000003, 4002};
  // An IPv6 entry takes 19 bytes: family, 16 of address, two of port. With the leading byte, two
  // entries need 39 of the 43 payload bytes and three would need 58. One IPv6 entry leaves 23
  // bytes, room for three IPv4 servers but not four. The last two cases are small enough and fail
  // on their content.
  struct Case {
    const char* name;
    std::vector<Address> servers;
    bool fits;
  } cases[] = {
      {"loopback6", {p2p::net::ipv6Loopback(32108)}, true},
      {"two_ipv6", {v6At(1, 1), v6At(2, 65535)}, true},
      {"ipv6_and_three_ipv4", {v4a, v6At(1, 1), v4b, v4c}, true},
      {"three_ipv6", {v6At(1, 1), v6At(2, 2), v6At(3, 3)}, false},
      {"ipv6_and_four_ipv4", {v6At(1, 1), v4a, v4b, v4c, Address{0x0a000004, 1}}, false},
      {"ipv6_without_port", {v6At(1, 0)}, false},
      {"any_ipv6", {Address::fromIp6({}, 5)}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto text = p2p::wire::encodeInitString(c.servers);
    ASSERT_EQ(text.has_value(), c.fits);
    if (!text) continue;
    EXPECT_EQ(text->size(), static_cast<size_t>(P2P_INIT_STRING_LENGTH));
    // The high four bits name the format, 2 for the entry form and 1 for the IPv4-only form; the
    // low four hold the server count, so ipv6_and_three_ipv4 starts with 0x24.
    EXPECT_EQ(payloadOf(*text)[0], 0x20 | c.servers.size());
    EXPECT_EQ(p2p::wire::decodeInitString(*text), c.servers);
  }
  // A list of IPv4 servers only is laid out as it always was.
  EXPECT_EQ(payloadOf(p2p::wire::encodeInitString({v4a}).value())[0], 0x11);
  EXPECT_EQ(p2p::wire::encodeInitString({Address{0x7f000001, 32108}}), std::string(P2P_DEFAULT_INIT_STRING));
}

// A string around a hand-made payload, its check made as the header documents it (the first 25
// bits of a 16-byte BLAKE2b over the domain and the payload, in base-32).
std::string withCheck(const std::vector<uint8_t>& payload) {
  static constexpr char kDomain[] = "voxa-p2p-init-v1";
  std::array<uint8_t, 16> hash{};
  // BLAKE2b mixes the digest length into its state, so 16 bytes cut from a longer digest would not
  // match.
  crypto_generichash_state state;
  crypto_generichash_init(&state, nullptr, 0, hash.size());
  crypto_generichash_update(&state, reinterpret_cast<const uint8_t*>(kDomain), sizeof kDomain - 1);
  crypto_generichash_update(&state, payload.data(), payload.size());
  crypto_generichash_final(&state, hash.data(), hash.size());
  const uint32_t bits =
      (uint32_t{hash[0]} << 24) | (uint32_t{hash[1]} << 16) | (uint32_t{hash[2]} << 8) | hash[3];
  std::string text;
  for (uint8_t byte : payload) {
    text += static_cast<char>('A' + (byte >> 4));
    text += static_cast<char>('A' + (byte & 15));
  }
  text += ':';
  // Shifts of 27, 22, 17, 12 and 7 take the top 25 bits five at a time; the low seven bits go
  // unused.
  for (int i = 0; i < 5; ++i) text += "ABCDEFGHIJKLMNOPQRSTUVWXYZ234567"[(bits >> (27 - 5 * i)) & 31];
  return text;
}

TEST(InitStringTest, MalformedIpv6EntriesAreRefused) {
  ASSERT_GE(sodium_init(), 0);
  const std::vector<uint8_t> good =
      payloadOf(p2p::wire::encodeInitString({p2p::net::ipv6Loopback(80)}).value());
  // If the two checks differed, every case below would be refused for its check and the entry
  // rules would go untested.
  ASSERT_EQ(p2p::wire::decodeInitString(withCheck(good)), (std::vector<Address>{p2p::net::ipv6Loopback(80)}))
      << "the test's check is the library's";
  auto changed = [&](std::initializer_list<std::pair<size_t, uint8_t>> edits) {
    std::vector<uint8_t> p = good;
    for (auto [at, value] : edits) p[at] = value;
    return withCheck(p);
  };
  std::vector<std::pair<const char*, std::string>> bad = {
      {"unknown_family", changed({{1, 5}})},
      {"unknown_format", changed({{0, 0x31}})},
      {"more_servers_than_entries", changed({{0, 0x22}})},
      {"byte_after_the_last_entry", changed({{20, 1}})},
      {"port_zero", changed({{18, 0}, {19, 0}})},
      {"mapped_ipv4_in_an_ipv6_entry", changed({{12, 0xff}, {13, 0xff}})},
      {"any_address", changed({{17, 0}})},
  };
  for (const auto& [name, text] : bad) {
    EXPECT_FALSE(p2p::wire::decodeInitString(text)) << name;
  }
}

TEST(InitStringTest, DemoDefaultNamesTheLocalServerPort) {
  const auto servers = p2p::wire::decodeInitString(P2P_DEFAULT_INIT_STRING);
  ASSERT_TRUE(servers);
  EXPECT_EQ(*servers, (std::vector<Address>{Address{0x7f000001, 32108}}));
}

TEST(InitStringTest, ToolMakesAndReadsStrings) {
  p2p::testing::ChildProcess make({P2PINITSTRING, "127.0.0.1:32108"});
  EXPECT_EQ(make.readLine(3000), std::string(P2P_DEFAULT_INIT_STRING));
  EXPECT_EQ(make.wait(3000), 0);

  p2p::testing::ChildProcess six({P2PINITSTRING, "[::1]:32108", "10.1.2.3:4000"});
  const auto sixText = six.readLine(3000);
  ASSERT_TRUE(sixText);
  EXPECT_EQ(six.wait(3000), 0);
  p2p::testing::ChildProcess decodeSix({P2PINITSTRING, "--decode", *sixText});
  EXPECT_EQ(decodeSix.readLine(3000), "[::1]:32108");
  EXPECT_EQ(decodeSix.readLine(3000), "10.1.2.3:4000");
  EXPECT_EQ(decodeSix.wait(3000), 0);

  // A host name is resolved before encoding; the string holds only addresses, so localhost comes
  // back as 127.0.0.1.
  p2p::testing::ChildProcess two({P2PINITSTRING, "10.1.2.3:4000", "localhost:5000"});
  const auto text = two.readLine(3000);
  ASSERT_TRUE(text);
  EXPECT_EQ(two.wait(3000), 0);
  p2p::testing::ChildProcess decode({P2PINITSTRING, "--decode", *text});
  EXPECT_EQ(decode.readLine(3000), "10.1.2.3:4000");
  EXPECT_EQ(decode.readLine(3000), "127.0.0.1:5000");
  EXPECT_EQ(decode.wait(3000), 0);

  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"host-without-port"}, std::vector<std::string>{"127.0.0.1:0"},
        std::vector<std::string>{"--decode", "NOT-A-STRING"},
        std::vector<std::string>{"[::1]:1", "[::2]:2", "[::3]:3"}}) {
    std::vector<std::string> argv = {P2PINITSTRING};
    argv.insert(argv.end(), args.begin(), args.end());
    p2p::testing::ChildProcess bad(argv);
    EXPECT_FALSE(bad.readLine(3000));
    // value_or(0) turns a missing exit status into 0, so a tool that does not end in time fails
    // here too.
    EXPECT_NE(bad.wait(3000).value_or(0), 0);
  }
}

}  // namespace
