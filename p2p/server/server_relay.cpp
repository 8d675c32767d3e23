// The relay: session datagrams forwarded only between the two ends of a pairing, and an end's
// move to a new address once it proved the session key there.
#include <sodium.h>

#include <algorithm>

#include "server/server.h"
#include "server/server_limits.h"

namespace p2p::server {

using namespace server_limits;
using wire::MsgType;

void Server::onSessionDatagram(const net::Address& from, std::span<const uint8_t> raw, int64_t nowUs,
                               Outbox& out) {
  const auto id = wire::peekSessionId(raw);
  const auto it = id ? pairings_.find(*id) : pairings_.end();
  if (!config_.relayEnabled || it == pairings_.end()) {
    ++stats_.relayDropped;
    return;
  }
  Pairing& p = it->second;
  // Only between the two ends this server paired: never an open forwarder.
  net::Address to;
  if (from == p.viewer) {
    to = p.device;
  } else if (from == p.device) {
    to = p.viewer;
  } else {
    // Perhaps one end's NAT re-bound, perhaps a stranger: nothing is forwarded from there, but the
    // address is asked to prove the session key (see onRelayRebind).
    ++stats_.relayDropped;
    challengeRebindLocked(it->first, from, raw.size(), nowUs, out);
    return;
  }
  // Until both ends have spoken through the relay, it carries only a set-up's worth of bytes.
  if (!(p.viewerSpoke && p.deviceSpoke)) {
    if (p.unconfirmedBytes + raw.size() > config_.relayBytesUnconfirmed) {
      ++stats_.relayDropped;
      return;
    }
    p.unconfirmedBytes += raw.size();
    (from == p.viewer ? p.viewerSpoke : p.deviceSpoke) = true;
  }
  p.lastActiveUs = nowUs;
  ++stats_.relayed;
  out.emplace_back(to, wire::Bytes(raw.begin(), raw.end()));
}

void Server::challengeRebindLocked(uint64_t id, const net::Address& from, size_t drawnBy, int64_t nowUs,
                                   Outbox& out) {
  wire::RelayChallenge challenge;
  challenge.sessionId = id;
  // Never larger than what drew it, and limited per source: no amplifier, no reflector.
  if (drawnBy < challenge.encode().size() ||
      !rebindLimiter_.take(from.sourceKey(), config_.rebindChallengesPerSecond, config_.rebindChallengeBurst,
                           nowUs))
    return;
  challenge.cookie = cookies_.issue(from, rebindCookieName(id), nowUs);
  ++stats_.rebindChallenges;
  out.emplace_back(from, challenge.encode());
}

void Server::onRelayRebind(const net::Address& from, std::span<const uint8_t> raw, wire::ByteReader& r,
                           int64_t nowUs) {
  const auto rebind = wire::RelayRebind::decode(r);
  if (!rebind) {
    ++stats_.malformed;
    return;
  }
  const auto it = pairings_.find(rebind->sessionId);
  if (it == pairings_.end()) return;
  Pairing& p = it->second;
  const bool device = rebind->role == 1;
  // Late answers to challenges sent before the move change nothing.
  if ((device ? p.device : p.viewer) == from) return;
  const net::Address& other = device ? p.viewer : p.device;
  const bool spent = std::any_of(p.spentRebinds.begin(), p.spentRebinds.end(), [&](const wire::Cookie& c) {
    return sodium_memcmp(c.data(), rebind->cookie.data(), c.size()) == 0;
  });
  // The cookie proves the answer came from the address challenged (and recently), the MAC that
  // its sender holds the session key; a cookie counts once.
  wire::Key relayKey = wire::deriveRelayKey(p.sessionKey);
  const bool authentic = wire::RelayRebind::verify(raw, relayKey);
  wire::wipe(relayKey);
  if (spent || from == other || !cookies_.isFresh(rebind->cookie, from, rebindCookieName(it->first), nowUs) ||
      !authentic) {
    ++stats_.rebindsRefused;
    return;
  }
  p.spentRebinds.push_back(rebind->cookie);
  if (p.spentRebinds.size() > kSpentRebindMemory) p.spentRebinds.erase(p.spentRebinds.begin());
  if (device) {
    p.device = from;
  } else {
    // Repeats of the look-up are known by the viewer's address: keep the entry under the new one.
    pendingLookups_.erase({key(p.viewer), p.nonce});
    p.viewer = from;
    pendingLookups_[{key(from), p.nonce}] = it->first;
  }
  p.lastActiveUs = nowUs;
  ++stats_.rebinds;
  logLocked(std::string("relay re-bound the ") + (device ? "device" : "viewer") + " of a session of " +
                p.did + " to " + from.toString(),
            nowUs);
}

}  // namespace p2p::server
