/*
 * Stands in for the transport by defining P2P_Read and P2P_Write over one process-wide record
 * guarded by a mutex. Tests queue read steps for a session and channel; each P2P_Read takes the
 * oldest, while P2P_Write stores a copy of its bytes for the test to look at. The record outlives
 * a single test, so resetScriptedTransport has to run before a test that must not see earlier
 * steps, writes or counts.
 */
#include "scripted_p2p.h"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <deque>
#include <map>
#include <mutex>
#include <thread>
#include <utility>

#include "p2p/p2p_api.h"

namespace voxa::testing {
namespace {

struct Transport {
  std::mutex lock;  // guards every field
  std::map<std::pair<int32_t, uint8_t>, std::deque<ReadStep>> reads;
  std::vector<WrittenPacket> writes;
  int32_t writeResult = 0;
  // While this is false P2P_Write ignores writeResult, which lets a test script 0 as a real result
  // and lets the reset leave the old number in place.
  bool writeResultSet = false;
  int readCalls = 0;
};

Transport& transport() {
  static Transport instance;
  return instance;
}

}  // namespace

void resetScriptedTransport() {
  Transport& t = transport();
  std::lock_guard guard(t.lock);
  t.reads.clear();
  t.writes.clear();
  t.writeResultSet = false;
  t.readCalls = 0;
}

void scriptRead(int32_t session, uint8_t channel, ReadStep step) {
  Transport& t = transport();
  std::lock_guard guard(t.lock);
  t.reads[{session, channel}].push_back(std::move(step));
}

void setWriteResult(int32_t result) {
  Transport& t = transport();
  std::lock_guard guard(t.lock);
  t.writeResult = result;
  t.writeResultSet = true;
}

std::vector<WrittenPacket> writtenPackets() {
  Transport& t = transport();
  std::lock_guard guard(t.lock);
  return t.writes;
}

int readCalls() {
  Transport& t = transport();
  std::lock_guard guard(t.lock);
  return t.readCalls;
}

}  // namespace voxa::testing

using voxa::testing::ReadStep;
using voxa::testing::transport;

extern "C" int32_t P2P_Read(int32_t session, uint8_t channel, char* buf, int32_t* size, uint32_t timeoutMs) {
  ReadStep step;
  bool scripted = false;
  {
    // The lock covers only taking the step. The sleeps below run without it, so a slow read holds
    // up neither writes nor the test thread.
    auto& t = transport();
    std::lock_guard guard(t.lock);
    ++t.readCalls;
    auto it = t.reads.find({session, channel});
    if (it != t.reads.end() && !it->second.empty()) {
      step = std::move(it->second.front());
      it->second.pop_front();
      scripted = true;
    }
  }
  if (!scripted) {
    std::this_thread::sleep_for(std::chrono::milliseconds(timeoutMs));
    *size = 0;
    return P2P_ERROR_TIME_OUT;
  }
  if (step.delayMs > 0) std::this_thread::sleep_for(std::chrono::milliseconds(step.delayMs));
  // The step has already left its queue, so bytes beyond the caller's size are dropped: 10
  // scripted bytes read with a size of 4 deliver 4, and the next read starts at the next step.
  const int32_t delivered = std::min<int32_t>(*size, static_cast<int32_t>(step.bytes.size()));
  if (delivered > 0) std::memcpy(buf, step.bytes.data(), static_cast<size_t>(delivered));
  *size = delivered;
  return step.result;
}

extern "C" int32_t P2P_Write(int32_t session, uint8_t channel, const char* buf, int32_t size) {
  auto& t = transport();
  std::lock_guard guard(t.lock);
  const auto* bytes = reinterpret_cast<const uint8_t*>(buf);
  t.writes.push_back({session, channel, std::vector<uint8_t>(bytes, bytes + size)});
  return t.writeResultSet ? t.writeResult : size;
}
