// VOXA P2P transport: sessions between a viewer and a device named by its DID, carried over UDP,
// directly when a path through both NATs comes up and through the rendezvous server's relay
// otherwise. Each session carries reliable, ordered byte channels.
//
// Every function is thread-safe and may be called from any thread. Results: 0 or more is success,
// a negative value is one of the P2P_ERROR_* codes below and is returned within the bound given.
#ifndef VOXA_P2P_API_H
#define VOXA_P2P_API_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

// ---- Result codes ---------------------------------------------------------------------------
#define P2P_SUCCESSFUL 0
#define P2P_ERROR_NOT_INITIALIZED -1          // P2P_Initialize has not succeeded (or was undone)
#define P2P_ERROR_ALREADY_INITIALIZED -2      // P2P_Initialize called twice without P2P_DeInitialize
#define P2P_ERROR_TIME_OUT -3                 // P2P_Read: time-out, *size holds the bytes delivered so far
#define P2P_ERROR_INVALID_ID -4               // malformed DID
#define P2P_ERROR_INVALID_PARAMETER -5        // null pointer, bad channel, negative size, bad record
#define P2P_ERROR_DEVICE_NOT_ONLINE -6        // the server knows no live registration of this DID
#define P2P_ERROR_INIT_STRING -7              // malformed or tampered initialisation string
#define P2P_ERROR_SERVER_UNREACHABLE -8       // no rendezvous server answered within 3 s
#define P2P_ERROR_NO_PATH -9                  // neither a direct nor a relayed path came up
#define P2P_ERROR_MAX_SESSIONS -10            // session table full (P2P_MAX_SESSIONS)
#define P2P_ERROR_INVALID_SESSION_HANDLE -11  // no such session handle
#define P2P_ERROR_SESSION_CLOSED_REMOTE -12   // the remote side closed the session
#define P2P_ERROR_SESSION_CLOSED_TIMEOUT -13  // the session was lost: peer silent for P2P_SESSION_LOST_MS
#define P2P_ERROR_SESSION_CLOSED_CALLED -14   // this side closed the session (P2P_Close, P2P_DeInitialize)
#define P2P_ERROR_AUTH_REFUSED -15            // device registration refused by the server
#define P2P_ERROR_SOCKET -16                  // a local UDP socket could not be opened or bound
#define P2P_ERROR_AUTHENTICATION -17          // P2P_Authenticate: the codes differ; the session has ended
#define P2P_ERROR_AUTH_LOCKED -18             // the device refuses codes for now (too many wrong); ended

// ---- Limits and bounds ----------------------------------------------------------------------
#define P2P_CHANNEL_COUNT 8           // channels 0..7 per session
#define P2P_MAX_SESSIONS 256          // sessions open in one process at once (both sides)
#define P2P_SESSION_LOST_MS 10000     // a peer silent this long ends the session with -13
#define P2P_CONNECT_TIMEOUT_MS 10000  // P2P_Connect returns within this bound
#define P2P_DIRECT_ATTEMPT_MS 1500    // hole punching gives up and falls back to relay after this
#define P2P_AUTH_CODE_MAX 128         // longest security code P2P_Authenticate takes, in bytes
#define P2P_SESSION_INFO_SIZE 84
#define P2P_INIT_STRING_LENGTH 92

