// Fuzzes the server's secrets file ("DID <64 hex digits>" lines), its key file and the TURN secret
// file: any text is parsed; what parses is written back and must parse to the same.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "server/server.h"

using namespace p2p;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  std::string error;
  if (const auto secrets = server::parseSecrets(text, &error)) {
    std::string written;
    for (const auto& [did, secret] : *secrets) written += server::formatSecretLine(did, secret) + "\n";
    std::string again;
    const auto reread = server::parseSecrets(written, &again);
    if (!reread || *reread != *secrets) std::abort();
  }
  if (const auto key = server::parseServerKey(text, &error)) {
    std::string again;
    const auto reread = server::parseServerKey(server::formatServerKey(*key), &again);
    if (!reread || *reread != *key) std::abort();
  }
  if (const auto turnSecret = server::parseTurnSecret(std::string(text), &error)) {
    std::string again;
    const auto reread = server::parseTurnSecret(*turnSecret + "\n", &again);
    if (turnSecret->empty() || !reread || *reread != *turnSecret) std::abort();
  }
  return 0;
}
