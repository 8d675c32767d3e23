// Fuzzes the transport's datagram parsers and the rendezvous server's datagram handler.
// Input: one selector byte, then the datagram.
//   0: the server handles it from one of 16 sources (next byte), with a registered DID present;
//   1: the same, but a look-up gets the server's own address cookie patched in, so the fuzzer
//      reaches pairing, repeats and the relay behind the address proof;
//   2: the stream engine takes it as the body of DATA and of an ACK (a sender with packets in
//      flight), as it would after the datagram was opened under the session key;
//   3: every message decoder (the TURN hand-over's bodies too), the session cipher's open and a
//      viewer's TURN path taking it from its TURN server;
//   4: the datagram is the body of an Invite and of a LookupReply answer, sealed under the keys the
//      decoders open them with, so their fields and the TURN grant behind them are reached;
//   5: the body of key-exchange datagrams (share, confirmation) for either end of the exchange,
//      after an honest peer's first message or without it (the endpoint's handling of them, under
//      a session key, is fuzz_open_session's).
#include <sodium.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "pake/pake_exchange.h"
#include "server_harness.h"
#include "transport/connection.h"
#include "transport/turn_path.h"
#include "wire/messages.h"
#include "wire/seal.h"

using namespace p2p;

namespace {

using fuzzing::fuzzServer;
using fuzzing::harness;
using fuzzing::Harness;
using fuzzing::kSecret;

void fuzzConnection(const uint8_t* data, size_t size) {
  transport::Connection receiver(1, 0);
  wire::ByteReader dataReader({data, size});
  receiver.onData(dataReader, 1000);
  std::vector<wire::Bytes> out;
  receiver.produce(2000, out);

  transport::Connection sender(1, 0);
  std::vector<uint8_t> payload(64 * 1024, 0x5a);
  sender.write(1, payload.data(), payload.size());
  out.clear();
  sender.produce(0, out);
  wire::ByteReader ackReader({data, size});
  sender.onAck(ackReader, 5000);
  sender.produce(6000, out);
}

void fuzzDecoders(const uint8_t* data, size_t size) {
  Harness& h = harness();
  const std::span<const uint8_t> d(data, size);
  auto afterHeader = [&](auto decode) {
    wire::ByteReader r(d);
    if (wire::readHeader(r)) decode(r);
  };
  afterHeader([](wire::ByteReader& r) { (void)wire::RegRequest::decode(r); });
  afterHeader([](wire::ByteReader& r) { (void)wire::RegChallenge::decode(r); });
  afterHeader([](wire::ByteReader& r) { (void)wire::RegAck::decode(r); });
  afterHeader([](wire::ByteReader& r) { (void)wire::Lookup::decode(r); });
  afterHeader([](wire::ByteReader& r) { (void)wire::RelayChallenge::decode(r); });
  afterHeader([](wire::ByteReader& r) { (void)wire::RelayRebind::decode(r); });
  afterHeader([](wire::ByteReader& r) {
    wire::Mac mac{};
    (void)wire::Register::decode(r, &mac);
  });
  (void)wire::RegAck::verify(d, kSecret);
  (void)wire::RelayRebind::verify(d, h.inviteKey);
  (void)wire::LookupReply::decode(d, h.viewerKeys.publicKey, h.viewerKeys.secretKey);
  (void)wire::Invite::decode(d, h.inviteKey);
  (void)wire::peekSessionId(d);
  wire::SessionCipher cipher(h.inviteKey, wire::Direction::kFromViewer);
  wire::Bytes body;
  (void)cipher.open(d, &body);
  {
    wire::ByteReader r(d);
    (void)transport::TurnOffer::decode(r);
  }
  {
    wire::ByteReader r(d);
    (void)transport::TurnAnswer::decode(r);
  }
  wire::TurnGrant grant{{0x7f000001, 3478}, "1700000000:vx-fuzz-v", "password"};
  transport::TurnPath path(grant);
  transport::TurnPath::Outbox out;
  transport::TurnPath::Delivered delivered;
  path.start(0, out);
  path.addPeer({0x7f000001, 40000}, 0, out);
  path.onDatagram(d, 1000, out, delivered);
  path.poll(600'000, out);
}

// The body sealed the way the server seals each answer, then opened and decoded.
void fuzzSealedBodies(const uint8_t* data, size_t size) {
  Harness& h = harness();
  const std::span<const uint8_t> body(data, size);
  wire::Bytes inviteHeader;
  wire::ByteWriter ih(inviteHeader);
  wire::writeHeader(ih, wire::MsgType::kInvite);
  (void)wire::Invite::decode(wire::sealWithKey(inviteHeader, body, h.inviteKey), h.inviteKey);

  // The clear prefix repeats the nonce the body starts with, as every answer does.
  wire::ByteReader nonceReader(body);
  const uint64_t nonce = nonceReader.u64();
  wire::Bytes prefix;
  wire::ByteWriter p(prefix);
  wire::writeHeader(p, wire::MsgType::kLookupReply);
  p.u64(nonce);
  p.u8(2);  // an answer, not an address proof
  const wire::Bytes reply = wire::boxSeal(prefix, body, h.viewerKeys.publicKey, h.serverKeys.secretKey);
  (void)wire::LookupReply::decode(reply, h.serverKeys.publicKey, h.viewerKeys.secretKey);
}

// Input: a control byte (bit 0: the device's end, else the viewer's; bit 1: the honest peer's
// first message comes first), then messages, each a length byte and its bytes.
void fuzzKeyExchange(const uint8_t* data, size_t size) {
  if (size < 1) return;
  pake::PakeInputs inputs;
  inputs.code = "123456";
  inputs.did = fuzzing::kDid;
  inputs.sessionId = 0x0123456789abcdef;
  inputs.serverKey.fill(0x42);
  // Fixed scalars, so that a finding replays.
  pake::Scalar viewerScalar{};
  pake::Scalar deviceScalar{};
  viewerScalar[0] = 7;
  deviceScalar[0] = 11;
  pake::PakeExchange viewer(pake::Role::Viewer, inputs, viewerScalar);
  pake::PakeExchange device(pake::Role::Device, inputs, deviceScalar);
  const bool deviceEnd = (data[0] & 1) != 0;
  pake::PakeExchange& target = deviceEnd ? device : viewer;
  const auto viewerShare = viewer.start();
  if ((data[0] & 2) != 0) {
    const auto answer = device.onMessage(viewerShare.at(0));
    if (!deviceEnd)
      for (const auto& m : answer) (void)viewer.onMessage(m);
  }
  for (size_t pos = 1; pos < size;) {
    const size_t length = std::min<size_t>(data[pos], size - pos - 1);
    (void)target.onMessage({data + pos + 1, length});
    pos += 1 + length;
  }
  if (viewer.outcome() == pake::PakeOutcome::Authenticated &&
      device.outcome() == pake::PakeOutcome::Authenticated && viewer.sessionKey() != device.sessionKey())
    std::abort();  // both ends agreed on the code but not on the key
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  switch (data[0] % 6) {
    case 0:
      fuzzServer(data + 1, size - 1, false);
      break;
    case 1:
      fuzzServer(data + 1, size - 1, true);
      break;
    case 2:
      fuzzConnection(data + 1, size - 1);
      break;
    case 3:
      fuzzDecoders(data + 1, size - 1);
      break;
    case 4:
      fuzzSealedBodies(data + 1, size - 1);
      break;
    default:
      fuzzKeyExchange(data + 1, size - 1);
  }
  return 0;
}
