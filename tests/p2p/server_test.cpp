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
  void SetUp() override { start({}); }

  void start(p2p::server::ServerConfig config) {
    ASSERT_GE(sodium_init(), 0);
    secret_ = p2p::testing::randomSecret();
    config.listen = Address{p2p::net::kLoopback, 0};
    config.secrets[kDid] = secret_;
    config.log = [this](const std::string& line) {
      std::lock_guard lock(logMu_);
      log_.push_back(line);
    };
    server_.reset();
    server_ = p2p::server::Server::create(config);
    ASSERT_TRUE(server_);
    server_->start();
  }

  static std::unique_ptr<UdpSocket> newSocket() { return UdpSocket::open(Address{p2p::net::kLoopback, 0}); }

  // Waits up to timeoutMs for one datagram on `socket`.
  static std::optional<Bytes> receive(UdpSocket& socket, int timeoutMs = 1000) {
    UdpSocket* const sockets[] = {&socket};
    if (p2p::net::waitReadable(sockets, int64_t{timeoutMs} * 1000) == 0) return std::nullopt;
    Bytes buf(2048);
    Address from;
    const int n = socket.recvFrom(buf.data(), buf.size(), &from);
    if (n < 0) return std::nullopt;
    buf.resize(static_cast<size_t>(n));
    return buf;
  }

  void send(UdpSocket& socket, const Bytes& data) {
    socket.sendTo(server_->address(), data.data(), data.size());
  }

  template <typename T>
  std::optional<T> receiveAs(UdpSocket& socket, MsgType type, int timeoutMs = 1000) {
    const auto data = receive(socket, timeoutMs);
    if (!data) return std::nullopt;
    p2p::wire::ByteReader r(*data);
    if (p2p::wire::readHeader(r) != type) return std::nullopt;
    return T::decode(r);
  }

  p2p::wire::Cookie challenge(UdpSocket& socket, const std::string& did) {
    send(socket, p2p::wire::RegRequest{did}.encode());
    const auto challenge = receiveAs<p2p::wire::RegChallenge>(socket, MsgType::kRegChallenge);
    EXPECT_TRUE(challenge);
    return challenge ? challenge->cookie : p2p::wire::Cookie{};
  }

  Bytes signedRegister(UdpSocket& socket, const std::string& did, const p2p::wire::Secret& secret) {
    p2p::wire::Register reg;
    reg.did = did;
    reg.cookie = challenge(socket, did);
    reg.local = socket.localAddress();
    return reg.encodeSigned(secret);
  }

  std::optional<p2p::wire::RegStatus> registerWith(UdpSocket& socket, const Bytes& datagram) {
    send(socket, datagram);
    const auto ack = receiveAs<p2p::wire::RegAck>(socket, MsgType::kRegAck);
    if (!ack) return std::nullopt;
    return ack->status;
  }

  std::optional<p2p::wire::LookupReply> lookup(UdpSocket& socket, const std::string& did, uint64_t nonce,
                                               int timeoutMs = 1000) {
    p2p::wire::Lookup lookup;
    lookup.nonce = nonce;
    lookup.did = did;
    lookup.local = socket.localAddress();
    send(socket, lookup.encode());
    return receiveAs<p2p::wire::LookupReply>(socket, MsgType::kLookupReply, timeoutMs);
  }

  std::vector<std::string> serverLog() {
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
  auto device = newSocket();
  auto secret = secret_;
  if (c.corruptSecret) secret[31] ^= 0x80;
  EXPECT_EQ(registerWith(*device, signedRegister(*device, c.did, secret)), c.expected);
  auto viewer = newSocket();
  const auto reply = lookup(*viewer, c.did, 1);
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
  auto device = newSocket();
  const Bytes datagram = signedRegister(*device, kDid, secret_);
  EXPECT_EQ(registerWith(*device, datagram), p2p::wire::RegStatus::kAccepted);
  EXPECT_EQ(registerWith(*device, datagram), p2p::wire::RegStatus::kRefused);
  // The cookie is bound to the address it was given to: a copy sent from elsewhere is refused too.
  auto attacker = newSocket();
  const Bytes fresh = signedRegister(*device, kDid, secret_);
  EXPECT_EQ(registerWith(*attacker, fresh), p2p::wire::RegStatus::kRefused);
  EXPECT_EQ(server_->stats().registrationsRefused, 2u);
  // One log line for the registration, naming the DID and never the secret.
  char hex[65];
  sodium_bin2hex(hex, sizeof hex, secret_.data(), secret_.size());
  const auto log = serverLog();
  ASSERT_EQ(log.size(), 1u);
  EXPECT_NE(log[0].find(kDid), std::string::npos);
  EXPECT_EQ(log[0].find(std::string(hex).substr(0, 16)), std::string::npos);
}

