// The initialisation string: its format, its check, the p2pinitstring tool and the demo default.
#include "wire/init_string.h"

#include <gtest/gtest.h>
#include <sodium.h>

#include "p2p/p2p_api.h"
#include "p2p/testing/child_process.h"

namespace {

using p2p::net::Address;

TEST(InitStringTest, RoundTripsOneToSevenServersInTheDocumentedShape) {
  ASSERT_GE(sodium_init(), 0);
  std::vector<Address> servers;
  for (uint32_t i = 0; i < 7; ++i) {
    servers.push_back(Address{0x0a000001 + i * 0x01010101u, static_cast<uint16_t>(1000 + 7919 * i)});
    const auto text = p2p::wire::encodeInitString(servers);
    ASSERT_TRUE(text);
    ASSERT_EQ(text->size(), static_cast<size_t>(P2P_INIT_STRING_LENGTH));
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
  ASSERT_EQ(P2P_Initialize(good.c_str()), 0);
  EXPECT_EQ(P2P_DeInitialize(), 0);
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
        std::vector<std::string>{"--decode", "NOT-A-STRING"}}) {
    std::vector<std::string> argv = {P2PINITSTRING};
    argv.insert(argv.end(), args.begin(), args.end());
    p2p::testing::ChildProcess bad(argv);
    EXPECT_FALSE(bad.readLine(3000));
    EXPECT_NE(bad.wait(3000).value_or(0), 0);
  }
}

}  // namespace
