// Receive-side memory of all sessions of a process together. Each session's window bounds what
// one peer can make us hold; this bounds their sum, so many sessions (256 at 18 MiB each would be
// 4.6 GiB) cannot add up to more than the process can keep. Thread-safe: sessions of different
// endpoints charge it under different locks.
#ifndef VOXA_P2P_TRANSPORT_RECEIVE_BUDGET_H
#define VOXA_P2P_TRANSPORT_RECEIVE_BUDGET_H

#include <atomic>
#include <cstddef>
#include <cstdint>

namespace p2p::transport {

class ReceiveBudget {
 public:
  explicit ReceiveBudget(size_t limit) : limit_(limit) {}
  // Any thread: whether `bytes` more fit now (sessions charging at the same moment may overshoot
  // by a datagram each).
  bool fits(size_t bytes) const { return used_.load(std::memory_order_relaxed) + bytes <= limit_; }
  // Any thread: charges (positive) or releases (negative) bytes.
  void adjust(int64_t delta) { used_.fetch_add(static_cast<size_t>(delta), std::memory_order_relaxed); }
  size_t used() const { return used_.load(std::memory_order_relaxed); }
  size_t limit() const { return limit_; }

 private:
  const size_t limit_;
  std::atomic<size_t> used_{0};
};

// The budget every session of this process charges: 256 MiB.
ReceiveBudget& processReceiveBudget();

}  // namespace p2p::transport

#endif  // VOXA_P2P_TRANSPORT_RECEIVE_BUDGET_H
