/*
 * Moves datagrams between one UDP socket and its owner in rounds: swap the socket if asked, wait
 * for traffic, a wake-up or the owner's deadline, read a batch, let the owner handle it under its
 * lock, then send its answers unlocked. Other threads steer the rounds through atomic flags plus a
 * byte sent to a loopback waker socket, which ends the wait.
 */
#include "net/socket_loop.h"

#include <algorithm>

namespace p2p::net {
namespace {

// Holds the owner's lock for one scope.
class OwnerLock {
 public:
  explicit OwnerLock(LoopOwner& owner) : owner_(owner) { owner_.lockOwner(); }
  ~OwnerLock() { owner_.unlockOwner(); }
  OwnerLock(const OwnerLock&) = delete;
  OwnerLock& operator=(const OwnerLock&) = delete;

 private:
  LoopOwner& owner_;
};

}  // namespace

std::unique_ptr<SocketLoop> SocketLoop::create(std::unique_ptr<UdpSocket> socket, LoopOwner& owner,
                                               size_t maxDatagram) {
  if (!socket) return nullptr;
  auto waker = UdpSocket::open(Address{kLoopback, 0});
  if (!waker) return nullptr;
  return std::unique_ptr<SocketLoop>(new SocketLoop(std::move(socket), std::move(waker), owner, maxDatagram));
}

// The buffer has one byte to spare because a receive cuts longer datagrams to the buffer's size:
// with a limit of 1500, a result of 1501 shows that the datagram was too long.
SocketLoop::SocketLoop(std::unique_ptr<UdpSocket> socket, std::unique_ptr<UdpSocket> waker, LoopOwner& owner,
                       size_t maxDatagram)
    : socket_(std::move(socket)),
      waker_(std::move(waker)),
      owner_(owner),
      maxDatagram_(maxDatagram),
      buffer_(maxDatagram + 1) {}

SocketLoop::~SocketLoop() {
  stop();
  if (thread_.joinable()) thread_.join();
}

void SocketLoop::start() {
  thread_ = std::thread([this] { run(); });
}

void SocketLoop::stop() {
  // Set before the byte goes out, so the loop that it wakes sees the flag.
  stop_ = true;
  const uint8_t byte = 0;
  waker_->sendTo(waker_->localAddress(), &byte, 1);
}

void SocketLoop::wake() {
  if (wakePending_.exchange(true)) return;
  const uint8_t byte = 0;
  waker_->sendTo(waker_->localAddress(), &byte, 1);
}

void SocketLoop::requestRebind() {
  rebindRequested_ = true;
  wake();
}

void SocketLoop::sendLocked(const Datagrams& out) {
  for (const auto& [to, data] : out) socket_->sendTo(to, data.data(), data.size());
}

void SocketLoop::run() {
  while (!stop_) {
    rebindIfRequested();
    const bool readable = waitForWork();
    const size_t oversized = readable ? receiveBatch() : 0;
    // Otherwise the owner would be handed the previous round's datagrams again.
    if (!readable) inbox_.clear();
    serviceAndSend(oversized);
  }
}

void SocketLoop::rebindIfRequested() {
  // The request is used up even if opening fails; the old socket then stays in use.
  if (!rebindRequested_.exchange(false)) return;
  auto fresh = UdpSocket::open(Address{0, 0});
  if (!fresh) return;
  {
    OwnerLock lock(owner_);
    socket_.swap(fresh);
  }
  // The old socket closes here, outside the lock.
}

bool SocketLoop::waitForWork() {
  UdpSocket* const sockets[] = {socket_.get(), waker_.get()};
  const int64_t now = monotonicMicros();
  int64_t wakeUs;
  {
    OwnerLock lock(owner_);
    wakeUs = owner_.nextWakeLocked(now);
  }
  // A deadline already past becomes 0, since a negative time-out would wait without limit.
  const uint32_t ready = waitReadable(sockets, std::max<int64_t>(0, wakeUs - now));
  if (ready & 2) {
    // Cleared before draining: in the other order, a wake() between the two would send no byte and
    // be lost.
    wakePending_ = false;
    Address from;
    while (waker_->recvFrom(buffer_.data(), buffer_.size(), &from) >= 0) {
    }
  }
  return (ready & 1) != 0;
}

size_t SocketLoop::receiveBatch() {
  inbox_.clear();
  size_t oversized = 0;
  Address from;
  int n;
  while (inbox_.size() < kMaxBatch && (n = socket_->recvFrom(buffer_.data(), buffer_.size(), &from)) >= 0) {
    // Longer than any datagram the owner takes: dropped whole, never handled cut short.
    if (static_cast<size_t>(n) > maxDatagram_) {
      ++oversized;
      continue;
    }
    inbox_.emplace_back(from, std::vector<uint8_t>(buffer_.begin(), buffer_.begin() + n));
  }
  return oversized;
}

void SocketLoop::serviceAndSend(size_t oversized) {
  out_.clear();
  {
    OwnerLock lock(owner_);
    owner_.serviceLocked(inbox_, oversized, monotonicMicros(), out_);
  }
  for (const auto& [to, data] : out_) socket_->sendTo(to, data.data(), data.size());
  owner_.afterSend();
}

}  // namespace p2p::net
