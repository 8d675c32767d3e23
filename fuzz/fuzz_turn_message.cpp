// Fuzzes the TURN codec and the client's receive path. The whole input is parsed as a STUN
// message and as ChannelData (what parses must encode back to the same values). Then the input
// is read as a session with a TURN server: records of [flags][length u16][datagram]. flags bit 0:
// give the datagram the transaction id of one of the client's last requests (bits 2-3 pick which);
// bit 1 with bit 0: re-sign it as the server would (realm "r"); bit 1 alone: relay the datagram
// to the peer instead; bits 4-7: how far the clock moves first (15: release the allocation).
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <deque>
#include <span>

#include "turn/stun_message.h"
#include "turn/turn_client.h"

using namespace p2p::turn;
using p2p::wire::Bytes;

namespace {

void checkParsers(std::span<const uint8_t> input) {
  if (const auto m = parseStun(input)) {
    for (const uint16_t type : {attr::kXorMappedAddress, attr::kXorRelayedAddress, attr::kXorPeerAddress}) {
      if (const auto a = m->xorAddress(type)) {
        const Bytes again = MessageBuilder(Method::kBinding, MessageClass::kSuccess, m->id)
                                .addXorAddress(type, *a)
                                .addFingerprint()
                                .finish();
        const auto back = parseStun(again);
        if (!back || back->xorAddress(type) != a) std::abort();
      }
    }
    if (const auto e = m->errorCode()) {
      if (e->code < 300 || e->code > 699) std::abort();
    }
    (void)m->integrityValid(std::span<const uint8_t>(input.data(), std::min<size_t>(input.size(), 16)));
    (void)m->channelNumber();
    (void)m->u32(attr::kLifetime);
  }
  if (const auto c = parseChannelData(input)) {
    const Bytes again = encodeChannelData(c->channel, c->data);
    const auto back = parseChannelData(again);
    if (!back || back->channel != c->channel ||
        !std::equal(back->data.begin(), back->data.end(), c->data.begin(), c->data.end())) {
      std::abort();
    }
  }
}

// The server's re-signing of a datagram: its attributes (without integrity or fingerprint) and a
// fresh MESSAGE-INTEGRITY under the client's key for realm "r".
Bytes resign(const Bytes& d) {
  const auto m = parseStun(d);
  if (!m) return d;
  MessageBuilder b(static_cast<Method>(m->method), m->cls, m->id);
  for (const auto& a : m->attributes) {
    if (a.type != attr::kMessageIntegrity) b.add(a.type, a.value);
  }
  return b.addIntegrity(longTermKey("u", "r", "p")).finish();
}

constexpr int64_t kSteps[16] = {
    0,          100'000,     500'000,     1'000'000,   4'000'000,   8'000'000,   16'000'000,  30'000'000,
    60'000'000, 120'000'000, 240'000'000, 300'000'000, 480'000'000, 540'000'000, 600'000'000, 0};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::span<const uint8_t> input(data, size);
  checkParsers(input);

  TurnClientConfig config;
  config.credentials = {"u", "p"};
  TurnClient client(config);
  TurnOutput out;
  int64_t now = 1'000'000;
  TransportAddress peer;
  peer.family = kFamilyIpv4;
  peer.ip = {127, 0, 0, 1};
  peer.port = 40000;
  client.addPeer(peer, now, out);
  client.start(now, out);
  std::deque<TransactionId> recent;  // ids of the last requests, newest first

  size_t at = 0;
  while (at + 3 <= size) {
    const uint8_t flags = data[at];
    const size_t length = std::min<size_t>(size - at - 3, (data[at + 1] << 8) | data[at + 2]);
    Bytes d(data + at + 3, data + at + 3 + length);
    at += 3 + length;

    for (const auto& sent : out.toServer) {
      const auto m = parseStun(sent);
      if (m && m->cls == MessageClass::kRequest) {
        recent.push_front(m->id);
        if (recent.size() > 4) recent.pop_back();
      }
    }
    out = {};
    const int step = flags >> 4;
    if (step == 15) {
      client.release(now, out);
      continue;
    }
    now += kSteps[step];
    client.poll(now, out);
    if ((flags & 3) == 2) {
      client.sendToPeer(peer, d, out);
      continue;
    }
    const size_t pick = (flags >> 2) & 3;
    if ((flags & 1) && d.size() >= kHeaderBytes && pick < recent.size()) {
      std::copy(recent[pick].begin(), recent[pick].end(), d.begin() + 8);
      if (flags & 2) d = resign(d);
    }
    client.onDatagram(d, now, out);
    if (client.nextWakeUs() <= now) std::abort();  // nothing may be left due
  }
  return 0;
}