TEST_F(ServerTest, RegistrationWithoutKeepAlivesExpires) {
  p2p::server::ServerConfig config;
  config.registrationTtlMs = 300;
  start(config);
  auto device = newSocket();
  ASSERT_EQ(registerWith(*device, signedRegister(*device, kDid, secret_)), p2p::wire::RegStatus::kAccepted);
  auto viewer = newSocket();
  EXPECT_EQ(lookup(*viewer, kDid, 1)->status, p2p::wire::LookupStatus::kFound);
  ASSERT_TRUE(receiveAs<p2p::wire::Invite>(*device, MsgType::kInvite));
  std::this_thread::sleep_for(std::chrono::milliseconds(600));
  EXPECT_EQ(lookup(*viewer, kDid, 2)->status, p2p::wire::LookupStatus::kOffline);
  bool logged = false;
  for (const auto& line : serverLog()) logged = logged || line.find("expired") != std::string::npos;
  EXPECT_TRUE(logged);
}

TEST_F(ServerTest, LookupFloodIsLimitedButRepeatsOfAPairingStillAnswer) {
  p2p::server::ServerConfig config;
  config.lookupsPerSecond = 1;
  config.lookupBurst = 5;
  start(config);
  auto device = newSocket();
  ASSERT_EQ(registerWith(*device, signedRegister(*device, kDid, secret_)), p2p::wire::RegStatus::kAccepted);
  auto viewer = newSocket();
  ASSERT_TRUE(lookup(*viewer, kDid, 1000));  // a real pairing first

  // An enumeration attempt from another port of the same address.
  auto flooder = newSocket();
  constexpr int kFlood = 100;
  for (int i = 0; i < kFlood; ++i) {
    p2p::wire::Lookup lookup;
    lookup.nonce = static_cast<uint64_t>(i);
    lookup.did = "VOXA-GUESS-" + std::to_string(i);
    send(*flooder, lookup.encode());
  }
  int answered = 0;
  while (receive(*flooder, 300)) ++answered;
  EXPECT_LE(answered, 6);
  EXPECT_GE(server_->stats().lookupsRateLimited, static_cast<uint64_t>(kFlood - 6));
  // The viewer's repeated look-up of its existing pairing costs no token and still answers.
  const auto again = lookup(*viewer, kDid, 1000);
  ASSERT_TRUE(again);
  EXPECT_EQ(again->status, p2p::wire::LookupStatus::kFound);
}

