// Non-blocking UDP sockets bound to one loopback address (any of 127.0.0.0/8, so simulated
// devices and viewers can come from many source addresses), with the kernel buffers the
// benchmark's rates need.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <memory>

namespace voxa::bench {

// An IPv4 address and port in host byte order.
struct Endpoint4 {
  uint32_t ip = 0;
  uint16_t port = 0;
  bool operator==(const Endpoint4&) const = default;
};

constexpr uint32_t kLoopbackIp = 0x7f000001;

// Owned by one thread, except sendTo, which any thread may call.
class LoopbackSocket {
 public:
  // Binds to ip:0 (ip must be in 127.0.0.0/8); nullptr on failure.
  static std::unique_ptr<LoopbackSocket> open(uint32_t ip, int bufferBytes = 1 << 20) {
    if ((ip >> 24) != 127) return nullptr;
    const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) return nullptr;
    setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &bufferBytes, sizeof bufferBytes);
    setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &bufferBytes, sizeof bufferBytes);
    sockaddr_in sa = toSockaddr({ip, 0});
    socklen_t length = sizeof sa;
    if (bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 ||
        getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &length) != 0) {
      close(fd);
      return nullptr;
    }
    return std::unique_ptr<LoopbackSocket>(new LoopbackSocket(fd, {ip, ntohs(sa.sin_port)}));
  }
  ~LoopbackSocket() { close(fd_); }
  LoopbackSocket(const LoopbackSocket&) = delete;
  LoopbackSocket& operator=(const LoopbackSocket&) = delete;

  int fd() const { return fd_; }
  Endpoint4 local() const { return local_; }
  // False when the kernel refused the datagram (it is lost, as on a wire).
  bool sendTo(const Endpoint4& to, const uint8_t* data, size_t size) const {
    const sockaddr_in sa = toSockaddr(to);
    return sendto(fd_, data, size, 0, reinterpret_cast<const sockaddr*>(&sa), sizeof sa) ==
           static_cast<ssize_t>(size);
  }
  // The next waiting datagram's size, or -1 when none waits.
  int recvFrom(uint8_t* buffer, size_t capacity, Endpoint4* from) const {
    sockaddr_in sa{};
    socklen_t length = sizeof sa;
    const ssize_t n = recvfrom(fd_, buffer, capacity, 0, reinterpret_cast<sockaddr*>(&sa), &length);
    if (n < 0) return -1;
    if (from) *from = {ntohl(sa.sin_addr.s_addr), ntohs(sa.sin_port)};
    return static_cast<int>(n);
  }

 private:
  LoopbackSocket(int fd, Endpoint4 local) : fd_(fd), local_(local) {}
  static sockaddr_in toSockaddr(const Endpoint4& e) {
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(e.ip);
    sa.sin_port = htons(e.port);
    return sa;
  }
  int fd_;
  Endpoint4 local_;
};

}  // namespace voxa::bench
