// One session's key exchange on the device's security code (pake/pake_exchange.h) as the transport
// carries it, and the re-key that follows.
//
// Datagrams (sealed under the session's current key like every session datagram):
//   PakeShare    viewer -> device: the viewer's share (33 bytes), repeated every 100 ms until the
//                answer comes; device -> viewer: its share and its tag (66 bytes), sent again for
//                each repeat of the same viewer share.
//   PakeConfirm  viewer -> device: the viewer's tag (33 bytes), repeated every 100 ms until something
//                opens under the new key (the device's answer to it may have been lost).
//   PakeAbort    either way: a reason byte and a u32 retry-after in ms; ends the session at both ends.
// The viewer re-keys once the device's tag verified, the device once the viewer's did; from then on
// a datagram under the server-made key does not open, so whoever knows that key can neither read
// nor feed the session. The viewer keeps the old key (at most 10 s) only to seal repeats of its tag;
// datagrams the viewer sent under the new key before the device re-keyed are lost there and resent
// like any loss.
// A side that asked for the exchange sends no stream datagrams (data, acknowledgements, keep-alives)
// until it has re-keyed, so nothing it writes travels under the old key.
#ifndef VOXA_P2P_TRANSPORT_SESSION_AUTH_H
#define VOXA_P2P_TRANSPORT_SESSION_AUTH_H

#include <cstdint>
#include <memory>
#include <string>

#include "pake/pake_exchange.h"
#include "wire/bytes.h"
#include "wire/seal.h"

namespace p2p::transport {

namespace auth_limits {
inline constexpr int64_t kRepeatUs = 100'000;
inline constexpr int64_t kOldKeyKeptUs = 10'000'000;
inline constexpr size_t kAbortBytes = 5;
}  // namespace auth_limits

enum class AbortReason : uint8_t { kWrongCode = 1, kLocked = 2, kMalformed = 3, kGaveUp = 4 };

// Guarded by the owning endpoint's mutex, like the Session that holds it.
struct SessionAuth {
  enum class Stage : uint8_t {
    kIdle,          // this side has not asked (a device may already hold the viewer's share)
    kRequested,     // the call came; the I/O thread starts the exchange at its next turn
    kAwaitShare,    // viewer: share sent; device: waiting for the viewer's share
    kAwaitConfirm,  // device: answered, waiting for the viewer's tag
    kConfirming,    // viewer: re-keyed, repeating its tag until the device is heard under the new key
    kDone,          // both ends re-keyed
    kFailed,
  };
  static constexpr int kPending = 1;

  Stage stage = Stage::kIdle;
  std::string code;  // the security code, wiped once the exchange has it
  std::unique_ptr<pake::PakeExchange> exchange;
  wire::Bytes earlyShare;  // device: the viewer's share that came before the call
  wire::Bytes peerShare;   // device: the share it answered, to tell a repeat
  wire::Bytes repeat;      // the plain datagram sent again on loss (empty: none)
  int64_t nextRepeatUs = 0;
  std::unique_ptr<wire::SessionCipher> oldCipher;  // viewer: the server-made key, for its tag's repeats
  int64_t oldCipherUntilUs = 0;
  int result = kPending;  // for the caller: kPending, 0 (re-keyed) or a P2P_ERROR_* code
  bool giveUp = false;    // the caller stopped waiting: tell the peer and end the session

  ~SessionAuth() { wire::wipe({reinterpret_cast<uint8_t*>(code.data()), code.size()}); }

  // Stream datagrams wait while this side's exchange runs.
  bool holdsStream() const {
    return stage == Stage::kRequested || stage == Stage::kAwaitShare || stage == Stage::kAwaitConfirm ||
           stage == Stage::kFailed;
  }
  bool running() const { return holdsStream() && stage != Stage::kFailed; }
  bool authenticated() const { return stage == Stage::kConfirming || stage == Stage::kDone; }
  // Something opened under the new key: the device has re-keyed, the viewer's tag repeats stop.
  void heardUnderNewKey();
  // When the exchange's timer next has something to do.
  int64_t nextWakeUs(int64_t fallbackUs) const;
};

}  // namespace p2p::transport

#endif  // VOXA_P2P_TRANSPORT_SESSION_AUTH_H
