// Library internals that test support code may reach; not part of the public interface.
#ifndef VOXA_P2P_INTERNAL_HOOKS_H
#define VOXA_P2P_INTERNAL_HOOKS_H

#include <cstdint>

#include "net/udp_socket.h"

namespace p2p::internal {

// Any thread. The address the listener's socket is bound to; false for an unknown handle.
bool ListenerLocalAddress(int32_t listener, net::Address* out);

}  // namespace p2p::internal

#endif  // VOXA_P2P_INTERNAL_HOOKS_H
