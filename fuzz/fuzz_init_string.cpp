// Fuzzes the transport's initialisation string: any text is decoded; and a list of servers made
// from the input is encoded and must decode to itself.
#include <sodium.h>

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
  return 0;
}
