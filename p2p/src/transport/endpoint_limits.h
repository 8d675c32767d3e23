// Timing and caps of an endpoint's set-up and sessions, shared by the files that make up the
// endpoint (life cycle and I/O, session datagrams and paths, viewer set-up, listener, open
// sessions). Internal to the endpoint.
#ifndef VOXA_P2P_TRANSPORT_ENDPOINT_LIMITS_H
#define VOXA_P2P_TRANSPORT_ENDPOINT_LIMITS_H

#include <atomic>
#include <cstddef>
#include <cstdint>

#include "net/udp_socket.h"
#include "p2p/p2p_api.h"
#include "wire/messages.h"
#include "wire/seal.h"

namespace p2p::transport::endpoint_limits {

inline constexpr int64_t kMs = 1000;
inline constexpr int64_t kLookupRetryUs = 250 * kMs;
inline constexpr int64_t kLookupGiveUpUs = 3000 * kMs;
inline constexpr int64_t kHelloIntervalUs = 100 * kMs;
inline constexpr int64_t kDirectHelloGiveUpUs = 1000 * kMs;
inline constexpr int64_t kRelayHelloGiveUpUs = 3000 * kMs;
inline constexpr int64_t kConnectGuardUs = (P2P_CONNECT_TIMEOUT_MS - 300) * kMs;
inline constexpr int64_t kInviteLifetimeUs = 10000 * kMs;
inline constexpr int64_t kRegisterRetryUs = 250 * kMs;
inline constexpr int64_t kRegisterRefreshUs = 5000 * kMs;
inline constexpr int64_t kFirstRegisterWaitMs = 3000;
inline constexpr int64_t kCloseFlushUs = 1000 * kMs;
inline constexpr int64_t kWithdrawWaitMs = 500;
inline constexpr int kCloseRepeats = 3;
// Probe rounds toward addresses nothing authentic has come from: the viewer's direct attempt.
inline constexpr int kMaxUnansweredProbeRounds = P2P_DIRECT_ATTEMPT_MS / 50;
// Sessions a listener holds before the application accepts them (invited, opening, unaccepted).
inline constexpr size_t kMaxPendingSessions = 32;
// ... of them at most this many for one viewer address (relay-only Invites name none).
inline constexpr size_t kMaxPendingSessionsPerViewer = 4;
// Invited session ids are refused again this long after their Invite or their end; at most this
// many are remembered (beyond it ids never used give way, see InviteMemory).
inline constexpr int64_t kInviteMemoryUs = 30000 * kMs;
inline constexpr size_t kInviteMemoryCapacity = 16384;
inline constexpr size_t kRecentCookies = 3;
inline constexpr int kUnverifiedRefusalsToGiveUp = 2;
inline constexpr int64_t kClosedMemoryUs = 15000 * kMs;
inline constexpr size_t kMaxClosedMemory = 64;
inline constexpr int64_t kClosedReplyIntervalUs = 100 * kMs;
// A viewer's Hello carries this much padding: a device that must first prove the address it came
// from (one the server did not name) sends there its HelloAck and challenges, repeated while the
// answer is overdue, within three times what came from there.
inline constexpr size_t kHelloPadding = 64;
inline constexpr size_t kHelloAckBytes = wire::kSessionHeaderSize + wire::kSealOverhead;
// A relay challenge draws at most one answer per session this often.
inline constexpr int64_t kRebindAnswerIntervalUs = 20 * kMs;
// A device probes the relayed address a viewer handed over at most this many times per session.
inline constexpr int kMaxTurnProbes = 4;

// Sessions of all endpoints of this process (viewer and device side), against P2P_MAX_SESSIONS.
extern std::atomic<int> gSessionCount;

inline int64_t nowUs() { return net::monotonicMicros(); }

}  // namespace p2p::transport::endpoint_limits

#endif  // VOXA_P2P_TRANSPORT_ENDPOINT_LIMITS_H
