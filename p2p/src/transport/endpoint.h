// One UDP socket with its I/O thread and the sessions that run over it. A viewer session has an
// endpoint of its own (its socket is the one the server saw, so hole punching targets it); a
// device listener's endpoint registers the DID and carries every session the device accepts.
#ifndef VOXA_P2P_TRANSPORT_ENDPOINT_H
#define VOXA_P2P_TRANSPORT_ENDPOINT_H

#include <array>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "internal_hooks.h"
#include "net/socket_loop.h"
#include "net/udp_socket.h"
#include "pake/attempt_limiter.h"
#include "transport/connection.h"
#include "transport/direct_attempt.h"
#include "transport/invite_memory.h"
#include "transport/path_validator.h"
#include "transport/session.h"
#include "transport/session_auth.h"
#include "transport/turn_path.h"
#include "transport/viewer_setup.h"
#include "wire/messages.h"
#include "wire/seal.h"

namespace p2p::transport {

class Endpoint : private net::LoopOwner {
 public:
  // Opens the socket on `localPort` (0: any) and starts the I/O thread; nullptr on failure.
  static std::shared_ptr<Endpoint> open(uint16_t localPort, std::vector<net::Address> servers);
  // An endpoint without socket or I/O thread, bound nowhere but named `self`: the caller feeds it
  // datagrams and time (handleDatagram, runTimers) and delivers what they return. For the set-up
  // harness on a virtual clock; the blocking calls below are not for it.
  static std::shared_ptr<Endpoint> openSimulated(const net::Address& self, std::vector<net::Address> servers);
  // Stops the I/O thread; never call from it.
  ~Endpoint();

  // ---- driven from outside (simulated endpoints; any thread, never with the I/O thread running)
  using Outbox = std::vector<std::pair<net::Address, wire::Bytes>>;
  // Handles one datagram from `from` at nowUs; returns what to send.
  Outbox handleDatagram(const net::Address& from, std::span<const uint8_t> data, int64_t nowUs);
  // Runs the timers due at nowUs; returns what to send.
  Outbox runTimers(int64_t nowUs);
  // The next time runTimers has something to do.
  int64_t nextWakeUs(int64_t nowUs);
  // Starts a viewer session without waiting: its connectResult turns 0 or a P2P_ERROR_* code.
  std::shared_ptr<Session> beginConnect(const std::string& did, bool enableDirect, int64_t nowUs);
  // Starts registering without waiting; listenAccepted() tells when a server accepted.
  void beginListening(const std::string& did, const wire::Secret& secret, int64_t nowUs);
  bool listenAccepted() const;
  // Takes the next opened session off the accept queue; nullptr when none.
  std::shared_ptr<Session> popAccepted();
  // Forgets a session from this side at once (no flush, no goodbye), as a closed session.
  void forget(Session& s, int64_t nowUs);

  // ---- viewer (calling thread blocks)
  // Runs lookup, hole punching and relay fallback; 0 and *out on success, else a P2P_ERROR_* code.
  int connect(const std::string& did, bool enableDirect, std::shared_ptr<Session>* out);

  // ---- device
  // Registers with the servers and waits up to 3 s for the first answer; 0 or a P2P_ERROR_* code.
  int startListening(const std::string& did, const wire::Secret& secret);
  // Waits for the next opened session; 0 and *out, or P2P_ERROR_TIME_OUT.
  int accept(uint32_t timeoutMs, std::shared_ptr<Session>* out);
  // Stops registering and accepting; sessions already accepted stay open.
  void stopListening();
  // Makes the device refuse direct paths for sessions that start from now on.
  void setRelayOnly(bool relayOnly);

