// Fuzzes an open session between a real viewer and device (session_harness.h): the input's
// datagrams reach one end sealed under the session's key, so the key exchange on the security
// code (share, confirmation, abort), the re-key and every other session message are reached.
// A target of its own: each input pairs the two ends anew, which costs about 2 ms (some 450 inputs
// a second), far more than the datagram parsers take.
#include <cstddef>
#include <cstdint>

#include "session_harness.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzzing::fuzzOpenSession(data, size);
  return 0;
}
