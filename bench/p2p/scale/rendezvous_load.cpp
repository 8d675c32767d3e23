/*
 * Drives the rendezvous server's registration and look-up exchanges from one thread over many
 * sockets, and counts how they end. runLoad hands its plan to a Load, whose loop starts exchanges
 * under a window and per-source pacing, waits on epoll for replies and expires overdue flights. A
 * flight is stored when its first datagram goes out, marked once its challenge or address proof
 * has been answered, and erased by the final reply or its deadline. registerDevice and
 * lookUpRelayOnly walk the same message steps with one blocking exchange at a time, for callers
 * that need the result rather than a rate.
 */
#include "scale/rendezvous_load.h"

#include <poll.h>
#include <sodium.h>
#include <sys/epoll.h>
#include <time.h>
#include <unistd.h>

#include <deque>
#include <unordered_map>

namespace voxa::bench {
namespace {

using p2p::wire::ByteReader;
using p2p::wire::Bytes;
using p2p::wire::MsgType;

int64_t monotonicUs() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  // 12 s and 345,678,901 ns give 12,345,678 us; the nanosecond part is cut, not rounded.
  return int64_t{ts.tv_sec} * 1'000'000 + ts.tv_nsec / 1000;
}

// The fresh nonce also goes back to the caller, which accepts a challenge only if it repeats it. A
// retry draws a new one, so a late challenge to an earlier try no longer matches.
Bytes regRequest(const SimulatedDevice& device, p2p::wire::Nonce* nonce) {
  p2p::wire::RegRequest request;
  request.did = device.did;
  randombytes_buf(nonce->data(), nonce->size());
  request.nonce = *nonce;
  return request.encode();
}

Bytes registerAnswer(const SimulatedDevice& device, const p2p::wire::Cookie& cookie) {
  p2p::wire::Register reg;
  reg.did = device.did;
  reg.cookie = cookie;
  return reg.encodeSigned(device.secret);
}

// The type of a datagram of ours, and a reader past its header.
std::optional<MsgType> typeOf(std::span<const uint8_t> datagram, ByteReader& r) {
  r = ByteReader(datagram);
  return p2p::wire::readHeader(r);
}

// One exchange in flight.
struct Flight {
  size_t source = 0;
  size_t device = 0;
  p2p::wire::Nonce regNonce{};
  // Set once at the start and not extended by the first answer, so it bounds both round trips
  // together.
  int64_t deadlineUs = 0;
  bool answered = false;  // the first answer (challenge or address proof) came
};

class Load {
 public:
  explicit Load(const LoadPlan& plan) : plan_(plan) {
    epoll_ = epoll_create1(EPOLL_CLOEXEC);
    for (size_t i = 0; i < plan_.sources.size(); ++i) {
      epoll_event ev{};
      ev.events = EPOLLIN;
      // The index comes back in the event and tells drain which source to read.
      ev.data.u64 = i;
      epoll_ctl(epoll_, EPOLL_CTL_ADD, plan_.sources[i]->fd(), &ev);
    }
    nextFreeUs_.assign(plan_.sources.size(), 0);
    // Only registration works from a queue; look-ups cycle through the devices with lookupCursor_
    // until the time is up.
    if (plan_.exchange == RendezvousExchange::kRegistration) {
      for (size_t i = 0; i < plan_.devices.size(); ++i) todo_.push_back(i);
    }
  }
  ~Load() { close(epoll_); }

