// A viewer session's set-up: the look-up (with the server's address proof and the walk over the
// servers), probing the device's named addresses, the choice between the direct path, TURN and
// the server's relay, the Hello there and the time-outs between them. Pure logic: the owning
// endpoint feeds it the server's answers, the authentic session datagrams that matter while
// setting up, and the time; it hands back the steps to carry out. The owner seals and sends, and
// keeps the session's path, cipher and TURN client.
#ifndef VOXA_P2P_TRANSPORT_VIEWER_SETUP_H
#define VOXA_P2P_TRANSPORT_VIEWER_SETUP_H

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "net/udp_socket.h"
#include "transport/direct_attempt.h"
#include "transport/path_validator.h"
#include "transport/turn_path.h"
#include "wire/messages.h"
#include "wire/seal.h"

namespace p2p::transport {

// One thing the owner does for the set-up.
struct SetupStep {
  enum class Kind : uint8_t {
    kLookup,     // send a look-up to the server `to` (lookupFor builds it)
    kProbe,      // send a probe to `to`
    kChallenge,  // send a path challenge carrying `token` to `to`
    kTakePath,   // the session's datagrams go to `to` from now on (`relayed`: the server's relay)
    kHello,      // send the Hello to `to`, the path taken
    kConnected,  // the device answered on the path: open the session (`rttUs`: the Hello's round trip)
    kFailed,     // the set-up is over with `code`, a P2P_ERROR_* code
  };
  Kind kind{};
  net::Address to{};
  bool relayed = false;
  PathValidator::Token token{};
  int64_t rttUs = 0;
  int code = 0;
  bool operator==(const SetupStep&) const = default;
};
using SetupSteps = std::vector<SetupStep>;

// What the owner knows of the session's TURN path when the set-up's timers run.
struct TurnView {
  TurnReadiness readiness = TurnReadiness::kNone;
  net::Address relayed;  // the allocation's relayed address once made
};

// Not thread-safe: the owning endpoint's mutex guards every call.
class ViewerSetup {
 public:
  enum class Stage : uint8_t { kLookup, kProbing, kHello, kDone };

  // Asks `servers` (in turn, from the first) for `did` from nowUs on, with a fresh nonce and key.
  ViewerSetup(std::string did, bool directAllowed, std::vector<net::Address> servers, int64_t nowUs);
  ~ViewerSetup();
  ViewerSetup(const ViewerSetup&) = delete;
  ViewerSetup& operator=(const ViewerSetup&) = delete;

  // ---- the look-up
  // True while a look-up answer with this nonce is awaited.
  bool awaitsReply(uint64_t nonce) const { return stage_ == Stage::kLookup && nonce == nonce_; }
  // Opens a server's answer with our key; nullopt when it is not sealed to us by the server we know.
  std::optional<wire::LookupReply> openReply(std::span<const uint8_t> raw,
                                             const wire::Key& serverPublic) const;
  // A server's answer that did not pair the session: an address proof to echo, or "not found".
  SetupSteps onUnpairedReply(const net::Address& from, const wire::LookupReply& reply, int64_t nowUs);
  // A server paired the session (`reply` found the device; its key is the owner's to take);
  // `turnStarted`: the owner started a TURN allocation for its grant.
  SetupSteps onPaired(const net::Address& from, const wire::LookupReply& reply, bool turnStarted,
                      int64_t nowUs);
  // The look-up to send to `server`; `local`: our socket's address toward it (named only when a
  // direct path is allowed).
  wire::Lookup lookupFor(const net::Address& server, const net::Address& local) const;

  // ---- authentic session datagrams (after pairing); `from` is never the relay or the TURN path
  // Anything authentic from the device: probing counts its rounds again.
  void onAuthentic() { direct_.onAuthentic(); }
  // A probe from `from` (the owner answers it): probe back at once when it is a named address.
  SetupSteps onProbe(const net::Address& from);
  // A ProbeAck: a named address becomes the path; any other is challenged first (a path change).
  SetupSteps onProbeAck(const net::Address& from, size_t bytes, bool newest, int64_t nowUs);
  // A path response: the path when it proves the address being challenged.
  SetupSteps onPathResponse(const net::Address& from, const PathValidator::Token& token, int64_t nowUs);
  // A HelloAck, DATA or ACK from `from` (the relay or the TURN path included): opens the session
  // when it came on the path of the Hello.
  SetupSteps onHelloAnswer(const net::Address& from, int64_t nowUs);

  // ---- time
  SetupSteps onTimer(int64_t nowUs, const TurnView& turn);
  // The next time onTimer has something to do.
  int64_t nextWakeUs() const;

  Stage stage() const { return stage_; }
  bool directAllowed() const { return directAllowed_; }
  const NamedAddresses& named() const { return direct_.named(); }

 private:
  void takePath(const net::Address& path, bool relayed, int64_t nowUs, SetupSteps& steps);
  void hello(int64_t nowUs, SetupSteps& steps);
  void lookup(const net::Address& server, int64_t nowUs, SetupSteps& steps);
  void fail(int code, SetupSteps& steps);
  // The next server to ask in turn, passing over those that said the device is not online.
  const net::Address& nextServer();
  void probingTimers(int64_t nowUs, const TurnView& turn, SetupSteps& steps);
  void helloTimers(int64_t nowUs, SetupSteps& steps);

  const std::string did_;
  const std::vector<net::Address> servers_;
  Stage stage_ = Stage::kLookup;
  bool directAllowed_;
  int64_t createdUs_;
  int64_t stageStartUs_;
  // the look-up
  uint64_t nonce_ = 0;
  wire::BoxKeyPair keys_;         // secret wiped once paired
  wire::Cookie addressCookie_{};  // the server's proof of our address, and which server gave it
  net::Address cookieServer_;
  int attempts_ = 0;
  std::vector<net::Address> notFoundBy_;  // servers that answered that the device is not online
  int64_t nextLookupUs_;
  net::Address server_;  // the server that paired the session; also its relay
  // probing and the Hello
  DirectAttempt direct_;
  int64_t nextProbingTickUs_ = INT64_MAX;  // probing without a direct path: when to look at TURN again
  PathValidator probeCheck_;               // a ProbeAck from an address nobody named proving itself
  net::Address path_;
  bool relayed_ = false;
  int64_t nextHelloUs_ = INT64_MAX;
};

}  // namespace p2p::transport

#endif  // VOXA_P2P_TRANSPORT_VIEWER_SETUP_H
