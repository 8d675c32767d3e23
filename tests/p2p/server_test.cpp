// The rendezvous server seen from raw UDP sockets: registration authentication and replay
// protection, look-up rate limiting, malformed datagrams, and a relay that serves only its pairs.
#include "server/server.h"

#include <sodium.h>

#include <mutex>
#include <random>
#include <thread>

#include "net/udp_socket.h"
#include "p2p/testing/test_server.h"
#include "p2p_test_util.h"
#include "wire/messages.h"

namespace p2ptest {
namespace {

using p2p::net::Address;
using p2p::net::UdpSocket;
using p2p::wire::Bytes;
using p2p::wire::MsgType;

constexpr const char* kDid = "VOXA-SERVER-1";

class ServerTest : public ::testing::Test {
 protected:
  void SetUp() override { Start({}); }

  void Start(p2p::server::ServerConfig config) {
    ASSERT_GE(sodium_init(), 0);
    secret_ = p2p::testing::RandomSecret();
    config.listen = Address{p2p::net::kLoopback, 0};
    config.secrets[kDid] = secret_;
    config.log = [this](const std::string& line) {
      std::lock_guard lock(logMu_);
      log_.push_back(line);
    };
    server_.reset();
    server_ = p2p::server::Server::Create(config);
    ASSERT_TRUE(server_);
    server_->Start();
  }

  static std::unique_ptr<UdpSocket> Socket() { return UdpSocket::Open(Address{p2p::net::kLoopback, 0}); }

  // Waits up to timeoutMs for one datagram on `socket`.
  static std::optional<Bytes> Receive(UdpSocket& socket, int timeoutMs = 1000) {
    UdpSocket* const sockets[] = {&socket};
    if (p2p::net::WaitReadable(sockets, int64_t{timeoutMs} * 1000) == 0) return std::nullopt;
    Bytes buf(2048);
    Address from;
    const int n = socket.RecvFrom(buf.data(), buf.size(), &from);
    if (n < 0) return std::nullopt;
    buf.resize(static_cast<size_t>(n));
    return buf;
  }

  void Send(UdpSocket& socket, const Bytes& data) {
    socket.SendTo(server_->address(), data.data(), data.size());
  }

  template <typename T>
  std::optional<T> ReceiveAs(UdpSocket& socket, MsgType type, int timeoutMs = 1000) {
    const auto data = Receive(socket, timeoutMs);
    if (!data) return std::nullopt;
    p2p::wire::ByteReader r(*data);
    if (p2p::wire::ReadHeader(r) != type) return std::nullopt;
    return T::Decode(r);
  }

  p2p::wire::Cookie Challenge(UdpSocket& socket, const std::string& did) {
    Send(socket, p2p::wire::RegRequest{did}.Encode());
    const auto challenge = ReceiveAs<p2p::wire::RegChallenge>(socket, MsgType::kRegChallenge);
    EXPECT_TRUE(challenge);
    return challenge ? challenge->cookie : p2p::wire::Cookie{};
  }

  Bytes SignedRegister(UdpSocket& socket, const std::string& did, const p2p::wire::Secret& secret) {
    p2p::wire::Register reg;
    reg.did = did;
    reg.cookie = Challenge(socket, did);
    reg.local = socket.LocalAddress();
    return reg.EncodeSigned(secret);
  }

  std::optional<p2p::wire::RegStatus> Register(UdpSocket& socket, const Bytes& datagram) {
    Send(socket, datagram);
    const auto ack = ReceiveAs<p2p::wire::RegAck>(socket, MsgType::kRegAck);
    if (!ack) return std::nullopt;
    return ack->status;
  }

  std::optional<p2p::wire::LookupReply> Lookup(UdpSocket& socket, const std::string& did, uint64_t nonce,
                                               int timeoutMs = 1000) {
    p2p::wire::Lookup lookup;
    lookup.nonce = nonce;
    lookup.did = did;
    lookup.local = socket.LocalAddress();
    Send(socket, lookup.Encode());
    return ReceiveAs<p2p::wire::LookupReply>(socket, MsgType::kLookupReply, timeoutMs);
  }

