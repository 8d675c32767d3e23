#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstring>
#include <vector>

#include "net/udp_socket.h"

namespace p2p::net {
namespace {

sockaddr_in toSockaddr(const Address& a) {
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(a.ip);
  sa.sin_port = htons(a.port);
  return sa;
}

Address fromSockaddr(const sockaddr_in& sa) { return Address{ntohl(sa.sin_addr.s_addr), ntohs(sa.sin_port)}; }

// Large kernel buffers absorb the bursts a paced sender still produces at high rates.
void enlargeBuffers(int fd) {
  const int size = 4 << 20;
  setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
  setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &size, sizeof size);
}

}  // namespace

std::string Address::toString() const {
  char text[32];
  std::snprintf(text, sizeof text, "%u.%u.%u.%u:%u", ip >> 24, (ip >> 16) & 0xff, (ip >> 8) & 0xff, ip & 0xff,
                port);
  return text;
}

std::optional<Address> Address::parse(std::string_view text) {
  const size_t colon = text.rfind(':');
  if (colon == std::string_view::npos) return std::nullopt;
  const std::string host(text.substr(0, colon));
  in_addr addr{};
  if (inet_pton(AF_INET, host.c_str(), &addr) != 1) return std::nullopt;
  unsigned port = 0;
  const std::string_view portText = text.substr(colon + 1);
  auto [end, ec] = std::from_chars(portText.data(), portText.data() + portText.size(), port);
  if (ec != std::errc() || end != portText.data() + portText.size() || port > 65535) {
    return std::nullopt;
  }
  return Address{ntohl(addr.s_addr), static_cast<uint16_t>(port)};
}

std::optional<Address> resolve(std::string_view hostPort) {
  if (auto numeric = Address::parse(hostPort)) return numeric;
  const size_t colon = hostPort.rfind(':');
  if (colon == std::string_view::npos) return std::nullopt;
  const std::string host(hostPort.substr(0, colon));
  const std::string port(hostPort.substr(colon + 1));
  addrinfo hints{};
  hints.ai_family = AF_INET;
  hints.ai_socktype = SOCK_DGRAM;
  addrinfo* result = nullptr;
  if (getaddrinfo(host.c_str(), port.c_str(), &hints, &result) != 0 || result == nullptr) return std::nullopt;
  Address a = fromSockaddr(*reinterpret_cast<sockaddr_in*>(result->ai_addr));
  freeaddrinfo(result);
  return a;
}

std::unique_ptr<UdpSocket> UdpSocket::open(Address bindTo) {
  const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) return nullptr;
  enlargeBuffers(fd);
  sockaddr_in sa = toSockaddr(bindTo);
  if (bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
    close(fd);
    return nullptr;
  }
  socklen_t len = sizeof sa;
  getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len);
  return std::unique_ptr<UdpSocket>(new UdpSocket(fd, fromSockaddr(sa)));
}

UdpSocket::~UdpSocket() { close(static_cast<int>(handle_)); }

bool UdpSocket::sendTo(const Address& to, const uint8_t* data, size_t size) {
  sockaddr_in sa = toSockaddr(to);
  for (;;) {
    const ssize_t sent =
        sendto(static_cast<int>(handle_), data, size, 0, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
    if (sent >= 0) return true;
    if (errno != EINTR) return false;
  }
}

int UdpSocket::recvFrom(uint8_t* buf, size_t capacity, Address* from) {
  sockaddr_in sa{};
  socklen_t len = sizeof sa;
  for (;;) {
    const ssize_t got =
        recvfrom(static_cast<int>(handle_), buf, capacity, 0, reinterpret_cast<sockaddr*>(&sa), &len);
    if (got >= 0) {
      *from = fromSockaddr(sa);
      return static_cast<int>(got);
    }
    if (errno == EINTR) continue;
    // Would-block, or an ICMP error reported on the socket: neither carries a datagram.
    if (errno == EAGAIN || errno == EWOULDBLOCK) return -1;
    return -1;
  }
}

uint32_t waitReadable(std::span<UdpSocket* const> sockets, int64_t timeoutUs) {
  std::vector<pollfd> fds(sockets.size());
  for (size_t i = 0; i < sockets.size(); ++i) fds[i] = {static_cast<int>(sockets[i]->handle()), POLLIN, 0};
  timespec ts{};
  timespec* tsp = nullptr;
  if (timeoutUs >= 0) {
    ts.tv_sec = timeoutUs / 1000000;
    ts.tv_nsec = (timeoutUs % 1000000) * 1000;
    tsp = &ts;
  }
  if (ppoll(fds.data(), fds.size(), tsp, nullptr) <= 0) return 0;
  uint32_t mask = 0;
  for (size_t i = 0; i < fds.size(); ++i) {
    if (fds[i].revents != 0) mask |= 1u << i;
  }
  return mask;
}

uint32_t localIpToward(const Address& remote) {
  const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return 0;
  sockaddr_in sa = toSockaddr(remote);
  uint32_t ip = 0;
  if (connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0) {
    socklen_t len = sizeof sa;
    if (getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len) == 0) ip = ntohl(sa.sin_addr.s_addr);
  }
  close(fd);
  return ip;
}

int64_t monotonicMicros() {
  return std::chrono::duration_cast<std::chrono::microseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

}  // namespace p2p::net
