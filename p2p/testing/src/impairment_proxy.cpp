/*
 * Relays UDP datagrams on one thread between a front socket facing the clients and one back socket
 * per client facing the target. run() hands what it reads to schedule(), which drops it or queues
 * it with a release time, and later sends whatever is due. Other threads leave requests in atomics
 * or in fields under statsMu; rebind(), inject() and the destructor also send a byte to the waker
 * socket to cut the thread's wait short.
 */
#include "p2p/testing/impairment_proxy.h"

#include <algorithm>
#include <deque>
#include <map>
#include <queue>
#include <random>
#include <stdexcept>
#include <vector>

namespace p2p::testing {
namespace {

constexpr size_t kMaxClients = 29;  // waitReadable reports 32 sockets; front and waker take two

struct Scheduled {
  int64_t releaseUs;
  uint64_t sequence;
  bool toTarget;
  size_t client;
  std::vector<uint8_t> data;
  // With std::greater this puts the earliest release on top of the queue; the sequence keeps
  // datagrams with equal times in the order they were scheduled.
  bool operator>(const Scheduled& o) const {
    return releaseUs != o.releaseUs ? releaseUs > o.releaseUs : sequence > o.sequence;
  }
};

}  // namespace

// Owned by the proxy thread, except `stop` (atomic) and `stats` (statsMu); the constructor fills
// the rest before the thread starts.
struct ImpairmentProxy::State {
  net::Address target;
  Impairment impairment[2];  // [0] toward the target, [1] toward the client
  int64_t linkFreeUs[2] = {0, 0};
  std::deque<std::pair<int64_t, size_t>> bottleneck[2];  // departure time and size of queued datagrams
  size_t bottleneckBytes[2] = {0, 0};
  bool burstBad[2] = {false, false};
  std::atomic<bool> rebindRequested{false};
  std::unique_ptr<net::UdpSocket> front;
  std::unique_ptr<net::UdpSocket> waker;
  // Both vectors grow together and never shrink, so the client index in a queued datagram stays
  // valid.
  std::vector<std::unique_ptr<net::UdpSocket>> backs;  // backs[i] carries clients[i]
  std::vector<net::Address> clients;
  std::priority_queue<Scheduled, std::vector<Scheduled>, std::greater<>> queue;
  uint64_t sequence = 0;
  std::mt19937_64 rng;
  std::atomic<bool> stop{false};
  mutable std::mutex statsMu;
  ProxyStats stats;                                               // guarded by statsMu
  bool capturing = false;                                         // guarded by statsMu
  std::vector<std::vector<uint8_t>> capturedDatagrams[2];         // guarded by statsMu; [0] toward the target
  std::vector<std::vector<uint8_t>> arrivedDatagrams[2];          // guarded by statsMu; before impairment
  std::vector<std::pair<bool, std::vector<uint8_t>>> injections;  // guarded by statsMu
  ImpairmentProxy::Rewriter rewriter;                             // guarded by statsMu

  // The range is [0, 1), so a probability of 0 never fires and 1 always does.
  double uniform() { return std::uniform_real_distribution<double>(0, 1)(rng); }

  bool burstDrops(int dir, const Impairment& imp) {
    if (imp.burstStart <= 0) return false;
    // The state moves before the loss draw. With burstEnd 0.5 a bad spell lasts 1 / 0.5 = 2
    // datagrams on average.
    burstBad[dir] = burstBad[dir] ? uniform() >= imp.burstEnd : uniform() < imp.burstStart;
    return burstBad[dir] && uniform() < imp.burstLoss;
  }

  // When the datagram leaves the bottleneck, or -1 when its queue is full (tail drop).
  int64_t bottleneckDeparture(int dir, const Impairment& imp, size_t size, int64_t nowUs) {
    // Runs with statsMu held by schedule(), as it updates stats.
    auto& queued = bottleneck[dir];
    while (!queued.empty() && queued.front().first <= nowUs) {
      bottleneckBytes[dir] -= queued.front().second;
      queued.pop_front();
    }
    // Sampled before admission, so datagrams about to be tail-dropped count too.
    ++stats.queueSamples[dir];
    stats.queueBytesSum[dir] += static_cast<double>(bottleneckBytes[dir]);
    stats.queueBytesMax[dir] = std::max(stats.queueBytesMax[dir], bottleneckBytes[dir]);
    int64_t& linkFree = linkFreeUs[dir];
    // Bits divided by Mbit/s are microseconds: 1250 bytes at 10 Mbit/s take 10000 / 10 = 1000.
    const auto serialiseUs = static_cast<int64_t>(static_cast<double>(size) * 8 / imp.rateMbps);
    const int64_t departUs = std::max(nowUs, linkFree) + serialiseUs;
    // The time limit includes the datagram's own transmission: at 1 ms each and queueMs 100, a
    // burst onto an idle link gets 100 through and the 101st is refused. A refused one leaves
    // linkFree alone and so uses no link time.
    const bool full = imp.queueBytes > 0 ? bottleneckBytes[dir] + size > imp.queueBytes
                                         : departUs - nowUs > static_cast<int64_t>(imp.queueMs * 1000);
    if (full) {
      ++stats.queueDrops[dir];
      return -1;
    }
    linkFree = departUs;
    queued.emplace_back(departUs, size);
    bottleneckBytes[dir] += size;
    return departUs;
  }

