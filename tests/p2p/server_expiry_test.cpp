// Registrations and spent registration cookies expire on the server's clock (a server without
// sockets, driven on a virtual clock): a refreshed registration stays, one left alone ends after
// its time to live, one withdrawn and made again lives by its new time, and a spent cookie is
// still refused while it is fresh, however often the expiry ran in between.
#include <gtest/gtest.h>
#include <sodium.h>

#include <algorithm>
#include <optional>

#include "p2p/testing/test_server.h"
#include "server/server.h"
#include "wire/messages.h"

namespace p2ptest {
namespace {

using p2p::net::Address;
using p2p::wire::Bytes;
using p2p::wire::MsgType;

constexpr int64_t kSecond = 1'000'000;
constexpr uint32_t kTtlMs = 20'000;

class ServerExpiryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_GE(sodium_init(), 0);
    keys_ = p2p::wire::newBoxKeyPair();
    p2p::server::ServerConfig config;
    config.secretKey = keys_.secretKey;
    config.registrationTtlMs = kTtlMs;
    for (const char* did : {"REFRESHED", "LEFT-ALONE", "WITHDRAWN"})
      config.secrets[did] = p2p::testing::randomSecret();
    secrets_ = config.secrets;
    server_ = p2p::server::Server::createDetached(std::move(config));
    ASSERT_TRUE(server_);
  }

  // The one datagram the server sends back to `from`, if any.
  std::optional<Bytes> exchange(const Address& from, const Bytes& datagram, int64_t nowUs) {
    auto out = server_->handleDatagram(from, datagram, nowUs);
    std::erase_if(out, [&](const auto& d) { return !(d.first == from); });
    if (out.size() != 1) return std::nullopt;
    return out[0].second;
  }

  // The Register datagram answering a fresh challenge to `from` (not yet sent).
  Bytes signedRegister(const std::string& did, const Address& from, int64_t nowUs, uint8_t flags = 0) {
    p2p::wire::RegRequest request;
    request.did = did;
    randombytes_buf(request.nonce.data(), request.nonce.size());
    const auto challengeDatagram = exchange(from, request.encode(), nowUs);
    EXPECT_TRUE(challengeDatagram);
    if (!challengeDatagram) return {};
    p2p::wire::ByteReader r(*challengeDatagram);
    EXPECT_EQ(p2p::wire::readHeader(r), MsgType::kRegChallenge);
    const auto challenge = p2p::wire::RegChallenge::decode(r);
    EXPECT_TRUE(challenge);
    p2p::wire::Register reg;
    reg.did = did;
    reg.cookie = challenge ? challenge->cookie : p2p::wire::Cookie{};
    reg.flags = flags;
    return reg.encodeSigned(secrets_.at(did));
  }

  // True when the server accepted `datagram` (a Register); false when it refused it or said nothing.
  bool accepted(const Bytes& datagram, const Address& from, int64_t nowUs) {
    const auto ack = exchange(from, datagram, nowUs);
    if (!ack) return false;
    p2p::wire::ByteReader r(*ack);
    if (p2p::wire::readHeader(r) != MsgType::kRegAck) return false;
    const auto decoded = p2p::wire::RegAck::decode(r);
    return decoded && decoded->status == p2p::wire::RegStatus::kAccepted;
  }

  bool registerAt(const std::string& did, int64_t nowUs, uint8_t flags = 0) {
    return accepted(signedRegister(did, device_, nowUs, flags), device_, nowUs);
  }

  // What a viewer's look-up of `did` gets at nowUs, the expiry having run first.
  std::optional<p2p::wire::LookupStatus> lookUp(const std::string& did, int64_t nowUs) {
    server_->handleDatagram(viewer_, {}, nowUs);  // a tick of the server's loop: the expiry runs
    const p2p::wire::BoxKeyPair viewerKeys = p2p::wire::newBoxKeyPair();
    p2p::wire::Lookup lookup;
    lookup.nonce = ++nonce_;
    lookup.did = did;
    lookup.viewerKey = viewerKeys.publicKey;
    for (int step = 0; step < 2; ++step) {
      const auto reply = exchange(viewer_, lookup.encode(), nowUs);
      if (!reply) return std::nullopt;
      const auto decoded = p2p::wire::LookupReply::decode(*reply, keys_.publicKey, viewerKeys.secretKey);
      if (!decoded) return std::nullopt;
      if (decoded->status != p2p::wire::LookupStatus::kProveAddress) return decoded->status;
      lookup.cookie = decoded->cookie;
    }
    return std::nullopt;
  }

