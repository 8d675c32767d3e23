/*
 * Supplies the encryption for the wire messages: session datagrams under a shared key with a
 * counter, single messages under a shared key, and boxes between two key pairs.
 * SessionCipher::open asks ReplayWindow about the counter before decrypting and records it only
 * after the tag has passed. The other two schemes keep no state and place a random nonce before
 * the ciphertext. Each opener tests the minimum length before subtracting the parts from the
 * datagram size.
 */
#include "wire/seal.h"

#include <sodium.h>

#include <algorithm>

#include "wire/messages.h"

namespace p2p::wire {
namespace {

// Matches the two 64-bit words of bits_, where bit 0 of bits_[0] stands for highest_ and higher
// bits for older counters.
constexpr size_t kWindowBits = 128;
constexpr size_t kSealedHeaderSize = kSessionHeaderSize + kCounterSize;
// Both derivations use subkey number 1, so these contexts are what separates their keys. Each is
// exactly 8 characters plus the terminator, and both ends must use the same text to reach the same
// key.
constexpr char kInviteContext[crypto_kdf_CONTEXTBYTES + 1] = "VXinvite";
constexpr char kRelayContext[crypto_kdf_CONTEXTBYTES + 1] = "VXrebind";

// Both directions share one key, so byte 0 keeps their nonces apart when the counters are equal.
// The counter fills bytes 4-11 with the low byte first: 258 gives 2, 1, 0 and so on, unlike its
// big-endian form in the datagram.
std::array<uint8_t, crypto_aead_chacha20poly1305_ietf_NPUBBYTES> sessionNonce(Direction d, uint64_t counter) {
  std::array<uint8_t, crypto_aead_chacha20poly1305_ietf_NPUBBYTES> nonce{};
  nonce[0] = static_cast<uint8_t>(d);
  for (int i = 0; i < 8; ++i) nonce[4 + i] = static_cast<uint8_t>(counter >> (8 * i));
  return nonce;
}

uint64_t readCounter(const uint8_t* p) {
  uint64_t v = 0;
  for (int i = 0; i < 8; ++i) v = (v << 8) | p[i];
  return v;
}

}  // namespace

Key randomKey() {
  Key key{};
  randombytes_buf(key.data(), key.size());
  return key;
}

// sodium_memzero is used because a compiler may drop a plain memset on memory that is about to be
// released.
void wipe(std::span<uint8_t> bytes) { sodium_memzero(bytes.data(), bytes.size()); }

// ---- replay window -------------------------------------------------------------------------

bool ReplayWindow::isFresh(uint64_t counter) const {
  if (!any_ || counter > highest_) return true;
  const uint64_t offset = highest_ - counter;
  // Counters 128 or more behind the highest are refused, since the window can no longer tell
  // whether they were seen.
  return offset < kWindowBits && !seen(offset);
}

// Records a counter that isFresh has passed. A new highest moves older marks up: from 100 to 170
// the shift is 70, so the mark of 100 goes from bit 0 of word 0 to bit 6 of word 1, which is
// offset 70.
void ReplayWindow::accept(uint64_t counter) {
  if (!any_ || counter > highest_) {
    const uint64_t shift = any_ ? counter - highest_ : kWindowBits;
    // The first counter takes this branch too, and it also keeps the shifts below under 64, beyond
    // which they would be undefined.
    if (shift >= kWindowBits) {
      bits_ = {0, 0};
    } else if (shift >= 64) {
      bits_ = {0, bits_[0] << (shift - 64)};
    } else if (shift > 0) {
      // The top bits of word 0 carry over into word 1. A shift of 0 must not get here, as `>> 64`
      // is undefined.
      bits_ = {bits_[0] << shift, (bits_[1] << shift) | (bits_[0] >> (64 - shift))};
    }
    highest_ = counter;
    any_ = true;
    bits_[0] |= 1;
    return;
  }
  const uint64_t offset = highest_ - counter;
  if (offset < kWindowBits) bits_[offset / 64] |= uint64_t{1} << (offset % 64);
}

// ---- session datagrams ---------------------------------------------------------------------

SessionCipher::SessionCipher(const Key& key, Direction sending) : key_(key), sending_(sending) {}

SessionCipher::~SessionCipher() { wipe(key_); }

// Expects a full session header at the start of `plain`; it stays readable but is authenticated
// together with the counter. Each call uses up one counter, because a nonce used twice under one
// key would break the cipher.
Bytes SessionCipher::seal(std::span<const uint8_t> plain) {
  const uint64_t counter = nextCounter_++;
  const auto body = plain.subspan(kSessionHeaderSize);
  Bytes out(kSealedHeaderSize + body.size() + kTagSize);
  std::copy_n(plain.begin(), kSessionHeaderSize, out.begin());
  for (int i = 0; i < 8; ++i) out[kSessionHeaderSize + i] = static_cast<uint8_t>(counter >> (56 - 8 * i));
  const auto nonce = sessionNonce(sending_, counter);
  unsigned long long sealedSize = 0;
  crypto_aead_chacha20poly1305_ietf_encrypt(out.data() + kSealedHeaderSize, &sealedSize, body.data(),
                                            body.size(), out.data(), kSealedHeaderSize, nullptr, nonce.data(),
                                            key_.data());
  return out;
}

bool SessionCipher::open(std::span<const uint8_t> sealed, Bytes* body) {
  if (sealed.size() < kSealedHeaderSize + kTagSize) return false;
  const uint64_t counter = readCounter(sealed.data() + kSessionHeaderSize);
  lastWasNewest_ = false;
  // A cheap refusal before decryption; nothing is recorded yet, so a forged counter cannot move
  // the window.
  if (!window_.isFresh(counter)) return false;
  // The peer seals with its own direction, so the nonce has to be built with the opposite of
  // sending_.
  const Direction receiving =
      sending_ == Direction::kFromViewer ? Direction::kFromDevice : Direction::kFromViewer;
  const auto nonce = sessionNonce(receiving, counter);
  body->resize(sealed.size() - kSealedHeaderSize - kTagSize);
  unsigned long long size = 0;
  if (crypto_aead_chacha20poly1305_ietf_decrypt(
          body->data(), &size, nullptr, sealed.data() + kSealedHeaderSize, sealed.size() - kSealedHeaderSize,
          sealed.data(), kSealedHeaderSize, nonce.data(), key_.data()) != 0) {
    return false;
  }
  // Asked before accept, while the window still describes the earlier datagrams.
  lastWasNewest_ = window_.isNewest(counter);
  window_.accept(counter);
  return true;
}

// ---- invites -------------------------------------------------------------------------------

Key deriveInviteKey(std::span<const uint8_t, 32> secret) {
  static_assert(crypto_kdf_KEYBYTES == 32);
  Key key{};
  crypto_kdf_derive_from_key(key.data(), key.size(), 1, kInviteContext, secret.data());
  return key;
}

Key deriveRelayKey(const Key& sessionKey) {
  Key key{};
  crypto_kdf_derive_from_key(key.data(), key.size(), 1, kRelayContext, sessionKey.data());
  return key;
}

// Gives header, 24-byte random nonce, then ciphertext with its tag. The header is authenticated
// but not hidden; the nonce is long enough to be drawn at random without a counter.
Bytes sealWithKey(std::span<const uint8_t> header, std::span<const uint8_t> body, const Key& key) {
  constexpr size_t kNonce = crypto_aead_xchacha20poly1305_ietf_NPUBBYTES;
  Bytes out(header.size() + kNonce + body.size() + crypto_aead_xchacha20poly1305_ietf_ABYTES);
  std::copy(header.begin(), header.end(), out.begin());
  uint8_t* nonce = out.data() + header.size();
  randombytes_buf(nonce, kNonce);
  unsigned long long size = 0;
  crypto_aead_xchacha20poly1305_ietf_encrypt(nonce + kNonce, &size, body.data(), body.size(), header.data(),
                                             header.size(), nullptr, nonce, key.data());
  return out;
}

// headerSize must equal the length of the header given to sealWithKey, or the nonce is read from
// the wrong place and the tag fails. Use the body only when this returns true.
bool openWithKey(std::span<const uint8_t> datagram, size_t headerSize, const Key& key, Bytes* body) {
  constexpr size_t kNonce = crypto_aead_xchacha20poly1305_ietf_NPUBBYTES;
  constexpr size_t kTag = crypto_aead_xchacha20poly1305_ietf_ABYTES;
  if (datagram.size() < headerSize + kNonce + kTag) return false;
  const uint8_t* nonce = datagram.data() + headerSize;
  body->resize(datagram.size() - headerSize - kNonce - kTag);
  unsigned long long size = 0;
  return crypto_aead_xchacha20poly1305_ietf_decrypt(body->data(), &size, nullptr, nonce + kNonce,
                                                    datagram.size() - headerSize - kNonce, datagram.data(),
                                                    headerSize, nonce, key.data()) == 0;
}

// ---- boxes ---------------------------------------------------------------------------------

BoxKeyPair newBoxKeyPair() {
  BoxKeyPair pair;
  crypto_box_keypair(pair.publicKey.data(), pair.secretKey.data());
  return pair;
}

Key boxPublicKey(const Key& secretKey) {
  Key publicKey{};
  crypto_scalarmult_base(publicKey.data(), secretKey.data());
  return publicKey;
}

// Only the body is protected: the prefix is copied in front and is not covered by the MAC, so a
// caller that relies on a prefix field must repeat it in the body.
Bytes boxSeal(std::span<const uint8_t> prefix, std::span<const uint8_t> body, const Key& theirPublic,
              const Key& ourSecret) {
  static_assert(crypto_box_NONCEBYTES + crypto_box_MACBYTES == kBoxOverhead);
  Bytes out(prefix.size() + crypto_box_NONCEBYTES + crypto_box_MACBYTES + body.size());
  std::copy(prefix.begin(), prefix.end(), out.begin());
  uint8_t* nonce = out.data() + prefix.size();
  randombytes_buf(nonce, crypto_box_NONCEBYTES);
  if (crypto_box_easy(nonce + crypto_box_NONCEBYTES, body.data(), body.size(), nonce, theirPublic.data(),
                      ourSecret.data()) != 0) {
    return {};  // a degenerate public key
  }
  return out;
}

bool boxOpen(std::span<const uint8_t> datagram, size_t prefixSize, const Key& theirPublic,
             const Key& ourSecret, Bytes* body) {
  if (datagram.size() < prefixSize + kBoxOverhead) return false;
  const uint8_t* nonce = datagram.data() + prefixSize;
  // Counts the MAC as well as the ciphertext, as crypto_box_open_easy expects; the plain body is
  // 16 bytes shorter.
  const size_t boxSize = datagram.size() - prefixSize - crypto_box_NONCEBYTES;
  body->resize(boxSize - crypto_box_MACBYTES);
  return crypto_box_open_easy(body->data(), nonce + crypto_box_NONCEBYTES, boxSize, nonce, theirPublic.data(),
                              ourSecret.data()) == 0;
}

}  // namespace p2p::wire
