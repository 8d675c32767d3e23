// The platform seam of the transport: dual-stack UDP sockets, waiting for readability and a
// monotonic clock. Everything above this header is portable; only udp_socket_posix.cpp touches the OS.
#ifndef VOXA_P2P_NET_UDP_SOCKET_H
#define VOXA_P2P_NET_UDP_SOCKET_H

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace p2p::net {

// A UDP endpoint of either family. IPv4 keeps its address in `ip` (host byte order); an IPv6
// address is `ip6` with `v6` set and `ip` 0. An IPv4-mapped IPv6 address (::ffff:a.b.c.d) is
// always held as the IPv4 address it maps, so both spellings of one host compare equal.
struct Address {
  uint32_t ip = 0;
  uint16_t port = 0;
  bool v6 = false;
  std::array<uint8_t, 16> ip6{};

  bool operator==(const Address&) const = default;
  bool isSet() const { return port != 0; }
  bool isV6() const { return v6; }
  // The same host (family and address), whatever the port.
  bool sameHost(const Address& other) const { return v6 == other.v6 && ip == other.ip && ip6 == other.ip6; }
  // The source a limit per sender counts: the IPv4 address, or the /64 prefix of an IPv6 one
  // (one subscriber's share). The two only meet in ::/32, which holds no routable address.
  uint64_t sourceKey() const;
  // No host: 0.0.0.0 or ::.
  bool isAnyHost() const { return ip == 0 && ip6 == std::array<uint8_t, 16>{}; }
  // The host without the port: "a.b.c.d", or "[v6]" in the RFC 5952 form.
  std::string hostText() const;
  // "a.b.c.d:port" or "[v6]:port".
  std::string toString() const;
  // Parses "a.b.c.d:port" or "[v6]:port" (numeric only, port 0-65535); nullopt when malformed.
  static std::optional<Address> parse(std::string_view text);
  // An IPv6 address from its 16 bytes; an IPv4-mapped one becomes the IPv4 address.
  static Address fromIp6(const std::array<uint8_t, 16>& bytes, uint16_t port);
};

constexpr uint32_t kLoopback = 0x7f000001;
// ::1 on `port`.
Address ipv6Loopback(uint16_t port);

// Resolves "host:port", "[v6]:port" or "name:port" (IPv4 preferred for a name that has both);
// nullopt when it cannot.
std::optional<Address> resolve(std::string_view hostPort);

// A non-blocking UDP socket. Dual-stack where the host has IPv6 (an IPv6 socket that also carries
// IPv4 as mapped addresses), so one socket reaches peers of either family; IPv4 only otherwise. Not
// thread-safe except sendTo, which any thread may call.
class UdpSocket {
 public:
  // Opens and binds a socket to `bindTo` (port 0: any free port; 0.0.0.0 or ::: every address of
  // both families); nullptr on failure.
  static std::unique_ptr<UdpSocket> open(Address bindTo);
  ~UdpSocket();
  UdpSocket(const UdpSocket&) = delete;
  UdpSocket& operator=(const UdpSocket&) = delete;

  // Sends one datagram; false when the OS refused it (the datagram is then lost, like on the wire).
  bool sendTo(const Address& to, const uint8_t* data, size_t size);
  // Receives one datagram into buf; returns its size, or -1 when none is waiting.
  int recvFrom(uint8_t* buf, size_t capacity, Address* from);
  // The bound address (no host when bound to any).
  Address localAddress() const { return local_; }
  intptr_t handle() const { return handle_; }

 private:
  UdpSocket(intptr_t handle, int family, Address local) : handle_(handle), family_(family), local_(local) {}
  intptr_t handle_;
  int family_;  // the OS's address family of the socket
  Address local_;
};

// Blocks until one of `sockets` is readable or `timeoutUs` passed (negative: no limit). Returns a
// bit mask of the readable sockets (bit i for sockets[i]); 0 on time-out.
uint32_t waitReadable(std::span<UdpSocket* const> sockets, int64_t timeoutUs);

// The local address (port 0) this host would send from to reach `remote`; no host when unknown.
Address localAddressToward(const Address& remote);

// Microseconds of a monotonic clock.
int64_t monotonicMicros();

}  // namespace p2p::net

#endif  // VOXA_P2P_NET_UDP_SOCKET_H
