// The socket loop under a tiny owner on real loopback sockets: batches in arrival order and
// bounded, answers sent, timers at the time the owner asks, wake-ups from other threads, a prompt
// stop, nothing sent or called out while the owner's lock is held, and the socket re-bind hook.
#include "net/socket_loop.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

namespace p2ptest {
namespace {

using p2p::net::Address;
using p2p::net::Datagrams;
using p2p::net::kLoopback;
using p2p::net::LoopOwner;
using p2p::net::monotonicMicros;
using p2p::net::SocketLoop;
using p2p::net::UdpSocket;

constexpr int64_t kMs = 1000;
constexpr size_t kMaxTestDatagram = 64;
// The owner's wake time when it has nothing due: far beyond every wait below, so a loop that
// misses a deadline or a wake-up is seen.
constexpr int64_t kIdleWakeUs = 10'000 * kMs;

std::vector<uint8_t> bytesOf(const std::string& text) { return {text.begin(), text.end()}; }

// Answers every datagram with "re:" and its bytes, fires one timer at the time it was given (a
// "tick" to timerTarget), and records what it saw. Its state is guarded by mu, which the loop
// takes through lockOwner/unlockOwner.
class RecordingOwner : public LoopOwner {
 public:
  std::mutex mu;
  std::condition_variable changed;  // with mu: after every round and every wake-time query
  // ---- guarded by mu
  std::vector<std::string> received;
  std::vector<size_t> batchSizes;  // of the rounds that brought datagrams
  size_t oversized = 0;
  int rounds = 0;
  int wakeQueries = 0;
  int64_t timerDueUs = 0;  // 0: none
  Address timerTarget;
  int64_t firedAtUs = 0;
  int wakeQueriesAtFire = 0;
  int roundsToFire = 0;   // rounds from arming the timer to its firing
  int checkedRounds = 0;  // answering rounds whose lock release checked watchedPeer
  // ---- set before the loop starts: after a round that answered, the unlock checks that the
  // answer has not reached this socket yet (it must leave only once the lock is released).
  UdpSocket* watchedPeer = nullptr;
  // ---- loop thread only, read once the loop stopped
  int sentUnderLock = 0;
  int calledOutUnderLock = 0;
  int afterSendCalls = 0;

  void lockOwner() override {
    mu.lock();
    held_ = true;
  }
  void unlockOwner() override {
    if (watchedPeer && answered_) {
      UdpSocket* const peer[] = {watchedPeer};
      if (p2p::net::waitReadable(peer, 20 * kMs) != 0) ++sentUnderLock;
      ++checkedRounds;
    }
    answered_ = false;
    held_ = false;
    mu.unlock();
    changed.notify_all();
  }
  int64_t nextWakeLocked(int64_t nowUs) override {
    ++wakeQueries;
    return timerDueUs != 0 ? timerDueUs : nowUs + kIdleWakeUs;
  }
  void serviceLocked(const Datagrams& inbox, size_t dropped, int64_t nowUs, Datagrams& out) override {
    ++rounds;
    oversized += dropped;
    if (!inbox.empty()) batchSizes.push_back(inbox.size());
    for (const auto& [from, bytes] : inbox) {
      received.emplace_back(bytes.begin(), bytes.end());
      std::vector<uint8_t> answer = bytesOf("re:");
      answer.insert(answer.end(), bytes.begin(), bytes.end());
      out.emplace_back(from, std::move(answer));
    }
    if (timerDueUs != 0) {
      ++roundsToFire;
      if (nowUs >= timerDueUs) {
        firedAtUs = nowUs;
        wakeQueriesAtFire = wakeQueries;
        timerDueUs = 0;
        out.emplace_back(timerTarget, bytesOf("tick"));
      }
    }
    answered_ = !out.empty();
  }
  void afterSend() override {
    ++afterSendCalls;
    if (held_) ++calledOutUnderLock;
  }

  // Test thread: arms the timer at dueUs; a tick goes to `target`.
  void arm(int64_t dueUs, const Address& target) {
    std::lock_guard lock(mu);
    timerDueUs = dueUs;
    timerTarget = target;
    roundsToFire = 0;
  }

