// A simulated network for connection set-up on a virtual clock: the rendezvous server (driven
// through handleDatagram), simulated endpoints (no sockets, no I/O thread) and hand-written nodes
// (attackers) exchange datagrams with a fixed one-way delay. Everything runs on the calling
// thread; a test advances time and looks at what arrived where.
#ifndef VOXA_TESTS_P2P_SIM_NET_H
#define VOXA_TESTS_P2P_SIM_NET_H

#include <sodium.h>

#include <algorithm>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <queue>
#include <string>
#include <vector>

#include "internal_hooks.h"
#include "server/server.h"
#include "transport/endpoint.h"
#include "wire/messages.h"

namespace p2ptest {

using p2p::net::Address;
using Outbox = std::vector<std::pair<Address, p2p::wire::Bytes>>;

constexpr int64_t kSimMs = 1000;
constexpr int64_t kSimStartUs = 1'000'000'000'000;  // far from zero, as a monotonic clock is

inline Address simAddress(uint8_t a, uint8_t b, uint8_t c, uint8_t d, uint16_t port) {
  return Address{(uint32_t{a} << 24) | (uint32_t{b} << 16) | (uint32_t{c} << 8) | d, port};
}

class SimNet {
 public:
  // A node written by the test: fed each datagram that reaches its address, returns what it sends.
  using Node = std::function<Outbox(const Address& from, const p2p::wire::Bytes& data, int64_t nowUs)>;
  struct Delivery {
    Address from;
    Address to;
    p2p::wire::Bytes data;
  };

  explicit SimNet(p2p::server::ServerConfig config = {}, int64_t delayUs = 10 * kSimMs) : delayUs_(delayUs) {
    keys_ = p2p::wire::newBoxKeyPair();
    p2p::internal::setServerPublicKey(keys_.publicKey);
    config.secretKey = keys_.secretKey;
    config.log = [this](const std::string& line) { log.push_back(line); };
    server_ = p2p::server::Server::createDetached(std::move(config));
  }
  ~SimNet() {
    endpoints_.clear();  // before the server key is wiped
    p2p::wire::wipe(keys_.secretKey);
  }

  static Address serverAddress() { return simAddress(198, 51, 100, 1, 32100); }
  p2p::server::Server& server() { return *server_; }
  int64_t now() const { return nowUs_; }

  std::shared_ptr<p2p::transport::Endpoint> addEndpoint(const Address& self) {
    auto ep = p2p::transport::Endpoint::openSimulated(self, {serverAddress()});
    endpoints_[key(self)] = ep;
    return ep;
  }
  void addNode(const Address& self, Node node) { nodes_[key(self)] = std::move(node); }

  // Sends `data` from `from` (any address: a spoofed source is as easy as a real one).
  void send(const Address& from, const Address& to, p2p::wire::Bytes data, int64_t extraDelayUs = 0) {
    queue_.push(Pending{nowUs_ + delayUs_ + extraDelayUs, sequence_++, Delivery{from, to, std::move(data)}});
  }
  // Runs the network until `untilUs` (absolute virtual time).
  void runUntil(int64_t untilUs) {
    while (nowUs_ < untilUs) {
      int64_t next = untilUs;
      if (!queue_.empty()) next = std::min(next, queue_.top().atUs);
      for (auto& [k, ep] : endpoints_) next = std::min(next, ep->nextWakeUs(nowUs_));
      nowUs_ = std::max(next, nowUs_ + 100);  // timers due now run in the next step
      while (!queue_.empty() && queue_.top().atUs <= nowUs_) {
        Delivery d = queue_.top().delivery;
        queue_.pop();
        deliver(d);
      }
      for (auto& [k, ep] : endpoints_) sendAll(ep->localAddress(), ep->runTimers(nowUs_));
    }
  }
  void runFor(int64_t us) { runUntil(nowUs_ + us); }
  // Runs until `done` holds or `limitUs` passes; true when it held.
  bool runWhile(const std::function<bool()>& notDone, int64_t limitUs) {
    const int64_t end = nowUs_ + limitUs;
    while (notDone() && nowUs_ < end) runFor(kSimMs);
    return !notDone();
  }

  // Sees every datagram as it arrives; returns false to drop it there.
  std::function<bool(const Delivery&)> tap;
  // Every datagram that arrived somewhere (after the tap let it through).
  std::vector<Delivery> delivered;
  std::vector<std::string> log;

  size_t bytesArrivedAt(const Address& to) const {
    size_t total = 0;
    for (const auto& d : delivered)
      if (d.to == to) total += d.data.size();
    return total;
  }

 private:
  struct Pending {
    int64_t atUs;
    uint64_t sequence;
    Delivery delivery;
    bool operator>(const Pending& o) const { return atUs != o.atUs ? atUs > o.atUs : sequence > o.sequence; }
  };
  static uint64_t key(const Address& a) { return (uint64_t{a.ip} << 16) | a.port; }

  void sendAll(const Address& from, const Outbox& out) {
    for (const auto& [to, data] : out) send(from, to, data);
  }
  void deliver(const Delivery& d) {
    if (tap && !tap(d)) return;
    delivered.push_back(d);
    if (d.to == serverAddress()) return sendAll(d.to, server_->handleDatagram(d.from, d.data, nowUs_));
    if (const auto ep = endpoints_.find(key(d.to)); ep != endpoints_.end())
      return sendAll(d.to, ep->second->handleDatagram(d.from, d.data, nowUs_));
    if (const auto node = nodes_.find(key(d.to)); node != nodes_.end())
      sendAll(d.to, node->second(d.from, d.data, nowUs_));
  }

  const int64_t delayUs_;
  int64_t nowUs_ = kSimStartUs;
  uint64_t sequence_ = 0;
  p2p::wire::BoxKeyPair keys_;
  std::unique_ptr<p2p::server::Server> server_;
  std::map<uint64_t, std::shared_ptr<p2p::transport::Endpoint>> endpoints_;
  std::map<uint64_t, Node> nodes_;
  std::priority_queue<Pending, std::vector<Pending>, std::greater<>> queue_;
};

}  // namespace p2ptest

#endif  // VOXA_TESTS_P2P_SIM_NET_H