// ---- Session information record (P2P_Check) -------------------------------------------------
// A fixed 84-byte record; multi-byte address fields are in network byte order.
//   0  uint16 LE  record version (1)
//   2  uint8[2]   remote IPv6 address, bytes 0-1 (family 10; zero otherwise)
//   4  uint16 LE  address family of the remote address: 2 IPv4, 10 IPv6
//   6  uint16 BE  remote UDP port: the peer's (direct) or the relay's (relayed)
//   8  uint32 BE  remote IPv4 address: the peer's (direct) or the relay's (relayed); 0 for IPv6
//  12  uint16 BE  local UDP port of the session's socket
//  14  uint32 BE  local IPv4 address of the session's socket (0 when bound to any, or IPv6)
//  18  uint16 BE  this side's public UDP port as the server saw it
//  20  uint32 BE  this side's public IPv4 address as the server saw it (0 for IPv6)
//  24  char[24]   the session's DID, zero-terminated
//  48  uint32 LE  milliseconds since the session came up
//  52  uint32 LE  smoothed round-trip time in microseconds
//  56  int32  LE  this side's role: 0 viewer, 1 device
//  60  uint32 LE  the sending rate the path carries, as the congestion control estimates it, in
//                 bytes per second (0 until measured); a live sender keeps its stream below it
//  64  uint32 LE  minimum round-trip time of the path in microseconds (the handshake's until measured)
//  68  uint8[12]  remote IPv6 address, bytes 2-13 (family 10; zero otherwise)
//  80  uint8      1 once P2P_Authenticate succeeded on this side (the session runs under its key), else 0
//  81  uint8      mode: 0 direct, 1 relayed (through the server or a TURN server, whose relayed
//                 address is then the remote address)
//  82  uint8[2]   remote IPv6 address, bytes 14-15 (family 10; zero otherwise)
// An IPv6 remote address fills the reserved bytes 2-3, 68-79 and 82-83 in order, so every field
// an IPv4 reader knows stays where it was; P2P_Info_RemoteIp6 gathers it. An IPv4 peer reached
// over an IPv6 socket is reported as IPv4 (family 2), never as an IPv4-mapped address.
#define P2P_INFO_OFFSET_REMOTE_PORT 6
#define P2P_INFO_OFFSET_REMOTE_IP 8
#define P2P_INFO_OFFSET_MODE 81
#define P2P_INFO_OFFSET_RATE 60
#define P2P_INFO_OFFSET_MIN_RTT 64
#define P2P_INFO_OFFSET_AUTHENTICATED 80
#define P2P_INFO_OFFSET_FAMILY 4
#define P2P_INFO_OFFSET_REMOTE_IP6_A 2   // bytes 0-1 of an IPv6 remote address
#define P2P_INFO_OFFSET_REMOTE_IP6_B 68  // bytes 2-13
#define P2P_INFO_OFFSET_REMOTE_IP6_C 82  // bytes 14-15
#define P2P_MODE_DIRECT 0
#define P2P_MODE_RELAY 1
#define P2P_FAMILY_IPV4 2
#define P2P_FAMILY_IPV6 10

typedef struct P2P_SessionInfo {
  uint8_t bytes[P2P_SESSION_INFO_SIZE];
} P2P_SessionInfo;

// Any thread; pure. The record's fields an application reads, by name, from a record P2P_Check
// filled: remote port and IPv4 address (host order), address family (P2P_FAMILY_*), the 16 bytes
// of an IPv6 remote address (network order; all zero unless the family is P2P_FAMILY_IPV6), mode
// (P2P_MODE_*), path rate in bytes per second and minimum round-trip time in microseconds.
static inline uint16_t P2P_Info_RemotePort(const P2P_SessionInfo* info) {
  const uint8_t* p = info->bytes + P2P_INFO_OFFSET_REMOTE_PORT;
  return (uint16_t)((p[0] << 8) | p[1]);
}
static inline uint32_t P2P_Info_RemoteIp(const P2P_SessionInfo* info) {
  const uint8_t* p = info->bytes + P2P_INFO_OFFSET_REMOTE_IP;
  return ((uint32_t)p[0] << 24) | ((uint32_t)p[1] << 16) | ((uint32_t)p[2] << 8) | (uint32_t)p[3];
}
static inline uint16_t P2P_Info_Family(const P2P_SessionInfo* info) {
  const uint8_t* p = info->bytes + P2P_INFO_OFFSET_FAMILY;
  return (uint16_t)(p[0] | (p[1] << 8));
}
static inline void P2P_Info_RemoteIp6(const P2P_SessionInfo* info, uint8_t out[16]) {
  int i;
  for (i = 0; i < 2; ++i) out[i] = info->bytes[P2P_INFO_OFFSET_REMOTE_IP6_A + i];
  for (i = 0; i < 12; ++i) out[2 + i] = info->bytes[P2P_INFO_OFFSET_REMOTE_IP6_B + i];
  for (i = 0; i < 2; ++i) out[14 + i] = info->bytes[P2P_INFO_OFFSET_REMOTE_IP6_C + i];
}
static inline uint8_t P2P_Info_Mode(const P2P_SessionInfo* info) { return info->bytes[P2P_INFO_OFFSET_MODE]; }
static inline uint32_t P2P_Info_Rate(const P2P_SessionInfo* info) {
  const uint8_t* p = info->bytes + P2P_INFO_OFFSET_RATE;
  return (uint32_t)p[0] | ((uint32_t)p[1] << 8) | ((uint32_t)p[2] << 16) | ((uint32_t)p[3] << 24);
}
static inline uint32_t P2P_Info_MinRtt(const P2P_SessionInfo* info) {
  const uint8_t* p = info->bytes + P2P_INFO_OFFSET_MIN_RTT;
  return (uint32_t)p[0] | ((uint32_t)p[1] << 8) | ((uint32_t)p[2] << 16) | ((uint32_t)p[3] << 24);
}

