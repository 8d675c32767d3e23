// Fault injection for tests and the simulated camera; not part of the public interface.
#ifndef VOXA_P2P_FAULT_HOOKS_H
#define VOXA_P2P_FAULT_HOOKS_H

#include <cstdint>

namespace p2p::internal {

// Any thread. From now on the session sends nothing (no data, acknowledgements, keep-alives or
// goodbye) and takes in nothing, as if its host had dropped off the network; the peer sees the
// session lost (-13) after P2P_SESSION_LOST_MS. Local calls go on working; P2P_Close ends it
// without telling the peer. False for an unknown handle.
bool silenceSession(int32_t session);

// Any thread. The socket under a session or listener handle is replaced by one on a new port, as
// when the host's NAT mapping or network changes: the peer (or the relay) sees it send from a new
// address, and what is sent to the old one is lost. A device's sessions share their listener's
// socket. False for an unknown handle.
bool rebindSocket(int32_t handle);

}  // namespace p2p::internal

#endif  // VOXA_P2P_FAULT_HOOKS_H
