// One allocation on a TURN server, as pure logic on a caller's clock: the owner sends what the
// calls hand back to the server's address, feeds in every datagram from that address and calls
// poll() by nextWakeUs(). It allocates with the long-term credential mechanism (the first request
// unauthenticated, the 401 names realm and nonce, the retry is signed; a stale nonce is retried
// once with the new one), refreshes the allocation, the permissions (per peer IP) and the channel
// bindings before they lapse, and carries peer datagrams in ChannelData once a channel is bound
// (Send/Data indications before). Responses count only when they answer a request in flight and,
// for signed requests, carry a valid MESSAGE-INTEGRITY; lost requests are retransmitted with
// doubling time-outs and given up after the last wait.
#ifndef VOXA_P2P_TURN_TURN_CLIENT_H
#define VOXA_P2P_TURN_TURN_CLIENT_H

#include <cstdint>
#include <limits>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "turn/stun_message.h"
#include "turn/turn_credentials.h"
#include "wire/bytes.h"

namespace p2p::turn {

constexpr int64_t kPermissionLifetimeUs = 300'000'000;
constexpr int64_t kChannelLifetimeUs = 600'000'000;
// Permissions, channels and the allocation are refreshed this long before they lapse (at most
// half their life).
constexpr int64_t kRefreshMarginUs = 60'000'000;
// The largest datagram relayed to a peer (a ChannelData or Send indication must fit its 16-bit
// length field).
constexpr size_t kMaxPeerDatagram = 65000;
// Granted lifetimes below this are taken as this.
constexpr int64_t kShortestLifetimeUs = 10'000'000;

struct TurnClientConfig {
  TurnCredentials credentials;
  uint32_t lifetimeSeconds = 600;  // asked for in Allocate and Refresh
  int64_t initialRtoUs = 500'000;  // first retransmission time-out, doubled after every send
  int maxSends = 7;                // sends of one request before the last wait
  int lastWaitFactor = 16;         // the last wait, in initial time-outs
  std::string software;            // SOFTWARE in every request; empty: none
  // The relayed address's family (STUN code). IPv6 is asked for in the Allocate; servers give
  // IPv4 unasked, and one relaying only on IPv6 refuses that with 440.
  uint8_t relayedFamily = kFamilyIpv4;
};

enum class TurnState { kIdle, kAllocating, kAllocated, kFailed, kReleased };

enum class TurnEventKind {
  kAllocated,            // the relayed address is known
  kRefreshed,            // the allocation's lifetime was extended
  kFailed,               // the allocation failed or was lost (errorCode 0: no answer)
  kReleased,             // the release was answered (or given up)
  kPermissionInstalled,  // first success of CreatePermission for `peer`'s IP
  kPermissionFailed,
  kChannelBound,  // first success of ChannelBind for `peer`
  kChannelFailed,
};

struct TurnEvent {
  TurnEventKind kind;
  TransportAddress peer;
  int errorCode = 0;
  std::string reason;
};

struct PeerDatagram {
  TransportAddress peer;
  wire::Bytes data;
};

// What one call produced.
struct TurnOutput {
  std::vector<wire::Bytes> toServer;  // to send to the TURN server, in order
  std::vector<TurnEvent> events;
  std::vector<PeerDatagram> fromPeers;  // relayed datagrams from permitted peers
};

// Not thread-safe: the owner's lock guards every call.
class TurnClient {
 public:
  explicit TurnClient(TurnClientConfig config);

  // Sends the first Allocate; once only, from kIdle.
  void start(int64_t nowUs, TurnOutput& out);
  // One datagram from the TURN server's address (STUN or ChannelData); anything else is dropped.
  void onDatagram(std::span<const uint8_t> datagram, int64_t nowUs, TurnOutput& out);
  // Retransmissions, give-ups and refreshes due by `nowUs`.
  void poll(int64_t nowUs, TurnOutput& out);
  // The next time poll() has something to do (max int64 when nothing).
  int64_t nextWakeUs() const;

  // Permits `peer`'s IP and binds a channel to `peer` (address and port); before the allocation
  // is made, both wait for it. Adding a known peer does nothing.
  void addPeer(const TransportAddress& peer, int64_t nowUs, TurnOutput& out);
  // Relays `data` to a peer added before: ChannelData once its channel is bound, a Send
  // indication until then. False (nothing sent) when not allocated, the peer is unknown or the
  // datagram is over kMaxPeerDatagram.
  bool sendToPeer(const TransportAddress& peer, std::span<const uint8_t> data, TurnOutput& out);
  // Gives the allocation back (Refresh with lifetime 0); the client is then kReleased.
  void release(int64_t nowUs, TurnOutput& out);

  TurnState state() const { return state_; }
  const TransportAddress& relayedAddress() const { return relayed_; }
  const TransportAddress& mappedAddress() const { return mapped_; }
  // The channel bound to `peer`; nullopt while none is.
  std::optional<uint16_t> boundChannel(const TransportAddress& peer) const;

 private:
  enum class Kind { kAllocate, kRefresh, kPermission, kChannelBind };
  struct Transaction {
    TransactionId id{};
    Kind kind = Kind::kAllocate;
    TransportAddress peer;
    uint32_t lifetime = 0;  // Refresh: the lifetime asked for
    wire::Bytes datagram;
    int sends = 0;
    int64_t rtoUs = 0;
    int64_t nextUs = 0;
    bool isSigned = false;
    bool staleRetried = false;
  };
  struct Permission {
    TransportAddress ip;  // port 0
    bool installed = false;
    int64_t refreshUs = 0;
  };
  struct Channel {
    TransportAddress peer;
    uint16_t number = 0;
    bool bound = false;
    int64_t refreshUs = 0;
  };

  void request(Kind kind, const TransportAddress& peer, uint32_t lifetime, bool staleRetried, int64_t nowUs,
               TurnOutput& out);
  void transmit(Transaction& t, int64_t nowUs, TurnOutput& out);
  void onResponse(const StunMessage& m, int64_t nowUs, TurnOutput& out);
  void onSuccess(const Transaction& t, const StunMessage& m, int64_t nowUs, TurnOutput& out);
  void onError(const Transaction& t, const ErrorCode& error, const StunMessage& m, int64_t nowUs,
               TurnOutput& out);
  void fail(const Transaction& t, int code, const std::string& reason, TurnOutput& out);
  void onAllocated(const StunMessage& m, int64_t nowUs, TurnOutput& out);
  void bindPeer(const TransportAddress& peer, int64_t nowUs, TurnOutput& out);
  void onIndication(const StunMessage& m, TurnOutput& out);
  void onChannelData(std::span<const uint8_t> datagram, TurnOutput& out);
  bool pendingFor(Kind kind, const TransportAddress& peer) const;
  Permission* permissionFor(const TransportAddress& peer);
  Channel* channelFor(const TransportAddress& peer);
  const Channel* channelFor(const TransportAddress& peer) const;

  TurnClientConfig config_;
  TurnState state_ = TurnState::kIdle;
  std::string realm_;
  std::string nonce_;
  std::optional<LongTermKey> key_;
  TransportAddress relayed_;
  TransportAddress mapped_;
  int64_t refreshUs_ = std::numeric_limits<int64_t>::max();
  std::vector<Transaction> pending_;
  std::vector<Permission> permissions_;
  std::vector<Channel> channels_;
  std::vector<TransportAddress> waiting_;  // peers added before the allocation
};

}  // namespace p2p::turn

#endif  // VOXA_P2P_TURN_TURN_CLIENT_H
