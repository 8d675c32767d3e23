/*
 * Mints time-limited TURN credentials for one end of a session, and reads the shared secret behind
 * them from text. The functions keep no state: grantTurn works from the relays passed in, and
 * parseTurnSecret returns either one word or an error.
 */
#include "server/turn_grants.h"

#include <chrono>
#include <cinttypes>
#include <cstdio>
#include <sstream>

#include "turn/turn_credentials.h"

namespace p2p::server {

std::optional<wire::TurnGrant> grantTurn(const TurnRelays& relays, uint64_t sessionId, GrantRole role) {
  if (relays.servers.empty()) return std::nullopt;
  const int64_t now = relays.unixNow ? relays.unixNow()
                                     : std::chrono::duration_cast<std::chrono::seconds>(
                                           std::chrono::system_clock::now().time_since_epoch())
                                           .count();
  // The tag takes 3 + 16 + 1 + 1 = 21 characters and a terminator, so it fits.
  char tag[32];
  std::snprintf(tag, sizeof tag, "vx-%016" PRIx64 "-%c", sessionId, static_cast<char>(role));
  const auto credentials = turn::sharedSecretCredentials(relays.secret, now + relays.credentialSeconds, tag);
  wire::TurnGrant grant;
  // Depends on the session id alone, so both ends agree: with 3 servers, id 7 gives index 1.
  grant.server = relays.servers[sessionId % relays.servers.size()];
  grant.username = credentials.username;
  grant.password = credentials.password;
  return grant;
}

std::optional<std::string> parseTurnSecret(const std::string& text, std::string* error) {
  std::istringstream in(text);
  std::string line, secret;
  while (std::getline(in, line)) {
    if (const size_t hash = line.find('#'); hash != std::string::npos) line.resize(hash);
    std::istringstream fields(line);
    std::string word;
    while (fields >> word) {
      // A second word fails the parse even on a later line.
      if (!secret.empty()) {
        if (error) *error = "the TURN secret file holds more than one word";
        return std::nullopt;
      }
      secret = word;
    }
  }
  if (secret.empty()) {
    if (error) *error = "the TURN secret file holds no secret";
    return std::nullopt;
  }
  return secret;
}

}  // namespace p2p::server
