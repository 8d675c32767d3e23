// A device and viewers on the simulated network, with the helpers the set-up tests share: connect
// a viewer, flood look-ups as an attacker would, capture and replay datagrams.
#ifndef VOXA_TESTS_P2P_SIM_SETUP_H
#define VOXA_TESTS_P2P_SIM_SETUP_H

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <optional>
#include <string>

#include "p2p/p2p_api.h"
#include "sim_net.h"
#include "transport/server_key.h"

namespace p2ptest {

using p2p::transport::Endpoint;
using p2p::transport::Phase;
using p2p::transport::Session;

constexpr const char* kSimDid = "VOXA-000002-SIMU";

inline Address deviceAddress() { return simAddress(203, 0, 113, 10, 40000); }
inline Address viewerAddress(uint8_t n = 1) { return simAddress(192, 0, 2, n, 50000); }

inline p2p::server::ServerConfig simServerConfig(const p2p::wire::Secret& secret) {
  p2p::server::ServerConfig config;
  config.secrets[kSimDid] = secret;
  return config;
}

inline p2p::wire::Secret simSecret() {
  p2p::wire::Secret secret{};
  for (size_t i = 0; i < secret.size(); ++i) secret[i] = static_cast<uint8_t>(0x40 + i);
  return secret;
}

// Asks the server for a registration challenge from `device` at nowUs and returns the Register
// that answers it (DID, the challenge's cookie, `device` as the local address), for the caller
// to sign with whatever secret the case needs; nullopt (a test failure) when no challenge came.
inline std::optional<p2p::wire::Register> registerInSim(SimNet& net, const Address& device, int64_t nowUs) {
  const auto out = net.server().handleDatagram(device, p2p::wire::RegRequest{kSimDid, {}}.encode(), nowUs);
  if (out.size() != 1) {
    ADD_FAILURE() << "no registration challenge: " << out.size() << " answers";
    return std::nullopt;
  }
  p2p::wire::ByteReader r(out[0].second);
  p2p::wire::readHeader(r);
  const auto challenge = p2p::wire::RegChallenge::decode(r);
  if (!challenge) {
    ADD_FAILURE() << "the answer is no registration challenge";
    return std::nullopt;
  }
  p2p::wire::Register reg;
  reg.did = kSimDid;
  reg.cookie = challenge->cookie;
  reg.local = device;
  return reg;
}

class SimSetup : public ::testing::Test {
 protected:
  explicit SimSetup(p2p::server::ServerConfig config = simServerConfig(simSecret()))
      : net_(std::move(config)) {}

  void SetUp() override {
    device_ = net_.addEndpoint(deviceHost_);
    device_->beginListening(kSimDid, simSecret(), net_.now());
    ASSERT_TRUE(net_.runWhile([&] { return !device_->listenAccepted(); }, 3000 * kSimMs));
  }

  struct Attempt {
    std::shared_ptr<Session> viewer;
    std::shared_ptr<Session> device;  // the session the device accepted, if any
    int result = 1;                   // connectResult
    int64_t tookUs = 0;
  };
  // Connects a viewer at `from` and runs until it succeeds or fails.
  Attempt connect(const std::shared_ptr<Endpoint>& viewer, bool direct = true) {
    Attempt a;
    const int64_t start = net_.now();
    a.viewer = viewer->beginConnect(kSimDid, direct, start);
    net_.runWhile([&] { return a.viewer->connectResult == 1; }, P2P_CONNECT_TIMEOUT_MS * kSimMs);
    a.result = a.viewer->connectResult;
    a.tookUs = net_.now() - start;
    a.device = device_->popAccepted();
    return a;
  }
  // Both ends forget the attempt's sessions, as after P2P_Close.
  void forget(const std::shared_ptr<Endpoint>& viewer, Attempt& a) {
    if (a.viewer) viewer->forget(*a.viewer, net_.now());
    if (a.device) device_->forget(*a.device, net_.now());
  }

  SimNet net_;
  Address deviceHost_ = deviceAddress();  // where SetUp places the device (a NAT may front it)
  std::shared_ptr<Endpoint> device_;
};

// Sends look-ups for a DID from one address and answers the server's address proofs at once: what
// a stranger who knows the DID can do. It never follows a pairing up, or (followUp) only with one
// authentic probe to the device, which it can seal since the answer to its look-up holds the key.
class LookupFlooder {
 public:
  LookupFlooder(SimNet& net, const Address& self, std::string did, bool followUp = false)
      : net_(net), self_(self), did_(std::move(did)) {
    net_.addNode(self_, [this, followUp](const Address& from, const p2p::wire::Bytes& data, int64_t) {
      Outbox out;
      const auto kind = p2p::wire::LookupReply::peek(data);
      if (!kind) return out;
      if (!kind->second) {
        const auto keys = keys_.find(kind->first);
        if (!followUp || keys == keys_.end()) return out;
        auto answer =
            p2p::wire::LookupReply::decode(data, p2p::transport::serverPublicKey(), keys->second.secretKey);
        if (!answer || answer->status != p2p::wire::LookupStatus::kFound || !answer->devicePublic.isSet())
          return out;
        p2p::wire::SessionCipher cipher(answer->sessionKey, p2p::wire::Direction::kFromViewer);
        p2p::wire::Bytes probe;
        p2p::wire::ByteWriter w(probe);
        p2p::wire::writeSessionHeader(w, p2p::wire::MsgType::kProbe, answer->sessionId);
        out.emplace_back(answer->devicePublic, cipher.seal(probe));
        return out;
      }
      const auto reply = p2p::wire::LookupReply::decode(data, {}, {});
      const auto it = pending_.find(kind->first);
      if (!reply || it == pending_.end()) return out;
      it->second.cookie = reply->cookie;
      out.emplace_back(from, it->second.encode());
      return out;
    });
  }
  // Sends one new look-up (a fresh nonce and key).
  void lookup() {
    p2p::wire::Lookup l;
    randombytes_buf(&l.nonce, sizeof l.nonce);
    l.did = did_;
    const auto keys = p2p::wire::newBoxKeyPair();
    l.viewerKey = keys.publicKey;
    keys_[l.nonce] = keys;
    pending_[l.nonce] = l;
    net_.send(self_, SimNet::serverAddress(), l.encode());
  }

 private:
  SimNet& net_;
  const Address self_;
  const std::string did_;
  std::map<uint64_t, p2p::wire::Lookup> pending_;
  std::map<uint64_t, p2p::wire::BoxKeyPair> keys_;
};

}  // namespace p2ptest

#endif  // VOXA_TESTS_P2P_SIM_SETUP_H
