/*
 * Implements the UDP layer on POSIX sockets, keeping one form of address throughout. Where the
 * host allows it, a socket is IPv6 and carries IPv4 as mapped addresses; toSockaddr adds the
 * mapping on the way out and fromSockaddr, through Address::fromIp6, removes it on the way in, so
 * callers see plain IPv4. Text addresses are split and checked by shared helpers, which both the
 * numeric parser and the name look-up use.
 */
#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstring>
#include <vector>

#include "net/udp_socket.h"

namespace p2p::net {
namespace {

// Large enough for either family's socket address.
struct SockAddr {
  sockaddr_storage storage{};
  socklen_t length = 0;
  sockaddr* get() { return reinterpret_cast<sockaddr*>(&storage); }
};

constexpr std::array<uint8_t, 12> kMappedPrefix = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};

// For a socket of `family`: IPv4 addresses go to an IPv6 socket as mapped addresses.
SockAddr toSockaddr(const Address& a, int family) {
  SockAddr out;
  if (family == AF_INET) {
    auto* sa = reinterpret_cast<sockaddr_in*>(&out.storage);
    sa->sin_family = AF_INET;
    sa->sin_addr.s_addr = htonl(a.ip);
    sa->sin_port = htons(a.port);
    out.length = sizeof(sockaddr_in);
    return out;
  }
  auto* sa = reinterpret_cast<sockaddr_in6*>(&out.storage);
  sa->sin6_family = AF_INET6;
  sa->sin6_port = htons(a.port);
  if (a.isV6()) {
    std::memcpy(sa->sin6_addr.s6_addr, a.ip6.data(), 16);
  } else if (a.ip != 0) {
    std::memcpy(sa->sin6_addr.s6_addr, kMappedPrefix.data(), kMappedPrefix.size());
    const uint32_t be = htonl(a.ip);
    std::memcpy(sa->sin6_addr.s6_addr + 12, &be, 4);
  }  // else 0.0.0.0: bind to :: (both families)
  out.length = sizeof(sockaddr_in6);
  return out;
}

Address fromSockaddr(const sockaddr_storage& storage) {
  if (storage.ss_family == AF_INET6) {
    const auto& sa = reinterpret_cast<const sockaddr_in6&>(storage);
    std::array<uint8_t, 16> bytes{};
    std::memcpy(bytes.data(), sa.sin6_addr.s6_addr, 16);
    return Address::fromIp6(bytes, ntohs(sa.sin6_port));
  }
  const auto& sa = reinterpret_cast<const sockaddr_in&>(storage);
  return Address{ntohl(sa.sin_addr.s_addr), ntohs(sa.sin_port)};
}

// Large kernel buffers absorb the bursts a paced sender still produces at high rates.
void enlargeBuffers(int fd) {
  const int size = 4 << 20;
  // The results are ignored on purpose of function: the kernel may grant less, and the socket
  // works with smaller buffers too.
  setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
  setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &size, sizeof size);
}

// An IPv6 socket that carries IPv4 too; -1 when the host has no IPv6.
int openDualStack() {
  const int fd = socket(AF_INET6, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  const int off = 0;
  // Must come before bind. The system's default may be IPv6 only, so it is switched off
  // explicitly; if that fails, the caller falls back to an IPv4 socket.
  if (setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &off, sizeof off) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

// Splits "host:port" or "[host]:port" at the port's colon; false when there is no port.
bool splitHostPort(std::string_view text, std::string* host, std::string_view* port) {
  if (!text.empty() && text.front() == '[') {
    const size_t close = text.find(']');
    // In "[::1]:80" the closing bracket is at index 4, so the host is "::1" and the port text
    // starts at index 6. "[::1]" alone fails, as nothing follows the bracket.
    if (close == std::string_view::npos || close + 1 >= text.size() || text[close + 1] != ':') return false;
    *host = std::string(text.substr(1, close - 1));
    *port = text.substr(close + 2);
    return true;
  }
  const size_t colon = text.rfind(':');
  if (colon == std::string_view::npos || text.find(':') != colon) return false;  // bare IPv6 needs brackets
  *host = std::string(text.substr(0, colon));
  *port = text.substr(colon + 1);
  return true;
}

std::optional<uint16_t> parsePort(std::string_view text) {
  unsigned port = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), port);
  // The end check refuses trailing characters, as in "80x". A number too large for unsigned fails
  // through ec, while 70000 parses and is stopped by the range check.
  if (text.empty() || ec != std::errc() || end != text.data() + text.size() || port > 65535)
    return std::nullopt;
  return static_cast<uint16_t>(port);
}

}  // namespace

