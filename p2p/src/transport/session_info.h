// The session information record of P2P_Check (P2P_SESSION_INFO_SIZE bytes): what a session tells
// its application about its path, written by the endpoint and read back by the same layout.
#ifndef VOXA_P2P_TRANSPORT_SESSION_INFO_H
#define VOXA_P2P_TRANSPORT_SESSION_INFO_H

#include <cstdint>
#include <string>

#include "net/udp_socket.h"

namespace p2p::transport {

struct SessionInfo {
  net::Address remote;      // where session datagrams go (the peer, or the relay)
  net::Address local;       // this side's socket
  net::Address selfPublic;  // this side as the server saw it
  std::string did;          // at most 23 characters are kept
  uint32_t openMs = 0;      // since the session opened
  uint32_t srttUs = 0;
  uint32_t role = 0;                // 0 viewer, 1 device
  uint32_t rateBytesPerSecond = 0;  // the sender's estimate of the path; 0 until measured
  uint32_t minRttUs = 0;
  bool relayed = false;
  bool authenticated = false;  // P2P_Authenticate re-keyed the session
};

// Writes `info` into `record` (P2P_SESSION_INFO_SIZE bytes; what no field names is zero).
void encodeSessionInfo(const SessionInfo& info, uint8_t* record);
// Reads a record written by encodeSessionInfo.
SessionInfo decodeSessionInfo(const uint8_t* record);

}  // namespace p2p::transport

#endif  // VOXA_P2P_TRANSPORT_SESSION_INFO_H
