// A userland impairment proxy for UDP: a bottleneck (rate with a drop-tail queue), delay, jitter,
// random and bursty loss, reordering and duplication, in both directions, between clients and one
// target. Each client source address gets a back socket of its own, so the target sees one distinct
// peer per client (like a NAT would show them); rebind() changes them all, as a NAT whose mappings
// change does.
#ifndef VOXA_P2P_TESTING_IMPAIRMENT_PROXY_H
#define VOXA_P2P_TESTING_IMPAIRMENT_PROXY_H

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "net/udp_socket.h"

namespace p2p::testing {

// One direction's impairment. Probabilities are per datagram.
struct Impairment {
  double delayMs = 0;   // fixed one-way delay
  double jitterMs = 0;  // extra uniform random delay 0..jitterMs (reorders as a side effect)
  double loss = 0;      // dropped
  double reorder = 0;   // held back by a further 1..reorderMs (arrives after later ones)
  double reorderMs = 5;
  double duplicate = 0;  // delivered twice
  double rateMbps = 0;   // bottleneck rate (0: none), with a queue of queueBytes, or else of queueMs
  double queueMs = 100;
  size_t queueBytes = 0;
  // Bursty loss (two-state Gilbert-Elliott): per datagram the path turns bad with `burstStart` and
  // good again with `burstEnd`; while bad, `burstLoss` of the datagrams are dropped.
  double burstStart = 0;
  double burstEnd = 0.5;
  double burstLoss = 1;
};

struct ProxyStats {
  uint64_t forwarded = 0;
  uint64_t dropped = 0;
  uint64_t duplicated = 0;
  uint64_t reordered = 0;
  uint64_t queueDrops[2] = {0, 0};  // tail drops at the bottleneck; [0] toward the target
  // Bottleneck queue seen by arriving datagrams (bytes waiting ahead of them), per direction.
  uint64_t queueSamples[2] = {0, 0};
  double queueBytesSum[2] = {0, 0};
  size_t queueBytesMax[2] = {0, 0};
  uint64_t rebinds = 0;
  double averageQueueBytes(bool toTarget) const {
    const int i = toTarget ? 0 : 1;
    return queueSamples[i] ? queueBytesSum[i] / static_cast<double>(queueSamples[i]) : 0;
  }
};

// Thread-safe; its thread is joined by the destructor.
class ImpairmentProxy {
 public:
  // Listens on 127.0.0.1:0 and forwards to `target`; `toTarget` applies on the way to the target,
  // `toClient` on the way back. `seed` makes runs repeatable.
  ImpairmentProxy(net::Address target, const Impairment& toTarget, const Impairment& toClient,
                  uint64_t seed = 1);
  ~ImpairmentProxy();
  ImpairmentProxy(const ImpairmentProxy&) = delete;
  ImpairmentProxy& operator=(const ImpairmentProxy&) = delete;

  uint16_t port() const;
  ProxyStats stats() const;
  // Keeps a copy of every datagram forwarded from now on (an observer on the path).
  void startCapture();
  // The datagrams captured so far toward the target (true) or toward the clients (false).
  std::vector<std::vector<uint8_t>> captured(bool toTarget) const;
  // Every datagram that reached the proxy since startCapture, before delay or loss: what an
  // observer ahead of the impairments saw, possibly before the other side got it.
  std::vector<std::vector<uint8_t>> arrived(bool toTarget) const;
  // Sends `data` on as if it had come through the path: to the target from the first client's
  // back socket, or to the first client from the front socket (a sender spoofing a peer's
  // address). Nothing happens before a first client has been seen.
  void inject(bool toTarget, std::vector<uint8_t> data);
  // An attacker on the path: `rewrite` sees every datagram as it goes on (toward the target or
  // not) and may change it, or empty it to drop it. Runs on the proxy's thread; set it before the
  // traffic it is for.
  using Rewriter = std::function<void(bool toTarget, std::vector<uint8_t>& datagram)>;
  void setRewriter(Rewriter rewrite);
  // Gives every client a new back socket (a new source port toward the target) and closes the old
  // ones: datagrams the target sends to an old port are lost, as after a NAT rebinding. Takes effect
  // before the next datagram is forwarded; returns at once.
  void rebind();

 private:
  struct State;
  std::unique_ptr<State> state_;
  std::thread thread_;
};

}  // namespace p2p::testing

#endif  // VOXA_P2P_TESTING_IMPAIRMENT_PROXY_H
