// The TURN client against a real coturn started by the test on 127.0.0.1 (its own ports, a
// configuration file, log and pid in a temporary folder, shared-secret credentials, no TLS): an
// allocation with credentials made from the secret, a permission and a channel toward a peer
// socket, opaque datagrams both ways in ChannelData, refreshes of all three (the client's clock
// moved ahead), release; wrong and expired credentials refused. Skipped when turnserver is not
// installed.
#include <gtest/gtest.h>
#include <sodium.h>
#include <unistd.h>

#include <csignal>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <functional>

#include "net/udp_socket.h"
#include "p2p/testing/child_process.h"
#include "server/turn_grants.h"
#include "turn/stun_message.h"
#include "turn/turn_client.h"
#include "turn/turn_credentials.h"

namespace p2ptest {
namespace {

using namespace p2p::turn;
using p2p::net::Address;
using p2p::net::UdpSocket;
using p2p::wire::Bytes;
namespace fs = std::filesystem;

constexpr const char* kTurnServer = "/usr/bin/turnserver";
constexpr const char* kRealm = "voxa.test";

// Gives two hex digits a byte, so randomHex(16) is 32 characters long. sodium_bin2hex also writes
// a closing NUL and wants room for it, hence size() + 1: the NUL lands on the string's own
// terminator.
std::string randomHex(size_t bytes) {
  std::vector<uint8_t> b(bytes);
  randombytes_buf(b.data(), b.size());
  std::string hex(2 * bytes, '0');
  sodium_bin2hex(hex.data(), hex.size() + 1, b.data(), b.size());
  return hex;
}

// A free UDP port on 127.0.0.1 (released again for the server to take).
uint16_t freeUdpPort() {
  // Port 0 lets the kernel choose. The port number is read before `s` closes at the end of the
  // function; a result of 0 means that no socket could be opened, which SetUp asserts against.
  auto s = UdpSocket::open({p2p::net::kLoopback, 0});
  return s ? s->localAddress().port : 0;
}

// Starts a fresh coturn for each test and carries datagrams between it and a TurnClient. The
// client does no socket work here: its calls leave datagrams, peer data and events in out_, and
// drive() sends, sorts and clears them. A call such as start() or release() therefore has no
// effect on the server until drive() runs.
class TurnCoturnTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A skip here, like a failed assertion further down, keeps the test body from running, but
    // gtest still calls TearDown, which has to cope with a fixture that is only partly set up.
    if (access(kTurnServer, X_OK) != 0) GTEST_SKIP() << "turnserver (coturn) is not installed";
    ASSERT_GE(sodium_init(), 0);
    char pattern[] = "/tmp/voxa-coturn-XXXXXX";
    // mkdtemp overwrites the X's in place, so the pattern has to be a writable array. dir_ is set
    // only once the folder exists, so TearDown removes nothing before that.
    ASSERT_TRUE(mkdtemp(pattern));
    dir_ = pattern;
    secret_ = randomHex(16);
    port_ = freeUdpPort();
    ASSERT_NE(port_, 0);
    // Relay ports from a range above the usual ephemeral ones' start, picked per process.
    minRelayPort_ = static_cast<uint16_t>(20000 + (getpid() % 200) * 50);
    std::ofstream(dir_ / "turnserver.conf") << "listening-ip=127.0.0.1\n"
                                            << "listening-port=" << port_ << "\n"
                                            << "relay-ip=127.0.0.1\n"
                                            << "min-port=" << minRelayPort_ << "\n"
                                            << "max-port=" << minRelayPort_ + 49 << "\n"
                                            << "realm=" << kRealm << "\n"
                                            << "use-auth-secret\n"
                                            << "static-auth-secret=" << secret_ << "\n"
                                            << "no-tls\nno-dtls\nno-tcp\nno-cli\n"
                                            << "allow-loopback-peers\nfingerprint\n"
                                            << "no-stdout-log\nsimple-log\n"
                                            << "log-file=" << (dir_ / "turn.log").string() << "\n"
                                            << "pidfile=" << (dir_ / "turn.pid").string() << "\n"
                                            << "userdb=" << (dir_ / "turndb").string() << "\n";
    // A running process may not have opened its listener yet, so the check below catches just an
    // early exit, and waitUntilServing() then asks over the network. serverAddress_ must be set
    // before that call, which sends to it.
    server_ = std::make_unique<p2p::testing::ChildProcess>(
        std::vector<std::string>{kTurnServer, "-c", (dir_ / "turnserver.conf").string()});
    ASSERT_TRUE(server_->running());
    serverAddress_ = {p2p::net::kLoopback, port_};
    ASSERT_TRUE(waitUntilServing()) << "coturn did not answer on port " << port_ << "; log:\n" << log();
  }

