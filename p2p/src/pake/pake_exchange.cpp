/*
 * Runs one side of the exchange as a small state machine driven by start and onMessage. The
 * constructor computes this side's share; the peer's share then yields the keys and both tags, and
 * the peer's tag decides the outcome. Every finish goes through end, which fixes the outcome and
 * wipes secrets.
 */
#include "pake/pake_exchange.h"

#include <sodium.h>

#include <algorithm>

namespace p2p::pake {
namespace {

ByteView view(const std::string& s) { return {reinterpret_cast<const uint8_t*>(s.data()), s.size()}; }

template <size_t N>
Bytes message(uint8_t kind, const std::array<uint8_t, N>& body) {
  Bytes out{kind};
  out.insert(out.end(), body.begin(), body.end());
  return out;
}

}  // namespace

PakeExchange::PakeExchange(Role role, const PakeInputs& inputs)
    : PakeExchange(role, inputs, sampleScalar()) {}

PakeExchange::PakeExchange(Role role, const PakeInputs& inputs, const Scalar& scalar)
    : role_(role), inputs_(inputs), scalar_(scalar) {
  Point g = calculateGenerator(view(inputs_.code), channelIdentifier(inputs_.did),
                               sessionIdBytes(inputs_.sessionId));
  const auto share = scalarMult(scalar_, g);
  sodium_memzero(g.data(), g.size());  // the generator alone allows an offline guess
  if (!share) {
    end(PakeOutcome::Malformed);  // a zero scalar: only a broken random source or test gives one
    return;
  }
  share_ = *share;
  // The device skips Idle because it has nothing to send first; a viewer must call start before it
  // can accept a share.
  stage_ = role_ == Role::Viewer ? Stage::Idle : Stage::AwaitShare;
}

PakeExchange::~PakeExchange() {
  // Passing the current outcome wipes the secrets without changing the result; the session key
  // needs its own wipe because end keeps it after success.
  end(outcome_);
  sodium_memzero(keys_.sessionKey.data(), keys_.sessionKey.size());
}

std::vector<Bytes> PakeExchange::start() {
  if (role_ != Role::Viewer || stage_ != Stage::Idle) return {};
  stage_ = Stage::AwaitShare;
  return {message(kShareMessage, share_)};
}

std::vector<Bytes> PakeExchange::onMessage(ByteView msg) {
  if (outcome_ != PakeOutcome::Pending) return {};
  // The size is compared before msg[0] is read, so an empty message falls through to Malformed. It
  // also guarantees that onShare gets exactly kPointBytes, which its copy into peer relies on.
  if (stage_ == Stage::AwaitShare && msg.size() == kShareMessageBytes && msg[0] == kShareMessage) {
    return onShare(msg.subspan(1));
  }
  if (stage_ == Stage::AwaitConfirm && msg.size() == kConfirmMessageBytes && msg[0] == kConfirmMessage) {
    onConfirm(msg.subspan(1));
    return {};
  }
  end(PakeOutcome::Malformed);
  return {};
}

std::vector<Bytes> PakeExchange::onShare(ByteView peerShare) {
  auto k = scalarMultVfy(scalar_, peerShare);
  if (!k) {
    end(PakeOutcome::Malformed);
    return {};
  }
  Point peer{};
  std::copy(peerShare.begin(), peerShare.end(), peer.begin());
  // Shares are ordered by role, not by who is computing, so both ends hash the same transcript.
  const Point& ya = role_ == Role::Viewer ? share_ : peer;
  const Point& yb = role_ == Role::Viewer ? peer : share_;
  Isk isk = intermediateKey(sessionIdBytes(inputs_.sessionId), *k, ya, associatedData(Role::Viewer), yb,
                            associatedData(Role::Device));
  keys_ = deriveKeys(isk, inputs_.serverKey, inputs_.sessionId, ya, yb);
  sodium_memzero(k->data(), k->size());
  sodium_memzero(isk.data(), isk.size());
  sodium_memzero(scalar_.data(), scalar_.size());  // used once
  stage_ = Stage::AwaitConfirm;
  const Tag& ours = role_ == Role::Viewer ? keys_.viewerTag : keys_.deviceTag;
  // The share must precede the tag: a viewer still in AwaitShare would treat the tag as Malformed.
  if (role_ == Role::Device) return {message(kShareMessage, share_), message(kConfirmMessage, ours)};
  return {message(kConfirmMessage, ours)};
}

void PakeExchange::onConfirm(ByteView tag) {
  const Tag& expected = role_ == Role::Viewer ? keys_.deviceTag : keys_.viewerTag;
  end(tagsEqual(expected, tag) ? PakeOutcome::Authenticated : PakeOutcome::WrongCode);
}

void PakeExchange::end(PakeOutcome outcome) {
  outcome_ = outcome;
  stage_ = Stage::Done;
  sodium_memzero(scalar_.data(), scalar_.size());
  sodium_memzero(keys_.viewerTag.data(), keys_.viewerTag.size());
  sodium_memzero(keys_.deviceTag.data(), keys_.deviceTag.size());
  // After success the session key stays for the owner, who must copy it before this object is
  // destroyed.
  if (outcome != PakeOutcome::Authenticated) sodium_memzero(keys_.sessionKey.data(), keys_.sessionKey.size());
  sodium_memzero(inputs_.code.data(), inputs_.code.size());
  sodium_memzero(inputs_.serverKey.data(), inputs_.serverKey.size());
}

}  // namespace p2p::pake