  p2p::wire::BoxKeyPair keys_;
  p2p::server::Secrets secrets_;
  std::unique_ptr<p2p::server::Server> server_;
  const Address device_{0x7f000002, 4000};
  const Address viewer_{0x7f000003, 5000};
  uint64_t nonce_ = 0;
};

TEST_F(ServerExpiryTest, RegistrationsEndOnTimeWhileOthersAreRefreshed) {
  using p2p::wire::LookupStatus;
  enum class Act { kRegister, kWithdraw, kExpect };
  struct Step {
    int64_t atMs;
    Act act;
    const char* did;
    LookupStatus expected = LookupStatus::kFound;
  };
  // In time order; REFRESHED is registered again every 5 s from 3 s to 58 s as well, never at the
  // moment its first time to live ends.
  const Step steps[] = {
      {0, Act::kRegister, "REFRESHED"},
      {0, Act::kRegister, "LEFT-ALONE"},
      {0, Act::kRegister, "WITHDRAWN"},
      {2'000, Act::kWithdraw, "WITHDRAWN"},
      {10'000, Act::kRegister, "WITHDRAWN"},
      {19'800, Act::kExpect, "LEFT-ALONE", LookupStatus::kFound},
      {20'200, Act::kExpect, "LEFT-ALONE", LookupStatus::kOffline},
      {20'400, Act::kExpect, "WITHDRAWN", LookupStatus::kFound},  // its first time has passed
      {20'600, Act::kExpect, "REFRESHED", LookupStatus::kFound},  // so has the first one's
      {29'800, Act::kExpect, "WITHDRAWN", LookupStatus::kFound},
      {30'200, Act::kExpect, "WITHDRAWN", LookupStatus::kOffline},
      {30'400, Act::kExpect, "REFRESHED", LookupStatus::kFound},
      {77'800, Act::kExpect, "REFRESHED", LookupStatus::kFound},
      {78'200, Act::kExpect, "REFRESHED", LookupStatus::kOffline},
  };
  int64_t refreshedAtMs = -2'000;
  for (const auto& step : steps) {
    while (refreshedAtMs + 5'000 <= std::min<int64_t>(step.atMs, 60'000)) {
      refreshedAtMs += 5'000;
      ASSERT_TRUE(registerAt("REFRESHED", refreshedAtMs * 1000)) << refreshedAtMs;
    }
    SCOPED_TRACE(std::string(step.did) + " at " + std::to_string(step.atMs) + " ms");
    const int64_t nowUs = step.atMs * 1000;
    switch (step.act) {
      case Act::kRegister:
        ASSERT_TRUE(registerAt(step.did, nowUs));
        break;
      case Act::kWithdraw:
        ASSERT_TRUE(registerAt(step.did, nowUs, p2p::wire::kFlagWithdraw));
        break;
      case Act::kExpect:
        EXPECT_EQ(lookUp(step.did, nowUs), step.expected);
        break;
    }
  }
}

TEST_F(ServerExpiryTest, ASpentCookieIsRefusedWhileFreshAfterManyExpiryRuns) {
  const Bytes first = signedRegister("REFRESHED", device_, 50 * kSecond);
  ASSERT_TRUE(accepted(first, device_, 50 * kSecond));
  // The expiry runs every 100 ms of the loop; the cookie is still fresh 5 s later.
  for (int64_t t = 50'100; t < 55'000; t += 100) server_->handleDatagram(viewer_, {}, t * 1000);
  EXPECT_FALSE(accepted(first, device_, 55 * kSecond));
  EXPECT_TRUE(registerAt("REFRESHED", 55 * kSecond));
}

}  // namespace
}  // namespace p2ptest