  void schedule(bool toTarget, size_t client, std::vector<uint8_t> data, int64_t nowUs) {
    const int dir = toTarget ? 0 : 1;
    const Impairment& imp = impairment[dir];
    std::lock_guard lock(statsMu);
    if (capturing) arrivedDatagrams[dir].push_back(data);
    // A datagram lost at random does not advance the burst state, because the second test is then
    // skipped.
    if (uniform() < imp.loss || burstDrops(dir, imp)) {
      ++stats.dropped;
      return;
    }
    int64_t departUs = nowUs;
    if (imp.rateMbps > 0) {
      departUs = bottleneckDeparture(dir, imp, data.size(), nowUs);
      if (departUs < 0) {
        ++stats.dropped;
        return;
      }
    }
    // Added after the bottleneck, so delay does not occupy the link. With delayMs 20, jitterMs 10
    // and a draw of 0.5 this is 25000 us.
    int64_t releaseUs = departUs + static_cast<int64_t>((imp.delayMs + imp.jitterMs * uniform()) * 1000);
    if (uniform() < imp.reorder) {
      releaseUs += static_cast<int64_t>((1 + (imp.reorderMs - 1) * uniform()) * 1000);
      ++stats.reordered;
    }
    if (uniform() < imp.duplicate) {
      ++stats.duplicated;
      // The copy follows 100 us later and takes no bottleneck capacity of its own.
      queue.push(Scheduled{releaseUs + 100, sequence++, toTarget, client, data});
    }
    queue.push(Scheduled{releaseUs, sequence++, toTarget, client, std::move(data)});
  }

  size_t clientIndex(const net::Address& from) {
    for (size_t i = 0; i < clients.size(); ++i) {
      if (clients[i] == from) return i;
    }
    // SIZE_MAX tells run() to discard the datagram, here and when no socket opens.
    if (clients.size() >= kMaxClients) return SIZE_MAX;
    auto back = net::UdpSocket::open(net::Address{net::kLoopback, 0});
    if (!back) return SIZE_MAX;
    backs.push_back(std::move(back));
    clients.push_back(from);
    return clients.size() - 1;
  }

  void rebindAll() {
    for (auto& back : backs) {
      auto fresh = net::UdpSocket::open(net::Address{net::kLoopback, 0});
      // The old socket is still open while the new one binds, so the port differs; if opening
      // fails the client keeps its old one.
      if (fresh) back = std::move(fresh);
    }
    std::lock_guard lock(statsMu);
    ++stats.rebinds;
  }

