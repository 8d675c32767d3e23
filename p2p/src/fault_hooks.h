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

}  // namespace p2p::internal

#endif  // VOXA_P2P_FAULT_HOOKS_H
