// The rendezvous server seen from raw UDP sockets: registration authentication and replay
// protection, look-up rate limiting, malformed datagrams, and a relay that serves only its pairs.
#include "server/server.h"

#include <sodium.h>

#include <mutex>
#include <random>
#include <thread>
#include <type_traits>

#include "net/udp_socket.h"
#include "p2p/testing/test_server.h"
#include "p2p_test_util.h"
#include "turn/turn_credentials.h"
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
    serverKeys_ = p2p::wire::newBoxKeyPair();
    config.secretKey = serverKeys_.secretKey;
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
    if constexpr (std::is_same_v<T, p2p::wire::Invite>) {
      return p2p::wire::Invite::decode(*data, p2p::wire::deriveInviteKey(secret_));
    } else {
      p2p::wire::ByteReader r(*data);
      if (p2p::wire::readHeader(r) != type) return std::nullopt;
      return T::decode(r);
    }
  }

  p2p::wire::Cookie challenge(UdpSocket& socket, const std::string& did) {
    const p2p::wire::Nonce nonce = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
    send(socket, p2p::wire::RegRequest{did, nonce}.encode());
    const auto challenge = receiveAs<p2p::wire::RegChallenge>(socket, MsgType::kRegChallenge);
    EXPECT_TRUE(challenge);
    if (challenge) {
      EXPECT_EQ(challenge->nonce, nonce);
    }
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

  // One reply to a look-up, opened with the viewer's key.
  std::optional<p2p::wire::LookupReply> receiveReply(UdpSocket& socket, const p2p::wire::BoxKeyPair& keys,
                                                     int timeoutMs = 1000) {
    const auto data = receive(socket, timeoutMs);
    if (!data) return std::nullopt;
    return p2p::wire::LookupReply::decode(*data, serverKeys_.publicKey, keys.secretKey);
  }

  // The server's cookie proving `socket`'s address for `lookup` (a proof serves one look-up: its
  // nonce, DID and viewer key).
  p2p::wire::Cookie addressProof(UdpSocket& socket, p2p::wire::Lookup lookup) {
    lookup.cookie = {};
    send(socket, lookup.encode());
    const auto proof = receiveReply(socket, viewerKeys_);
    EXPECT_TRUE(proof && proof->status == p2p::wire::LookupStatus::kProveAddress);
    return proof ? proof->cookie : p2p::wire::Cookie{};
  }

  // A look-up as a viewer makes it: address proof first, then the look-up with the cookie.
  std::optional<p2p::wire::LookupReply> lookup(UdpSocket& socket, const std::string& did, uint64_t nonce,
                                               int timeoutMs = 1000) {
    p2p::wire::Lookup lookup;
    lookup.nonce = nonce;
    lookup.did = did;
    lookup.local = socket.localAddress();
    lookup.viewerKey = viewerKeys_.publicKey;
    lookup.cookie = addressProof(socket, lookup);
    send(socket, lookup.encode());
    return receiveReply(socket, viewerKeys_, timeoutMs);
  }

  std::vector<std::string> serverLog() {
    std::lock_guard lock(logMu_);
    return log_;
  }

  p2p::wire::Secret secret_{};
  p2p::wire::BoxKeyPair serverKeys_;
  const p2p::wire::BoxKeyPair viewerKeys_ = p2p::wire::newBoxKeyPair();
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
  // A replay draws nothing: the first one was answered already.
  EXPECT_EQ(registerWith(*device, datagram), std::nullopt);
  // The cookie is bound to the address it was given to: a copy sent from elsewhere is refused
  // without an answer (nothing to reflect toward a victim).
  auto attacker = newSocket();
  const Bytes fresh = signedRegister(*device, kDid, secret_);
  EXPECT_EQ(registerWith(*attacker, fresh), std::nullopt);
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
  std::vector<p2p::wire::Lookup> lookups(kFlood);
  for (int i = 0; i < kFlood; ++i) {
    p2p::wire::Lookup& lookup = lookups[static_cast<size_t>(i)];
    lookup.nonce = static_cast<uint64_t>(i);
    lookup.did = "VOXA-GUESS-" + std::to_string(i);
    lookup.viewerKey = viewerKeys_.publicKey;
    lookup.cookie = addressProof(*flooder, lookup);  // proofs are free: only look-ups are charged
  }
  for (const auto& lookup : lookups) send(*flooder, lookup.encode());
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
  // Registrations count against the source address like their requests; the fuzzer shares the
  // device's address here, and the limit is not what this test is about.
  p2p::server::ServerConfig config;
  config.regRequestsPerSecond = 1e6;
  config.regRequestBurst = 1e6;
  start(config);
  auto device = newSocket();
  const Bytes reg = signedRegister(*device, kDid, secret_);
  p2p::wire::Lookup lookup;
  lookup.did = kDid;
  p2p::wire::Invite invite;
  invite.did = kDid;
  const auto sealedInvite = invite.encodeSealed(p2p::wire::deriveInviteKey(secret_));
  Bytes session;
  p2p::wire::ByteWriter w(session);
  p2p::wire::writeSessionHeader(w, MsgType::kData, 42);
  const std::vector<Bytes> seeds = {reg, lookup.encode(), p2p::wire::RegRequest{kDid}.encode(), sealedInvite,
                                    session};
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

TEST_F(ServerTest, RelayMovesAPairingOnlyForTheSessionKeyFromTheChallengedAddressOnce) {
  auto device = newSocket();
  ASSERT_EQ(registerWith(*device, signedRegister(*device, kDid, secret_)), p2p::wire::RegStatus::kAccepted);
  auto viewer = newSocket();
  const auto reply = lookup(*viewer, kDid, 8);
  ASSERT_TRUE(reply);
  const auto invite = receiveAs<p2p::wire::Invite>(*device, MsgType::kInvite);
  ASSERT_TRUE(invite);
  const uint64_t id = reply->sessionId;
  const p2p::wire::Key relayKey = p2p::wire::deriveRelayKey(reply->sessionKey);
  auto datagram = [&](uint8_t marker, size_t size = 60) {
    Bytes out;
    p2p::wire::ByteWriter w(out);
    p2p::wire::writeSessionHeader(w, MsgType::kData, id);
    out.resize(size, marker);
    return out;
  };
  send(*viewer, datagram(1));
  ASSERT_TRUE(receive(*device));
  send(*device, datagram(2));
  ASSERT_TRUE(receive(*viewer));

  // The device's NAT re-binds: its datagrams come from a new address, which is challenged (with
  // no more bytes than drew the challenge; a datagram shorter than a challenge draws none).
  auto moved = newSocket();
  send(*moved, datagram(3, 20));
  EXPECT_FALSE(receive(*moved, 200));
  send(*moved, datagram(3));
  const auto challenge = receiveAs<p2p::wire::RelayChallenge>(*moved, MsgType::kRelayChallenge);
  ASSERT_TRUE(challenge);
  EXPECT_EQ(challenge->sessionId, id);
  EXPECT_FALSE(receive(*viewer, 100));  // nothing forwarded from an unproven address

  const Bytes good = p2p::wire::RelayRebind{id, 1, challenge->cookie}.encodeSigned(relayKey);
  auto stranger = newSocket();
  struct Attempt {
    const char* name;
    UdpSocket* from;
    Bytes datagram;
  };
  p2p::wire::Cookie otherCookie = challenge->cookie;
  otherCookie[0] ^= 1;
  const std::vector<Attempt> refused = {
      {"under another key", moved.get(),
       p2p::wire::RelayRebind{id, 1, challenge->cookie}.encodeSigned(p2p::wire::randomKey())},
      {"the good answer from another address", stranger.get(), good},
      {"a cookie the server did not make", moved.get(),
       p2p::wire::RelayRebind{id, 1, otherCookie}.encodeSigned(relayKey)},
      {"another session's id", moved.get(),
       p2p::wire::RelayRebind{id + 1, 1, challenge->cookie}.encodeSigned(relayKey)},
  };
  for (const auto& a : refused) {
    SCOPED_TRACE(a.name);
    send(*a.from, a.datagram);
    send(*viewer, datagram(4));
    EXPECT_TRUE(receive(*device)) << "the pairing moved";
  }
  EXPECT_EQ(server_->stats().rebinds, 0u);

  send(*moved, good);
  send(*viewer, datagram(5));
  auto forwarded = receive(*moved);
  ASSERT_TRUE(forwarded);
  EXPECT_EQ(forwarded->back(), 5);
  EXPECT_FALSE(receive(*device, 100));
  send(*moved, datagram(6));
  forwarded = receive(*viewer);
  ASSERT_TRUE(forwarded);
  EXPECT_EQ(forwarded->back(), 6);
  EXPECT_EQ(server_->stats().rebinds, 1u);

  // The device moves on; its earlier proof cannot take the pairing back to where it was (the
  // cookie is spent) nor to its first address (the cookie names another address).
  auto movedAgain = newSocket();
  send(*movedAgain, datagram(7));
  const auto second = receiveAs<p2p::wire::RelayChallenge>(*movedAgain, MsgType::kRelayChallenge);
  ASSERT_TRUE(second);
  send(*movedAgain, p2p::wire::RelayRebind{id, 1, second->cookie}.encodeSigned(relayKey));
  send(*moved, good);
  send(*device, good);
  send(*viewer, datagram(8));
  forwarded = receive(*movedAgain);
  ASSERT_TRUE(forwarded);
  EXPECT_EQ(forwarded->back(), 8);
  EXPECT_FALSE(receive(*moved, 100));
  EXPECT_EQ(server_->stats().rebinds, 2u);
  EXPECT_EQ(server_->stats().rebindsRefused, refused.size() - 1 + 2);  // the other id's is unknown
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

// ---- hostile look-ups, relaying and registration --------------------------------------------

namespace p2ptest {
namespace {

class HostileServerTest : public ServerTest {
 protected:
  std::unique_ptr<UdpSocket> registeredDevice(uint8_t flags = 0) {
    auto device = newSocket();
    p2p::wire::Register reg;
    reg.did = kDid;
    reg.cookie = challenge(*device, kDid);
    reg.flags = flags;
    reg.local = device->localAddress();
    EXPECT_EQ(registerWith(*device, reg.encodeSigned(secret_)), p2p::wire::RegStatus::kAccepted);
    return device;
  }
  static std::unique_ptr<UdpSocket> socketAt(uint32_t ip) { return UdpSocket::open(Address{ip, 0}); }
};

enum class CookieKind { kNone, kRandom, kVictims };
struct SpoofCase {
  const char* name;
  CookieKind cookie;
};
class SpoofedLookupTest : public HostileServerTest, public ::testing::WithParamInterface<SpoofCase> {};

TEST_P(SpoofedLookupTest, DrawsNoInviteAndNoBytesToTheVictim) {
  auto device = registeredDevice();
  auto victim = newSocket();
  auto attacker = newSocket();
  p2p::wire::Lookup lookup;
  lookup.nonce = 99;
  lookup.did = kDid;
  lookup.local = victim->localAddress();  // the host the device would be made to probe
  lookup.viewerKey = viewerKeys_.publicKey;
  if (GetParam().cookie == CookieKind::kRandom) randombytes_buf(lookup.cookie.data(), lookup.cookie.size());
  if (GetParam().cookie == CookieKind::kVictims) lookup.cookie = addressProof(*victim, lookup);
  const Bytes datagram = lookup.encode();
  for (int i = 0; i < 20; ++i) send(*attacker, datagram);
  // At most address proofs come back, each smaller than what asked for it.
  while (const auto answer = receive(*attacker, 200)) {
    EXPECT_LT(answer->size(), datagram.size());
    const auto reply = p2p::wire::LookupReply::decode(*answer, serverKeys_.publicKey, viewerKeys_.secretKey);
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->status, p2p::wire::LookupStatus::kProveAddress);
  }
  EXPECT_FALSE(receive(*device, 200));
  EXPECT_FALSE(receive(*victim, 10));
  EXPECT_EQ(server_->stats().pairings, 0u);
  EXPECT_EQ(server_->stats().lookups, 0u);  // nothing charged to anyone's rate limit either
}

INSTANTIATE_TEST_SUITE_P(Cases, SpoofedLookupTest,
                         ::testing::Values(SpoofCase{"no_cookie", CookieKind::kNone},
                                           SpoofCase{"forged_cookie", CookieKind::kRandom},
                                           SpoofCase{"cookie_of_another_address", CookieKind::kVictims}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(HostileServerTest, AFullRateLimitTableStillServesANewViewer) {
  p2p::server::ServerConfig config;
  config.rateLimitEntries = 40;
  config.lookupBurst = 1;
  config.lookupsPerSecond = 0.01;
  start(config);
  auto device = registeredDevice();
  // Sixty sources (127.0.1.x) use up their buckets and more than fill the table.
  for (uint32_t host = 1; host <= 60; ++host) {
    auto source = socketAt(0x7f000100 + host);
    ASSERT_TRUE(source);
    std::vector<p2p::wire::Lookup> lookups(2);
    for (uint64_t nonce = 1; nonce <= 2; ++nonce) {
      p2p::wire::Lookup& lookup = lookups[nonce - 1];
      lookup.nonce = nonce;
      lookup.did = "VOXA-NOBODY";
      lookup.viewerKey = viewerKeys_.publicKey;
      lookup.cookie = addressProof(*source, lookup);
    }
    for (const auto& lookup : lookups) send(*source, lookup.encode());
    receive(*source, 200);  // the first is answered, the second is over the limit
  }
  auto viewer = socketAt(0x7f000201);
  const auto reply = lookup(*viewer, kDid, 1);
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->status, p2p::wire::LookupStatus::kFound);
  // Counted once the server has come to the viewer, which was after every source's second try.
  EXPECT_GE(server_->stats().lookupsRateLimited, 60u);
}

TEST_F(HostileServerTest, PairingsAreCappedRepeatsAreCheckedAndUnusedPairingsExpire) {
  p2p::server::ServerConfig config;
  config.maxPairingsPerDid = 3;
  config.unusedPairingMs = 1500;
  start(config);
  const auto begin = Clock::now();
  auto device = registeredDevice();
  auto viewer = newSocket();
  int found = 0;
  for (uint64_t nonce = 1; nonce <= 5; ++nonce) {
    const auto reply = lookup(*viewer, kDid, nonce, 300);
    if (reply && reply->status == p2p::wire::LookupStatus::kFound) ++found;
  }
  // Over the cap the newest pushes out the oldest pairing nothing used: every look-up is answered.
  EXPECT_EQ(found, 5);
  EXPECT_EQ(server_->stats().pairingsEvicted, 2u);
  EXPECT_EQ(server_->stats().pairingsRefused, 0u);
  EXPECT_EQ(server_->stats().pairingsOpen, 3u);
  // A repeated nonce naming another DID gets nothing; repeats of the right one are answered at
  // most every 100 ms and do not keep the unused pairing alive.
  EXPECT_FALSE(lookup(*viewer, "VOXA-OTHER", 5, 200));
  ASSERT_LT(msSince(begin), 1200);
  const auto repeatsStart = Clock::now();
  int answers = 0;
  while (msSince(begin) < 1400) {
    if (lookup(*viewer, kDid, 5, 20)) ++answers;
  }
  EXPECT_LE(answers, msSince(repeatsStart) / 100 + 2);
  std::this_thread::sleep_for(std::chrono::milliseconds(1800 - msSince(begin)));
  EXPECT_EQ(server_->stats().pairingsOpen, 0u);
}

// Look-ups nobody follows up push out only each other's pairings at the cap on all pairings
// (pairings the relay carries stay: hostile_setup_test's TotalPairingCap).
TEST_F(HostileServerTest, PairingsAreCappedInTotal) {
  p2p::server::ServerConfig config;
  config.maxPairings = 2;
  start(config);
  auto device = registeredDevice();
  auto viewer = newSocket();
  int found = 0;
  for (uint64_t nonce = 1; nonce <= 4; ++nonce) {
    const auto reply = lookup(*viewer, kDid, nonce, 200);
    if (reply && reply->status == p2p::wire::LookupStatus::kFound) ++found;
  }
  EXPECT_EQ(found, 4);
  EXPECT_EQ(server_->stats().pairingsRefused, 0u);
  EXPECT_EQ(server_->stats().pairingsEvicted, 2u);
  EXPECT_EQ(server_->stats().pairingsOpen, 2u);
}

struct PrivacyCase {
  const char* name;
  bool deviceRelayOnly;
  bool viewerRelayOnly;
};
class AddressPrivacyTest : public HostileServerTest, public ::testing::WithParamInterface<PrivacyCase> {};

TEST_P(AddressPrivacyTest, RelayOnlySessionsRevealNoAddresses) {
  const auto& c = GetParam();
  auto device = registeredDevice(c.deviceRelayOnly ? p2p::wire::kFlagRelayOnly : 0);
  auto viewer = newSocket();
  p2p::wire::Lookup lookup;
  lookup.nonce = 5;
  lookup.did = kDid;
  lookup.flags = c.viewerRelayOnly ? p2p::wire::kFlagRelayOnly : 0;
  lookup.local = viewer->localAddress();
  lookup.viewerKey = viewerKeys_.publicKey;
  lookup.cookie = addressProof(*viewer, lookup);
  send(*viewer, lookup.encode());
  const auto reply = receiveReply(*viewer, viewerKeys_);
  ASSERT_TRUE(reply);
  ASSERT_EQ(reply->status, p2p::wire::LookupStatus::kFound);
  const auto invite = receiveAs<p2p::wire::Invite>(*device, MsgType::kInvite);
  ASSERT_TRUE(invite);
  const bool hidden = c.deviceRelayOnly || c.viewerRelayOnly;
  EXPECT_EQ(reply->devicePublic.isSet() || reply->deviceLocal.isSet(), !hidden);
  EXPECT_EQ(invite->viewerPublic.isSet() || invite->viewerLocal.isSet(), !hidden);
  EXPECT_EQ((reply->flags & p2p::wire::kFlagRelayOnly) != 0, hidden);
  EXPECT_EQ(invite->sessionKey, reply->sessionKey);  // both ends got the same key
}

INSTANTIATE_TEST_SUITE_P(Cases, AddressPrivacyTest,
                         ::testing::Values(PrivacyCase{"direct", false, false},
                                           PrivacyCase{"device_relay_only", true, false},
                                           PrivacyCase{"viewer_relay_only", false, true}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(HostileServerTest, TheLogNamesNoSessionAndIsRateLimited) {
  p2p::server::ServerConfig config;
  config.logBurst = 4;
  config.logLinesPerSecond = 0.01;
  config.strangerLogBurst = 1;  // the pairing's line
  start(config);
  auto device = registeredDevice();
  auto viewer = newSocket();
  const auto reply = lookup(*viewer, kDid, 1);
  ASSERT_TRUE(reply);
  char hex[20];
  std::snprintf(hex, sizeof hex, "%016llx", static_cast<unsigned long long>(reply->sessionId));
  char upper[20];
  std::snprintf(upper, sizeof upper, "%016llX", static_cast<unsigned long long>(reply->sessionId));
  const std::string decimal = std::to_string(reply->sessionId);
  // A burst of registrations from new addresses would each log a line.
  std::vector<std::unique_ptr<UdpSocket>> devices;
  for (int i = 0; i < 20; ++i) devices.push_back(registeredDevice());
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  const auto log = serverLog();
  EXPECT_LE(log.size(), 5u);
  EXPECT_GE(server_->stats().logLinesSuppressed, 16u);
  for (const auto& line : log) {
    EXPECT_EQ(line.find(hex), std::string::npos) << line;
    EXPECT_EQ(line.find(upper), std::string::npos) << line;
    EXPECT_EQ(line.find(decimal), std::string::npos) << line;
  }
}

TEST_F(HostileServerTest, RelayCarriesASetUpsWorthUntilBothEndsSpokeAndNothingOversized) {
  auto device = registeredDevice();
  auto viewer = newSocket();
  const auto reply = lookup(*viewer, kDid, 3);
  ASSERT_TRUE(reply);
  ASSERT_TRUE(receiveAs<p2p::wire::Invite>(*device, MsgType::kInvite));
  auto datagram = [&](size_t size) {
    Bytes out;
    p2p::wire::ByteWriter w(out);
    p2p::wire::writeSessionHeader(w, MsgType::kData, reply->sessionId);
    out.resize(size, 0x55);
    return out;
  };
  // Longer than any datagram of ours: dropped whole, not relayed cut short.
  send(*viewer, datagram(1600));
  EXPECT_FALSE(receive(*device, 200));
  // A one-sided flood stops at the budget.
  for (int i = 0; i < 100; ++i) send(*viewer, datagram(1400));
  size_t relayedBytes = 0;
  while (const auto d = receive(*device, 200)) {
    EXPECT_EQ(d->size(), 1400u);
    relayedBytes += d->size();
  }
  EXPECT_GT(relayedBytes, 0u);
  EXPECT_LE(relayedBytes, p2p::server::ServerConfig{}.relayBytesUnconfirmed);
  // Once the device has spoken too, the relay carries the session.
  send(*device, datagram(100));
  ASSERT_TRUE(receive(*viewer));
  for (int i = 0; i < 100; ++i) send(*viewer, datagram(1400));
  int arrived = 0;
  while (receive(*device, 200)) ++arrived;
  EXPECT_GE(arrived, 90);  // loopback may drop a few under load
}

TEST_F(HostileServerTest, RegistrationRequestsAreRateLimitedAndNoAmplifier) {
  p2p::server::ServerConfig config;
  config.regRequestBurst = 5;
  config.regRequestsPerSecond = 0.01;
  start(config);
  auto socket = newSocket();
  // The short request of old (header and DID only) is no request any more.
  Bytes shortRequest = p2p::wire::RegRequest{kDid}.encode();
  shortRequest.resize(p2p::wire::kHeaderSize + p2p::wire::kDidCapacity);
  send(*socket, shortRequest);
  EXPECT_FALSE(receive(*socket, 200));
  const Bytes request = p2p::wire::RegRequest{kDid}.encode();
  for (int i = 0; i < 50; ++i) send(*socket, request);
  int challenges = 0;
  while (const auto d = receive(*socket, 200)) {
    EXPECT_LE(d->size(), request.size());
    ++challenges;
  }
  EXPECT_EQ(challenges, 5);
  EXPECT_EQ(server_->stats().regRequestsRateLimited, 45u);
}

}  // namespace
}  // namespace p2ptest

// ---- TURN servers handed out with each pairing ----------------------------------------------

namespace p2ptest {
namespace {

struct TurnGrantCase {
  const char* name;
  size_t turnServers;
};
class TurnGrantServerTest : public HostileServerTest, public ::testing::WithParamInterface<TurnGrantCase> {};

// Both ends of a pairing get the same TURN server and credentials of their own, minted from the
// TURN servers' secret; a server that names no TURN server hands out nothing.
TEST_P(TurnGrantServerTest, BothEndsGetTheSameTurnServerWithCredentialsOfTheirOwn) {
  constexpr int64_t kNow = 1'700'000'000;
  p2p::server::ServerConfig config;
  for (size_t i = 0; i < GetParam().turnServers; ++i)
    config.turn.servers.push_back(Address{0x7f000001, static_cast<uint16_t>(3478 + i)});
  config.turn.secret = "north-wind-secret";
  config.turn.credentialSeconds = 600;
  config.turn.unixNow = [] { return kNow; };
  start(config);
  auto device = registeredDevice();
  auto viewer = newSocket();
  const auto reply = lookup(*viewer, kDid, 9);
  ASSERT_TRUE(reply);
  ASSERT_EQ(reply->status, p2p::wire::LookupStatus::kFound);
  const auto invite = receiveAs<p2p::wire::Invite>(*device, MsgType::kInvite);
  ASSERT_TRUE(invite);
  if (config.turn.servers.empty()) {
    EXPECT_FALSE(reply->turn);
    EXPECT_FALSE(invite->turn);
    return;
  }
  ASSERT_TRUE(reply->turn && invite->turn);
  EXPECT_EQ(reply->turn->server, config.turn.servers[reply->sessionId % config.turn.servers.size()]);
  EXPECT_EQ(invite->turn->server, reply->turn->server);
  char id[17];
  std::snprintf(id, sizeof id, "%016llx", static_cast<unsigned long long>(reply->sessionId));
  for (const auto& [grant, tag] : {std::pair{*reply->turn, std::string("vx-") + id + "-v"},
                                   std::pair{*invite->turn, std::string("vx-") + id + "-d"}}) {
    const auto expected = p2p::turn::sharedSecretCredentials("north-wind-secret", kNow + 600, tag);
    EXPECT_EQ(grant.username, expected.username);
    EXPECT_EQ(grant.password, expected.password);
  }
}

INSTANTIATE_TEST_SUITE_P(Cases, TurnGrantServerTest,
                         ::testing::Values(TurnGrantCase{"no_turn_server", 0}, TurnGrantCase{"one", 1},
                                           TurnGrantCase{"three", 3}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace p2ptest
