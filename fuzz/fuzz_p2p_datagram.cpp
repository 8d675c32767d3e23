// Fuzzes the transport's datagram parsers and the rendezvous server's datagram handler.
// Input: one selector byte, then the datagram.
//   0: the server handles it from one of 16 sources (next byte), with a registered DID present;
//   1: the same, but a look-up gets the server's own address cookie patched in, so the fuzzer
//      reaches pairing, repeats and the relay behind the address proof;
//   2: the stream engine takes it as the body of DATA and of an ACK (a sender with packets in
//      flight), as it would after the datagram was opened under the session key;
//   3: every message decoder and the session cipher's open;
//   4: the datagram is the body of an Invite and of a LookupReply answer, sealed under the keys the
//      decoders open them with, so their fields and the TURN grant behind them are reached.
#include <sodium.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "server_harness.h"
#include "transport/connection.h"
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

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  switch (data[0] % 5) {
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
    default:
      fuzzSealedBodies(data + 1, size - 1);
  }
  return 0;
}