  std::vector<std::string> Log() {
    std::lock_guard lock(logMu_);
    return log_;
  }

  p2p::wire::Secret secret_{};
  std::mutex logMu_;
  std::vector<std::string> log_;                 // guarded by logMu_; written by the server's thread
  std::unique_ptr<p2p::server::Server> server_;  // last: stopped before the log it writes to goes
};

struct RegistrationCase {
  const char* name;
  const char* did;
  bool corruptSecret;
  p2p::wire::RegStatus expected;
};

class RegistrationTest : public ServerTest, public ::testing::WithParamInterface<RegistrationCase> {};

TEST_P(RegistrationTest, OnlyTheDidsSecretRegisters) {
  const auto& c = GetParam();
  auto device = Socket();
  auto secret = secret_;
  if (c.corruptSecret) secret[31] ^= 0x80;
  EXPECT_EQ(Register(*device, SignedRegister(*device, c.did, secret)), c.expected);
  auto viewer = Socket();
  const auto reply = Lookup(*viewer, c.did, 1);
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->status, c.expected == p2p::wire::RegStatus::kAccepted ? p2p::wire::LookupStatus::kFound
                                                                         : p2p::wire::LookupStatus::kOffline);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, RegistrationTest,
    ::testing::Values(RegistrationCase{"right_secret", kDid, false, p2p::wire::RegStatus::kAccepted},
                      RegistrationCase{"wrong_secret", kDid, true, p2p::wire::RegStatus::kRefused},
                      RegistrationCase{"unknown_did", "VOXA-UNKNOWN", false, p2p::wire::RegStatus::kRefused}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(ServerTest, ReplayedRegistrationIsRefused) {
  auto device = Socket();
  const Bytes datagram = SignedRegister(*device, kDid, secret_);
  EXPECT_EQ(Register(*device, datagram), p2p::wire::RegStatus::kAccepted);
  EXPECT_EQ(Register(*device, datagram), p2p::wire::RegStatus::kRefused);
  // The cookie is bound to the address it was given to: a copy sent from elsewhere is refused too.
  auto attacker = Socket();
  const Bytes fresh = SignedRegister(*device, kDid, secret_);
  EXPECT_EQ(Register(*attacker, fresh), p2p::wire::RegStatus::kRefused);
  EXPECT_EQ(server_->Stats().registrationsRefused, 2u);
  // One log line for the registration, naming the DID and never the secret.
  char hex[65];
  sodium_bin2hex(hex, sizeof hex, secret_.data(), secret_.size());
  const auto log = Log();
  ASSERT_EQ(log.size(), 1u);
  EXPECT_NE(log[0].find(kDid), std::string::npos);
  EXPECT_EQ(log[0].find(std::string(hex).substr(0, 16)), std::string::npos);
}

TEST_F(ServerTest, RegistrationWithoutKeepAlivesExpires) {
  p2p::server::ServerConfig config;
  config.registrationTtlMs = 300;
  Start(config);
  auto device = Socket();
  ASSERT_EQ(Register(*device, SignedRegister(*device, kDid, secret_)), p2p::wire::RegStatus::kAccepted);
  auto viewer = Socket();
  EXPECT_EQ(Lookup(*viewer, kDid, 1)->status, p2p::wire::LookupStatus::kFound);
  ASSERT_TRUE(ReceiveAs<p2p::wire::Invite>(*device, MsgType::kInvite));
  std::this_thread::sleep_for(std::chrono::milliseconds(600));
  EXPECT_EQ(Lookup(*viewer, kDid, 2)->status, p2p::wire::LookupStatus::kOffline);
  bool logged = false;
  for (const auto& line : Log()) logged = logged || line.find("expired") != std::string::npos;
  EXPECT_TRUE(logged);
}

TEST_F(ServerTest, LookupFloodIsLimitedButRepeatsOfAPairingStillAnswer) {
  p2p::server::ServerConfig config;
  config.lookupsPerSecond = 1;
  config.lookupBurst = 5;
  Start(config);
  auto device = Socket();
  ASSERT_EQ(Register(*device, SignedRegister(*device, kDid, secret_)), p2p::wire::RegStatus::kAccepted);
  auto viewer = Socket();
  ASSERT_TRUE(Lookup(*viewer, kDid, 1000));  // a real pairing first

  // An enumeration attempt from another port of the same address.
  auto flooder = Socket();
  constexpr int kFlood = 100;
  for (int i = 0; i < kFlood; ++i) {
    p2p::wire::Lookup lookup;
    lookup.nonce = static_cast<uint64_t>(i);
    lookup.did = "VOXA-GUESS-" + std::to_string(i);
    Send(*flooder, lookup.Encode());
  }
  int answered = 0;
  while (Receive(*flooder, 300)) ++answered;
  EXPECT_LE(answered, 6);
  EXPECT_GE(server_->Stats().lookupsRateLimited, static_cast<uint64_t>(kFlood - 6));
  // The viewer's repeated look-up of its existing pairing costs no token and still answers.
  const auto again = Lookup(*viewer, kDid, 1000);
  ASSERT_TRUE(again);
  EXPECT_EQ(again->status, p2p::wire::LookupStatus::kFound);
}

TEST_F(ServerTest, MalformedDatagramsAreDroppedAndCounted) {
  auto socket = Socket();
  p2p::wire::Lookup lookup;
  lookup.did = kDid;
  Bytes truncated = lookup.Encode();
  truncated.pop_back();
  Bytes trailing = lookup.Encode();
  trailing.push_back(0);
  Bytes badDid = p2p::wire::RegRequest{"X"}.Encode();
  badDid[4] = 'x';  // lower case is not a DID
  Bytes wrongVersion = p2p::wire::RegRequest{kDid}.Encode();
  wrongVersion[2] = 99;
  const std::vector<Bytes> garbage = {
      {},       {'V'},  {'V', 'X', 1}, {'Z', 'Z', 1, 1},    truncated,
      trailing, badDid, wrongVersion,  {'V', 'X', 1, 0x7f}, Bytes(1400, 0xff)};
  for (const auto& g : garbage) socket->SendTo(server_->address(), g.data(), g.size());
  // The server keeps serving, and nothing was answered.
  Send(*socket, p2p::wire::RegRequest{kDid}.Encode());
  EXPECT_TRUE(ReceiveAs<p2p::wire::RegChallenge>(*socket, MsgType::kRegChallenge));
  EXPECT_FALSE(Receive(*socket, 100));
  EXPECT_EQ(server_->Stats().malformed, garbage.size() - 1);  // the empty datagram is malformed too
}

TEST_F(ServerTest, SurvivesThousandsOfMutatedDatagrams) {
  auto device = Socket();
  const Bytes reg = SignedRegister(*device, kDid, secret_);
  p2p::wire::Lookup lookup;
  lookup.did = kDid;
  p2p::wire::Invite invite;
  invite.did = kDid;
  Bytes session;
  p2p::wire::ByteWriter w(session);
  p2p::wire::WriteSessionHeader(w, MsgType::kData, 42);
  const std::vector<Bytes> seeds = {reg, lookup.Encode(), p2p::wire::RegRequest{kDid}.Encode(),
                                    invite.Encode(), session};
  std::mt19937 rng(1234);
  auto fuzzer = Socket();
  for (int i = 0; i < 5000; ++i) {
    Bytes d = seeds[rng() % seeds.size()];
    switch (rng() % 3) {
      case 0:
        d.resize(rng() % (d.size() + 1));
        break;
      case 1:
        for (int flips = 1 + static_cast<int>(rng() % 4); flips > 0; --flips) {
          if (!d.empty()) d[rng() % d.size()] ^= static_cast<uint8_t>(1u << (rng() % 8));
        }
        break;
      default:
        d.insert(d.end(), rng() % 64, static_cast<uint8_t>(rng()));
    }
    fuzzer->SendTo(server_->address(), d.data(), d.size());
    if (i % 200 == 0) {
      while (Receive(*fuzzer, 0)) {
      }
    }
  }
  while (Receive(*fuzzer, 50)) {
  }
  // Still serving, and a well-formed registration still works.
  EXPECT_EQ(Register(*device, SignedRegister(*device, kDid, secret_)), p2p::wire::RegStatus::kAccepted);
  EXPECT_GT(server_->Stats().malformed, 0u);
}

TEST_F(ServerTest, RelayForwardsOnlyBetweenTheTwoPairedEnds) {
  auto device = Socket();
  ASSERT_EQ(Register(*device, SignedRegister(*device, kDid, secret_)), p2p::wire::RegStatus::kAccepted);
  auto viewer = Socket();
  const auto reply = Lookup(*viewer, kDid, 7);
  ASSERT_TRUE(reply);
  const auto invite = ReceiveAs<p2p::wire::Invite>(*device, MsgType::kInvite);
  ASSERT_TRUE(invite);
  EXPECT_EQ(invite->sessionId, reply->sessionId);
  EXPECT_EQ(reply->devicePublic, device->LocalAddress());
  EXPECT_EQ(invite->viewerPublic, viewer->LocalAddress());

  auto sessionDatagram = [](uint64_t id, uint8_t marker) {
    Bytes out;
    p2p::wire::ByteWriter w(out);
    p2p::wire::WriteSessionHeader(w, MsgType::kData, id);
    w.U8(marker);
    return out;
  };
  Send(*viewer, sessionDatagram(reply->sessionId, 1));
  auto relayed = Receive(*device);
  ASSERT_TRUE(relayed);
  EXPECT_EQ(relayed->back(), 1);
  Send(*device, sessionDatagram(reply->sessionId, 2));
  relayed = Receive(*viewer);
  ASSERT_TRUE(relayed);
  EXPECT_EQ(relayed->back(), 2);

  // A stranger who knows the session id, and anyone with an unknown id, get nothing through.
  auto stranger = Socket();
  Send(*stranger, sessionDatagram(reply->sessionId, 3));
  Send(*viewer, sessionDatagram(reply->sessionId + 1, 4));
  EXPECT_FALSE(Receive(*device, 200));
  EXPECT_FALSE(Receive(*stranger, 10));
  EXPECT_EQ(server_->Stats().relayed, 2u);
  EXPECT_EQ(server_->Stats().relayDropped, 2u);
}

struct SecretsCase {
  const char* name;
  const char* text;
  bool valid;
  size_t count;
};

class SecretsFileTest : public ::testing::TestWithParam<SecretsCase> {};

TEST_P(SecretsFileTest, Parses) {
  std::string error;
  const auto secrets = p2p::server::ParseSecrets(GetParam().text, &error);
  EXPECT_EQ(secrets.has_value(), GetParam().valid) << error;
  if (secrets) {
    EXPECT_EQ(secrets->size(), GetParam().count);
  } else {
    EXPECT_FALSE(error.empty());
  }
}

#define HEX64 "00112233445566778899aabbccddeeff00112233445566778899aabbccddeeff"
INSTANTIATE_TEST_SUITE_P(
    Cases, SecretsFileTest,
    ::testing::Values(SecretsCase{"empty", "", true, 0},
                      SecretsCase{"comments", "# devices\n\n  # none\n", true, 0},
                      SecretsCase{"two", "VOXA-1 " HEX64 "\nVOXA-2 " HEX64 "  # second\n", true, 2},
                      SecretsCase{"short_hex", "VOXA-1 0011\n", false, 0},
                      SecretsCase{"bad_hex", "VOXA-1 " HEX64 "zz\n", false, 0},
                      SecretsCase{"lower_case_did", "voxa-1 " HEX64 "\n", false, 0},
                      SecretsCase{"missing_secret", "VOXA-1\n", false, 0},
                      SecretsCase{"extra_field", "VOXA-1 " HEX64 " more\n", false, 0}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace p2ptest
