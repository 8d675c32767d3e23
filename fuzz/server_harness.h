// The rendezvous server under fuzzing: a server with one registered DID and a TURN server to hand
// out (so its answers carry grants), fed datagrams from 16 sources on a clock that moves on with
// every datagram. Shared by the fuzz targets that reach it.
#pragma once

#include <sodium.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "server/server.h"
#include "wire/messages.h"
#include "wire/seal.h"

namespace fuzzing {

using namespace p2p;

inline constexpr const char* kDid = "VOXA-FUZZ-1";
inline const wire::Secret kSecret = {1,  2,  3,  4,  5,  6,  7,  8,  9,  10, 11, 12, 13, 14, 15, 16,
                                     17, 18, 19, 20, 21, 22, 23, 24, 25, 26, 27, 28, 29, 30, 31, 32};
inline const net::Address kDevice{0x0a000001, 4000};

struct Harness {
  std::unique_ptr<server::Server> server;
  wire::BoxKeyPair serverKeys;
  wire::BoxKeyPair viewerKeys;
  wire::Key inviteKey{};
  int64_t now = 1'000'000;
  int64_t registeredUs = 0;

  Harness() {
    if (sodium_init() < 0) std::abort();
    server::ServerConfig config;
    config.secrets[kDid] = kSecret;
    serverKeys = wire::newBoxKeyPair();
    config.secretKey = serverKeys.secretKey;
    config.turn.servers = {net::Address{0x0a000200, 3478}};
    config.turn.secret = "fuzz-turn-secret";
    config.turn.unixNow = [] { return int64_t{1'700'000'000}; };
    config.log = [](const std::string&) {};
    server = server::Server::createDetached(config);
    if (!server) std::abort();
    viewerKeys = wire::newBoxKeyPair();
    inviteKey = wire::deriveInviteKey(kSecret);
    registerDevice();
  }

  void registerDevice() {
    registeredUs = now;
    const auto challenge = server->handleDatagram(kDevice, wire::RegRequest{kDid, {}}.encode(), now);
    if (challenge.empty()) return;
    wire::ByteReader r(challenge[0].second);
    wire::readHeader(r);
    const auto c = wire::RegChallenge::decode(r);
    if (!c) return;
    wire::Register reg;
    reg.did = kDid;
    reg.cookie = c->cookie;
    server->handleDatagram(kDevice, reg.encodeSigned(kSecret), now);
  }

  // The address cookie the server gives `from` now.
  std::optional<wire::Cookie> cookieFor(const net::Address& from, std::span<const uint8_t> datagram) {
    wire::ByteReader r(datagram);
    if (wire::readHeader(r) != wire::MsgType::kLookup) return std::nullopt;
    auto probe = wire::Lookup::decode(r);
    if (!probe) return std::nullopt;
    probe->cookie = {};
    const auto proof = server->handleDatagram(from, probe->encode(), now);
    if (proof.empty()) return std::nullopt;
    const auto reply = wire::LookupReply::decode(proof[0].second, {}, {});
    if (!reply) return std::nullopt;
    return reply->cookie;
  }
};

inline Harness& harness() {
  static Harness h;
  return h;
}

inline void fuzzServer(const uint8_t* data, size_t size, bool patchCookie) {
  Harness& h = harness();
  if (size < 1) return;
  const net::Address from =
      (data[0] & 0x0f) == 0 ? kDevice : net::Address{0x0a000100u + (data[0] & 0x0f), 5000};
  std::vector<uint8_t> datagram(data + 1, data + size);
  const size_t cookieOffset = wire::kHeaderSize + 8 + wire::kDidCapacity + 1 + 6 + wire::kKeySize;
  if (patchCookie && datagram.size() >= cookieOffset + sizeof(wire::Cookie) && datagram.size() > 3 &&
      datagram[3] == static_cast<uint8_t>(wire::MsgType::kLookup)) {
    if (const auto cookie = h.cookieFor(from, datagram))
      std::copy(cookie->begin(), cookie->end(), datagram.begin() + cookieOffset);
  }
  h.now += 1000 + (data[0] >> 4) * 50'000;
  for (const auto& sent : h.server->handleDatagram(from, datagram, h.now)) {
    if (sent.second.size() > wire::kMaxDatagram) std::abort();  // the server never sends more
  }
  // Keep a registration alive so look-ups keep reaching the pairing code.
  if (h.now - h.registeredUs > 5'000'000) h.registerDevice();
}

}  // namespace fuzzing