Address Address::fromIp6(const std::array<uint8_t, 16>& bytes, uint16_t port) {
  Address a;
  a.port = port;
  if (std::equal(kMappedPrefix.begin(), kMappedPrefix.end(), bytes.begin())) {
    // Bytes 192, 0, 2, 1 become 0xc0000201, the host byte order that `ip` holds.
    a.ip = (uint32_t{bytes[12]} << 24) | (uint32_t{bytes[13]} << 16) | (uint32_t{bytes[14]} << 8) | bytes[15];
    return a;
  }
  a.v6 = true;
  a.ip6 = bytes;
  return a;
}

uint64_t Address::sourceKey() const {
  if (!v6) return ip;
  uint64_t prefix = 0;
  // The first eight bytes, highest first: 2001:db8:1:2::5 gives 0x20010db800010002, as does every
  // other address in that /64.
  for (size_t i = 0; i < 8; ++i) prefix = (prefix << 8) | ip6[i];
  return prefix;
}

Address ipv6Loopback(uint16_t port) {
  std::array<uint8_t, 16> bytes{};
  bytes[15] = 1;
  return Address::fromIp6(bytes, port);
}

std::string Address::hostText() const {
  char text[INET6_ADDRSTRLEN + 2];
  if (!v6) {
    std::snprintf(text, sizeof text, "%u.%u.%u.%u", ip >> 24, (ip >> 16) & 0xff, (ip >> 8) & 0xff, ip & 0xff);
    return text;
  }
  in6_addr addr{};
  std::memcpy(addr.s6_addr, ip6.data(), 16);
  text[0] = '[';
  inet_ntop(AF_INET6, &addr, text + 1, INET6_ADDRSTRLEN);
  return std::string(text) + "]";
}

std::string Address::toString() const { return hostText() + ":" + std::to_string(port); }

std::optional<Address> Address::parse(std::string_view text) {
  std::string host;
  std::string_view portText;
  if (!splitHostPort(text, &host, &portText)) return std::nullopt;
  const auto port = parsePort(portText);
  if (!port) return std::nullopt;
  // front() is valid here: splitHostPort has succeeded, so the text holds at least a colon.
  const bool bracketed = text.front() == '[';
  if (bracketed) {
    in6_addr addr6{};
    if (inet_pton(AF_INET6, host.c_str(), &addr6) != 1) return std::nullopt;
    std::array<uint8_t, 16> bytes{};
    std::memcpy(bytes.data(), addr6.s6_addr, 16);
    return fromIp6(bytes, *port);
  }
  in_addr addr{};
  if (inet_pton(AF_INET, host.c_str(), &addr) != 1) return std::nullopt;
  return Address{ntohl(addr.s_addr), *port};
}

std::optional<Address> resolve(std::string_view hostPort) {
  if (auto numeric = Address::parse(hostPort)) return numeric;
  std::string host;
  std::string_view portText;
  // The port must be a number: "name:http" is refused here, although getaddrinfo could look up the
  // service name.
  if (!splitHostPort(hostPort, &host, &portText) || !parsePort(portText)) return std::nullopt;
  const std::string port(portText);
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_DGRAM;
  addrinfo* result = nullptr;
  if (getaddrinfo(host.c_str(), port.c_str(), &hints, &result) != 0 || result == nullptr) return std::nullopt;
  // IPv4 first: it is the family every server and peer has.
  const addrinfo* chosen = result;
  // The first IPv4 result wins; without one, the first entry of the list stays chosen.
  for (const addrinfo* it = result; it != nullptr; it = it->ai_next) {
    if (it->ai_family == AF_INET) {
      chosen = it;
      break;
    }
  }
  sockaddr_storage storage{};
  // Copied before the list is freed, because `chosen` points into it.
  std::memcpy(&storage, chosen->ai_addr, std::min<size_t>(chosen->ai_addrlen, sizeof storage));
  freeaddrinfo(result);
  return fromSockaddr(storage);
}

