// A viewer session's path through a TURN server: its allocation, the permission and channel
// toward the device, and the hand-over that tells the device where the relayed address is. Pure
// logic around turn::TurnClient, fed datagrams and time by the endpoint (under its lock), handing
// back what to send; sealed session datagrams travel inside ChannelData unchanged.
//
// Also the choice between the paths a viewer has while setting up (choosePath), so the rules
// (direct wins within the direct attempt, TURN before the server's relay) are one table.
#ifndef VOXA_P2P_TRANSPORT_TURN_PATH_H
#define VOXA_P2P_TRANSPORT_TURN_PATH_H

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "net/udp_socket.h"
#include "turn/turn_client.h"
#include "wire/messages.h"

namespace p2p::transport {

// Where the TURN path of a session stands, as the path choice sees it.
enum class TurnReadiness : uint8_t {
  kNone,     // no TURN server was granted
  kPending,  // allocating, binding the channel or waiting for the device's answer
  kReady,    // allocated, channel bound, and the device knows the relayed address
  kFailed,   // refused, unanswered or declined: the session may use the server's relay
};

enum class PathChoice : uint8_t { kWait, kTurn, kServerRelay };

// What the viewer does while probing: keep waiting (direct may still answer, or TURN may still
// become ready), take the TURN path, or fall back to the server's relay. A ProbeAck that makes a
// direct path is handled as it arrives and never comes here. `sinceProbingUs` counts from the
// server's answer; `directAttemptUs` is the direct-attempt time.
PathChoice choosePath(bool directAllowed, TurnReadiness turn, int64_t sinceProbingUs,
                      int64_t directAttemptUs);

// The sealed hand-over bodies (after the session header): the viewer's relayed address, and the
// device's answer (accepted, with its public address as the server saw it, or declined).
struct TurnOffer {
  net::Address relayed;
  wire::Bytes encode() const;
  static std::optional<TurnOffer> decode(wire::ByteReader& r);
};
struct TurnAnswer {
  bool accepted = false;
  net::Address devicePublic;  // where the viewer's permission and channel point
  wire::Bytes encode() const;
  static std::optional<TurnAnswer> decode(wire::ByteReader& r);
};

// True when a datagram from `from` belongs to the TURN server `server`: STUN (first byte
// 0x00-0x01) or ChannelData (0x40-0x4F). The transport's own datagrams start with 'V'.
bool isTurnDatagram(const net::Address& server, const net::Address& from, std::span<const uint8_t> data);

// Not thread-safe: the owning endpoint's mutex guards every call.
class TurnPath {
 public:
  static constexpr int kMaxPeerMoves = 4;
  using Outbox = std::vector<std::pair<net::Address, wire::Bytes>>;

  // A path through `grant.server` with the grant's credentials; nothing is sent before start().
  explicit TurnPath(const wire::TurnGrant& grant);

  // Sends the first Allocate.
  void start(int64_t nowUs, Outbox& out);
  // Permits `device`'s IP and binds a channel to it (address and port); waits for the
  // allocation when it is not made yet. The first peer named stays the one datagrams go to.
  void addPeer(const net::Address& device, int64_t nowUs, Outbox& out);
  // One datagram from the TURN server; the peer datagrams it carried (sealed session
  // datagrams, still unopened) are appended to `delivered`, each with the device's address it
  // came from (any port of the permitted IP).
  using Delivered = std::vector<std::pair<net::Address, wire::Bytes>>;
  void onDatagram(std::span<const uint8_t> data, int64_t nowUs, Outbox& out, Delivered& delivered);
  // An authentic datagram came from `device` at another port of its IP (a NAT that gives the
  // listener another port toward the TURN server): datagrams go there from now on (a channel of
  // its own is bound). At most kMaxPeerMoves times.
  void followPeer(const net::Address& device, int64_t nowUs, Outbox& out);
  net::Address peer() const;
  // Retransmissions and refreshes due by `nowUs`.
  void poll(int64_t nowUs, Outbox& out);
  // The next time poll() has something to do.
  int64_t nextWakeUs() const { return client_.nextWakeUs(); }
  // Relays `data` to the device; false when the path cannot carry it (not allocated, no peer).
  bool send(std::span<const uint8_t> data, Outbox& out);
  // The device's answer to the hand-over.
  void onAnswer(const TurnAnswer& answer, int64_t nowUs, Outbox& out);
  // Gives the allocation back (Refresh with lifetime 0) when it was made; once.
  void release(int64_t nowUs, Outbox& out);
  // The session gave up on this path for the server's relay, for `why` (kept unless another
  // failure came first).
  void giveUp(const std::string& why) { failed(0, why); }

  TurnReadiness readiness() const;
  bool allocated() const { return client_.state() == turn::TurnState::kAllocated; }
  // The relayed address of the allocation (unset until allocated): the address the device sends
  // to, and the session's remote address while it runs through TURN.
  net::Address relayed() const;
  const net::Address& server() const { return server_; }
  bool answered() const { return answered_; }
  bool channelBound() const { return channelBound_; }
  // Why the path failed, for P2P_Check and diagnosis: the TURN error code (0: none or no answer)
  // and a sentence naming the server and what went wrong; empty while nothing failed.
  int failureCode() const { return failureCode_; }
  const std::string& failureText() const { return failureText_; }

 private:
  void take(turn::TurnOutput& produced, Outbox& out, Delivered* delivered);
  void failed(int code, const std::string& what);

  turn::TurnClient client_;
  net::Address server_;
  turn::TransportAddress peer_;  // the device as the TURN server sees it
  bool answered_ = false;        // the device answered the hand-over
  bool channelBound_ = false;
  int peerMoves_ = 0;
  int failureCode_ = 0;
  std::string failureText_;
};

}  // namespace p2p::transport

#endif  // VOXA_P2P_TRANSPORT_TURN_PATH_H
