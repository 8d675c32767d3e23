// Cryptography of the transport's datagrams, all from libsodium:
//  - session datagrams: ChaCha20-Poly1305 (IETF) under the per-session key; the clear header
//    (magic, version, type, session id) and a per-direction 64-bit counter are associated data,
//    the counter with the direction is the nonce, and a 128-counter window refuses replays;
//  - the Invite: XChaCha20-Poly1305 under a key derived from the device's DID secret;
//  - the LookupReply: crypto_box between the server's long-term key and the viewer's fresh key.
#ifndef VOXA_P2P_WIRE_SEAL_H
#define VOXA_P2P_WIRE_SEAL_H

#include <array>
#include <cstdint>
#include <span>

#include "wire/bytes.h"

namespace p2p::wire {

constexpr size_t kKeySize = 32;
constexpr size_t kCounterSize = 8;
constexpr size_t kTagSize = 16;
constexpr size_t kSealOverhead = kCounterSize + kTagSize;
using Key = std::array<uint8_t, kKeySize>;

// A fresh random key.
Key randomKey();

// Which side sealed a session datagram; part of the nonce, so both sides may count from zero.
enum class Direction : uint8_t { kFromViewer = 0, kFromDevice = 1 };

// Remembers the last 128 counters seen: a counter is fresh once, and never when it is older
// than the window.
class ReplayWindow {
 public:
  bool isFresh(uint64_t counter) const;
  void accept(uint64_t counter);
  // True when `counter` is above every counter accepted so far.
  bool isNewest(uint64_t counter) const { return !any_ || counter > highest_; }

 private:
  bool seen(uint64_t offset) const { return (bits_[offset / 64] >> (offset % 64)) & 1; }
  uint64_t highest_ = 0;
  bool any_ = false;
  std::array<uint64_t, 2> bits_{};  // bit i: counter highest_ - i was seen
};

// One session's key with both directions' counters. Not thread-safe: the owner's lock guards it.
class SessionCipher {
 public:
  SessionCipher(const Key& key, Direction sending);
  ~SessionCipher();
  SessionCipher(const SessionCipher&) = delete;
  SessionCipher& operator=(const SessionCipher&) = delete;

  // `plain`: a session datagram (session header and body). Returns it sealed: the header, the
  // counter, the sealed body and the tag.
  Bytes seal(std::span<const uint8_t> plain);
  // Authenticates a sealed datagram and checks its counter against the replay window; on success
  // the body goes to *body (the header stays in `sealed`) and the counter is spent.
  bool open(std::span<const uint8_t> sealed, Bytes* body);
  // True when the datagram opened last carried the highest counter seen so far (only such a
  // datagram may move the session to a new path; a late or reordered one may not).
  bool lastWasNewest() const { return lastWasNewest_; }
  // The key; a session's key exchange mixes it into the key that replaces it.
  const Key& key() const { return key_; }

 private:
  Key key_;
  const Direction sending_;
  uint64_t nextCounter_ = 0;
  ReplayWindow window_;
  bool lastWasNewest_ = false;
};

// The key that seals a DID's Invites, derived from its 32-byte secret.
Key deriveInviteKey(std::span<const uint8_t, 32> secret);
// The key that authenticates a session's relay re-binds to the server, derived from the session
// key (the server made that key, so it can check them without opening session datagrams).
Key deriveRelayKey(const Key& sessionKey);
// Seals `body` behind `header` (associated data) with a random 24-byte nonce; returns
// header | nonce | sealed body | tag.
Bytes sealWithKey(std::span<const uint8_t> header, std::span<const uint8_t> body, const Key& key);
// Opens what sealWithKey made; the first headerSize bytes are the header.
bool openWithKey(std::span<const uint8_t> datagram, size_t headerSize, const Key& key, Bytes* body);

struct BoxKeyPair {
  Key publicKey{};
  Key secretKey{};
};
BoxKeyPair newBoxKeyPair();
// The public key belonging to an X25519 secret key.
Key boxPublicKey(const Key& secretKey);
// Appends nonce | crypto_box(body) from `ourSecret` to `theirPublic` after `prefix`; empty when
// `theirPublic` is degenerate.
Bytes boxSeal(std::span<const uint8_t> prefix, std::span<const uint8_t> body, const Key& theirPublic,
              const Key& ourSecret);
// Opens what boxSeal made (datagram = prefix | nonce | box).
bool boxOpen(std::span<const uint8_t> datagram, size_t prefixSize, const Key& theirPublic,
             const Key& ourSecret, Bytes* body);
constexpr size_t kBoxOverhead = 24 + 16;

// Wipes a key or secret from memory.
void wipe(std::span<uint8_t> bytes);

}  // namespace p2p::wire

#endif  // VOXA_P2P_WIRE_SEAL_H
