// The C interface: a process-wide table of handles over endpoints and sessions.
#include <sodium.h>

#include <algorithm>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "fault_hooks.h"
#include "internal_hooks.h"
#include "p2p/p2p_api.h"
#include "transport/endpoint.h"
#include "wire/init_string.h"

namespace {

using p2p::transport::Endpoint;
using p2p::transport::Session;

constexpr uint32_t kApiVersion = 0x01000000;  // 1.0.0.0

// Holds shared references to both objects, so a call working on a copy keeps them alive even if
// P2P_Close removes the table entry meanwhile.
struct SessionEntry {
  std::shared_ptr<Endpoint> endpoint;
  std::shared_ptr<Session> session;
};

// Lock order: a caller's own locks (the viewer's slot worker lock, then its session-key lock) come
// before the library lock `mu`, which comes before an endpoint's lock; never the other way round.
class Library {
 public:
  // Held for table access, not across the endpoint's connect, read, write or accept: the functions
  // copy what they need, release it, then call the endpoint.
  std::mutex mu;
  bool initialized = false;                                // guarded by mu
  std::vector<p2p::net::Address> servers;                  // guarded by mu
  std::map<int32_t, SessionEntry> sessions;                // guarded by mu
  std::map<int32_t, std::shared_ptr<Endpoint>> listeners;  // guarded by mu
  // Lets P2P_DeInitialize reach an endpoint whose P2P_Connect has not returned yet. The references
  // are weak, so a failed attempt's endpoint is not kept alive by this list.
  std::vector<std::weak_ptr<Endpoint>> connecting;         // guarded by mu
  int32_t nextHandle = 0;                                  // guarded by mu

  // The caller holds mu until the handle is in a table, or another thread could be given the same
  // number. Sessions and listeners draw from one counter, so a number names at most one of them.
  // After INT32_MAX the counter goes back to 0 and skips numbers still in use, so a handle is
  // never negative.
  int32_t newHandleLocked() {
    for (;;) {
      const int32_t h = nextHandle;
      nextHandle = nextHandle == INT32_MAX ? 0 : nextHandle + 1;
      if (!sessions.contains(h) && !listeners.contains(h)) return h;
    }
  }
};

// Built on first use; C++ makes that initialization safe when several threads get here at once.
Library& library() {
  static Library library;
  return library;
}

// Copies a session entry out of the table, or reports why there is none.
int32_t findSession(int32_t handle, SessionEntry* entry) {
  Library& lib = library();
  std::lock_guard lock(lib.mu);
  // Tested before the look-up, so a handle left over from before P2P_DeInitialize reports the
  // closed library rather than a bad handle.
  if (!lib.initialized) return P2P_ERROR_NOT_INITIALIZED;
  const auto it = lib.sessions.find(handle);
  if (it == lib.sessions.end()) return P2P_ERROR_INVALID_SESSION_HANDLE;
  *entry = it->second;
  return 0;
}

// The listener counterpart of findSession. The tables are separate, so a session handle passed
// here is an invalid handle, and *endpoint is left untouched on failure.
int32_t findListener(int32_t handle, std::shared_ptr<Endpoint>* endpoint) {
  Library& lib = library();
  std::lock_guard lock(lib.mu);
  if (!lib.initialized) return P2P_ERROR_NOT_INITIALIZED;
  const auto it = lib.listeners.find(handle);
  if (it == lib.listeners.end()) return P2P_ERROR_INVALID_SESSION_HANDLE;
  *endpoint = it->second;
  return 0;
}

bool validChannel(uint8_t channel) { return channel < P2P_CHANNEL_COUNT; }

}  // namespace

