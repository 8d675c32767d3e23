// Fuzzes the transport's datagram parsers and the rendezvous server's datagram handler.
// Input: one selector byte, then the datagram.
//   0: the server handles it from one of 16 sources (next byte), with a registered DID present;
//   1: the same, but a look-up gets the server's own address cookie patched in, so the fuzzer
//      reaches pairing, repeats and the relay behind the address proof;
//   2: the stream engine takes it as the body of DATA and of an ACK (a sender with packets in
//      flight), as it would after the datagram was opened under the session key;
//   3: every message decoder and the session cipher's open.
#include <sodium.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "server/server.h"
#include "transport/connection.h"
#include "wire/messages.h"
#include "wire/seal.h"

using namespace p2p;

namespace {

constexpr const char* kDid = "VOXA-FUZZ-1";
const wire::Secret kSecret = {1,  2,  3,  4,  5,  6,  7,  8,  9,  10, 11, 12, 13, 14, 15, 16,
                              17, 18, 19, 20, 21, 22, 23, 24, 25, 26, 27, 28, 29, 30, 31, 32};
const net::Address kDevice{0x0a000001, 4000};

struct Harness {
  std::unique_ptr<server::Server> server;
  wire::BoxKeyPair viewerKeys;
  wire::Key inviteKey{};
  int64_t now = 1'000'000;
  int64_t registeredUs = 0;

  Harness() {
    if (sodium_init() < 0) std::abort();
    server::ServerConfig config;
    config.secrets[kDid] = kSecret;
    config.secretKey = wire::newBoxKeyPair().secretKey;
    config.log = [](const std::string&) {};
    server = server::Server::create(config);
    if (!server) std::abort();
    viewerKeys = wire::newBoxKeyPair();
    inviteKey = wire::deriveInviteKey(kSecret);
    registerDevice();
  }

  void registerDevice() {
    registeredUs = now;
    const auto challenge = server->handleDatagram(kDevice, wire::RegRequest{kDid, {}}.encode(), now);
    if (challenge.empty()) return;
    wire::ByteReader r(challenge[0].second);
    wire::readHeader(r);
    const auto c = wire::RegChallenge::decode(r);
    if (!c) return;
    wire::Register reg;
    reg.did = kDid;
    reg.cookie = c->cookie;
    server->handleDatagram(kDevice, reg.encodeSigned(kSecret), now);
  }

  // The address cookie the server gives `from` now for the look-up in `datagram`.
  std::optional<wire::Cookie> cookieFor(const net::Address& from, std::span<const uint8_t> datagram) {
    wire::ByteReader r(datagram);
    if (wire::readHeader(r) != wire::MsgType::kLookup) return std::nullopt;
    auto probe = wire::Lookup::decode(r);
    if (!probe) return std::nullopt;
    probe->cookie = {};
    const auto proof = server->handleDatagram(from, probe->encode(), now);
    if (proof.empty()) return std::nullopt;
    const auto reply = wire::LookupReply::decode(proof[0].second, {}, {});
    if (!reply) return std::nullopt;
    return reply->cookie;
  }
};

Harness& harness() {
  static Harness h;
  return h;
}

void fuzzServer(const uint8_t* data, size_t size, bool patchCookie) {
  Harness& h = harness();
  if (size < 1) return;
  const net::Address from =
      (data[0] & 0x0f) == 0 ? kDevice : net::Address{0x0a000100u + (data[0] & 0x0f), 5000};
  std::vector<uint8_t> datagram(data + 1, data + size);
  const size_t cookieOffset = wire::kHeaderSize + 8 + wire::kDidCapacity + 1 + 6 + wire::kKeySize;
  if (patchCookie && datagram.size() >= cookieOffset + sizeof(wire::Cookie) && datagram.size() > 3 &&
      datagram[3] == static_cast<uint8_t>(wire::MsgType::kLookup)) {
    if (const auto cookie = h.cookieFor(from, datagram))
      std::copy(cookie->begin(), cookie->end(), datagram.begin() + cookieOffset);
  }
  h.now += 1000 + (data[0] >> 4) * 50'000;
  for (const auto& sent : h.server->handleDatagram(from, datagram, h.now)) {
    if (sent.second.size() > wire::kMaxDatagram) std::abort();  // the server never sends more
  }
  // Keep a registration alive so look-ups keep reaching the pairing code.
  if (h.now - h.registeredUs > 5'000'000) h.registerDevice();
}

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