  // ---- sessions (any thread; results as in p2p_api.h)
  int read(Session& s, int channel, uint8_t* buf, int32_t* size, uint32_t timeoutMs);
  int write(Session& s, int channel, const uint8_t* data, int32_t size);
  int check(Session& s, uint8_t* record);
  int checkBuffer(Session& s, int channel, uint32_t* bytes);
  // Runs the key exchange on `code` (the viewer starts it, the device answers) and re-keys the
  // session; waits up to timeoutMs. Results as P2P_Authenticate.
  int authenticate(Session& s, const std::string& code, uint32_t timeoutMs);
  // Test hook: moves the device's attempt-limit clock `us` ahead of the real one.
  void advanceAttemptClock(int64_t us);
  // Ends the session from this side: flushes for up to 1 s, tells the peer, forgets the session.
  void close(Session& s);
  // Stops all of this session's traffic, as if its host dropped off the network: nothing more is
  // sent (no acknowledgements, keep-alives or goodbye) and nothing received is taken in.
  void silence(Session& s);
  // Copies the session's counters; false when it is not open.
  bool stats(Session& s, internal::SessionStats* out);
  // Ends every session with -14 for local callers and wakes them, without telling peers yet (so
  // peers in this process see -14 too, not -12, when the whole library shuts down).
  void endSessionsLocally();
  // Ends every session with -14, withdraws a registration (at most 0.5 s), tells the peers and
  // wakes every waiter (library shut-down).
  void shutdown();

  // Any thread: the address the socket is bound to.
  net::Address localAddress() const;
  // Any thread. Test hook: the I/O thread replaces the socket by a new one on another port, as
  // when the host's NAT mapping or network changes; the old port hears nothing from then on.
  void rebindSocket();

