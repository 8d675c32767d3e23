// Small helpers the viewer's benchmarks share.
#pragma once

#include <sys/resource.h>

#include <string>

#include "p2p/testing/test_server.h"

namespace voxa::bench {

// CPU seconds (user + system) used so far by `who` (RUSAGE_SELF or RUSAGE_CHILDREN).
inline double cpuSeconds(int who = RUSAGE_SELF) {
  rusage usage{};
  getrusage(who, &usage);
  return usage.ru_utime.tv_sec + usage.ru_stime.tv_sec +
         (usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

// A device secret as the hexadecimal text devicesim takes on its command line.
inline std::string hex(const p2p::testing::DeviceSecret& secret) {
  static const char* digits = "0123456789abcdef";
  std::string text;
  for (uint8_t b : secret) {
    text += digits[b >> 4];
    text += digits[b & 15];
  }
  return text;
}

}  // namespace voxa::bench
