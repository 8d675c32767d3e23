// The server's files: the DID secrets ("DID <64 hex digits>" per line) and its long-term X25519
// secret key (64 hex digits); '#' starts a comment in both.
#ifndef VOXA_P2P_SERVER_SECRETS_FILE_H
#define VOXA_P2P_SERVER_SECRETS_FILE_H

#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "wire/messages.h"

namespace p2p::server {

using Secrets = std::map<std::string, wire::Secret>;

// Parses lines "DID <64 hex digits>"; '#' starts a comment. nullopt and *error on a bad line.
std::optional<Secrets> parseSecrets(std::string_view text, std::string* error);
std::optional<Secrets> loadSecretsFile(const std::string& path, std::string* error);
std::string formatSecretLine(const std::string& did, const wire::Secret& secret);
// The server's long-term X25519 secret key as 64 hex digits on one line ('#' comments allowed).
std::optional<wire::Key> parseServerKey(std::string_view text, std::string* error);
std::optional<wire::Key> loadServerKeyFile(const std::string& path, std::string* error);
std::string formatServerKey(const wire::Key& key);
// The TURN servers' shared secret: one word on its own ('#' comments allowed).
std::optional<std::string> loadTurnSecretFile(const std::string& path, std::string* error);

}  // namespace p2p::server

#endif  // VOXA_P2P_SERVER_SECRETS_FILE_H
