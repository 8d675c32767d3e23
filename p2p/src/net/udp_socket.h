// The platform seam of the transport: IPv4 UDP sockets, waiting for readability and a monotonic
// clock. Everything above this header is portable; only udp_socket_posix.cpp touches the OS.
#ifndef VOXA_P2P_NET_UDP_SOCKET_H
#define VOXA_P2P_NET_UDP_SOCKET_H

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace p2p::net {

// An IPv4 address and UDP port, both in host byte order.
struct Address {
  uint32_t ip = 0;
  uint16_t port = 0;

  bool operator==(const Address&) const = default;
  bool isSet() const { return port != 0; }
  // "a.b.c.d:port".
  std::string toString() const;
  // Parses "a.b.c.d:port" (numeric only, port 0-65535); nullopt when malformed.
  static std::optional<Address> parse(std::string_view text);
};

constexpr uint32_t kLoopback = 0x7f000001;

// Resolves "host:port" (a name or a dotted address) to an IPv4 address; nullopt when it cannot.
std::optional<Address> resolve(std::string_view hostPort);

// A non-blocking IPv4 UDP socket. Not thread-safe except sendTo, which any thread may call.
class UdpSocket {
 public:
  // Opens and binds a socket to `bindTo` (port 0: any free port); nullptr on failure.
  static std::unique_ptr<UdpSocket> open(Address bindTo);
  ~UdpSocket();
  UdpSocket(const UdpSocket&) = delete;
  UdpSocket& operator=(const UdpSocket&) = delete;

  // Sends one datagram; false when the OS refused it (the datagram is then lost, like on the wire).
  bool sendTo(const Address& to, const uint8_t* data, size_t size);
  // Receives one datagram into buf; returns its size, or -1 when none is waiting.
  int recvFrom(uint8_t* buf, size_t capacity, Address* from);
  // The bound address (ip 0 when bound to any).
  Address localAddress() const { return local_; }
  intptr_t handle() const { return handle_; }

 private:
  UdpSocket(intptr_t handle, Address local) : handle_(handle), local_(local) {}
  intptr_t handle_;
  Address local_;
};

// Blocks until one of `sockets` is readable or `timeoutUs` passed (negative: no limit). Returns a
// bit mask of the readable sockets (bit i for sockets[i]); 0 on time-out.
uint32_t waitReadable(std::span<UdpSocket* const> sockets, int64_t timeoutUs);

// The local IPv4 address this host would send from to reach `remote`; 0 when unknown.
uint32_t localIpToward(const Address& remote);

// Microseconds of a monotonic clock.
int64_t monotonicMicros();

}  // namespace p2p::net

#endif  // VOXA_P2P_NET_UDP_SOCKET_H