TEST_F(ServerTest, MalformedDatagramsAreDroppedAndCounted) {
  auto socket = newSocket();
  p2p::wire::Lookup lookup;
  lookup.did = kDid;
  Bytes truncated = lookup.encode();
  truncated.pop_back();
  Bytes trailing = lookup.encode();
  trailing.push_back(0);
  Bytes badDid = p2p::wire::RegRequest{"X"}.encode();
  badDid[4] = 'x';  // lower case is not a DID
  Bytes wrongVersion = p2p::wire::RegRequest{kDid}.encode();
  wrongVersion[2] = 99;
  const std::vector<Bytes> garbage = {
      {},       {'V'},  {'V', 'X', 1}, {'Z', 'Z', 1, 1},    truncated,
      trailing, badDid, wrongVersion,  {'V', 'X', 1, 0x7f}, Bytes(1400, 0xff)};
  for (const auto& g : garbage) socket->sendTo(server_->address(), g.data(), g.size());
  // The server keeps serving, and nothing was answered.
  send(*socket, p2p::wire::RegRequest{kDid}.encode());
  EXPECT_TRUE(receiveAs<p2p::wire::RegChallenge>(*socket, MsgType::kRegChallenge));
  EXPECT_FALSE(receive(*socket, 100));
  EXPECT_EQ(server_->stats().malformed, garbage.size() - 1);  // the empty datagram is malformed too
}

TEST_F(ServerTest, SurvivesThousandsOfMutatedDatagrams) {
  auto device = newSocket();
  const Bytes reg = signedRegister(*device, kDid, secret_);
  p2p::wire::Lookup lookup;
  lookup.did = kDid;
  p2p::wire::Invite invite;
  invite.did = kDid;
  Bytes session;
  p2p::wire::ByteWriter w(session);
  p2p::wire::writeSessionHeader(w, MsgType::kData, 42);
  const std::vector<Bytes> seeds = {reg, lookup.encode(), p2p::wire::RegRequest{kDid}.encode(),
                                    invite.encode(), session};
  std::mt19937 rng(1234);
  auto fuzzer = newSocket();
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
    fuzzer->sendTo(server_->address(), d.data(), d.size());
    if (i % 200 == 0) {
      while (receive(*fuzzer, 0)) {
      }
    }
  }
  while (receive(*fuzzer, 50)) {
  }
  // Still serving, and a well-formed registration still works.
  EXPECT_EQ(registerWith(*device, signedRegister(*device, kDid, secret_)), p2p::wire::RegStatus::kAccepted);
  EXPECT_GT(server_->stats().malformed, 0u);
}

TEST_F(ServerTest, RelayForwardsOnlyBetweenTheTwoPairedEnds) {
  auto device = newSocket();
  ASSERT_EQ(registerWith(*device, signedRegister(*device, kDid, secret_)), p2p::wire::RegStatus::kAccepted);
  auto viewer = newSocket();
  const auto reply = lookup(*viewer, kDid, 7);
  ASSERT_TRUE(reply);
  const auto invite = receiveAs<p2p::wire::Invite>(*device, MsgType::kInvite);
  ASSERT_TRUE(invite);
  EXPECT_EQ(invite->sessionId, reply->sessionId);
  EXPECT_EQ(reply->devicePublic, device->localAddress());
  EXPECT_EQ(invite->viewerPublic, viewer->localAddress());

  auto sessionDatagram = [](uint64_t id, uint8_t marker) {
    Bytes out;
    p2p::wire::ByteWriter w(out);
    p2p::wire::writeSessionHeader(w, MsgType::kData, id);
    w.u8(marker);
    return out;
  };
  send(*viewer, sessionDatagram(reply->sessionId, 1));
  auto relayed = receive(*device);
  ASSERT_TRUE(relayed);
  EXPECT_EQ(relayed->back(), 1);
  send(*device, sessionDatagram(reply->sessionId, 2));
  relayed = receive(*viewer);
  ASSERT_TRUE(relayed);
  EXPECT_EQ(relayed->back(), 2);

  // A stranger who knows the session id, and anyone with an unknown id, get nothing through.
  auto stranger = newSocket();
  send(*stranger, sessionDatagram(reply->sessionId, 3));
  send(*viewer, sessionDatagram(reply->sessionId + 1, 4));
  EXPECT_FALSE(receive(*device, 200));
  EXPECT_FALSE(receive(*stranger, 10));
  EXPECT_EQ(server_->stats().relayed, 2u);
  EXPECT_EQ(server_->stats().relayDropped, 2u);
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
  const auto secrets = p2p::server::parseSecrets(GetParam().text, &error);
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
