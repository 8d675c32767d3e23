// Look-ups and pairings: the viewer's address proof, the caps per DID and per source, the
// answers to viewer and device, and the end of pairings.
#include <sodium.h>

#include "server/server.h"
#include "server/server_limits.h"
#include "transport/eviction.h"

namespace p2p::server {

using namespace server_limits;
using wire::MsgType;

namespace {

// An end that reads no IPv6 addresses is told none: an unset address sends it to the relay, as an
// end it cannot reach directly should go; a TURN server it cannot name is left out.
void clearIpv6(net::Address* a) {
  if (a->isV6()) *a = net::Address{};
}
void clearIpv6(std::optional<wire::TurnGrant>* grant) {
  if (*grant && (*grant)->server.isV6()) grant->reset();
}

}  // namespace

void withoutIpv6(wire::Invite* invite) {
  clearIpv6(&invite->viewerPublic);
  clearIpv6(&invite->viewerLocal);
  clearIpv6(&invite->turn);
}

void withoutIpv6(wire::LookupReply* reply) {
  clearIpv6(&reply->devicePublic);
  clearIpv6(&reply->deviceLocal);
  clearIpv6(&reply->viewerPublic);
  clearIpv6(&reply->turn);
}

net::Address Server::rewriteLocked(const net::Address& a) const {
  const auto it = rewrites_.find(key(a));
  return it == rewrites_.end() ? a : it->second;
}

void Server::answerLookupLocked(uint64_t id, const Pairing& p, Outbox& out) {
  const Registration& reg = registrations_.at(p.did);
  const auto secret = config_.secrets.find(p.did);
  if (secret == config_.secrets.end()) return;
  // Neither side learns the other's addresses when either asked for the relay only.
  const bool relayOnly = ((reg.flags | p.flags) & wire::kFlagRelayOnly) != 0;
  // The device hears first, so it already knows the session when the viewer's probes arrive.
  wire::Invite invite;
  invite.sessionId = id;
  invite.flags = relayOnly ? wire::kFlagRelayOnly : 0;
  // LAN addresses only behind the same public address, the one place they are any use.
  const bool sameLan = p.viewer.sameHost(p.device);
  if (!relayOnly) {
    invite.viewerPublic = p.viewer;
    if (sameLan) invite.viewerLocal = p.viewerLocal;
  }
  invite.did = p.did;
  invite.registration = reg.cookie;
  invite.sessionKey = p.sessionKey;
  invite.turn = grantTurn(config_.turn, id, GrantRole::kDevice);
  if (!(reg.flags & wire::kFlagReadsIpv6)) withoutIpv6(&invite);
  wire::Key inviteKey = wire::deriveInviteKey(secret->second);
  out.emplace_back(p.device, invite.encodeSealed(inviteKey));
  wire::wipe(inviteKey);
  wire::wipe(invite.sessionKey);
  wire::LookupReply reply;
  reply.nonce = p.nonce;
  reply.status = wire::LookupStatus::kFound;
  reply.sessionId = id;
  reply.flags = relayOnly ? wire::kFlagRelayOnly : 0;
  if (!relayOnly) {
    reply.devicePublic = rewriteLocked(p.device);
    if (rewrites_.contains(key(p.device))) {
      reply.deviceLocal = reply.devicePublic;
    } else if (sameLan) {
      reply.deviceLocal = reg.local;
    }
  }
  reply.viewerPublic = p.viewer;
  reply.sessionKey = p.sessionKey;
  reply.turn = grantTurn(config_.turn, id, GrantRole::kViewer);
  if (!(p.flags & wire::kFlagReadsIpv6)) withoutIpv6(&reply);
  if (auto sealed = reply.encodeSealed(p.viewerKey, config_.secretKey); !sealed.empty())
    out.emplace_back(p.viewer, std::move(sealed));
  wire::wipe(reply.sessionKey);
}

void Server::onLookup(const net::Address& from, wire::ByteReader& r, int64_t nowUs, Outbox& out) {
  const auto lookup = wire::Lookup::decode(r);
  if (!lookup) {
    ++stats_.malformed;
    return;
  }
  // Nothing is looked up, paired or charged before the source address has proven itself by
  // echoing a cookie sent to it; the proof is smaller than the look-up, so it amplifies nothing.
  if (!cookies_.isFresh(lookup->cookie, from, lookupCookieName(*lookup), nowUs)) {
    ++stats_.addressProofs;
    wire::LookupReply proof;
    proof.nonce = lookup->nonce;
    proof.status = wire::LookupStatus::kProveAddress;
    proof.cookie = cookies_.issue(from, lookupCookieName(*lookup), nowUs);
    out.emplace_back(from, proof.encodeProof());
    return;
  }
  // A repeat of a pairing already made re-sends the answers (the device's Invite may have been
  // lost), at most every 100 ms, only while a viewer may still be connecting, and never keeps the
  // pairing alive.
  if (const auto pending = pendingLookups_.find({key(from), lookup->nonce});
      pending != pendingLookups_.end()) {
    auto it = pairings_.find(pending->second);
    if (it != pairings_.end() && it->second.did == lookup->did && registrations_.contains(it->second.did) &&
        nowUs - it->second.lastAnswerUs >= kRepeatAnswerUs &&
        nowUs - it->second.createdUs < int64_t{config_.repeatAnswersMs} * kMs) {
      it->second.lastAnswerUs = nowUs;
      answerLookupLocked(it->first, it->second, out);
    }
    return;
  }
  if (!lookupLimiter_.take(from.sourceKey(), config_.lookupsPerSecond, config_.lookupBurst, nowUs)) {
    ++stats_.lookupsRateLimited;
    return;
  }
  ++stats_.lookups;
  const auto reg = registrations_.find(lookup->did);
  if (reg == registrations_.end()) {
    wire::LookupReply reply;
    reply.nonce = lookup->nonce;
    reply.status = wire::LookupStatus::kOffline;
    reply.viewerPublic = from;
    if (auto sealed = reply.encodeSealed(lookup->viewerKey, config_.secretKey); !sealed.empty())
      out.emplace_back(from, std::move(sealed));
    return;
  }
  createPairingLocked(*lookup, from, reg->second, nowUs, out);
}

void Server::createPairingLocked(const wire::Lookup& lookup, const net::Address& from,
                                 const Registration& reg, int64_t nowUs, Outbox& out) {
  if (!admitPairingLocked(lookup.did, from)) {
    ++stats_.pairingsRefused;
    return;
  }
  uint64_t id = 0;
  while (id == 0 || pairings_.contains(id)) randombytes_buf(&id, sizeof id);
  Pairing& p = pairings_[id];
  p.did = lookup.did;
  p.viewer = from;
  p.viewerLocal = lookup.local;
  p.device = reg.address;
  p.viewerKey = lookup.viewerKey;
  p.sessionKey = wire::randomKey();
  p.nonce = lookup.nonce;
  p.flags = lookup.flags & (wire::kFlagRelayOnly | wire::kFlagReadsIpv6);
  p.createdUs = p.lastActiveUs = p.lastAnswerUs = nowUs;
  pendingLookups_[{key(from), lookup.nonce}] = id;
  pairingsByDid_[p.did].push_back(id);
  unusedOrder_.push_back(id);
  expiries_.emplace(pairingDeadline(p), id);
  ++stats_.pairings;
  // Anyone who knows a DID can cause this line: it names neither the DID, nor an address, nor the
  // session, and a source gets only its share of the log.
  logStrangerLocked(
      std::string("pairing made") + ((lookup.flags & wire::kFlagRelayOnly) ? " (relay only)" : ""),
      from.sourceKey(), nowUs);
  answerLookupLocked(id, p, out);
}

bool Server::admitPairingLocked(const std::string& did, const net::Address& from) {
  const auto list = pairingsByDid_.find(did);
  if (list == pairingsByDid_.end()) return admitInTotalLocked();
  // The per-source cap first: a source over it pushes out only its own pairings.
  std::vector<uint64_t> ids;
  std::vector<transport::EvictionCandidate> candidates;
  auto collect = [&](bool sameSource) {
    ids.clear();
    candidates.clear();
    for (uint64_t id : list->second) {
      const Pairing& p = pairings_.at(id);
      if (sameSource && !p.viewer.sameHost(from)) continue;
      ids.push_back(id);
      // A source over its own cap gives up its oldest pairing, used or not (a viewer that
      // connects again and again from one address replaces its closed sessions' pairings).
      candidates.push_back({p.createdUs, !sameSource && p.viewerSpoke && p.deviceSpoke});
    }
  };
  for (const auto& [sameSource, cap] :
       {std::pair{true, config_.maxPairingsPerSourceAndDid}, std::pair{false, config_.maxPairingsPerDid}}) {
    collect(sameSource);
    if (ids.size() < cap) continue;
    const auto victim = transport::oldestUnused(candidates);
    if (!victim) return false;
    ++stats_.pairingsEvicted;
    erasePairingLocked(pairings_.find(ids[*victim]));
    return true;
  }
  return admitInTotalLocked();
}

bool Server::admitInTotalLocked() {
  if (pairings_.size() < config_.maxPairings) return true;
  // Full: the oldest pairing the relay has not carried both ways gives way, so look-ups nobody
  // follows up push out only each other; sessions the relay carries are never cut.
  pruneUnusedOrderLocked();
  if (unusedOrder_.empty()) return false;
  ++stats_.pairingsEvicted;
  erasePairingLocked(pairings_.find(unusedOrder_.front()));
  unusedOrder_.pop_front();
  return true;
}

void Server::pruneUnusedOrderLocked() {
  while (!unusedOrder_.empty()) {
    const auto it = pairings_.find(unusedOrder_.front());
    if (it != pairings_.end() && !(it->second.viewerSpoke && it->second.deviceSpoke)) return;
    unusedOrder_.pop_front();
  }
}

int64_t Server::pairingDeadline(const Pairing& p) const {
  if (p.viewerSpoke && p.deviceSpoke) return p.lastActiveUs + int64_t{config_.pairingIdleMs} * kMs;
  return p.createdUs + int64_t{config_.unusedPairingMs} * kMs;
}

void Server::erasePairingLocked(std::unordered_map<uint64_t, Pairing>::iterator it) {
  Pairing& p = it->second;
  pendingLookups_.erase({key(p.viewer), p.nonce});
  if (const auto list = pairingsByDid_.find(p.did); list != pairingsByDid_.end()) {
    std::erase(list->second, it->first);
    if (list->second.empty()) pairingsByDid_.erase(list);
  }
  wire::wipe(p.sessionKey);
  pairings_.erase(it);
}

}  // namespace p2p::server
