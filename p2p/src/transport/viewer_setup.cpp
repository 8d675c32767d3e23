#include "transport/viewer_setup.h"

#include <sodium.h>

#include <algorithm>

#include "transport/endpoint_limits.h"

namespace p2p::transport {

using namespace endpoint_limits;
using Kind = SetupStep::Kind;

namespace {

uint64_t randomU64() {
  uint64_t v = 0;
  randombytes_buf(&v, sizeof v);
  return v;
}

}  // namespace

ViewerSetup::ViewerSetup(std::string did, bool directAllowed, std::vector<net::Address> servers,
                         int64_t nowUs)
    : did_(std::move(did)),
      servers_(std::move(servers)),
      directAllowed_(directAllowed),
      createdUs_(nowUs),
      stageStartUs_(nowUs),
      nonce_(randomU64()),
      keys_(wire::newBoxKeyPair()),
      nextLookupUs_(nowUs) {}

ViewerSetup::~ViewerSetup() { wire::wipe(keys_.secretKey); }

std::optional<wire::LookupReply> ViewerSetup::openReply(std::span<const uint8_t> raw,
                                                        const wire::Key& serverPublic) const {
  return wire::LookupReply::decode(raw, serverPublic, keys_.secretKey);
}

wire::Lookup ViewerSetup::lookupFor(const net::Address& server, const net::Address& local) const {
  wire::Lookup lookup;
  lookup.nonce = nonce_;
  lookup.did = did_;
  lookup.flags = static_cast<uint8_t>((directAllowed_ ? 0 : wire::kFlagRelayOnly) | wire::kFlagReadsIpv6);
  if (directAllowed_) lookup.local = local;  // nobody's business otherwise
  lookup.viewerKey = keys_.publicKey;
  if (server == cookieServer_) lookup.cookie = addressCookie_;
  return lookup;
}

SetupSteps ViewerSetup::onUnpairedReply(const net::Address& from, const wire::LookupReply& reply,
                                        int64_t nowUs) {
  SetupSteps steps;
  if (stage_ != Stage::kLookup || reply.status == wire::LookupStatus::kFound) return steps;
  if (reply.status == wire::LookupStatus::kProveAddress) {
    // The server wants our address proven: echo its cookie at once.
    addressCookie_ = reply.cookie;
    cookieServer_ = from;
    lookup(from, nowUs, steps);
    return steps;
  }
  // One server may not have the device while another does (it came back and the device's next
  // refresh is still to come): "not online" holds only once every server has said it.
  const bool known = std::find(servers_.begin(), servers_.end(), from) != servers_.end();
  if (known && std::find(notFoundBy_.begin(), notFoundBy_.end(), from) == notFoundBy_.end())
    notFoundBy_.push_back(from);
  if (notFoundBy_.size() >= servers_.size()) {
    fail(P2P_ERROR_DEVICE_NOT_ONLINE, steps);
    return steps;
  }
  lookup(nextServer(), nowUs, steps);
  return steps;
}

SetupSteps ViewerSetup::onPaired(const net::Address& from, const wire::LookupReply& reply, bool turnStarted,
                                 int64_t nowUs) {
  SetupSteps steps;
  if (stage_ != Stage::kLookup) return steps;
  wire::wipe(keys_.secretKey);
  server_ = from;
  if (reply.flags & wire::kFlagRelayOnly || !reply.devicePublic.isSet()) directAllowed_ = false;
  const NamedAddresses named{reply.devicePublic, reply.deviceLocal, reply.viewerPublic};
  if (!directAllowed_ && !turnStarted) {
    direct_ = DirectAttempt(named, INT64_MAX, 0);
    takePath(server_, true, nowUs, steps);
    return steps;
  }
  // Probing (when direct is allowed) while the TURN allocation, if any, comes up; without a
  // direct path the rounds send nothing and only look at TURN again.
  stage_ = Stage::kProbing;
  stageStartUs_ = nowUs;
  direct_ = directAllowed_ ? DirectAttempt(named, nowUs, kMaxUnansweredProbeRounds)
                           : DirectAttempt(named, nowUs + kProbeIntervalUs, 0);
  for (const auto& to : direct_.dueProbes(nowUs)) steps.push_back({Kind::kProbe, to});
  return steps;
}

SetupSteps ViewerSetup::onProbe(const net::Address& from) {
  // The device's probe may have beaten the server's message to it; probe back at once rather
  // than wait for our next round. Only to addresses the server named, so a forwarder placed on
  // the named address stays in the path.
  if (stage_ != Stage::kProbing || !named().names(from)) return {};
  return {{Kind::kProbe, from}};
}

SetupSteps ViewerSetup::onProbeAck(const net::Address& from, size_t bytes, bool newest, int64_t nowUs) {
  SetupSteps steps;
  if (stage_ != Stage::kProbing) return steps;
  if (named().names(from)) {
    takePath(from, false, nowUs, steps);
    return steps;
  }
  // From an address nobody named (the device's NAT gave us a port of its own, or a copy raced
  // from a third address): a path change. Only a challenge goes there, within three times what
  // came from there; the Hello follows once the token comes back.
  if (auto challenge = probeCheck_.onAuthentic(from, bytes, newest, nowUs))
    steps.push_back({.kind = Kind::kChallenge, .to = challenge->to, .token = challenge->token});
  return steps;
}

SetupSteps ViewerSetup::onPathResponse(const net::Address& from, const PathValidator::Token& token,
                                       int64_t nowUs) {
  SetupSteps steps;
  // The device proved an address the server did not name: say Hello there.
  if (stage_ == Stage::kProbing && probeCheck_.onResponse(from, token)) takePath(from, false, nowUs, steps);
  return steps;
}

SetupSteps ViewerSetup::onHelloAnswer(const net::Address& from, int64_t nowUs) {
  if (stage_ != Stage::kHello || !(from == path_)) return {};
  stage_ = Stage::kDone;
  return {{.kind = Kind::kConnected, .to = path_, .relayed = relayed_, .rttUs = nowUs - stageStartUs_}};
}

SetupSteps ViewerSetup::onTimer(int64_t nowUs, const TurnView& turn) {
  SetupSteps steps;
  if (stage_ == Stage::kDone) return steps;
  if (nowUs - createdUs_ >= kConnectGuardUs) {
    fail(P2P_ERROR_NO_PATH, steps);
    return steps;
  }
  if (stage_ == Stage::kLookup) {
    if (nowUs - stageStartUs_ >= kLookupGiveUpUs) {
      fail(P2P_ERROR_SERVER_UNREACHABLE, steps);
    } else if (nowUs >= nextLookupUs_) {
      lookup(nextServer(), nowUs, steps);
    }
    return steps;
  }
  // Until the device answers, repeat the look-up: the server then repeats its invitation.
  if (nowUs >= nextLookupUs_) lookup(server_, nowUs, steps);
  if (stage_ == Stage::kProbing) {
    probingTimers(nowUs, turn, steps);
  } else {
    helloTimers(nowUs, steps);
  }
  return steps;
}

void ViewerSetup::probingTimers(int64_t nowUs, const TurnView& turn, SetupSteps& steps) {
  switch (choosePath(directAllowed_, turn.readiness, nowUs - stageStartUs_, P2P_DIRECT_ATTEMPT_MS * kMs)) {
    case PathChoice::kTurn:
      // Not taken as relayed: a Hello nobody answers there falls back to the server's relay.
      return takePath(turn.relayed, false, nowUs, steps);
    case PathChoice::kServerRelay:
      return takePath(server_, true, nowUs, steps);
    case PathChoice::kWait:
      break;
  }
  for (const auto& to : direct_.dueProbes(nowUs)) steps.push_back({Kind::kProbe, to});
  if (auto challenge = probeCheck_.onTimer(nowUs))
    steps.push_back({.kind = Kind::kChallenge, .to = challenge->to, .token = challenge->token});
}

void ViewerSetup::helloTimers(int64_t nowUs, SetupSteps& steps) {
  if (nowUs - stageStartUs_ >= (relayed_ ? kRelayHelloGiveUpUs : kDirectHelloGiveUpUs)) {
    if (relayed_) return fail(P2P_ERROR_NO_PATH, steps);
    return takePath(server_, true, nowUs, steps);
  }
  if (nowUs >= nextHelloUs_) hello(nowUs, steps);
}

int64_t ViewerSetup::nextWakeUs() const {
  const int64_t guard = createdUs_ + kConnectGuardUs;
  switch (stage_) {
    case Stage::kLookup:
      return std::min({guard, nextLookupUs_, stageStartUs_ + kLookupGiveUpUs});
    case Stage::kProbing:
      return std::min({guard, nextLookupUs_, direct_.nextRoundUs(), probeCheck_.nextTimerUs()});
    case Stage::kHello:
      return std::min({guard, nextLookupUs_, nextHelloUs_,
                       stageStartUs_ + (relayed_ ? kRelayHelloGiveUpUs : kDirectHelloGiveUpUs)});
    case Stage::kDone:
      break;
  }
  return INT64_MAX;
}

void ViewerSetup::takePath(const net::Address& path, bool relayed, int64_t nowUs, SetupSteps& steps) {
  stage_ = Stage::kHello;
  stageStartUs_ = nowUs;
  path_ = path;
  relayed_ = relayed;
  probeCheck_.clear();
  steps.push_back({.kind = Kind::kTakePath, .to = path, .relayed = relayed});
  hello(nowUs, steps);
}

void ViewerSetup::hello(int64_t nowUs, SetupSteps& steps) {
  steps.push_back({Kind::kHello, path_});
  nextHelloUs_ = nowUs + kHelloIntervalUs;
}

void ViewerSetup::lookup(const net::Address& server, int64_t nowUs, SetupSteps& steps) {
  steps.push_back({Kind::kLookup, server});
  nextLookupUs_ = nowUs + kLookupRetryUs;
}

void ViewerSetup::fail(int code, SetupSteps& steps) {
  stage_ = Stage::kDone;
  steps.push_back({.kind = Kind::kFailed, .code = code});
}

const net::Address& ViewerSetup::nextServer() {
  for (size_t tried = 0; tried + 1 < servers_.size(); ++tried) {
    const net::Address& next = servers_[attempts_ % servers_.size()];
    if (std::find(notFoundBy_.begin(), notFoundBy_.end(), next) == notFoundBy_.end()) break;
    ++attempts_;
  }
  return servers_[attempts_++ % servers_.size()];
}

}  // namespace p2p::transport