  void run() {
    std::vector<uint8_t> buffer(65536);
    while (!stop) {
      // Must precede the collection of raw socket pointers below, which a rebind would leave
      // dangling.
      if (rebindRequested.exchange(false)) rebindAll();
      std::vector<net::UdpSocket*> sockets = {front.get(), waker.get()};
      for (auto& b : backs) sockets.push_back(b.get());
      int64_t now = net::monotonicMicros();
      // Waits for the earliest release, but at most 100 ms, so `stop` is noticed even without a
      // wake-up.
      const int64_t timeout = queue.empty() ? 100'000 : std::max<int64_t>(0, queue.top().releaseUs - now);
      const uint32_t ready = net::waitReadable(sockets, std::min<int64_t>(timeout, 100'000));
      // Read again because the wait may have taken up to 100 ms, which would otherwise be missing
      // from the arrival times.
      now = net::monotonicMicros();
      net::Address from;
      int n;
      if (ready & 2) {
        // Drained, or the socket would stay readable and the loop would spin.
        while (waker->recvFrom(buffer.data(), buffer.size(), &from) >= 0) {
        }
      }
      if (ready & 1) {
        while ((n = front->recvFrom(buffer.data(), buffer.size(), &from)) >= 0) {
          const size_t client = clientIndex(from);
          if (client != SIZE_MAX) schedule(true, client, {buffer.begin(), buffer.begin() + n}, now);
        }
      }
      // Bits 0 and 1 are front and waker, so backs[i] is bit i + 2. Clients added just above have
      // no bit set and are read next round.
      for (size_t i = 0; i < backs.size() && i + 2 < 32; ++i) {
        if (!(ready & (1u << (i + 2)))) continue;
        while ((n = backs[i]->recvFrom(buffer.data(), buffer.size(), &from)) >= 0) {
          if (from == target) schedule(false, i, {buffer.begin(), buffer.begin() + n}, now);
        }
      }
      std::vector<std::pair<bool, std::vector<uint8_t>>> injected;
      {
        std::lock_guard lock(statsMu);
        // Injections stay stored until a first client exists. They are sent without the lock and
        // skip the queue, the impairments and the rewriter.
        if (!clients.empty()) injected.swap(injections);
      }
      for (const auto& [toTarget, data] : injected) {
        if (toTarget) {
          backs[0]->sendTo(target, data.data(), data.size());
        } else {
          front->sendTo(clients[0], data.data(), data.size());
        }
      }
      now = net::monotonicMicros();
      // Checked again so that a rebind requested during the wait applies before the sends below.
      if (rebindRequested.exchange(false)) rebindAll();
      ImpairmentProxy::Rewriter rewrite;
      {
        // Copied so that the rewriter runs without statsMu and may itself call methods that lock
        // it.
        std::lock_guard lock(statsMu);
        rewrite = rewriter;
      }
      while (!queue.empty() && queue.top().releaseUs <= now) {
        Scheduled s = queue.top();
        queue.pop();
        if (rewrite) rewrite(s.toTarget, s.data);
        if (s.data.empty()) {
          // dropped by the attacker
        } else if (s.toTarget) {
          backs[s.client]->sendTo(target, s.data.data(), s.data.size());
        } else {
          front->sendTo(clients[s.client], s.data.data(), s.data.size());
        }
        {
          std::lock_guard lock(statsMu);
          ++stats.forwarded;
          // Holds the data as the rewriter left it, unlike arrivedDatagrams.
          if (capturing) capturedDatagrams[s.toTarget ? 0 : 1].push_back(s.data);
        }
      }
    }
  }
};

ImpairmentProxy::ImpairmentProxy(net::Address target, const Impairment& toTarget, const Impairment& toClient,
                                 uint64_t seed)
    : state_(std::make_unique<State>()) {
  state_->target = target;
  state_->impairment[0] = toTarget;
  state_->impairment[1] = toClient;
  state_->rng.seed(seed);
  state_->front = net::UdpSocket::open(net::Address{net::kLoopback, 0});
  state_->waker = net::UdpSocket::open(net::Address{net::kLoopback, 0});
  // Thrown before the thread starts, so there is nothing to join.
  if (!state_->front || !state_->waker) throw std::runtime_error("cannot open the proxy's sockets");
  // The raw pointer stays valid because the destructor joins the thread before state_ is freed.
  thread_ = std::thread([s = state_.get()] { s->run(); });
}

ImpairmentProxy::~ImpairmentProxy() {
  // Set before the wake-up byte; the other way round, the thread could wake, see no stop and wait
  // again.
  state_->stop = true;
  const uint8_t byte = 0;
  state_->waker->sendTo(state_->waker->localAddress(), &byte, 1);
  thread_.join();
}

uint16_t ImpairmentProxy::port() const { return state_->front->localAddress().port; }

void ImpairmentProxy::rebind() {
  // A flag, not a count: requests made before the thread looks merge into one rebind.
  state_->rebindRequested = true;
  const uint8_t byte = 0;
  state_->waker->sendTo(state_->waker->localAddress(), &byte, 1);
}

ProxyStats ImpairmentProxy::stats() const {
  std::lock_guard lock(state_->statsMu);
  return state_->stats;
}

void ImpairmentProxy::startCapture() {
  std::lock_guard lock(state_->statsMu);
  state_->capturing = true;
}

std::vector<std::vector<uint8_t>> ImpairmentProxy::captured(bool toTarget) const {
  std::lock_guard lock(state_->statsMu);
  return state_->capturedDatagrams[toTarget ? 0 : 1];
}

std::vector<std::vector<uint8_t>> ImpairmentProxy::arrived(bool toTarget) const {
  std::lock_guard lock(state_->statsMu);
  return state_->arrivedDatagrams[toTarget ? 0 : 1];
}

void ImpairmentProxy::setRewriter(Rewriter rewrite) {
  std::lock_guard lock(state_->statsMu);
  state_->rewriter = std::move(rewrite);
}

void ImpairmentProxy::inject(bool toTarget, std::vector<uint8_t> data) {
  {
    std::lock_guard lock(state_->statsMu);
    state_->injections.emplace_back(toTarget, std::move(data));
  }
  const uint8_t byte = 0;
  state_->waker->sendTo(state_->waker->localAddress(), &byte, 1);
}

}  // namespace p2p::testing