// ---- Common ---------------------------------------------------------------------------------

// Any thread. Version of this library: major in the highest byte, then minor, patch, build.
uint32_t P2P_GetAPIVersion(void);

// Any thread, once per process before every other call. initString: 92 characters (86 letters
// A-P encoding the server list and a check, ':' and 5 characters) as made by p2pinitstring.
// Returns 0, P2P_ERROR_INIT_STRING for a malformed string, P2P_ERROR_ALREADY_INITIALIZED.
int32_t P2P_Initialize(const char* initString);

// Any thread; blocks at most 0.5 s per listener. Closes every session (waiting reads return -14),
// withdraws every device registration and frees the library. Returns 0 or
// P2P_ERROR_NOT_INITIALIZED.
int32_t P2P_DeInitialize(void);

// ---- Viewer side ----------------------------------------------------------------------------

// Any thread; blocks at most P2P_CONNECT_TIMEOUT_MS. Opens a session to the device `did`
// (upper-case letters, digits and '-', at most 23 characters).
//   enableDirect: 1 tries a direct path first (P2P_DIRECT_ATTEMPT_MS) and falls back to the relay;
//                 0 runs through the relay only.
//   localPort:    UDP port of the session's own socket; 0 picks any free port.
// Every call tries afresh; nothing of an earlier session's path is reused.
// Returns a session handle (0 or more) that the caller owns until P2P_Close, or
// P2P_ERROR_NOT_INITIALIZED, P2P_ERROR_INVALID_ID, P2P_ERROR_DEVICE_NOT_ONLINE,
// P2P_ERROR_SERVER_UNREACHABLE, P2P_ERROR_NO_PATH, P2P_ERROR_MAX_SESSIONS, P2P_ERROR_SOCKET.
int32_t P2P_Connect(const char* did, uint8_t enableDirect, uint16_t localPort);

// Any thread. Fills the 84-byte record for an open session (the caller zero-fills it).
// Returns 0, or P2P_ERROR_INVALID_SESSION_HANDLE / P2P_ERROR_INVALID_PARAMETER / the session's
// end code (-12, -13, -14) once it has ended.
int32_t P2P_Check(int32_t session, P2P_SessionInfo* info);

// Any thread; one reader per channel at a time. Waits until *size bytes of `channel` have been
// delivered into buf, or until timeoutMs has passed; a read never delivers more than asked.
// Returns 0 with *size = bytes read (all that was asked); P2P_ERROR_TIME_OUT with *size = the bytes
// delivered so far (fewer than asked, possibly 0: the caller reads the rest next); -12/-13/-14 when
// the session has ended (*size = bytes delivered before the end was seen; bytes that arrived before
// the remote side closed are delivered first); P2P_ERROR_INVALID_SESSION_HANDLE,
// P2P_ERROR_INVALID_PARAMETER, P2P_ERROR_NOT_INITIALIZED.
int32_t P2P_Read(int32_t session, uint8_t channel, char* buf, int32_t* size, uint32_t timeoutMs);

// Any thread; writers of one channel may run concurrently and the bytes of one call stay together.
// Queues `size` bytes on `channel`; never blocks on the network. Returns size (> 0), 0 for size 0,
// or -11/-12/-13/-14/P2P_ERROR_INVALID_PARAMETER/P2P_ERROR_NOT_INITIALIZED.
int32_t P2P_Write(int32_t session, uint8_t channel, const char* buf, int32_t size);

