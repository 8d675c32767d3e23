// CPace (a balanced password-authenticated key exchange) over ristretto255 with SHA-512, in the
// initiator-responder setting, built on libsodium's group and hash primitives.
//
// Why CPace: both ends already share a low-entropy secret the rendezvous server never sees (the
// device's security code), and CPace turns it into a strong key with one message each way, a
// security proof, no stored verifier and about one scalar multiplication more per side than plain
// Diffie-Hellman. Someone in the middle who does not know the code can test one guess per active
// run and learns nothing it can test offline. ristretto255 is a prime-order group, so a received
// share only needs a canonical encoding that is not the identity.
//
// These are the scheme's own functions: pure (inputs in, bytes out), no state, no I/O. How this
// system feeds them and uses their output (session id, identities, key mixing, confirmation) is in
// key_schedule.h.
#ifndef VOXA_P2P_PAKE_CPACE_H
#define VOXA_P2P_PAKE_CPACE_H

#include <array>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <optional>
#include <span>
#include <vector>

namespace p2p::pake {

using Bytes = std::vector<uint8_t>;
using ByteView = std::span<const uint8_t>;

constexpr size_t kPointBytes = 32;       // an encoded ristretto255 element
constexpr size_t kScalarBytes = 32;      // a little-endian scalar
constexpr size_t kIskBytes = 64;         // SHA-512 output
constexpr size_t kHashBlockBytes = 128;  // SHA-512's input block, for the generator's zero padding

using Point = std::array<uint8_t, kPointBytes>;
using Scalar = std::array<uint8_t, kScalarBytes>;
using Isk = std::array<uint8_t, kIskBytes>;

// The group's domain-separation identifier.
inline constexpr char kDsi[] = "CPaceRistretto255";

// `data` behind its length, LEB128-encoded (prefix-free, so concatenations cannot be confused).
Bytes prependLen(ByteView data);
// Each part behind its own length, concatenated.
Bytes lvCat(std::initializer_list<ByteView> parts);
// The string hashed to the generator: DSI, PRS, zero padding that fills the first hash block, CI,
// sid, each behind its length.
Bytes generatorString(ByteView dsi, ByteView prs, ByteView ci, ByteView sid, size_t blockBytes);
// The initiator-responder transcript: the initiator's share and data, then the responder's.
Bytes transcriptIr(ByteView ya, ByteView ada, ByteView yb, ByteView adb);

// The secret generator for a password-related string, channel identifier and session id.
Point calculateGenerator(ByteView prs, ByteView ci, ByteView sid);
// A fresh random scalar below 2^252 (libsodium's random source), never zero.
Scalar sampleScalar();
// Our share y*g. nullopt only when the result is the identity (a zero scalar).
std::optional<Point> scalarMult(const Scalar& y, const Point& g);
// y*X for a received encoding X. nullopt when X is not a canonical encoding of a group element,
// or when X or the result is the identity: the caller must abort the run.
std::optional<Point> scalarMultVfy(const Scalar& y, ByteView x);
// The intermediate session key from sid, the shared point K and the transcript.
Isk intermediateKey(ByteView sid, const Point& k, ByteView ya, ByteView ada, ByteView yb, ByteView adb);

}  // namespace p2p::pake

#endif  // VOXA_P2P_PAKE_CPACE_H