  void TearDown() override {
    // The server goes before its folder, since it keeps its log and pid file there. The checks on
    // server_ and dir_ cover a SetUp that ended early.
    if (server_) server_->signalAndWait(SIGTERM, 3000);
    server_.reset();  // kills it if SIGTERM did not
    if (!dir_.empty()) fs::remove_all(dir_);
  }

  // Yields an empty string when there is no log yet. The assertions stream it in, so the file is
  // read only when one of them fails.
  std::string log() const {
    std::ifstream in(dir_ / "turn.log");
    return std::string(std::istreambuf_iterator<char>(in), {});
  }

  // Binding requests until one is answered (coturn takes a moment to open its listener).
  bool waitUntilServing() {
    auto s = UdpSocket::open({p2p::net::kLoopback, 0});
    const Bytes binding = MessageBuilder(Method::kBinding, MessageClass::kRequest, TransactionId{1}).finish();
    // A Binding request needs no credentials, so this tests the listener alone. With no answer,
    // 100 rounds of 100 ms give up after about 10 s; the loop ends sooner if coturn exits. The
    // request is sent again in each round because one that arrives before the listener is open is
    // lost.
    for (int i = 0; i < 100 && server_->running(); ++i) {
      s->sendTo(serverAddress_, binding.data(), binding.size());
      UdpSocket* sockets[] = {s.get()};
      if (p2p::net::waitReadable(sockets, 100'000)) {
        uint8_t buf[1500];
        Address from;
        const int n = s->recvFrom(buf, sizeof buf, &from);
        const auto m = n > 0 ? parseStun({buf, static_cast<size_t>(n)}) : std::nullopt;
        if (m && m->is(Method::kBinding, MessageClass::kSuccess)) return true;
      }
    }
    return false;
  }

  // `expiry` is in Unix seconds and becomes part of the user name, so it is judged by the server's
  // clock and not by the shifted one that the client is given.
  TurnClientConfig config(const std::string& secret, int64_t expiry) const {
    TurnClientConfig c;
    c.credentials = sharedSecretCredentials(secret, expiry, "camera-1");
    c.software = "voxa-test";
    return c;
  }

  // Runs `client` over `socket` until `done` holds or `timeoutMs` passes; its clock is the
  // monotonic one plus clockShift_. Peer datagrams are appended to received_.
  bool drive(TurnClient& client, UdpSocket& socket, const std::function<bool()>& done, int timeoutMs = 5000) {
    // The deadline is in real time, without clockShift_, so moving the client's clock ahead does
    // not use up the timeout.
    const int64_t deadline = p2p::net::monotonicMicros() + timeoutMs * 1000;
    while (true) {
      // Sending comes first in each round, so whatever was queued before the call goes out at
      // once. Events and peer data are moved over before done() is asked, since most conditions
      // look at events_ or received_, and the lists are cleared so that nothing is sent or counted
      // twice.
      for (const auto& d : out_.toServer) socket.sendTo(serverAddress_, d.data(), d.size());
      out_.toServer.clear();
      for (auto& p : out_.fromPeers) received_.push_back(std::move(p));
      out_.fromPeers.clear();
      for (const auto& e : out_.events) events_.push_back(e);
      out_.events.clear();
      if (done()) return true;
      const int64_t real = p2p::net::monotonicMicros();
      if (real >= deadline) return false;
      // nextWakeUs() is on the client's shifted clock, so the shift is added to the real time
      // before subtracting. A timer 7 ms away waits 7,000 us, an overdue one 0, and one 3 s away
      // the cap of 20,000. The cap matters because done() may depend on another socket, such as
      // the peer's, which this wait does not watch.
      const int64_t wait = std::clamp<int64_t>(client.nextWakeUs() - (real + clockShift_), 0, 20'000);
      UdpSocket* sockets[] = {&socket};
      if (p2p::net::waitReadable(sockets, wait)) {
        uint8_t buf[2048];
        Address from;
        const int n = socket.recvFrom(buf, sizeof buf, &from);
        if (n > 0 && from == serverAddress_) {
          // The bool counts as 0 or 1. Counting happens on the raw datagram, since the client
          // hands over peer data without telling how it was framed.
          channelDataSeen_ += looksLikeChannelData({buf, static_cast<size_t>(n)});
          client.onDatagram({buf, static_cast<size_t>(n)}, now(), out_);
        }
      }
      // Polled in every round that goes on, with or without a datagram, so that the client's
      // timers run while the server is silent.
      client.poll(now(), out_);
    }
  }
  int64_t now() const { return p2p::net::monotonicMicros() + clockShift_; }
  bool sawEvent(TurnEventKind kind) const {
    return std::any_of(events_.begin(), events_.end(), [&](const TurnEvent& e) { return e.kind == kind; });
  }
  size_t countEvents(TurnEventKind kind) const {
    return std::count_if(events_.begin(), events_.end(), [&](const TurnEvent& e) { return e.kind == kind; });
  }
  // Returns the first failure since events_ was last cleared, or null if there is none. The
  // pointer goes stale when events_ changes, so it should not be kept across drive().
  const TurnEvent* failure() const {
    for (const auto& e : events_) {
      if (e.kind == TurnEventKind::kFailed) return &e;
    }
    return nullptr;
  }

  fs::path dir_;
  std::string secret_;
  uint16_t port_ = 0;
  // First of 50 relay ports. Process 12345 gives 12345 % 200 = 145, so 20000 + 145 * 50 = 27250
  // and the range 27250 to 27299; over all process ids the blocks lie between 20000 and 29999.
  uint16_t minRelayPort_ = 0;
  Address serverAddress_;
  std::unique_ptr<p2p::testing::ChildProcess> server_;
  TurnOutput out_;
  // Grows over successive drive() calls. A test that runs several clients has to clear it between
  // them, or sawEvent() and failure() would report an earlier client's events.
  std::vector<TurnEvent> events_;
  std::vector<PeerDatagram> received_;
  int channelDataSeen_ = 0;
  // Microseconds added to the monotonic clock for the client alone; coturn keeps real time.
  int64_t clockShift_ = 0;
};

TEST_F(TurnCoturnTest, RelaysOpaqueDatagramsThroughAChannel) {
  auto socket = UdpSocket::open({p2p::net::kLoopback, 0});
  auto peerSocket = UdpSocket::open({p2p::net::kLoopback, 0});
  ASSERT_TRUE(socket && peerSocket);
  TurnClient client(config(secret_, std::time(nullptr) + 600));
  client.start(now(), out_);
  // Waits for the state to leave kAllocating, not for kAllocated, so a refusal ends the wait at
  // once and the next assertion can print its reason.
  ASSERT_TRUE(drive(client, *socket, [&] { return client.state() != TurnState::kAllocating; })) << log();
  ASSERT_EQ(client.state(), TurnState::kAllocated) << (failure() ? failure()->reason : "") << "\n" << log();
  const auto relayed = client.relayedAddress().toV4();
  ASSERT_TRUE(relayed);
  EXPECT_EQ(relayed->ip, p2p::net::kLoopback);
  EXPECT_GE(relayed->port, minRelayPort_);
  EXPECT_LE(relayed->port, minRelayPort_ + 49);
  // No address translation lies between the two on loopback, so the address the server saw is the
  // socket's own.
  EXPECT_EQ(client.mappedAddress().toV4(), socket->localAddress());

  const TransportAddress peer = TransportAddress::fromV4(peerSocket->localAddress());
  client.addPeer(peer, now(), out_);
  ASSERT_TRUE(drive(client, *socket, [&] { return client.boundChannel(peer).has_value(); })) << log();
  EXPECT_TRUE(sawEvent(TurnEventKind::kPermissionInstalled));

  // Opaque bytes of several sizes (sealed session datagrams look like this) both ways.
  std::vector<Bytes> payloads;
  // None of 1, 3 and 1201 is a multiple of four, so padding bytes left on a payload would show up
  // in the comparisons below.
  for (size_t size : {size_t{1}, size_t{3}, size_t{64}, size_t{1201}}) {
    Bytes b(size);
    randombytes_buf(b.data(), b.size());
    payloads.push_back(b);
  }
  for (const auto& p : payloads) ASSERT_TRUE(client.sendToPeer(peer, p, out_));
  std::vector<Bytes> atPeer;
  // The condition itself empties peerSocket, which drive() does not read. The peer must see the
  // relayed address as the sender, not the client's own. `>=` keeps an empty datagram from ending
  // the loop; a negative result does.
  ASSERT_TRUE(drive(client, *socket, [&] {
    uint8_t buf[2048];
    Address from;
    int n;
    while ((n = peerSocket->recvFrom(buf, sizeof buf, &from)) >= 0) {
      EXPECT_EQ(from, *relayed);
      atPeer.emplace_back(buf, buf + n);
    }
    return atPeer.size() == payloads.size();
  })) << log();
  EXPECT_EQ(atPeer, payloads);
  for (const auto& p : payloads) peerSocket->sendTo(*relayed, p.data(), p.size());
  ASSERT_TRUE(drive(client, *socket, [&] { return received_.size() == payloads.size(); })) << log();
  for (size_t i = 0; i < payloads.size(); ++i) {
    EXPECT_EQ(received_[i].peer, peer);
    EXPECT_EQ(received_[i].data, payloads[i]);
  }
  // The earlier answers from the server were plain STUN, so the total must equal the four payloads
  // exactly; one that came as a Data indication would leave it short.
  EXPECT_EQ(channelDataSeen_, static_cast<int>(payloads.size()));  // came as ChannelData

  // Refreshes: the permission at 4 minutes, the channel and the allocation at 9 minutes.
  clockShift_ += 240 * 1'000'000LL;
  // This poll and the one after the second shift only queue requests in out_; both batches leave
  // with the next drive(). The shifts add up, 240 s and then 540 s, each short of the usual TURN
  // lifetimes of 300 s for a permission and 600 s for a channel or allocation.
  client.poll(now(), out_);
  ASSERT_FALSE(out_.toServer.empty());
  clockShift_ += 300 * 1'000'000LL;
  client.poll(now(), out_);
  ASSERT_TRUE(drive(client, *socket, [&] { return sawEvent(TurnEventKind::kRefreshed); })) << log();
  EXPECT_EQ(client.state(), TurnState::kAllocated);
  EXPECT_FALSE(sawEvent(TurnEventKind::kPermissionFailed));
  EXPECT_FALSE(sawEvent(TurnEventKind::kChannelFailed));
  // Still relaying after the refreshes.
  received_.clear();
  peerSocket->sendTo(*relayed, payloads[2].data(), payloads[2].size());
  ASSERT_TRUE(drive(client, *socket, [&] { return received_.size() == 1; })) << log();
  EXPECT_EQ(received_[0].data, payloads[2]);

  client.release(now(), out_);
  ASSERT_TRUE(drive(client, *socket, [&] { return sawEvent(TurnEventKind::kReleased); })) << log();
  EXPECT_EQ(events_.back().errorCode, 0);
}

TEST_F(TurnCoturnTest, RefusedCredentialsFailTheAllocation) {
  struct Case {
    const char* name;
    std::string secret;
    int64_t expiry;
  };
  const std::vector<Case> cases = {
      {"wrong_secret", secret_ + "x", std::time(nullptr) + 600},
      {"expired", secret_, std::time(nullptr) - 60},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // failure() returns the first one found, so the previous case's events must go.
    events_.clear();
    auto socket = UdpSocket::open({p2p::net::kLoopback, 0});
    TurnClient client(config(c.secret, c.expiry));
    client.start(now(), out_);
    ASSERT_TRUE(drive(client, *socket, [&] { return client.state() != TurnState::kAllocating; })) << log();
    EXPECT_EQ(client.state(), TurnState::kFailed);
    ASSERT_TRUE(failure());
    // In the long-term scheme a server also answers a request without credentials with 401, to
    // hand out its realm and nonce. That first 401 must leave the client in kAllocating; the one
    // reported here refuses the credentials themselves.
    EXPECT_EQ(failure()->errorCode, 401);
  }
}

}  // namespace
}  // namespace p2ptest

