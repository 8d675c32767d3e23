#include "transport/server_key.h"

#include <sodium.h>

#include <mutex>

#include "internal_hooks.h"
#include "p2p_server_public_key.h"  // generated: P2P_SERVER_PUBLIC_KEY_HEX

namespace p2p {
namespace {

std::mutex gKeyMu;
wire::Key gKey{};      // guarded by gKeyMu
bool gKeySet = false;  // guarded by gKeyMu

}  // namespace

wire::Key transport::serverPublicKey() {
  std::lock_guard lock(gKeyMu);
  if (!gKeySet) {
    const char hex[] = P2P_SERVER_PUBLIC_KEY_HEX;
    size_t decoded = 0;
    if (sodium_hex2bin(gKey.data(), gKey.size(), hex, sizeof hex - 1, nullptr, &decoded, nullptr) != 0 ||
        decoded != gKey.size()) {
      gKey = {};  // a malformed build key opens nothing
    }
    gKeySet = true;
  }
  return gKey;
}

void internal::setServerPublicKey(const std::array<uint8_t, 32>& key) {
  std::lock_guard lock(gKeyMu);
  gKey = key;
  gKeySet = true;
}

}  // namespace p2p
