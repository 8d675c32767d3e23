// A scripted in-memory stand-in for the transport's read and write calls, for tests of the layers
// above it. Sessions are plain numbers; each read takes the next scripted step of its channel.
#pragma once

#include <cstdint>
#include <vector>

namespace voxa::testing {

struct ReadStep {
  int32_t result = 0;          // what P2P_Read returns
  std::vector<uint8_t> bytes;  // delivered into the caller's buffer (cut to the size asked)
  uint32_t delayMs = 0;        // time the call takes before returning
};

struct WrittenPacket {
  int32_t session;
  uint8_t channel;
  std::vector<uint8_t> bytes;
};

// Test thread. Forgets every script and write.
void resetScriptedTransport();

// Test thread. Appends a step to the reads of (session, channel). A read with no step left waits
// its full time-out and returns -3 with nothing delivered.
void scriptRead(int32_t session, uint8_t channel, ReadStep step);

// Test thread. The result that P2P_Write returns from now on (default: the byte count).
void setWriteResult(int32_t result);

// Test thread. Every P2P_Write so far, in order.
std::vector<WrittenPacket> writtenPackets();

// Test thread. How many P2P_Read calls were made.
int readCalls();

}  // namespace voxa::testing