namespace p2ptest {
namespace {

// What the rendezvous server hands each end of a pairing allocates on a TURN server that shares
// its secret; a grant minted long enough ago has run out and is refused.
TEST_F(TurnCoturnTest, GrantsFromTheRendezvousServerAllocateUntilTheyRunOut) {
  struct Case {
    const char* name;
    p2p::server::GrantRole role;
    int64_t mintedAgo;
    TurnState expected;
  };
  const Case cases[] = {
      {"viewer", p2p::server::GrantRole::kViewer, 0, TurnState::kAllocated},
      {"device", p2p::server::GrantRole::kDevice, 0, TurnState::kAllocated},
      {"run_out", p2p::server::GrantRole::kViewer, 700, TurnState::kFailed},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    events_.clear();
    p2p::server::TurnRelays relays;
    relays.servers = {serverAddress_};
    relays.secret = secret_;
    relays.credentialSeconds = 600;
    // Sets the minting clock back. With 600 s of validity, a grant minted 700 s ago ran out 100 s
    // ago, while coturn checks it against the present time.
    relays.unixNow = [&] { return std::time(nullptr) - c.mintedAgo; };
    const auto grant = p2p::server::grantTurn(relays, 0x1234, c.role);
    ASSERT_TRUE(grant);
    ASSERT_EQ(grant->server, serverAddress_);
    TurnClientConfig clientConfig;
    // The grant's fields go in unchanged, so the server's own way of making them is what coturn
    // judges, not sharedSecretCredentials() as called by config().
    clientConfig.credentials = {grant->username, grant->password};
    clientConfig.software = "voxa-test";
    auto socket = UdpSocket::open({p2p::net::kLoopback, 0});
    TurnClient client(clientConfig);
    client.start(now(), out_);
    ASSERT_TRUE(drive(client, *socket, [&] { return client.state() != TurnState::kAllocating; })) << log();
    EXPECT_EQ(client.state(), c.expected) << (failure() ? failure()->reason : "") << "\n" << log();
    if (client.state() == TurnState::kAllocated) {
      client.release(now(), out_);
      // The result is ignored on purpose: this only gives the relay port back before the next
      // case, and the release itself is checked in the first test.
      drive(client, *socket, [&] { return sawEvent(TurnEventKind::kReleased); });
    }
  }
}

}  // namespace
}  // namespace p2ptest
