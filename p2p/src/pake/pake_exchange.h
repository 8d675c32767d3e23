// One side of the key exchange that re-keys an open session (inputs and key schedule in
// key_schedule.h). Pure: it returns the messages to send and takes the peer's; the owner carries
// them over the session, which must keep their order.
//
// Messages, each one whole transport message:
//   share:   0x01, then the 32-byte encoded share
//   confirm: 0x02, then the 32-byte confirmation tag
// Flow: the viewer sends its share; the device answers with its share and its tag; the viewer
// then sends its tag. Each side decides on the peer's tag, so a wrong code ends both sides with
// WrongCode before any data flows. Anything else (another length, another kind, a message out of
// turn, a share that is not a canonical non-identity element) ends the exchange with Malformed.
#ifndef VOXA_P2P_PAKE_PAKE_EXCHANGE_H
#define VOXA_P2P_PAKE_PAKE_EXCHANGE_H

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "pake/cpace.h"
#include "pake/key_schedule.h"

namespace p2p::pake {

constexpr uint8_t kShareMessage = 0x01;
constexpr uint8_t kConfirmMessage = 0x02;
constexpr size_t kShareMessageBytes = 1 + kPointBytes;
constexpr size_t kConfirmMessageBytes = 1 + kTagBytes;

enum class PakeOutcome { Pending, Authenticated, WrongCode, Malformed };

// What both ends must agree on; the code is the only secret the server does not have.
struct PakeInputs {
  std::string code;  // the security code's bytes
  std::string did;
  uint64_t sessionId = 0;
  SessionKey serverKey{};  // the key the server made for the session
};

// Not thread-safe: one owner drives it. Wipes its secrets when it ends and when destroyed.
class PakeExchange {
 public:
  // A fresh random scalar.
  PakeExchange(Role role, const PakeInputs& inputs);
  // The given scalar: known-answer tests and a test's man in the middle only.
  PakeExchange(Role role, const PakeInputs& inputs, const Scalar& scalar);
  ~PakeExchange();
  PakeExchange(const PakeExchange&) = delete;
  PakeExchange& operator=(const PakeExchange&) = delete;

  // The messages to send first: the viewer's share; nothing for the device, which answers. Once.
  std::vector<Bytes> start();
  // One message from the peer; returns the messages to send now, in order. Once the outcome is
  // no longer Pending, returns nothing and changes nothing.
  std::vector<Bytes> onMessage(ByteView message);

  PakeOutcome outcome() const { return outcome_; }
  // The session's new key; only meaningful when outcome() is Authenticated.
  const SessionKey& sessionKey() const { return keys_.sessionKey; }

 private:
  enum class Stage { Idle, AwaitShare, AwaitConfirm, Done };

  Role role_;
  PakeInputs inputs_;
  Scalar scalar_{};
  Point share_{};  // ours, as sent
  Keys keys_{};
  Stage stage_ = Stage::Idle;
  PakeOutcome outcome_ = PakeOutcome::Pending;

  std::vector<Bytes> onShare(ByteView peerShare);
  void onConfirm(ByteView tag);
  void end(PakeOutcome outcome);
};

}  // namespace p2p::pake

#endif  // VOXA_P2P_PAKE_PAKE_EXCHANGE_H
