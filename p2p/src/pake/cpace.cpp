#include "pake/cpace.h"

#include <sodium.h>

#include <algorithm>
#include <cstring>
#include <string_view>

namespace p2p::pake {
namespace {

ByteView view(const char* text) { return {reinterpret_cast<const uint8_t*>(text), std::strlen(text)}; }

void append(Bytes& out, ByteView part) { out.insert(out.end(), part.begin(), part.end()); }

size_t lengthPrefixBytes(size_t length) {
  size_t bytes = 1;
  while (length >= 128) {
    length >>= 7;
    ++bytes;
  }
  return bytes;
}

}  // namespace

Bytes prependLen(ByteView data) {
  Bytes out;
  out.reserve(lengthPrefixBytes(data.size()) + data.size());
  size_t length = data.size();
  do {
    const uint8_t low = length & 0x7f;
    length >>= 7;
    out.push_back(length ? low | 0x80 : low);
  } while (length);
  append(out, data);
  return out;
}

Bytes lvCat(std::initializer_list<ByteView> parts) {
  Bytes out;
  for (ByteView part : parts) append(out, prependLen(part));
  return out;
}

Bytes generatorString(ByteView dsi, ByteView prs, ByteView ci, ByteView sid, size_t blockBytes) {
  // The padding makes the block that holds the password the same for every short password.
  const size_t used =
      1 + lengthPrefixBytes(prs.size()) + prs.size() + lengthPrefixBytes(dsi.size()) + dsi.size();
  const Bytes zeros(used < blockBytes ? blockBytes - used : 0, 0);
  return lvCat({dsi, prs, zeros, ci, sid});
}

Bytes transcriptIr(ByteView ya, ByteView ada, ByteView yb, ByteView adb) {
  Bytes out = lvCat({ya, ada});
  append(out, lvCat({yb, adb}));
  return out;
}

Point calculateGenerator(ByteView prs, ByteView ci, ByteView sid) {
  Bytes text = generatorString(view(kDsi), prs, ci, sid, kHashBlockBytes);
  std::array<uint8_t, crypto_hash_sha512_BYTES> hash{};
  crypto_hash_sha512(hash.data(), text.data(), text.size());
  Point g{};
  crypto_core_ristretto255_from_hash(g.data(), hash.data());
  sodium_memzero(text.data(), text.size());  // holds the password
  sodium_memzero(hash.data(), hash.size());
  return g;
}

Scalar sampleScalar() {
  Scalar y{};
  do {
    randombytes_buf(y.data(), y.size());
    y[kScalarBytes - 1] &= 0x0f;  // below 2^252, under the group order
  } while (sodium_is_zero(y.data(), y.size()));
  return y;
}

std::optional<Point> scalarMult(const Scalar& y, const Point& g) {
  Point out{};
  if (crypto_scalarmult_ristretto255(out.data(), y.data(), g.data()) != 0) return std::nullopt;
  return out;
}

std::optional<Point> scalarMultVfy(const Scalar& y, ByteView x) {
  if (x.size() != kPointBytes) return std::nullopt;
  // A set top bit makes the encoding non-canonical, but libsodium 1.0.18 (Debian 12) ignores that
  // bit; it would let one share travel in two spellings.
  if (x[kPointBytes - 1] & 0x80) return std::nullopt;
  // Refuses the other non-canonical encodings; an identity input or result yields -1 as well.
  if (crypto_core_ristretto255_is_valid_point(x.data()) != 1) return std::nullopt;
  Point out{};
  if (crypto_scalarmult_ristretto255(out.data(), y.data(), x.data()) != 0) return std::nullopt;
  return out;
}

Isk intermediateKey(ByteView sid, const Point& k, ByteView ya, ByteView ada, ByteView yb, ByteView adb) {
  const std::string_view label = "CPaceRistretto255_ISK";
  Bytes text = lvCat({ByteView(reinterpret_cast<const uint8_t*>(label.data()), label.size()), sid, k});
  append(text, transcriptIr(ya, ada, yb, adb));
  Isk isk{};
  crypto_hash_sha512(isk.data(), text.data(), text.size());
  sodium_memzero(text.data(), text.size());  // holds K
  return isk;
}

}  // namespace p2p::pake
