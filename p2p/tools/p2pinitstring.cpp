// p2pinitstring: makes the transport's 92-character initialisation string from server addresses,
// or shows the servers a string names.
//   p2pinitstring HOST:PORT [HOST:PORT ...]     (1-7 servers: a.b.c.d:port, [v6]:port or a name,
//                                               resolved now, IPv4 preferred)
//   p2pinitstring --decode STRING
#include <sodium.h>

#include <cstdio>
#include <string>
#include <vector>

#include "wire/init_string.h"

int main(int argc, char** argv) {
  if (sodium_init() < 0) return 1;
  if (argc == 3 && std::string(argv[1]) == "--decode") {
    const auto servers = p2p::wire::decodeInitString(argv[2]);
    if (!servers) {
      std::fprintf(stderr, "p2pinitstring: not a valid initialisation string\n");
      return 1;
    }
    for (const auto& s : *servers) std::printf("%s\n", s.toString().c_str());
    return 0;
  }
  if (argc < 2 || argc - 1 > static_cast<int>(p2p::wire::kMaxInitServers)) {
    std::fprintf(stderr,
                 "usage: p2pinitstring HOST:PORT [HOST:PORT ...] (at most %zu)\n"
                 "       p2pinitstring --decode STRING\n",
                 p2p::wire::kMaxInitServers);
    return 2;
  }
  std::vector<p2p::net::Address> servers;
  for (int i = 1; i < argc; ++i) {
    const auto address = p2p::net::resolve(argv[i]);
    if (!address || address->isAnyHost() || address->port == 0) {
      std::fprintf(stderr, "p2pinitstring: cannot resolve %s to an address and port\n", argv[i]);
      return 1;
    }
    servers.push_back(*address);
  }
  const auto text = p2p::wire::encodeInitString(servers);
  if (!text) {
    std::fprintf(stderr,
                 "p2pinitstring: these servers do not fit (at most two IPv6 ones, or one and three IPv4)\n");
    return 1;
  }
  std::printf("%s\n", text->c_str());
  return 0;
}