  LoadFigures run() {
    const int64_t startUs = monotonicUs();
    const int64_t endUs = startUs + static_cast<int64_t>(plan_.seconds * 1e6);
    int64_t lastExpiryUs = startUs;
    while (true) {
      const int64_t now = monotonicUs();
      const bool starting = now < endUs && (plan_.exchange == RendezvousExchange::kLookup || !todo_.empty());
      // After the end time the loop still waits for open flights. Since each has a deadline, the
      // wait ends even if the server falls silent.
      if (!starting && regFlights_.empty() && lookupFlights_.empty()) break;
      if (starting) startDue(now);
      epoll_event events[64];
      // The 1 ms limit keeps pacing and expiry going when no datagram arrives. Readiness is
      // level-triggered, so sources beyond the 64 events are reported on the next turn.
      const int ready = epoll_wait(epoll_, events, 64, 1);
      for (int e = 0; e < ready; ++e) drain(events[e].data.u64);
      // Expiry scans both flight maps, so it runs about every 50 ms instead of on each turn; a
      // time-out may be noticed that much late.
      if (now - lastExpiryUs >= 50'000) {
        expire(monotonicUs());
        lastExpiryUs = now;
      }
    }
    figures_.seconds = static_cast<double>(monotonicUs() - startUs) / 1e6;
    return figures_;
  }

 private:
  size_t inFlight() const { return regFlights_.size() + lookupFlights_.size(); }

  // Starts exchanges from sources in turn while the window and their paces allow.
  void startDue(int64_t now) {
    // 8 exchanges per second give 125,000 us between two starts from one source.
    const auto intervalUs = static_cast<int64_t>(1e6 / plan_.perSourcePerSecond);
    while (inFlight() < plan_.window && !plan_.sources.empty()) {
      const size_t source = cursor_;
      // Sources start strictly in turn with one shared interval, so the source at the cursor is
      // the one that becomes free first. If it must still wait, so must the others, and no search
      // is needed.
      if (nextFreeUs_[source] > now) return;
      if (plan_.exchange == RendezvousExchange::kRegistration) {
        if (todo_.empty()) return;
        const size_t device = todo_.front();
        const SimulatedDevice& d = plan_.devices[device];
        if (regFlights_.contains(d.did)) return;  // its earlier try is still in flight
        todo_.pop_front();
        Flight f{source, device, {}, now + plan_.timeoutUs, false};
        const Bytes request = regRequest(d, &f.regNonce);
        plan_.sources[source]->sendTo(plan_.server, request.data(), request.size());
        // Storing the flight after the send loses no reply, because replies are read later on this
        // same thread.
        regFlights_.emplace(d.did, f);
      } else {
        const size_t device = lookupCursor_;
        lookupCursor_ = (lookupCursor_ + 1) % plan_.devices.size();
        // The worker fills the top 16 bits and the counter the low 48: worker 2's first nonce is
        // 0x0002000000000001. Loads running side by side therefore never share one while their
        // counters stay below 2^48.
        const uint64_t nonce = (uint64_t(plan_.worker) << 48) | ++lookupCounter_;
        const Bytes lookup = lookupDatagram(plan_.devices[device].did, nonce, {});
        plan_.sources[source]->sendTo(plan_.server, lookup.data(), lookup.size());
        lookupFlights_.emplace(nonce, Flight{source, device, {}, now + plan_.timeoutUs, false});
      }
      nextFreeUs_[source] = now + intervalUs;
      cursor_ = (cursor_ + 1) % plan_.sources.size();
    }
  }

  Bytes lookupDatagram(const std::string& did, uint64_t nonce, const p2p::wire::Cookie& cookie) const {
    p2p::wire::Lookup lookup;
    lookup.nonce = nonce;
    lookup.did = did;
    lookup.viewerKey = plan_.viewerKey;
    lookup.cookie = cookie;
    return lookup.encode();
  }

  void drain(size_t source) {
    uint8_t buffer[2048];
    int n;
    // Reads until recvFrom returns a negative value, which empties the queue in one go; this
    // relies on the call not blocking when nothing is left.
    while ((n = plan_.sources[source]->recvFrom(buffer, sizeof buffer, nullptr)) >= 0)
      onDatagram(source, {buffer, static_cast<size_t>(n)});
  }

