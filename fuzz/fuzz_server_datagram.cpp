// Fuzzes the rendezvous server's datagram entry point alone, so that all of a run goes to it.
// Input: one control byte (bit 0: a look-up gets the server's own address cookie patched in, so
// the fuzzer reaches pairing and the relay behind the address proof), then what fuzzServer takes:
// a source/clock byte and the datagram.
#include <cstddef>
#include <cstdint>

#include "server_harness.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  fuzzing::fuzzServer(data + 1, size - 1, (data[0] & 1) != 0);
  return 0;
}