 private:
  struct Registration {
    enum class State { kIdle, kWaitChallenge, kWaitAck } state = State::kIdle;
    wire::Nonce nonce{};  // of the round in progress; the challenge must echo it
    wire::Cookie cookie{};
    std::deque<wire::Cookie> recentCookies;  // the last registrations sent; Invites carry one
    int64_t nextAttemptUs = 0;
    int64_t retryUs = 0;
    int unverifiedRefusals = 0;  // refusals we could not authenticate (wrong secret or forged)
    bool answered = false;
    bool accepted = false;
    bool withdrawn = false;
  };
  // A session forgotten here, kept a while so authentic data for it still draws a CLOSE.
  struct Closed {
    std::unique_ptr<wire::SessionCipher> cipher;
    int64_t expiresUs = 0;
    int64_t lastReplyUs = 0;
  };
  explicit Endpoint(std::vector<net::Address> servers);
  // The I/O thread's side of the socket loop (lock: mu_).
  void lockOwner() override { mu_.lock(); }
  void unlockOwner() override { mu_.unlock(); }
  int64_t nextWakeLocked(int64_t nowUs) override;
  void serviceLocked(const net::Datagrams& inbox, size_t oversized, int64_t nowUs, Outbox& out) override;
  // Any thread: the I/O thread recomputes its wake time at once.
  void wake();
  void handleLocked(const net::Address& from, std::span<const uint8_t> data, int64_t nowUs, Outbox& out);
  void handleServerLocked(const net::Address& from, wire::MsgType type, wire::ByteReader& r,
                          std::span<const uint8_t> raw, int64_t nowUs, Outbox& out);
  void onUnknownSessionLocked(const net::Address& from, uint64_t id, wire::MsgType type,
                              std::span<const uint8_t> raw, int64_t nowUs, Outbox& out);
  void handleSessionLocked(Session& s, const net::Address& from, wire::MsgType type, wire::ByteReader& r,
                           bool newest, size_t bytes, int64_t nowUs, Outbox& out);
  // A path challenge (answered in every phase) or response (may move an open session's path,
  // prove the address a device's session opened at, or give a probing viewer its direct path).
  void onPathProbeLocked(Session& s, const net::Address& from, wire::MsgType type, wire::ByteReader& r,
                         int64_t nowUs, Outbox& out);
  // The relay asks this endpoint's new address to prove the session key.
  // A key-exchange datagram's body (endpoint_authenticate.cpp).
  void onAuthMessageLocked(Session& s, wire::MsgType type, std::span<const uint8_t> body, int64_t nowUs,
                           Outbox& out);
  // Starts a requested exchange, repeats what was lost, gives up for a caller that stopped waiting.
  void authTimersLocked(Session& s, int64_t nowUs, Outbox& out);
  void startAuthLocked(Session& s, int64_t nowUs, Outbox& out);
  void onPeerShareLocked(Session& s, std::span<const uint8_t> body, int64_t nowUs, Outbox& out);
  void onPeerConfirmLocked(Session& s, std::span<const uint8_t> body, int64_t nowUs, Outbox& out);
  void rekeyLocked(Session& s, int64_t nowUs);
  // Tells the peer why (under the key in use) and ends the session with `code`.
  void failAuthLocked(Session& s, AbortReason reason, int code, uint32_t retryMs, Outbox& out);
  void sendAuthLocked(Session& s, const wire::Bytes& plain, Outbox& out);
  void onRelayChallenge(const net::Address& from, wire::ByteReader& r, int64_t nowUs, Outbox& out);
  // ---- TURN (endpoint_turn.cpp)
  // Viewer: starts the allocation of a granted TURN server (in parallel with probing).
  void startTurnLocked(Session& s, const wire::TurnGrant& grant, int64_t nowUs, Outbox& out);
  // A datagram from a session's TURN server: handled, and what it relayed handled as coming from
  // the relayed address; false when it is no session's TURN datagram.
  bool onTurnDatagramLocked(const net::Address& from, std::span<const uint8_t> data, int64_t nowUs,
                            Outbox& out);
  // Viewer: the client's timers, and the hand-over once allocated (repeated until answered).
  void turnTimersLocked(Session& s, int64_t nowUs, Outbox& out);
  // The hand-over's two messages (both only through the server's relay).
  void onTurnOfferLocked(Session& s, wire::ByteReader& r, Outbox& out);
  void onTurnAnswerLocked(Session& s, wire::ByteReader& r, int64_t nowUs, Outbox& out);
  // Viewer: the session takes another path; the allocation is given back, and counts as failed
  // when the other path is the server's relay.
  void leaveTurnLocked(Session& s, bool toServerRelay, int64_t nowUs, Outbox& out);
  // Viewer: gives the allocation back at once (sent from here: the session is being forgotten).
  void releaseTurnLocked(Session& s, int64_t nowUs);
  void onLookupReply(const net::Address& from, std::span<const uint8_t> raw, int64_t nowUs, Outbox& out);
  void onInvite(const net::Address& from, std::span<const uint8_t> raw, int64_t nowUs);
  // Makes room for one more pending session of `viewer`: pushes out that viewer's oldest pending
  // session when it holds its share, else the oldest one nothing authentic came from when the
  // listener is full; false when there is none to push out.
  bool makeInviteRoomLocked(const net::Address& viewer, int64_t nowUs);
  // Sends `from` a path challenge when the validator allows one (see PathValidator::onAuthentic).
  void challengePathLocked(Session& s, const net::Address& from, size_t bytes, bool newest, int64_t nowUs,
                           Outbox& out);
  void sendChallengeLocked(Session& s, const PathValidator::Challenge& challenge, Outbox& out);
  // Device: whether `from` is an address the server named for the viewer, or the relayed address
  // the viewer handed over.
  bool namedViewerLocked(const Session& s, const net::Address& from) const;
  // An authentic Hello from `from` (proven: the relay or an address the server named) opens the
  // device's session or moves it there, and is answered; an unproven address gets a challenge too.
  void acceptHelloLocked(Session& s, const net::Address& from, bool viaRelay, bool proven, size_t bytes,
                         int64_t nowUs, Outbox& out);
  void onRegistrationMessage(const net::Address& from, wire::MsgType type, wire::ByteReader& r,
                             std::span<const uint8_t> raw, int64_t nowUs, Outbox& out);
  void timersLocked(int64_t nowUs, Outbox& out);
  void viewerTimersLocked(Session& s, int64_t nowUs, Outbox& out);
  void deviceInviteTimersLocked(Session& s, int64_t nowUs, Outbox& out);
  void openTimersLocked(Session& s, int64_t nowUs, Outbox& out);
  void registrationTimersLocked(int64_t nowUs, Outbox& out);
  // Carries out what the viewer's set-up asked for (endpoint_viewer.cpp).
  void applySetupLocked(Session& s, const SetupSteps& steps, int64_t nowUs, Outbox& out);
  // Viewer: an authentic probe, ProbeAck or answer to the Hello, handed to the set-up while it runs.
  void setupDatagramLocked(Session& s, const net::Address& from, wire::MsgType type, size_t bytes,
                           bool newest, int64_t nowUs, Outbox& out);
  // Device: the probes its direct attempt asks for.
  void sendProbesLocked(Session& s, const std::vector<net::Address>& to, Outbox& out);
  // Opens the stream engine; `initialRttUs`: the viewer's Hello round trip (0: none measured).
  void openLocked(Session& s, int64_t nowUs, int64_t initialRttUs = 0);
  void failConnectLocked(Session& s, int code);
  void endLocked(Session& s, int code);
  void notifyReadersLocked(Session& s);
  void forgetLocked(Session& s, int64_t nowUs);
  std::shared_ptr<Session> beginConnectLocked(const std::string& did, bool enableDirect, int64_t nowUs);
  void beginListeningLocked(const std::string& did, const wire::Secret& secret, int64_t nowUs);
  net::Address boundAddressLocked() const;
  void addSessionLocked(const std::shared_ptr<Session>& s);
  // Seals a session datagram of `s` (a bare one of `type`, or `plain`) and queues it for `to`.
  void sendLocked(Session& s, const net::Address& to, wire::MsgType type, Outbox& out);
  void sendLocked(Session& s, const net::Address& to, const wire::Bytes& plain, Outbox& out);
  void produceLocked(Session& s, int64_t nowUs, Outbox& out);
  void wipeListenerSecretsLocked();
  bool isServer(const net::Address& a) const;
  // Our socket's address as a peer on the way to `server` may reach it (for LAN paths).
  net::Address localAddressToward(const net::Address& server) const;
  static wire::Bytes sessionPacket(wire::MsgType type, uint64_t id);