extern "C" {

uint32_t P2P_GetAPIVersion(void) { return kApiVersion; }

int32_t P2P_Initialize(const char* initString) {
  if (initString == nullptr) return P2P_ERROR_INIT_STRING;
  // sodium_init returns 1 when it has already run, so only a negative result is a failure and
  // initializing again after P2P_DeInitialize works.
  if (sodium_init() < 0) return P2P_ERROR_INIT_STRING;
  auto servers = p2p::wire::decodeInitString(initString);
  if (!servers) return P2P_ERROR_INIT_STRING;
  Library& lib = library();
  std::lock_guard lock(lib.mu);
  // A second call leaves the server list in use as it was. The string is decoded first, so a bad
  // string is reported as such even when the library is already initialized.
  if (lib.initialized) return P2P_ERROR_ALREADY_INITIALIZED;
  lib.servers = *servers;
  lib.initialized = true;
  return P2P_SUCCESSFUL;
}

int32_t P2P_DeInitialize(void) {
  Library& lib = library();
  std::map<int32_t, SessionEntry> sessions;
  std::map<int32_t, std::shared_ptr<Endpoint>> listeners;
  std::vector<std::shared_ptr<Endpoint>> connecting;
  {
    std::lock_guard lock(lib.mu);
    if (!lib.initialized) return P2P_ERROR_NOT_INITIALIZED;
    // Cleared under the same lock that empties the tables: a connect, listen or accept still in
    // progress sees it when it comes back for a handle, and adds nothing to the emptied tables.
    lib.initialized = false;
    sessions.swap(lib.sessions);
    listeners.swap(lib.listeners);
    for (auto& weak : lib.connecting) {
      // Takes a strong reference, so the endpoint lives through the calls below even if its
      // P2P_Connect returns meanwhile; attempts already gone are skipped.
      if (auto ep = weak.lock()) connecting.push_back(ep);
    }
    lib.connecting.clear();
  }
  // Every session of this process ends with -14 before any peer is told (viewer and device may
  // both live here); then registrations are withdrawn and peers elsewhere hear of the end.
  for (auto& [handle, entry] : sessions) entry.endpoint->endSessionsLocally();
  // One endpoint can turn up in several of these lists, for example a listener and the sessions
  // accepted from it, so endSessionsLocally and shutdown must both tolerate repeated calls.
  for (auto& [handle, endpoint] : listeners) endpoint->endSessionsLocally();
  for (auto& endpoint : connecting) endpoint->endSessionsLocally();
  for (auto& [handle, endpoint] : listeners) endpoint->shutdown();
  for (auto& [handle, entry] : sessions) entry.endpoint->shutdown();
  for (auto& endpoint : connecting) endpoint->shutdown();
  return P2P_SUCCESSFUL;
}

// Returns a handle of 0 or more, or an error code. The lock is taken three times, with the slow
// steps between them, so the library's state is tested afresh each time.
int32_t P2P_Connect(const char* did, uint8_t enableDirect, uint16_t localPort) {
  Library& lib = library();
  std::vector<p2p::net::Address> servers;
  {
    std::lock_guard lock(lib.mu);
    if (!lib.initialized) return P2P_ERROR_NOT_INITIALIZED;
    if (lib.sessions.size() >= P2P_MAX_SESSIONS) return P2P_ERROR_MAX_SESSIONS;
    // Copied under the lock, because the list is read after the lock is released and a later
    // P2P_Initialize may replace it.
    servers = lib.servers;
  }
  if (did == nullptr || !p2p::wire::isValidDid(did)) return P2P_ERROR_INVALID_ID;
  auto endpoint = Endpoint::open(localPort, servers);
  if (!endpoint) return P2P_ERROR_SOCKET;
  {
    std::lock_guard lock(lib.mu);
    // P2P_DeInitialize may have run while the socket was being opened. It could not have seen this
    // endpoint, which is not listed yet, so the attempt stops here and the local reference is
    // dropped.
    if (!lib.initialized) return P2P_ERROR_NOT_INITIALIZED;
    // Finished attempts are cleared out here, at the next connect, which keeps the list from
    // growing with every call.
    std::erase_if(lib.connecting, [](const auto& weak) { return weak.expired(); });
    lib.connecting.push_back(endpoint);
  }
  std::shared_ptr<Session> session;
  const int result = endpoint->connect(did, enableDirect != 0, &session);
  if (result != 0) return result;
  std::lock_guard lock(lib.mu);
  // The library may have closed during the connect. Storing the session now would leave a live
  // entry in a closed library, so the endpoint is shut down instead.
  if (!lib.initialized) {
    endpoint->shutdown();
    return P2P_ERROR_NOT_INITIALIZED;
  }
  const int32_t handle = lib.newHandleLocked();
  lib.sessions[handle] = SessionEntry{endpoint, session};
  return handle;
}

int32_t P2P_Check(int32_t session, P2P_SessionInfo* info) {
  SessionEntry entry;
  // The handle is judged before the other arguments, so a bad handle is what the caller hears of
  // even when info is null as well.
  if (const int32_t rc = findSession(session, &entry); rc != 0) return rc;
  if (info == nullptr) return P2P_ERROR_INVALID_PARAMETER;
  return entry.endpoint->check(*entry.session, info->bytes);
}

int32_t P2P_Read(int32_t session, uint8_t channel, char* buf, int32_t* size, uint32_t timeoutMs) {
  SessionEntry entry;
  if (const int32_t rc = findSession(session, &entry); rc != 0) return rc;
  // The order matters: size is tested for null before it is read. A null buf passes only with a
  // size of 0; null with *size 16 is refused.
  if (size == nullptr || *size < 0 || (buf == nullptr && *size > 0) || !validChannel(channel)) {
    return P2P_ERROR_INVALID_PARAMETER;
  }
  return entry.endpoint->read(*entry.session, channel, reinterpret_cast<uint8_t*>(buf), size, timeoutMs);
}

int32_t P2P_Write(int32_t session, uint8_t channel, const char* buf, int32_t size) {
  SessionEntry entry;
  if (const int32_t rc = findSession(session, &entry); rc != 0) return rc;
  // A write of 0 bytes is passed on to the endpoint, with or without a buffer.
  if (size < 0 || (buf == nullptr && size > 0) || !validChannel(channel)) return P2P_ERROR_INVALID_PARAMETER;
  return entry.endpoint->write(*entry.session, channel, reinterpret_cast<const uint8_t*>(buf), size);
}

int32_t P2P_Check_Buffer(int32_t session, uint8_t channel, uint32_t* bytes) {
  SessionEntry entry;
  if (const int32_t rc = findSession(session, &entry); rc != 0) return rc;
  if (bytes == nullptr || !validChannel(channel)) return P2P_ERROR_INVALID_PARAMETER;
  return entry.endpoint->checkBuffer(*entry.session, channel, bytes);
}

int32_t P2P_Authenticate(int32_t session, const char* code, int32_t codeLength, uint32_t timeoutMs) {
  SessionEntry entry;
  if (const int32_t rc = findSession(session, &entry); rc != 0) return rc;
  if (code == nullptr || codeLength < 1 || codeLength > P2P_AUTH_CODE_MAX) return P2P_ERROR_INVALID_PARAMETER;
  // The code is taken by its length, so it needs no terminator and may contain zero bytes.
  std::string secret(code, static_cast<size_t>(codeLength));
  const int32_t result = entry.endpoint->authenticate(*entry.session, secret, timeoutMs);
  // Wipes this function's copy whatever the result was; sodium_memzero is used because a plain
  // memset just before destruction may be optimized away. The caller's buffer is not touched.
  sodium_memzero(secret.data(), secret.size());
  return result;
}

int32_t P2P_Close(int32_t session) {
  Library& lib = library();
  SessionEntry entry;
  {
    std::lock_guard lock(lib.mu);
    const auto it = lib.sessions.find(session);
    // Once the library is closed the table is empty, so the look-up misses and the flag decides
    // which error is given.
    if (it == lib.sessions.end())
      return lib.initialized ? P2P_ERROR_INVALID_SESSION_HANDLE : P2P_ERROR_NOT_INITIALIZED;
    entry = std::move(it->second);
    // Removed before the session is closed, so of two threads closing one handle just one gets the
    // entry and the other is told the handle is invalid.
    lib.sessions.erase(it);
  }
  entry.endpoint->close(*entry.session);
  return P2P_SUCCESSFUL;
}

int32_t P2P_Listen_Start(const char* did, const uint8_t secret[32], uint16_t localPort) {
  Library& lib = library();
  std::vector<p2p::net::Address> servers;
  {
    std::lock_guard lock(lib.mu);
    if (!lib.initialized) return P2P_ERROR_NOT_INITIALIZED;
    servers = lib.servers;
  }
  if (did == nullptr || !p2p::wire::isValidDid(did)) return P2P_ERROR_INVALID_ID;
  if (secret == nullptr) return P2P_ERROR_INVALID_PARAMETER;
  auto endpoint = Endpoint::open(localPort, servers);
  if (!endpoint) return P2P_ERROR_SOCKET;
  p2p::wire::Secret key{};
  std::copy_n(secret, key.size(), key.begin());
  const int result = endpoint->startListening(did, key);
  // Wiped before the result is looked at, so a failed start leaves no copy of the secret in this
  // frame either.
  sodium_memzero(key.data(), key.size());
  if (result != 0) return result;
  std::lock_guard lock(lib.mu);
  if (!lib.initialized) {
    // P2P_DeInitialize ran while listening was being started and could not find this endpoint in
    // any table, so it has to be shut down here.
    endpoint->shutdown();
    return P2P_ERROR_NOT_INITIALIZED;
  }
  const int32_t handle = lib.newHandleLocked();
  lib.listeners[handle] = endpoint;
  return handle;
}

int32_t P2P_Listen_Accept(int32_t listener, uint32_t timeoutMs) {
  std::shared_ptr<Endpoint> endpoint;
  if (const int32_t rc = findListener(listener, &endpoint); rc != 0) return rc;
  std::shared_ptr<Session> session;
  if (const int result = endpoint->accept(timeoutMs, &session); result != 0) return result;
  Library& lib = library();
  std::lock_guard lock(lib.mu);
  // Unlike in P2P_Connect, the endpoint is not shut down here: it belongs to the listener and may
  // carry other sessions.
  if (!lib.initialized) return P2P_ERROR_NOT_INITIALIZED;
  const int32_t handle = lib.newHandleLocked();
  // The new session shares the listener's endpoint, so sessions accepted from one listener run
  // over the same endpoint.
  lib.sessions[handle] = SessionEntry{endpoint, session};
  return handle;
}

int32_t P2P_Listen_SetRelayOnly(int32_t listener, uint8_t relayOnly) {
  std::shared_ptr<Endpoint> endpoint;
  if (const int32_t rc = findListener(listener, &endpoint); rc != 0) return rc;
  endpoint->setRelayOnly(relayOnly != 0);
  return P2P_SUCCESSFUL;
}

int32_t P2P_Listen_Stop(int32_t listener) {
  Library& lib = library();
  std::shared_ptr<Endpoint> endpoint;
  {
    std::lock_guard lock(lib.mu);
    const auto it = lib.listeners.find(listener);
    if (it == lib.listeners.end())
      return lib.initialized ? P2P_ERROR_INVALID_SESSION_HANDLE : P2P_ERROR_NOT_INITIALIZED;
    endpoint = std::move(it->second);
    lib.listeners.erase(it);
  }
  // Stops listening rather than shutting down: sessions already accepted hold their own references
  // to this endpoint and keep their handles.
  endpoint->stopListening();
  return P2P_SUCCESSFUL;
}

}  // extern "C"

