// Fuzzes the transport's initialisation string: any text is decoded; and lists of servers made
// from the input (IPv4 only, and of either family) are encoded and must decode to themselves.
#include <sodium.h>

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>
#include <vector>

#include "wire/init_string.h"

using namespace p2p;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const bool ready = sodium_init() >= 0;
  if (!ready) std::abort();
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  if (const auto servers = wire::decodeInitString(text)) {
    if (servers->empty() || servers->size() > wire::kMaxInitServers) std::abort();
  }

  std::vector<net::Address> servers;
  for (size_t at = 0; at + 6 <= size && servers.size() <= wire::kMaxInitServers; at += 6) {
    const uint32_t ip = static_cast<uint32_t>(data[at]) << 24 | static_cast<uint32_t>(data[at + 1]) << 16 |
                        static_cast<uint32_t>(data[at + 2]) << 8 | data[at + 3];
    servers.push_back(net::Address{ip, static_cast<uint16_t>(data[at + 4] << 8 | data[at + 5])});
  }
  if (const auto encoded = wire::encodeInitString(servers)) {
    const auto decoded = wire::decodeInitString(*encoded);
    if (!decoded || *decoded != servers) std::abort();
  }

  // Entries of either family: an odd first byte starts 16 address bytes and a port, an even one
  // 4 and a port.
  std::vector<net::Address> mixed;
  for (size_t at = 0; at < size && mixed.size() <= wire::kMaxInitServers;) {
    const bool v6 = data[at] & 1;
    const size_t need = 1 + (v6 ? 16 : 4) + 2;
    if (at + need > size) break;
    const uint8_t* p = data + at + 1;
    const size_t ipSize = v6 ? 16 : 4;
    const uint16_t port = static_cast<uint16_t>(p[ipSize] << 8 | p[ipSize + 1]);
    if (v6) {
      std::array<uint8_t, 16> bytes{};
      std::copy_n(p, 16, bytes.begin());
      mixed.push_back(net::Address::fromIp6(bytes, port));
    } else {
      const uint32_t ip = static_cast<uint32_t>(p[0]) << 24 | static_cast<uint32_t>(p[1]) << 16 |
                          static_cast<uint32_t>(p[2]) << 8 | p[3];
      mixed.push_back(net::Address{ip, port});
    }
    at += need;
  }
  if (const auto encoded = wire::encodeInitString(mixed)) {
    if (encoded->size() != 92) std::abort();
    const auto decoded = wire::decodeInitString(*encoded);
    if (!decoded || *decoded != mixed) std::abort();
  }
  return 0;
}