// Any thread. Bytes written so far on `channel` that the peer's application cannot read yet, in
// *bytes: not yet sent, in flight, lost and awaiting repair, or received ahead of a lost datagram
// (held at the peer until the gap is repaired). Divided by the rate at offset 60 of the session
// information it is the delay a new write would wait; a live sender drops whole frames (or lowers
// its bit rate) when it grows. Returns 0, or the error codes of P2P_Check.
int32_t P2P_Check_Buffer(int32_t session, uint8_t channel, uint32_t* bytes);

// Any thread, on either side of an open session; blocks at most timeoutMs. Proves to the peer that
// both ends hold the same security code (`code`, codeLength bytes, 1..P2P_AUTH_CODE_MAX) and re-keys
// the session with a key neither the rendezvous server nor a relay knows (a password-authenticated
// key exchange on the code, bound to the session and the DID): the viewer starts, the device
// answers, so both call it, the viewer right after P2P_Connect and the device right after
// P2P_Listen_Accept, before either writes anything. From the call on this side sends nothing of the
// session's streams until the exchange ends. A session nobody authenticates runs as without it.
// Returns 0 (authenticated; again at once for a later call), or, with the session ended at both
// ends: P2P_ERROR_AUTHENTICATION (the codes differ, or the exchange was tampered with),
// P2P_ERROR_AUTH_LOCKED (the device's DID saw too many wrong codes: 5 free attempts, then one per
// lock of 1 minute doubling up to 15 minutes, until a success; a locked device answers at once),
// P2P_ERROR_TIME_OUT (no answer within timeoutMs; the peer is told and the session ends with -17);
// else -11/-12/-13/-14, P2P_ERROR_INVALID_PARAMETER, P2P_ERROR_NOT_INITIALIZED.
int32_t P2P_Authenticate(int32_t session, const char* code, int32_t codeLength, uint32_t timeoutMs);

// Any thread. Ends the session: queued data is flushed for up to 1 s, the peer is told (its reads
// return -12), waiting local reads return -14, and the handle becomes invalid.
// Returns 0 or P2P_ERROR_INVALID_SESSION_HANDLE.
int32_t P2P_Close(int32_t session);

// ---- Device side ----------------------------------------------------------------------------

// Any thread; blocks at most 3 s for the server's first answer. Registers `did` with the server,
// authenticated by `secret` (32 bytes, shared with the server), and keeps the registration alive
// until P2P_Listen_Stop. Returns a listener handle (0 or more), or P2P_ERROR_NOT_INITIALIZED,
// P2P_ERROR_INVALID_ID, P2P_ERROR_INVALID_PARAMETER, P2P_ERROR_SERVER_UNREACHABLE,
// P2P_ERROR_AUTH_REFUSED, P2P_ERROR_SOCKET.
int32_t P2P_Listen_Start(const char* did, const uint8_t secret[32], uint16_t localPort);

// Any thread. Waits up to timeoutMs for the next viewer session on `listener` and returns its
// session handle (used with P2P_Read/P2P_Write/P2P_Check/P2P_Close like a viewer's), or
// P2P_ERROR_TIME_OUT, P2P_ERROR_INVALID_SESSION_HANDLE for a stopped listener.
int32_t P2P_Listen_Accept(int32_t listener, uint32_t timeoutMs);

// Any thread; blocks at most 3 s while the server learns the setting. relayOnly 1: sessions that
// start from now on run through the server's relay only (viewers learn it at look-up and skip the
// direct attempt); 0: direct paths allowed (default).
// Returns 0, P2P_ERROR_NOT_INITIALIZED or P2P_ERROR_INVALID_SESSION_HANDLE.
int32_t P2P_Listen_SetRelayOnly(int32_t listener, uint8_t relayOnly);

// Any thread; blocks at most 0.5 s. Withdraws the registration (viewers then get
// P2P_ERROR_DEVICE_NOT_ONLINE); sessions already accepted stay open, sessions not yet accepted are
// closed. A server that did not hear the withdrawal drops the registration after 20 s without
// keep-alives (the device refreshes it every 5 s).
int32_t P2P_Listen_Stop(int32_t listener);

#ifdef __cplusplus
}
#endif

#endif  // VOXA_P2P_API_H
