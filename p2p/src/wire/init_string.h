// The initialisation string names the rendezvous servers. layout (92 characters):
//   86 letters 'A'-'P', each one nibble (high nibble first) of 43 bytes:
//     byte 0      0x10 | server count (1-7), when every server is IPv4:
//     bytes 1-42  seven slots of IPv4 address (4 bytes) and UDP port (2 bytes), big-endian;
//                 slots after the count are zero
//   or, when a server is IPv6 (older libraries refuse such a string):
//     byte 0      0x20 | server count
//     bytes 1-42  one entry per server, one after the other: family (4 or 6), address (4 or 16
//                 bytes), port (2 bytes), big-endian; zero after the last. So two IPv6 servers,
//                 or one and up to three IPv4 ones, fit.
//   ':'
//   5 characters of the RFC 4648 base-32 alphabet: the first 25 bits of a BLAKE2b hash over the
//   43 bytes, so a mistyped or edited string is refused.
#ifndef VOXA_P2P_WIRE_INIT_STRING_H
#define VOXA_P2P_WIRE_INIT_STRING_H

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "net/udp_socket.h"

namespace p2p::wire {

constexpr size_t kMaxInitServers = 7;

// Encodes 1-7 servers; nullopt for an empty or too long list, a server without address or port,
// or IPv6 servers that do not fit.
std::optional<std::string> encodeInitString(const std::vector<net::Address>& servers);
// Decodes a string made by encodeInitString; nullopt when malformed or its check fails.
std::optional<std::vector<net::Address>> decodeInitString(std::string_view text);

}  // namespace p2p::wire

#endif  // VOXA_P2P_WIRE_INIT_STRING_H
