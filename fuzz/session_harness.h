// An open session under fuzzing: a real viewer and device endpoint, paired by a real server on the
// simulated network (virtual clock, no sockets), made afresh for each input so that a finding
// replays alone. Fuzzed session datagrams are sealed with the peer's own cipher (so they open,
// and their counters are fresh) and sent to one end as if the peer had sent them: the key
// exchange on the security code and every other session message are reached under the key.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>

#include "sim_net.h"
#include "transport/endpoint.h"
#include "transport/session_auth.h"
#include "wire/messages.h"

namespace fuzzing {

using p2p::transport::Endpoint;
using p2p::transport::Session;

inline constexpr const char* kSessionDid = "VOXA-FUZZ-2";
inline constexpr int64_t kMs = p2ptest::kSimMs;

struct SessionWorld {
  p2ptest::SimNet net;
  std::shared_ptr<Endpoint> device;
  std::shared_ptr<Endpoint> viewer;
  std::shared_ptr<Session> viewerSession;
  std::shared_ptr<Session> deviceSession;

  static p2p::wire::Secret secret() {
    p2p::wire::Secret s{};
    for (size_t i = 0; i < s.size(); ++i) s[i] = static_cast<uint8_t>(0x21 + i);
    return s;
  }
  static p2p::server::ServerConfig config() {
    p2p::server::ServerConfig c;
    c.secrets[kSessionDid] = secret();
    return c;
  }
  static p2p::net::Address deviceAddress() { return p2ptest::simAddress(203, 0, 113, 10, 40000); }
  static p2p::net::Address viewerAddress() { return p2ptest::simAddress(192, 0, 2, 1, 50000); }

  // Registers the device and connects the viewer; aborts when the session does not open, since
  // every input would then test nothing.
  SessionWorld() : net(config()) {
    device = net.addEndpoint(deviceAddress());
    device->beginListening(kSessionDid, secret(), net.now());
    if (!net.runWhile([&] { return !device->listenAccepted(); }, 3000 * kMs)) std::abort();
    viewer = net.addEndpoint(viewerAddress());
    viewerSession = viewer->beginConnect(kSessionDid, true, net.now());
    net.runWhile([&] { return viewerSession->connectResult == 1; }, 10'000 * kMs);
    deviceSession = device->popAccepted();
    if (viewerSession->connectResult != 0 || !deviceSession) std::abort();
  }

  // What P2P_Authenticate does before it waits: the exchange starts at the endpoint's next turn.
  static void ask(Session& s, const std::string& code) {
    if (!s.auth) s.auth = std::make_unique<p2p::transport::SessionAuth>();
    s.auth->stage = p2p::transport::SessionAuth::Stage::kRequested;
    s.auth->code = code;
  }

  // Sends `body` as a session datagram of `type` from the end that does not own `to`, sealed
  // under that end's current key, to where `to` expects its peer.
  void sendAsPeer(Session& to, p2p::wire::MsgType type, std::span<const uint8_t> body) {
    Session& from = &to == viewerSession.get() ? *deviceSession : *viewerSession;
    if (!from.cipher) return;
    p2p::wire::Bytes plain;
    p2p::wire::ByteWriter w(plain);
    p2p::wire::writeSessionHeader(w, type, to.id);
    plain.insert(plain.end(), body.begin(), body.end());
    const auto target = &to == viewerSession.get() ? viewerAddress() : deviceAddress();
    net.send(to.route.path, target, from.cipher->seal(plain));
  }
};

// Input: a control byte (bit 0: the device asks for the key exchange; bit 1: the viewer asks;
// bit 2: with another code than the device's; bit 3: the fuzzed datagrams go to the viewer, else
// to the device; bits 4-7: tens of virtual ms run before each datagram), then datagrams, each a
// type byte (a session type from 0x20 on), a length byte and the body.
inline void fuzzOpenSession(const uint8_t* data, size_t size) {
  if (size < 1) return;
  SessionWorld world;
  const uint8_t control = data[0];
  if (control & 1) SessionWorld::ask(*world.deviceSession, "123456");
  if (control & 2) SessionWorld::ask(*world.viewerSession, (control & 4) ? "654321" : "123456");
  Session& target = (control & 8) ? *world.viewerSession : *world.deviceSession;
  const int64_t stepUs = (1 + (control >> 4)) * 10 * kMs;
  size_t pos = 1;
  while (pos + 2 <= size) {
    const auto type = static_cast<p2p::wire::MsgType>(0x20 + data[pos] % 12);
    const size_t length = std::min<size_t>(data[pos + 1], size - pos - 2);
    world.net.runFor(stepUs);
    world.sendAsPeer(target, type, {data + pos + 2, length});
    pos += 2 + length;
  }
  world.net.runFor(1000 * kMs);
  for (const auto& d : world.net.delivered)
    if (d.data.size() > p2p::wire::kMaxDatagram) std::abort();  // nobody sends more
}

}  // namespace fuzzing
