// A device in a process of its own, for tests that kill it: registers DID with the hex secret,
// prints "ready", then echoes channel 0 of every session it accepts.
//   p2p_test_device INIT_STRING DID SECRET_HEX
#include <cstdio>
#include <cstdlib>
#include <thread>
#include <vector>

#include "p2p/p2p_api.h"

int main(int argc, char** argv) {
  if (argc != 4) return 2;
  uint8_t secret[32];
  for (int i = 0; i < 32; ++i)
    secret[i] = static_cast<uint8_t>(std::strtoul(std::string(argv[3] + 2 * i, 2).c_str(), nullptr, 16));
  if (P2P_Initialize(argv[1]) != 0) return 1;
  const int32_t listener = P2P_Listen_Start(argv[2], secret, 0);
  if (listener < 0) return 1;
  std::printf("ready\n");
  std::fflush(stdout);
  std::vector<std::thread> echoes;
  for (;;) {
    const int32_t session = P2P_Listen_Accept(listener, 1000);
    if (session < 0) continue;
    echoes.emplace_back([session] {
      char buf[4096];
      for (;;) {
        int32_t size = sizeof buf;
        const int32_t rc = P2P_Read(session, 0, buf, &size, 500);
        if (size > 0) P2P_Write(session, 0, buf, size);
        if (rc != 0 && rc != P2P_ERROR_TIME_OUT) break;
      }
    });
  }
}
