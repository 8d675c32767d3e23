// The session ids a device listener was invited to, remembered by time: an id is refused while it
// is remembered, from its Invite until `keepUs` after its session ended, so neither a repeated nor
// a replayed Invite can open a session again under a key that was used before. Long enough to
// outlive both the server's repeats of an Invite (a connect time-out) and the registration cookies
// an Invite may carry. Pure logic; the owner's lock guards it.
#ifndef VOXA_P2P_TRANSPORT_INVITE_MEMORY_H
#define VOXA_P2P_TRANSPORT_INVITE_MEMORY_H

#include <cstddef>
#include <cstdint>
#include <map>
#include <unordered_map>

namespace p2p::transport {

class InviteMemory {
 public:
  InviteMemory(int64_t keepUs, size_t capacity) : keepUs_(keepUs), capacity_(capacity) {}

  // An Invite for `id` at nowUs: true when the id is new (it is remembered from now on); false when
  // it is remembered. When the memory is full, the id that would be forgotten soonest among those
  // whose session never heard anything authentic gives way (Invites nobody follows up push out
  // only each other; a replay of such an Invite finds nothing of the session's own to replay);
  // when every id was used, the new one is refused (forgetting a used id is not safe).
  bool admit(uint64_t id, int64_t nowUs) {
    expire(nowUs);
    if (ids_.contains(id)) return false;
    if (ids_.size() >= capacity_ && !forgetOldestUnused()) return false;
    remember(id, nowUs);
    return true;
  }
  // The session `id` heard something authentic: its id is never pushed out before its time.
  void markUsed(uint64_t id) {
    if (const auto it = ids_.find(id); it != ids_.end()) it->second.used = true;
  }
  // Whether `id` is remembered at nowUs (an Invite for it would be refused).
  bool remembers(uint64_t id, int64_t nowUs) {
    expire(nowUs);
    return ids_.contains(id);
  }
  // The session `id` ended (or was given up) at nowUs: refused for keepUs from now.
  void ended(uint64_t id, int64_t nowUs) {
    expire(nowUs);
    remember(id, nowUs);
  }
  size_t size() const { return ids_.size(); }

 private:
  void remember(uint64_t id, int64_t nowUs) {
    bool used = false;
    if (const auto it = ids_.find(id); it != ids_.end()) {
      byTime_.erase(it->second.at);
      used = it->second.used;
    }
    ids_[id] = Entry{byTime_.emplace(nowUs + keepUs_, id), used};
  }
  bool forgetOldestUnused() {
    for (auto at = byTime_.begin(); at != byTime_.end(); ++at) {
      if (ids_.at(at->second).used) continue;
      ids_.erase(at->second);
      byTime_.erase(at);
      return true;
    }
    return false;
  }
  void expire(int64_t nowUs) {
    while (!byTime_.empty() && byTime_.begin()->first <= nowUs) {
      ids_.erase(byTime_.begin()->second);
      byTime_.erase(byTime_.begin());
    }
  }

  const int64_t keepUs_;
  const size_t capacity_;
  std::multimap<int64_t, uint64_t> byTime_;  // forget time -> id
  struct Entry {
    std::multimap<int64_t, uint64_t>::iterator at;
    bool used = false;
  };
  std::unordered_map<uint64_t, Entry> ids_;
};

}  // namespace p2p::transport

#endif  // VOXA_P2P_TRANSPORT_INVITE_MEMORY_H