std::unique_ptr<UdpSocket> UdpSocket::open(Address bindTo) {
  int fd = openDualStack();
  int family = AF_INET6;
  if (fd < 0) {
    // An IPv4 socket cannot bind an IPv6 address, so there is no fallback for one.
    if (bindTo.isV6()) return nullptr;
    fd = socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    family = AF_INET;
  }
  if (fd < 0) return nullptr;
  enlargeBuffers(fd);
  SockAddr sa = toSockaddr(bindTo, family);
  if (bind(fd, sa.get(), sa.length) != 0) {
    close(fd);
    return nullptr;
  }
  sockaddr_storage bound{};
  socklen_t len = sizeof bound;
  getsockname(fd, reinterpret_cast<sockaddr*>(&bound), &len);
  return std::unique_ptr<UdpSocket>(new UdpSocket(fd, family, fromSockaddr(bound)));
}

UdpSocket::~UdpSocket() { close(static_cast<int>(handle_)); }

bool UdpSocket::sendTo(const Address& to, const uint8_t* data, size_t size) {
  // The family is the socket's own: a local address that is IPv4 may still be a dual-stack socket
  // bound to a mapped address.
  if (to.isV6() && family_ != AF_INET6) return false;
  SockAddr sa = toSockaddr(to, family_);
  for (;;) {
    const ssize_t sent = sendto(static_cast<int>(handle_), data, size, 0, sa.get(), sa.length);
    if (sent >= 0) return true;
    // A signal interrupted the call before anything was sent, so trying again cannot send the
    // datagram twice.
    if (errno != EINTR) return false;
  }
}

int UdpSocket::recvFrom(uint8_t* buf, size_t capacity, Address* from) {
  sockaddr_storage sa{};
  socklen_t len = sizeof sa;
  for (;;) {
    const ssize_t got =
        recvfrom(static_cast<int>(handle_), buf, capacity, 0, reinterpret_cast<sockaddr*>(&sa), &len);
    // 0 is a valid result, an empty datagram, so callers must test for a negative value to find
    // the end. A datagram longer than `capacity` is cut to it without an error.
    if (got >= 0) {
      *from = fromSockaddr(sa);
      return static_cast<int>(got);
    }
    if (errno == EINTR) continue;
    // Would-block, or an ICMP error reported on the socket: neither carries a datagram.
    return -1;
  }
}

uint32_t waitReadable(std::span<UdpSocket* const> sockets, int64_t timeoutUs) {
  std::vector<pollfd> fds(sockets.size());
  for (size_t i = 0; i < sockets.size(); ++i) fds[i] = {static_cast<int>(sockets[i]->handle()), POLLIN, 0};
  timespec ts{};
  timespec* tsp = nullptr;
  if (timeoutUs >= 0) {
    // 1,500,000 microseconds become 1 second and 500,000,000 nanoseconds. ppoll keeps this
    // precision, where poll would round to milliseconds.
    ts.tv_sec = timeoutUs / 1000000;
    ts.tv_nsec = (timeoutUs % 1000000) * 1000;
    tsp = &ts;
  }
  // Errors return 0 as well, including a signal that ends the wait early, so 0 does not prove that
  // the time has passed.
  if (ppoll(fds.data(), fds.size(), tsp, nullptr) <= 0) return 0;
  uint32_t mask = 0;
  for (size_t i = 0; i < fds.size(); ++i) {
    // Counts error events too, which are reported without being asked for; the caller's next
    // recvFrom then collects the pending error. The mask has room for 32 sockets.
    if (fds[i].revents != 0) mask |= 1u << i;
  }
  return mask;
}

Address localAddressToward(const Address& remote) {
  const int family = remote.isV6() ? AF_INET6 : AF_INET;
  const int fd = socket(family, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return Address{};
  SockAddr sa = toSockaddr(remote, family);
  Address local;
  // Connecting a UDP socket sends nothing: it makes the kernel choose a route and with it the
  // source address, which getsockname then reads.
  if (connect(fd, sa.get(), sa.length) == 0) {
    sockaddr_storage bound{};
    socklen_t len = sizeof bound;
    if (getsockname(fd, reinterpret_cast<sockaddr*>(&bound), &len) == 0) local = fromSockaddr(bound);
  }
  close(fd);
  // The port belonged to the temporary socket and means nothing once that is closed.
  local.port = 0;
  return local;
}

int64_t monotonicMicros() {
  // The clock's starting point is arbitrary, so only differences between two readings have a
  // meaning.
  return std::chrono::duration_cast<std::chrono::microseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

}  // namespace p2p::net