namespace p2p::internal {

// Test support: the address a listener's socket is bound to.
bool listenerLocalAddress(int32_t listener, net::Address* out) {
  std::shared_ptr<Endpoint> endpoint;
  if (findListener(listener, &endpoint) != 0) return false;
  *out = endpoint->localAddress();
  return true;
}

bool silenceSession(int32_t session) {
  SessionEntry entry;
  if (findSession(session, &entry) != 0) return false;
  entry.endpoint->silence(*entry.session);
  return true;
}

// Accepts either kind of handle, which is unambiguous because both come from one counter. For an
// accepted session the endpoint is the listener's, so its other sessions are affected too.
bool rebindSocket(int32_t handle) {
  SessionEntry entry;
  std::shared_ptr<Endpoint> endpoint;
  if (findSession(handle, &entry) == 0) {
    endpoint = entry.endpoint;
  } else if (findListener(handle, &endpoint) != 0) {
    return false;
  }
  endpoint->rebindSocket();
  return true;
}

bool advanceAttemptClock(int32_t listener, int64_t us) {
  std::shared_ptr<Endpoint> endpoint;
  if (findListener(listener, &endpoint) != 0) return false;
  endpoint->advanceAttemptClock(us);
  return true;
}

// False means an unknown handle, a closed library, or that the endpoint itself reported failure.
bool getSessionStats(int32_t session, SessionStats* out) {
  SessionEntry entry;
  if (findSession(session, &entry) != 0) return false;
  return entry.endpoint->stats(*entry.session, out);
}

}  // namespace p2p::internal
