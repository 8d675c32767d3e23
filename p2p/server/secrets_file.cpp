/*
 * Turns the server's text files into secrets and keys, and formats them back to text. Each loader
 * reads the whole file into a string and hands it to a parser; failure comes back as nullopt, with
 * a message if the caller passed a string for it. The key and TURN secret loaders also wipe the
 * string they read once it is parsed.
 */
#include "server/secrets_file.h"

#include <sodium.h>

#include <fstream>
#include <sstream>

#include "server/turn_grants.h"

namespace p2p::server {

std::optional<Secrets> parseSecrets(std::string_view text, std::string* error) {
  Secrets secrets;
  std::istringstream in{std::string(text)};
  std::string line;
  int number = 0;
  while (std::getline(in, line)) {
    ++number;
    // Cutting at '#' lets a comment follow an entry. A line left blank is skipped but still
    // counted, so the number in an error matches the file.
    if (const size_t hash = line.find('#'); hash != std::string::npos) line.resize(hash);
    std::istringstream fields(line);
    std::string did, hex, extra;
    if (!(fields >> did)) continue;
    wire::Secret secret{};
    size_t decoded = 0;
    // 62 digits decode without an error into 31 bytes, so the lengths are checked too; otherwise
    // the last byte of the secret would stay zero.
    const bool ok = (fields >> hex) && !(fields >> extra) && wire::isValidDid(did) &&
                    sodium_hex2bin(secret.data(), secret.size(), hex.c_str(), hex.size(), nullptr, &decoded,
                                   nullptr) == 0 &&
                    decoded == secret.size() && hex.size() == 2 * secret.size();
    if (!ok) {
      if (error) *error = "line " + std::to_string(number) + ": expected \"DID <64 hex digits>\"";
      return std::nullopt;
    }
    // A DID listed twice ends up with the secret of its later line.
    secrets[did] = secret;
  }
  return secrets;
}

namespace {

// The whole of the file at `path`, or nothing (and "cannot read PATH" in `error`).
std::optional<std::string> readWholeFile(const std::string& path, std::string* error) {
  std::ifstream file(path);
  if (!file) {
    if (error) *error = "cannot read " + path;
    return std::nullopt;
  }
  // An empty file gives an empty string: parseSecrets takes that as no secrets, parseServerKey
  // refuses it.
  std::stringstream text;
  text << file.rdbuf();
  return text.str();
}

}  // namespace

std::optional<Secrets> loadSecretsFile(const std::string& path, std::string* error) {
  const std::optional<std::string> text = readWholeFile(path, error);
  if (!text) return std::nullopt;
  return parseSecrets(*text, error);
}

std::string formatSecretLine(const std::string& did, const wire::Secret& secret) {
  char hex[2 * wire::kSecretSize + 1];
  sodium_bin2hex(hex, sizeof hex, secret.data(), secret.size());
  return did + " " + hex;
}

std::optional<wire::Key> parseServerKey(std::string_view text, std::string* error) {
  std::string hex;
  std::istringstream in{std::string(text)};
  std::string line;
  while (std::getline(in, line)) {
    if (const size_t hash = line.find('#'); hash != std::string::npos) line.resize(hash);
    std::istringstream fields(line);
    // Fields are joined across spaces and lines before decoding, so two lines of 32 digits also
    // make one key.
    std::string field;
    while (fields >> field) hex += field;
  }
  wire::Key key{};
  size_t decoded = 0;
  if (hex.size() != 2 * key.size() ||
      sodium_hex2bin(key.data(), key.size(), hex.c_str(), hex.size(), nullptr, &decoded, nullptr) != 0 ||
      decoded != key.size()) {
    sodium_memzero(hex.data(), hex.size());
    if (error) *error = "expected the server key as 64 hex digits";
    return std::nullopt;
  }
  sodium_memzero(hex.data(), hex.size());
  return key;
}

std::optional<std::string> loadTurnSecretFile(const std::string& path, std::string* error) {
  std::optional<std::string> content = readWholeFile(path, error);
  if (!content) return std::nullopt;
  auto secret = parseTurnSecret(*content, error);
  sodium_memzero(content->data(), content->size());
  // The path is added only here, after parsing; the message from readWholeFile names it already.
  if (!secret && error) *error = path + ": " + *error;
  return secret;
}

std::optional<wire::Key> loadServerKeyFile(const std::string& path, std::string* error) {
  std::optional<std::string> content = readWholeFile(path, error);
  if (!content) return std::nullopt;
  auto key = parseServerKey(*content, error);
  sodium_memzero(content->data(), content->size());
  if (!key && error) *error = path + ": " + *error;
  return key;
}

std::string formatServerKey(const wire::Key& key) {
  char hex[2 * wire::kKeySize + 1];
  sodium_bin2hex(hex, sizeof hex, key.data(), key.size());
  return hex;
}

}  // namespace p2p::server