 private:
  bool held_ = false;      // loop thread: the loop holds mu
  bool answered_ = false;  // loop thread: the round since the lock was taken queued something
};

// A datagram's text and sender, or nothing within timeoutUs.
std::optional<std::string> receive(UdpSocket& socket, int64_t timeoutUs, Address* from = nullptr) {
  UdpSocket* const sockets[] = {&socket};
  const int64_t deadline = monotonicMicros() + timeoutUs;
  uint8_t buf[2048];
  for (;;) {
    Address sender;
    const int n = socket.recvFrom(buf, sizeof buf, &sender);
    if (n >= 0) {
      if (from) *from = sender;
      return std::string(buf, buf + n);
    }
    const int64_t left = deadline - monotonicMicros();
    if (left <= 0) return std::nullopt;
    p2p::net::waitReadable(sockets, left);
  }
}

void send(UdpSocket& socket, const Address& to, const std::string& text) {
  ASSERT_TRUE(socket.sendTo(to, reinterpret_cast<const uint8_t*>(text.data()), text.size()));
}

class SocketLoopTest : public ::testing::Test {
 protected:
  void SetUp() override {
    peer = UdpSocket::open(Address{kLoopback, 0});
    ASSERT_TRUE(peer);
    loop = SocketLoop::create(UdpSocket::open(Address{kLoopback, 0}), owner, kMaxTestDatagram);
    ASSERT_TRUE(loop);
    loopAddress = loop->localAddressLocked();  // not started yet: nobody else uses it
  }
  // Blocks until the loop has asked for its wake time at least `queries` times (it then waits).
  void awaitWakeQueries(int queries) {
    std::unique_lock lock(owner.mu);
    ASSERT_TRUE(
        owner.changed.wait_for(lock, std::chrono::seconds(2), [&] { return owner.wakeQueries >= queries; }));
  }