  // The socket and its I/O thread; the loop replaces the socket only under mu_, and others use it
  // under mu_. Null for a simulated endpoint, which goes by simulatedAddress_.
  std::unique_ptr<net::SocketLoop> loop_;
  net::Address simulatedAddress_;
  const std::vector<net::Address> servers_;

  mutable std::mutex mu_;  // last in the lock order: taken under the library lock, never before it
  std::vector<std::shared_ptr<Session>> sessions_;     // guarded by mu_
  std::map<uint64_t, std::shared_ptr<Session>> byId_;  // guarded by mu_
  bool shutdown_ = false;                              // guarded by mu_
  // device listener, guarded by mu_
  bool listening_ = false;
  bool relayOnly_ = false;
  bool withdrawing_ = false;
  std::string did_;
  wire::Secret secret_{};              // wiped when listening stops
  wire::Key inviteKey_{};              // derived from secret_, wiped with it
  InviteMemory invites_;               // session ids invited lately or ended: a replay opens nothing
  pake::AttemptLimiter attempts_;      // the DID's security-code attempts (every session of it)
  int64_t attemptClockOffsetUs_ = 0;   // test hook: the limit's clock ahead of the real one
  std::map<uint64_t, Closed> closed_;  // guarded by mu_
  wire::Bytes openBuffer_;             // guarded by mu_: the body of the datagram being handled
  net::Address selfPublic_;
  std::vector<Registration> registrations_;
  std::deque<std::shared_ptr<Session>> acceptQueue_;
  std::condition_variable listenerCv_;
  Outbox pendingCloses_;  // guarded by mu_: CLOSEs held back by endSessionsLocally
};

}  // namespace p2p::transport

#endif  // VOXA_P2P_TRANSPORT_ENDPOINT_H
