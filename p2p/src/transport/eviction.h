// Caps that keep the newcomer: when a table of pending entries is full, the entry that gives way is
// the oldest one nothing has used yet, so whoever fills the table with entries it never follows
// up only pushes out its own, and an entry in use is never pushed out. Pure logic.
#ifndef VOXA_P2P_TRANSPORT_EVICTION_H
#define VOXA_P2P_TRANSPORT_EVICTION_H

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

namespace p2p::transport {

struct EvictionCandidate {
  int64_t createdUs = 0;
  bool used = false;  // something authentic followed it up: never evicted
};

// The index of the oldest unused candidate; nullopt when every candidate is in use.
inline std::optional<size_t> oldestUnused(std::span<const EvictionCandidate> candidates) {
  std::optional<size_t> oldest;
  for (size_t i = 0; i < candidates.size(); ++i) {
    if (candidates[i].used) continue;
    if (!oldest || candidates[i].createdUs < candidates[*oldest].createdUs) oldest = i;
  }
  return oldest;
}

}  // namespace p2p::transport

#endif  // VOXA_P2P_TRANSPORT_EVICTION_H