  void onDatagram(size_t source, std::span<const uint8_t> datagram) {
    ByteReader r(datagram);
    const auto type = typeOf(datagram, r);
    if (!type) return;
    switch (*type) {
      case MsgType::kRegChallenge: {
        const auto challenge = p2p::wire::RegChallenge::decode(r);
        if (!challenge) return;
        const auto it = regFlights_.find(challenge->did);
        // A challenge counts only once, on the source that sent the request and with that
        // request's nonce. Late or repeated ones are dropped without touching the flight.
        if (it == regFlights_.end() || it->second.answered || it->second.source != source ||
            challenge->nonce != it->second.regNonce)
          return;
        it->second.answered = true;
        const Bytes answer = registerAnswer(plan_.devices[it->second.device], challenge->cookie);
        plan_.sources[source]->sendTo(plan_.server, answer.data(), answer.size());
        return;
      }
      case MsgType::kRegAck: {
        const auto ack = p2p::wire::RegAck::decode(r);
        if (!ack) return;
        const auto it = regFlights_.find(ack->did);
        // An acknowledgement for a device whose challenge is still unanswered is ignored, and so
        // is one whose flight has already expired.
        if (it == regFlights_.end() || !it->second.answered) return;
        const bool verified = p2p::wire::RegAck::verify(datagram, plan_.devices[it->second.device].secret);
        if (verified && ack->status == p2p::wire::RegStatus::kAccepted) {
          ++figures_.completed;
        } else {
          ++figures_.refused;
        }
        regFlights_.erase(it);
        return;
      }
      case MsgType::kLookupReply: {
        const auto kind = p2p::wire::LookupReply::peek(datagram);
        if (!kind) return;
        const auto it = lookupFlights_.find(kind->first);
        if (it == lookupFlights_.end()) return;
        if (!kind->second) {  // the sealed answer: its nonce is all the viewer needs here
          ++figures_.completed;
          lookupFlights_.erase(it);
          return;
        }
        if (it->second.answered) return;
        const auto proof = p2p::wire::LookupReply::decode(datagram, {}, {});
        if (!proof) return;
        it->second.answered = true;
        // The nonce stays the same in the second Lookup, so the sealed answer still finds this
        // flight.
        const Bytes echo = lookupDatagram(plan_.devices[it->second.device].did, kind->first, proof->cookie);
        plan_.sources[source]->sendTo(plan_.server, echo.data(), echo.size());
        return;
      }
      case MsgType::kInvite:
        ++figures_.invites;
        return;
      default:
        return;
    }
  }

  void expire(int64_t now) {
    for (auto it = regFlights_.begin(); it != regFlights_.end();) {
      if (it->second.deadlineUs > now) {
        ++it;
        continue;
      }
      ++figures_.timedOut;
      // The device goes to the back of the queue for another try, so timedOut counts tries, not
      // devices. Past the end time it stays queued and is not started again.
      todo_.push_back(it->second.device);
      it = regFlights_.erase(it);
    }
    // Expired look-ups are counted and dropped without a retry, as startDue keeps asking for
    // devices in turn anyway.
    std::erase_if(lookupFlights_, [&](const auto& entry) {
      if (entry.second.deadlineUs > now) return false;
      ++figures_.timedOut;
      return true;
    });
  }

  // Held by reference: the plan, with the devices and sources its spans point to, must outlive the
  // Load.
  const LoadPlan& plan_;
  int epoll_ = -1;
  std::vector<int64_t> nextFreeUs_;
  size_t cursor_ = 0;
  std::deque<size_t> todo_;
  size_t lookupCursor_ = 0;
  uint64_t lookupCounter_ = 0;
  // Keyed by DID, so a device has at most one registration in flight.
  std::unordered_map<std::string, Flight> regFlights_;
  std::unordered_map<uint64_t, Flight> lookupFlights_;
  LoadFigures figures_;
};

// The next datagram on `socket` within timeoutMs.
std::optional<Bytes> receive(const LoopbackSocket& socket, int timeoutMs) {
  pollfd pfd{socket.fd(), POLLIN, 0};
  // One wait and one read: whatever datagram comes first is returned, so callers check its type
  // and nonce themselves.
  if (poll(&pfd, 1, timeoutMs) <= 0) return std::nullopt;
  uint8_t buffer[2048];
  const int n = socket.recvFrom(buffer, sizeof buffer, nullptr);
  if (n < 0) return std::nullopt;
  return Bytes(buffer, buffer + n);
}

}  // namespace

