// Fuzzes the transport's datagram parsers and the rendezvous server's datagram handler.
// Input: one selector byte, then the datagram.
//   0: the server handles it from one of 16 sources (next byte), with a registered DID present;
//   1: the same, but a look-up gets the server's own address cookie patched in, so the fuzzer
//      reaches pairing, repeats and the relay behind the address proof;
//   2: the stream engine takes it as the body of DATA and of an ACK (a sender with packets in
//      flight), as it would after the datagram was opened under the session key;
//   3: every message decoder (the TURN hand-over's bodies too), the session cipher's open and a
//      viewer's TURN path taking it from its TURN server.
#include <sodium.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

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

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  switch (data[0] % 4) {
    case 0:
      fuzzServer(data + 1, size - 1, false);
      break;
    case 1:
      fuzzServer(data + 1, size - 1, true);
      break;
    case 2:
      fuzzConnection(data + 1, size - 1);
      break;
    default:
      fuzzDecoders(data + 1, size - 1);
  }
  return 0;
}
