// A simulated network for connection set-up on a virtual clock: the rendezvous server (driven
// through handleDatagram), simulated endpoints (no sockets, no I/O thread) and hand-written nodes
// (attackers) exchange datagrams with a fixed one-way delay, optionally through NATs and with
// random loss. Everything runs on the calling thread; a test advances time and looks at what
// arrived where.
#ifndef VOXA_TESTS_P2P_SIM_NET_H
#define VOXA_TESTS_P2P_SIM_NET_H

#include <sodium.h>

#include <algorithm>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <queue>
#include <random>
#include <set>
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

constexpr Address simAddress(uint8_t a, uint8_t b, uint8_t c, uint8_t d, uint16_t port) {
  return Address{(uint32_t{a} << 24) | (uint32_t{b} << 16) | (uint32_t{c} << 8) | d, port};
}

// The kinds of NAT in front of a host: how a public port is chosen for an inside address
// (mapping) and what from outside may come in through it (filtering).
enum class NatKind {
  kFullCone,           // one port for every destination; anyone may send to it
  kAddressRestricted,  // one port; only hosts (any port) it sent to may answer
  kPortRestricted,     // one port; only the exact addresses it sent to may answer
  kSymmetric,          // a port per destination; only that destination may answer
  kSymmetricOpen,      // a port per destination; anyone may send to it (rare, but seen)
};

inline const char* natName(NatKind kind) {
  switch (kind) {
    case NatKind::kFullCone:
      return "full_cone";
    case NatKind::kAddressRestricted:
      return "address_restricted";
    case NatKind::kPortRestricted:
      return "port_restricted";
    case NatKind::kSymmetric:
      return "symmetric";
    case NatKind::kSymmetricOpen:
      return "symmetric_open";
  }
  return "?";
}

// One NAT with one host behind it; mappings never expire (set-up is short).
class SimNat {
 public:
  SimNat(NatKind kind, const Address& inside, uint32_t publicIp)
      : kind_(kind), inside_(inside), ip_(publicIp) {}

  const Address& inside() const { return inside_; }
  uint32_t publicIp() const { return ip_; }

  // The inside host sends to `to`: the public address the datagram leaves from.
  Address outbound(const Address& to) {
    const bool perDestination = kind_ == NatKind::kSymmetric || kind_ == NatKind::kSymmetricOpen;
    const uint64_t mappingKey = perDestination ? key(to) : 0;
    auto it = mappings_.find(mappingKey);
    if (it == mappings_.end()) it = mappings_.emplace(mappingKey, Mapping{nextPort_++, {}}).first;
    it->second.sentTo.insert(key(to));
    return Address{ip_, it->second.port};
  }
  // A datagram from `from` reaches public address `at`: the inside address it is let in to, or
  // nullopt when no mapping has that port or the filter drops it.
  std::optional<Address> inbound(const Address& from, const Address& at) const {
    for (const auto& [k, mapping] : mappings_) {
      if (mapping.port != at.port) continue;
      if (kind_ == NatKind::kFullCone || kind_ == NatKind::kSymmetricOpen) return inside_;
      for (const uint64_t sent : mapping.sentTo) {
        const bool sameHost = (sent >> 16) == from.ip;
        if (kind_ == NatKind::kAddressRestricted ? sameHost : sent == key(from)) return inside_;
      }
      return std::nullopt;
    }
    return std::nullopt;
  }

  static uint64_t key(const Address& a) { return (uint64_t{a.ip} << 16) | a.port; }

 private:
  struct Mapping {
    uint16_t port;
    std::set<uint64_t> sentTo;
  };
  const NatKind kind_;
  const Address inside_;
  const uint32_t ip_;
  uint16_t nextPort_ = 20000;
  std::map<uint64_t, Mapping> mappings_;  // by destination (per-destination kinds) or all at 0
};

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
  // Puts a NAT of `kind` with public IPv4 address `publicIp` in front of `inside` (an endpoint or
  // node): what it sends leaves from a mapped public address, and what reaches that address is let
  // in by the NAT's filter only.
  void addNat(NatKind kind, const Address& inside, uint32_t publicIp) {
    nats_.emplace(publicIp, SimNat(kind, inside, publicIp));
  }
  // Loses each datagram with probability `rate`, from a generator seeded with `seed` (repeatable).
  void setLoss(double rate, uint32_t seed) {
    lossRate_ = rate;
    random_.seed(seed);
  }

  // Sends `data` from `from` (any address: a spoofed source is as easy as a real one).
  // From a host behind a NAT it leaves from the NAT's mapping toward `to`.
  void send(const Address& from, const Address& to, p2p::wire::Bytes data, int64_t extraDelayUs = 0) {
    Address source = from;
    for (auto& [ip, nat] : nats_)
      if (nat.inside() == from) source = nat.outbound(to);
    queue_.push(
        Pending{nowUs_ + delayUs_ + extraDelayUs, sequence_++, Delivery{source, to, std::move(data)}});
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
  size_t lost = 0;         // datagrams the random loss took
  size_t natFiltered = 0;  // datagrams a NAT let not in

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
    if (lossRate_ > 0 && std::uniform_real_distribution<double>(0, 1)(random_) < lossRate_) {
      ++lost;
      return;
    }
    if (tap && !tap(d)) return;
    delivered.push_back(d);
    Address to = d.to;
    if (const auto nat = nats_.find(d.to.ip); nat != nats_.end()) {
      const auto inside = nat->second.inbound(d.from, d.to);
      if (!inside) {
        ++natFiltered;
        return;
      }
      to = *inside;
    }
    if (to == serverAddress()) return sendAll(to, server_->handleDatagram(d.from, d.data, nowUs_));
    if (const auto ep = endpoints_.find(key(to)); ep != endpoints_.end())
      return sendAll(to, ep->second->handleDatagram(d.from, d.data, nowUs_));
    if (const auto node = nodes_.find(key(to)); node != nodes_.end())
      sendAll(to, node->second(d.from, d.data, nowUs_));
  }

  const int64_t delayUs_;
  int64_t nowUs_ = kSimStartUs;
  uint64_t sequence_ = 0;
  p2p::wire::BoxKeyPair keys_;
  std::unique_ptr<p2p::server::Server> server_;
  std::map<uint64_t, std::shared_ptr<p2p::transport::Endpoint>> endpoints_;
  std::map<uint64_t, Node> nodes_;
  std::map<uint32_t, SimNat> nats_;  // by public IPv4 address
  double lossRate_ = 0;
  std::mt19937 random_;
  std::priority_queue<Pending, std::vector<Pending>, std::greater<>> queue_;
};

}  // namespace p2ptest

#endif  // VOXA_TESTS_P2P_SIM_NET_H
