// The I/O thread of one UDP socket: waits for datagrams, a wake-up or the owner's next deadline,
// hands what arrived to the owner in bounded batches under the owner's lock, and sends what the
// owner returns once that lock is released. The transport's endpoint and the rendezvous server
// both run on it; everything they decide stays in their own (lock-guarded, clock-fed) code.
#ifndef VOXA_P2P_NET_SOCKET_LOOP_H
#define VOXA_P2P_NET_SOCKET_LOOP_H

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <thread>
#include <utility>
#include <vector>

#include "net/udp_socket.h"

namespace p2p::net {

// Datagrams with the address they came from or go to.
using Datagrams = std::vector<std::pair<Address, std::vector<uint8_t>>>;

// What a SocketLoop drives. Every method is called on the loop's thread.
class LoopOwner {
 public:
  virtual ~LoopOwner() = default;
  // Take and release the lock other threads use for the owner's state. The loop holds it only
  // around the *Locked calls below and while it replaces its socket, never while it sends.
  virtual void lockOwner() = 0;
  virtual void unlockOwner() = 0;
  // Lock held: the monotonic time (microseconds) by which the loop must call serviceLocked even
  // when nothing arrives; nowUs is the loop's clock just before.
  virtual int64_t nextWakeLocked(int64_t nowUs) = 0;
  // Lock held: handles `inbox` in arrival order, then runs what is due at nowUs (read under the
  // lock), and appends what to send to `out`, which the loop sends after releasing the lock.
  // `oversized` counts datagrams dropped unread for being longer than SocketLoop's limit.
  virtual void serviceLocked(const Datagrams& inbox, size_t oversized, int64_t nowUs, Datagrams& out) = 0;
  // Lock not held, after `out` was sent: work that must not run under the lock (calls out of the
  // owner, such as writing log lines).
  virtual void afterSend() {}
};

class SocketLoop {
 public:
  // Datagrams taken from the socket per round before the owner sees them (so timers and sends
  // are not starved by a flood).
  static constexpr size_t kMaxBatch = 256;

  // Takes `socket` and opens the waker; nullptr when the waker cannot be opened. Datagrams longer
  // than maxDatagram are dropped whole. The loop runs once start() or run() is called; `owner`
  // must outlive it.
  static std::unique_ptr<SocketLoop> create(std::unique_ptr<UdpSocket> socket, LoopOwner& owner,
                                            size_t maxDatagram);
  // Stops the loop and joins its thread (never call from the loop's thread).
  ~SocketLoop();
  SocketLoop(const SocketLoop&) = delete;
  SocketLoop& operator=(const SocketLoop&) = delete;

  // Runs the loop on a thread of its own.
  void start();
  // Runs the loop on the calling thread until stop().
  void run();
  // Any thread: the loop ends at its next round (woken at once).
  void stop();
  // Any thread: the loop asks the owner for its next deadline again at once. Wake-ups that come
  // while one is pending are folded into it.
  void wake();
  // Any thread. Test hook: the loop replaces its socket by a new one on another port (under the
  // owner's lock), as when the host's NAT mapping or network changes.
  void requestRebind();

  // The loop's thread, any thread holding the owner's lock, or anyone before the loop runs: the
  // socket's bound address.
  Address localAddressLocked() const { return socket_->localAddress(); }
  // Any thread holding the owner's lock: sends at once, outside the loop's rounds.
  void sendLocked(const Datagrams& out);

 private:
  SocketLoop(std::unique_ptr<UdpSocket> socket, std::unique_ptr<UdpSocket> waker, LoopOwner& owner,
             size_t maxDatagram);
  void rebindIfRequested();
  // Waits until the socket or the waker is readable or the owner's deadline passed; returns
  // whether the socket is readable.
  bool waitForWork();
  // Takes up to kMaxBatch datagrams off the socket into inbox_; counts the oversized ones.
  size_t receiveBatch();
  void serviceAndSend(size_t oversized);

  // Replaced only by the loop's thread under the owner's lock; other threads use it under it.
  std::unique_ptr<UdpSocket> socket_;
  const std::unique_ptr<UdpSocket> waker_;
  LoopOwner& owner_;
  const size_t maxDatagram_;
  std::atomic<bool> stop_{false};
  std::atomic<bool> wakePending_{false};
  std::atomic<bool> rebindRequested_{false};
  // The loop's thread only.
  std::vector<uint8_t> buffer_;
  Datagrams inbox_;
  Datagrams out_;
  std::thread thread_;  // runs run() after start(); joined by the destructor
};

}  // namespace p2p::net

#endif  // VOXA_P2P_NET_SOCKET_LOOP_H