LoadFigures& LoadFigures::operator+=(const LoadFigures& o) {
  completed += o.completed;
  refused += o.refused;
  timedOut += o.timedOut;
  invites += o.invites;
  // Loads run side by side, so their times overlap: 2.1 s and 2.4 s make 2.4 s, not 4.5 s.
  seconds = std::max(seconds, o.seconds);
  return *this;
}

LoadFigures runLoad(const LoadPlan& plan) { return Load(plan).run(); }

bool registerDevice(const LoopbackSocket& socket, const Endpoint4& server, const SimulatedDevice& device) {
  // A silent or unexpected reply restarts the exchange with a new nonce. With two waits of 500 ms
  // per try, five tries take about 5 s at most. A decoded or malformed RegAck ends the loop,
  // whether it accepts or not.
  for (int attempt = 0; attempt < 5; ++attempt) {
    p2p::wire::Nonce nonce{};
    const Bytes request = regRequest(device, &nonce);
    socket.sendTo(server, request.data(), request.size());
    const auto challengeDatagram = receive(socket, 500);
    if (!challengeDatagram) continue;
    ByteReader r(*challengeDatagram);
    if (typeOf(*challengeDatagram, r) != MsgType::kRegChallenge) continue;
    const auto challenge = p2p::wire::RegChallenge::decode(r);
    if (!challenge || challenge->nonce != nonce) continue;
    const Bytes answer = registerAnswer(device, challenge->cookie);
    socket.sendTo(server, answer.data(), answer.size());
    const auto ackDatagram = receive(socket, 500);
    if (!ackDatagram) continue;
    ByteReader a(*ackDatagram);
    if (typeOf(*ackDatagram, a) != MsgType::kRegAck) continue;
    const auto ack = p2p::wire::RegAck::decode(a);
    return ack && ack->status == p2p::wire::RegStatus::kAccepted &&
           p2p::wire::RegAck::verify(*ackDatagram, device.secret);
  }
  return false;
}

std::optional<PairingAnswer> lookUpRelayOnly(const LoopbackSocket& socket, const Endpoint4& server,
                                             const std::string& did, const p2p::wire::Key& serverPublic) {
  const p2p::wire::BoxKeyPair viewer = p2p::wire::newBoxKeyPair();
  p2p::wire::Lookup lookup;
  randombytes_buf(&lookup.nonce, sizeof lookup.nonce);
  lookup.did = did;
  lookup.flags = p2p::wire::kFlagRelayOnly;
  lookup.viewerKey = viewer.publicKey;
  // The nonce and key pair stay fixed across tries while the cookie is filled in on the way.
  // Typically the first try brings kProveAddress and the second, now carrying the cookie, brings
  // kFound; the proof step uses up one of the ten tries.
  for (int attempt = 0; attempt < 10; ++attempt) {
    const Bytes datagram = lookup.encode();
    socket.sendTo(server, datagram.data(), datagram.size());
    const auto reply = receive(socket, 500);
    if (!reply) continue;
    const auto decoded = p2p::wire::LookupReply::decode(*reply, serverPublic, viewer.secretKey);
    if (!decoded || decoded->nonce != lookup.nonce) continue;
    if (decoded->status == p2p::wire::LookupStatus::kProveAddress) {
      lookup.cookie = decoded->cookie;
      continue;
    }
    // Any other status is a final answer, so it is not asked for again.
    if (decoded->status != p2p::wire::LookupStatus::kFound) return std::nullopt;
    return PairingAnswer{decoded->sessionId, decoded->sessionKey};
  }
  return std::nullopt;
}

}  // namespace voxa::bench
