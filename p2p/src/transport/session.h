// A session of either role as its endpoint holds it: the parts each phase and role use, every
// one guarded by the owning endpoint's mutex.
#ifndef VOXA_P2P_TRANSPORT_SESSION_H
#define VOXA_P2P_TRANSPORT_SESSION_H

#include <array>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <string>

#include "net/udp_socket.h"
#include "transport/connection.h"
#include "transport/direct_attempt.h"
#include "transport/path_validator.h"
#include "transport/session_auth.h"
#include "transport/turn_path.h"
#include "transport/viewer_setup.h"
#include "wire/seal.h"

namespace p2p::transport {

enum class Role : uint8_t { kViewer = 0, kDevice = 1 };
// A session sets up (the viewer's look-up, probing and Hello; the device's Invite until a Hello
// opens it), is open, or has ended.
enum class Phase : uint8_t { kSettingUp, kOpen, kEnded };

// A device's session from the Invite on: what opens our NAT toward the viewer and what the
// Invite allowed.
struct DeviceInvite {
  DirectAttempt direct;      // probing the viewer's named addresses
  bool peerHeard = false;    // something authentic came from the viewer (the pending entry is in use)
  bool turnGranted = false;  // the Invite carried a grant, so a hand-over is expected
  int turnProbes = 0;        // probes sent toward the handed-over address
};

// Where a session's datagrams go and how a new address proves itself.
struct SessionRoute {
  net::Address server;  // the server that paired the session; also its relay
  net::Address path;    // where session datagrams go
  bool relayed = false;
  bool viaTurn = false;     // the path is the TURN path (path == the session's turnRelayed)
  PathValidator pathCheck;  // a new peer address of a direct session proving itself
  // False while a device's session is open where a Hello came from that nobody named: only the
  // answer and a challenge go there until the token comes back.
  bool pathProven = true;
  wire::Key relayKey{};  // authenticates relay re-binds to the server (from the session key)
  int64_t lastRebindAnswerUs = 0;
};

// An open session: the stream engine, what its readers wait for, and its end.
struct OpenSession {
  std::unique_ptr<Connection> conn;  // exists from Phase::kOpen on
  int64_t openedUs = 0;
  int endCode = 0;  // 0 while open, then -12 / -13 / -14
  bool localClosed = false;
  int64_t closeDeadlineUs = 0;
  bool flushed = false;
  // Bytes a waiting reader still needs per channel (0: nobody waits); data wakes it only when
  // enough has arrived, not for every datagram.
  std::array<size_t, kChannelCount> readerNeeds{};
};

// One session of either role, in every phase. Every field after the constants is guarded by the
// owning endpoint's mutex (mu_).
struct Session {
  Session(Role r, std::string d) : role(r), did(std::move(d)) {}
  const Role role;
  const std::string did;

  // ---- both roles, every phase
  uint64_t id = 0;
  Phase phase = Phase::kSettingUp;
  int64_t createdUs = 0;
  // Seals and opens every session datagram; exists once the server handed out the key. Nothing
  // that fails to open under it is looked at, so a path is taken only from an authentic sender.
  std::unique_ptr<wire::SessionCipher> cipher;
  std::unique_ptr<SessionAuth> auth;  // from the first exchange message or P2P_Authenticate on
  bool directAllowed = true;
  bool silenced = false;  // test fault: sends nothing and ignores the peer from now on
  NamedAddresses named;   // as the server that paired or invited us named them (then fixed)
  SessionRoute route;
  int64_t lastHeardUs = 0;
  uint64_t authenticDatagrams = 0;  // opened under the session key
  std::condition_variable cv;       // readers, the connecting thread and P2P_Close wait here (with mu_)

  // ---- set-up
  std::unique_ptr<ViewerSetup> setup;  // viewer: from the look-up until the session opens or fails
  DeviceInvite invite;                 // device only
  int connectResult = 1;               // viewer: 1 while connecting, then 0 or a P2P_ERROR_* code

  // ---- TURN: the viewer's allocation and its hand-over to the device
  std::unique_ptr<TurnPath> turn;  // viewer only: when the server granted a TURN server
  // Viewer: its allocation's relayed address once made; device: as the viewer handed it over.
  // Session datagrams to it go through the TURN path; what the path delivers comes "from" it.
  net::Address turnRelayed;
  int64_t nextTurnOfferUs = INT64_MAX;  // viewer: the hand-over's next repeat (max: none due)
  bool turnOfferedAfterBind = false;    // viewer: the offer went once more after the channel was bound

  // ---- open
  OpenSession open;
};

}  // namespace p2p::transport

#endif  // VOXA_P2P_TRANSPORT_SESSION_H
