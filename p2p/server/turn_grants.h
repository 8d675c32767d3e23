// TURN servers the rendezvous hands out, and the credentials it mints for them: the shared-secret
// form (coturn's use-auth-secret), so a fleet of TURN servers checks them without any state shared
// with this server. Pure: fed the time, no I/O.
#ifndef VOXA_P2P_SERVER_TURN_GRANTS_H
#define VOXA_P2P_SERVER_TURN_GRANTS_H

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "wire/messages.h"

namespace p2p::server {

struct TurnRelays {
  std::vector<net::Address> servers;  // a pairing's two ends get the same one, picked by session id
  std::string secret;                 // the TURN servers' static-auth-secret
  // How long credentials stay valid: they are checked again at every refresh of an allocation,
  // so they have to outlive the longest relayed session.
  uint32_t credentialSeconds = 86400;
  std::function<int64_t()> unixNow;  // Unix seconds; empty: the system clock
};

enum class GrantRole : char { kViewer = 'v', kDevice = 'd' };

// The grant for one end of pairing `sessionId`: its TURN server and credentials valid until
// unixNow + credentialSeconds, tagged "vx-<session id in hex>-<v|d>". nullopt without servers.
std::optional<wire::TurnGrant> grantTurn(const TurnRelays& relays, uint64_t sessionId, GrantRole role);

// The secret from a file holding it on one line ('#' starts a comment); nullopt and *error when
// it cannot be read or holds no secret, or more than one.
std::optional<std::string> parseTurnSecret(const std::string& text, std::string* error);

}  // namespace p2p::server

#endif  // VOXA_P2P_SERVER_TURN_GRANTS_H
