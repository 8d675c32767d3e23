// Paced one-way streams through a relay, measured: every datagram carries its sequence number and
// send time, so the receiving end gives delivery delay and loss, and the relay process's CPU is
// read from /proc over the same window.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <vector>

#include "scale/loopback_socket.h"

namespace voxa::bench {

constexpr size_t kStreamDatagramBytes = 1200;

// Strips the relay's framing from what arrived: the bytes as the sender wrote them (copied into
// `scratch` when they are not a part of `arrived`), or nullopt for a datagram that is not one of
// the stream's. Called on the receiving thread only.
using Unwrap = std::function<std::optional<std::span<const uint8_t>>(std::span<const uint8_t> arrived,
                                                                     std::vector<uint8_t>& scratch)>;

struct RelayStream {
  const LoopbackSocket* sender = nullptr;
  Endpoint4 target;             // where the sender sends (the relay)
  std::vector<uint8_t> prefix;  // the relay's framing the sender writes first (e.g. a session header)
  const LoopbackSocket* receiver = nullptr;
  Unwrap unwrap;  // empty: the datagram arrives as sent
};

struct StreamPlan {
  double mbpsEach = 4;
  double warmupSeconds = 1;
  double measureSeconds = 8;
  pid_t relayPid = -1;  // -1: no relay process to account
};

struct StreamFigures {
  uint64_t sent = 0;      // datagrams sent within the measured window
  uint64_t received = 0;  // of those, received
  uint64_t foreign = 0;   // datagrams that were not a stream's (relay control traffic)
  std::vector<double> delaysMs;
  double windowSeconds = 0;
  double relayCpuSeconds = 0;  // utime + stime of the relay over the window
  double deliveredMbps() const {
    return windowSeconds > 0 ? static_cast<double>(received) * kStreamDatagramBytes * 8 / windowSeconds / 1e6
                             : 0;
  }
  double lossPercent() const {
    return sent > 0 ? 100.0 * static_cast<double>(sent - std::min(received, sent)) / static_cast<double>(sent)
                    : 0;
  }
};

// Runs every stream at plan.mbpsEach (one pacing thread for all senders, one receiving thread
// polling all receivers) through warm-up and the measured window, then waits for stragglers.
StreamFigures runStreams(const std::vector<RelayStream>& streams, const StreamPlan& plan);

}  // namespace voxa::bench