  RecordingOwner owner;  // outlives the loop
  std::unique_ptr<SocketLoop> loop;
  std::unique_ptr<UdpSocket> peer;
  Address loopAddress;
};

TEST_F(SocketLoopTest, DeliversInArrivalOrderInBoundedBatchesAndSendsTheAnswers) {
  // Everything queued before the loop runs: the first round must stop at the batch limit.
  constexpr int kCount = 300;
  for (int i = 0; i < kCount; ++i) {
    send(*peer, loopAddress, "d" + std::to_string(i));
    if (i == 10) send(*peer, loopAddress, std::string(kMaxTestDatagram + 1, 'x'));  // dropped whole
  }
  send(*peer, loopAddress, std::string(kMaxTestDatagram, 'm'));  // the longest taken
  loop->start();
  for (int i = 0; i <= kCount; ++i) {
    Address from;
    const auto answer = receive(*peer, 2000 * kMs, &from);
    ASSERT_TRUE(answer) << "answer " << i << " missing";
    EXPECT_EQ(*answer, i < kCount ? "re:d" + std::to_string(i) : "re:" + std::string(kMaxTestDatagram, 'm'));
    EXPECT_EQ(from, loopAddress);
  }
  std::lock_guard lock(owner.mu);
  ASSERT_EQ(owner.received.size(), size_t{kCount + 1});
  for (int i = 0; i < kCount; ++i) EXPECT_EQ(owner.received[i], "d" + std::to_string(i));
  EXPECT_EQ(owner.oversized, 1u);
  ASSERT_EQ(owner.batchSizes.size(), 2u);
  EXPECT_EQ(owner.batchSizes[0], SocketLoop::kMaxBatch);
  EXPECT_EQ(owner.batchSizes[1], kCount + 1 - SocketLoop::kMaxBatch);
}

struct TimerCase {
  const char* name;
  int64_t delayUs;  // from now to the time the owner asks for
};

class SocketLoopTimerTest : public SocketLoopTest, public ::testing::WithParamInterface<TimerCase> {};

TEST_P(SocketLoopTimerTest, RunsTheOwnerAtTheTimeItAsked) {
  const int64_t due = monotonicMicros() + GetParam().delayUs;
  owner.arm(due, peer->localAddress());
  loop->start();
  ASSERT_EQ(receive(*peer, 2000 * kMs), "tick");
  std::lock_guard lock(owner.mu);
  // Late by scheduling only, not by an idle wait; and in one wait, neither spinning nor polling
  // on a period of its own until then (a wait on the owner's deadline never ends before it).
  EXPECT_LT(owner.firedAtUs - due, 250 * kMs);
  EXPECT_EQ(owner.roundsToFire, 1);
}

INSTANTIATE_TEST_SUITE_P(Deadlines, SocketLoopTimerTest,
                         ::testing::Values(TimerCase{"Passed", -5 * kMs}, TimerCase{"Soon", 20 * kMs},
                                           TimerCase{"Later", 150 * kMs}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(SocketLoopTest, NoticesAWakeFromAnotherThreadEveryTime) {
  loop->start();
  awaitWakeQueries(1);
  for (int round = 0; round < 3; ++round) {
    // The loop sleeps toward its idle wake; a deadline set now is seen only through wake().
    owner.arm(monotonicMicros(), peer->localAddress());
    loop->wake();
    loop->wake();  // folded into the pending one
    ASSERT_EQ(receive(*peer, 2000 * kMs), "tick") << "wake-up " << round << " missed";
    int fired;
    {
      std::lock_guard lock(owner.mu);
      fired = owner.wakeQueriesAtFire;
    }
    awaitWakeQueries(fired + 1);  // back in its idle wait before the next wake-up
  }
}

struct StopCase {
  const char* name;
  bool ownThread;  // start(), else run() on a thread of the test's
};

class SocketLoopStopTest : public SocketLoopTest, public ::testing::WithParamInterface<StopCase> {};

TEST_P(SocketLoopStopTest, StopsAtOnceFromItsIdleWait) {
  std::thread caller;
  if (GetParam().ownThread) {
    loop->start();
  } else {
    caller = std::thread([&] { loop->run(); });
  }
  awaitWakeQueries(1);
  const auto before = std::chrono::steady_clock::now();
  if (GetParam().ownThread) {
    loop.reset();
  } else {
    loop->stop();
    caller.join();
  }
  EXPECT_LT(std::chrono::steady_clock::now() - before, std::chrono::seconds(2));  // not the 10 s idle wait
}

INSTANTIATE_TEST_SUITE_P(Threads, SocketLoopStopTest,
                         ::testing::Values(StopCase{"OwnThread", true}, StopCase{"CallersThread", false}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(SocketLoopTest, SendsAndCallsOutOnlyWithTheOwnersLockReleased) {
  owner.watchedPeer = peer.get();
  loop->start();
  for (int i = 0; i < 5; ++i) {
    send(*peer, loopAddress, "q" + std::to_string(i));
    {
      // The answer stays unread until the round's lock release has looked for it.
      std::unique_lock lock(owner.mu);
      ASSERT_TRUE(
          owner.changed.wait_for(lock, std::chrono::seconds(2), [&] { return owner.checkedRounds > i; }));
    }
    ASSERT_EQ(receive(*peer, 2000 * kMs), "re:q" + std::to_string(i));
  }
  loop.reset();
  EXPECT_EQ(owner.sentUnderLock, 0);
  EXPECT_GE(owner.afterSendCalls, 5);
  EXPECT_EQ(owner.calledOutUnderLock, 0);
}

TEST_F(SocketLoopTest, RebindMovesTheSocketToAnotherPort) {
  loop->start();
  send(*peer, loopAddress, "before");
  ASSERT_EQ(receive(*peer, 2000 * kMs), "re:before");
  loop->requestRebind();
  Address moved = loopAddress;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(2);
  while (moved == loopAddress && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
    std::lock_guard lock(owner.mu);
    moved = loop->localAddressLocked();
  }
  ASSERT_NE(moved.port, loopAddress.port);
  moved.ip = kLoopback;  // the fresh socket is bound to any address
  send(*peer, moved, "after");
  Address from;
  ASSERT_EQ(receive(*peer, 2000 * kMs, &from), "re:after");
  EXPECT_EQ(from.port, moved.port);
  // The old port hears nothing any more.
  send(*peer, loopAddress, "stale");
  EXPECT_EQ(receive(*peer, 200 * kMs), std::nullopt);
  std::lock_guard lock(owner.mu);
  EXPECT_EQ(owner.received, (std::vector<std::string>{"before", "after"}));
}

}  // namespace
}  // namespace p2ptest
