// The rendezvous servers' long-term X25519 public key, fixed in the build like the
// initialisation string: look-up answers are opened with it, so only a server holding the
// matching secret key can hand this viewer a session key.
#ifndef VOXA_P2P_TRANSPORT_SERVER_KEY_H
#define VOXA_P2P_TRANSPORT_SERVER_KEY_H

#include "wire/seal.h"

namespace p2p::transport {

// Any thread. The key built in, or the one a test installed (internal::setServerPublicKey).
wire::Key serverPublicKey();

}  // namespace p2p::transport

#endif  // VOXA_P2P_TRANSPORT_SERVER_KEY_H
