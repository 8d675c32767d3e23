// How the transport runs CPace after its session opened, and what it does with the result.
//
// Inputs. The viewer is always the initiator and the device always the responder, so a party never
// plays both roles with the same code and session id (no reflection of its own messages).
// - PRS: the security code's bytes as stored, no terminator (the same bytes the login uses).
// - sid: the transport session id, 8 bytes little-endian. The server makes it fresh per session,
//   so a run cannot be replayed into another session.
// - CI: lv_cat("VX-CPace-1", "initiator=viewer", "responder=device:" DID). Both ends know the DID
//   before the run; in CI it stays secret and a code is tied to its device and to the roles.
// - ADa = "viewer", ADb = "device": fixed role labels, known to both ends, so they are not sent.
//
// Output. The server made the session key and knows it; the run's ISK it does not. The new key is
// HKDF (RFC 5869) with HMAC-SHA512, extracting with the ISK as key over the server's key:
//   prk = HMAC-SHA512(ISK, lv_cat("VX-rekey-1", serverKey, sid))
//   sessionKey = HMAC-SHA512(prk, "VX session key" || 0x01)[0..32)
// so it is secret from anyone without the ISK (the server, a relay) and still depends on the
// server's key. Each side then proves it holds the same prk before any data flows:
//   tag(role) = HMAC-SHA512(prk, lv_cat("VX confirm " role, own share, own AD))[0..32)
// A wrong code, or a middle that substituted a share, makes both tags fail at both ends. The tags
// come from prk through their own labels, so they reveal nothing of the session key.
// Only session data moves to the new key: the relay key stays derived from the server-made key,
// since the server has to check a relay re-bind with it.
#ifndef VOXA_P2P_PAKE_KEY_SCHEDULE_H
#define VOXA_P2P_PAKE_KEY_SCHEDULE_H

#include <array>
#include <cstdint>
#include <string_view>

#include "pake/cpace.h"

namespace p2p::pake {

constexpr size_t kSessionKeyBytes = 32;
constexpr size_t kTagBytes = 32;

using SessionKey = std::array<uint8_t, kSessionKeyBytes>;
using Tag = std::array<uint8_t, kTagBytes>;

enum class Role { Viewer, Device };  // Viewer: initiator; Device: responder

inline constexpr std::string_view kViewerAd = "viewer";
inline constexpr std::string_view kDeviceAd = "device";

// The session id as the run's sid.
Bytes sessionIdBytes(uint64_t sessionId);
// The channel identifier for the device `did`.
Bytes channelIdentifier(std::string_view did);
// The fixed associated data of `role`.
ByteView associatedData(Role role);

// What both sides derive once the run has its ISK.
struct Keys {
  SessionKey sessionKey{};  // replaces the server-made key for session data
  Tag viewerTag{};          // sent by the viewer, checked by the device
  Tag deviceTag{};          // sent by the device, checked by the viewer
};
// Mixes the ISK into the server-made key and derives both confirmation tags; `ya`/`yb`: the
// viewer's and the device's shares as sent.
Keys deriveKeys(const Isk& isk, const SessionKey& serverKey, uint64_t sessionId, const Point& ya,
                const Point& yb);

// Constant-time comparison of a received tag.
bool tagsEqual(const Tag& expected, ByteView received);

}  // namespace p2p::pake

#endif  // VOXA_P2P_PAKE_KEY_SCHEDULE_H
