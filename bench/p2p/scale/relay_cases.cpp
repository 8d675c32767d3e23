/*
 * Measures the same paced one-way streams over three paths: direct, through a p2pserver and
 * through a TURN server. Each run opens a sending and a receiving socket per stream, does the
 * set-up its path needs, describes the streams as RelayStream entries and hands them to
 * runStreams. Those entries hold plain pointers, so the sockets and TURN clients are locals that
 * must outlive the runStreams call. A set-up that fails sets *error and returns nullopt before any
 * stream runs.
 */
#include "scale/relay_cases.h"

#include <poll.h>

#include <ctime>
#include <functional>
#include <memory>
#include <thread>

#include "net/udp_socket.h"
#include "turn/turn_client.h"
#include "wire/bytes.h"

namespace voxa::bench {
namespace {

using Sockets = std::vector<std::unique_ptr<LoopbackSocket>>;

// One socket per stream end, each on an address of its own (127.0.<block>.<i + 1>), so no
// per-address limit of a relay sees more than one stream's end.
bool openSockets(size_t count, uint32_t block, Sockets* sockets, std::string* error) {
  for (size_t i = 0; i < count; ++i) {
    // Block 6 with i = 0 gives 127.0.6.1. The index stays within the last byte for up to 255
    // streams. The buffers asked for are 4 MiB instead of the default 1 MiB.
    auto socket = LoopbackSocket::open(0x7f000000 | (block << 8) | static_cast<uint32_t>(i + 1), 4 << 20);
    if (!socket) {
      *error = "cannot bind a loopback socket";
      return false;
    }
    sockets->push_back(std::move(socket));
  }
  return true;
}

// Relies on the socket being non-blocking: recvFrom gives -1 once nothing waits, while an empty
// datagram gives 0 and does not end the loop.
void drainSocket(const LoopbackSocket& socket) {
  uint8_t buffer[2048];
  while (socket.recvFrom(buffer, sizeof buffer, nullptr) >= 0) {
  }
}

p2p::net::Address toNet(const Endpoint4& e) { return p2p::net::Address{e.ip, e.port}; }

}  // namespace

// The target is the viewer's own address, and the empty prefix and unwrap mean each datagram is
// judged exactly as it was sent.
std::optional<StreamFigures> runDirect(size_t count, const StreamPlan& plan, std::string* error) {
  Sockets devices, viewers;
  if (!openSockets(count, 6, &devices, error) || !openSockets(count, 7, &viewers, error)) return std::nullopt;
  std::vector<RelayStream> streams;
  for (size_t i = 0; i < count; ++i)
    streams.push_back({devices[i].get(), viewers[i]->local(), {}, viewers[i].get(), {}});
  return runStreams(streams, plan);
}

// Registers each device, looks it up from its viewer's socket, and uses the resulting session id
// to frame that stream. The plan is taken by value so the relay's pid can be filled in without
// changing the caller's copy.
std::optional<StreamFigures> runThroughP2pServer(size_t count, const P2pServerRelay& relay, StreamPlan plan,
                                                 std::string* error) {
  if (!relay.devices || relay.devices->size() < count) {
    *error = "not enough devices";
    return std::nullopt;
  }
  Sockets devices, viewers;
  if (!openSockets(count, 2, &devices, error) || !openSockets(count, 3, &viewers, error)) return std::nullopt;
  std::vector<RelayStream> streams;
  for (size_t i = 0; i < count; ++i) {
    const SimulatedDevice& device = (*relay.devices)[i];
    // The sockets that register and look up are the ones that later carry the stream, so each end
    // keeps its source address and port throughout.
    if (!registerDevice(*devices[i], relay.address, device)) {
      *error = "registration of " + device.did + " failed";
      return std::nullopt;
    }
    const auto pairing = lookUpRelayOnly(*viewers[i], relay.address, device.did, relay.publicKey);
    if (!pairing) {
      *error = "relay-only look-up of " + device.did + " failed";
      return std::nullopt;
    }
    // The session header is all the relay reads; the rest of a session datagram is opaque to it.
    p2p::wire::Bytes header;
    p2p::wire::ByteWriter w(header);
    // These bytes become the stream's prefix. With no unwrap set, the receiver expects them still
    // in place and reads the stamp right after them.
    p2p::wire::writeSessionHeader(w, p2p::wire::MsgType::kData, pairing->sessionId);
    // The viewer speaks first, so the relay carries more than a set-up's worth for the pairing.
    std::vector<uint8_t> hello(header);
    // The header is followed by zeros up to 64 bytes in all.
    hello.resize(64, 0);
    viewers[i]->sendTo(relay.address, hello.data(), hello.size());
    streams.push_back({devices[i].get(), relay.address, header, viewers[i].get(), {}});
  }
  // Gives set-up datagrams time to arrive so that the drains below remove them; left in the
  // queues, they would be read by the stream receiver or take up buffer space.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  for (const auto& d : devices) drainSocket(*d);  // the Invites and the viewers' first datagrams
  for (const auto& v : viewers) drainSocket(*v);
  plan.relayPid = relay.pid;
  return runStreams(streams, plan);
}

namespace {

// Drives every client until `done` holds for all of them or 5 s pass.
bool driveClients(std::vector<std::unique_ptr<p2p::turn::TurnClient>>& clients, const Sockets& sockets,
                  const Endpoint4& server, std::vector<p2p::turn::TurnOutput>& outs,
                  const std::function<bool(size_t)>& done) {
  // Each pass first sends what the clients have queued, then tests `done`, then waits and feeds in
  // the answers. Output queued before the call therefore goes out even if `done` already holds,
  // and the deadline is only tested after a send.
  const int64_t deadline = p2p::net::monotonicMicros() + 5'000'000;
  std::vector<pollfd> fds;
  for (const auto& s : sockets) fds.push_back({s->fd(), POLLIN, 0});
  for (;;) {
    bool all = true;
    for (size_t i = 0; i < clients.size(); ++i) {
      for (const auto& d : outs[i].toServer) sockets[i]->sendTo(server, d.data(), d.size());
      // Cleared after sending so that no request goes out twice; the client calls below fill it
      // again.
      outs[i] = {};
      all = all && done(i);
    }
    if (all) return true;
    if (p2p::net::monotonicMicros() >= deadline) return false;
    // The wait is capped at 10 ms so that every client's poll below still runs regularly when no
    // datagram arrives.
    poll(fds.data(), fds.size(), 10);
    const int64_t now = p2p::net::monotonicMicros();
    for (size_t i = 0; i < clients.size(); ++i) {
      uint8_t buffer[2048];
      Endpoint4 from;
      int n;
      while ((n = sockets[i]->recvFrom(buffer, sizeof buffer, &from)) >= 0) {
        if (from == server) clients[i]->onDatagram({buffer, static_cast<size_t>(n)}, now, outs[i]);
      }
      clients[i]->poll(now, outs[i]);
    }
  }
}

}  // namespace

// Sets up in two rounds, allocations first and then peers with their channels, and each round
// finishes for all clients before the next step. Streaming starts only after the second.
std::optional<StreamFigures> runThroughTurn(size_t count, const TurnRelay& relay, StreamPlan plan,
                                            std::string* error) {
  using namespace p2p::turn;
  // The viewer end allocates; the device end is the peer, sending to the relayed address, and
  // its datagrams reach the viewer in ChannelData.
  Sockets clientsSockets, peers;
  if (!openSockets(count, 4, &clientsSockets, error) || !openSockets(count, 5, &peers, error))
    return std::nullopt;
  std::vector<std::unique_ptr<TurnClient>> clients;
  std::vector<TurnOutput> outs(count);
  const int64_t now = p2p::net::monotonicMicros();
  for (size_t i = 0; i < count; ++i) {
    TurnClientConfig config;
    // Each client gets a user name of its own, bench-0, bench-1 and so on, with a time one hour
    // ahead.
    config.credentials =
        sharedSecretCredentials(relay.secret, std::time(nullptr) + 3600, "bench-" + std::to_string(i));
    config.software = "voxa-bench";
    clients.push_back(std::make_unique<TurnClient>(config));
    clients.back()->start(now, outs[i]);
  }
  // Any state but kAllocating ends the wait, so a refusal is noticed without spending the full 5
  // s. The loop below then tells success from refusal.
  if (!driveClients(clients, clientsSockets, relay.address, outs,
                    [&](size_t i) { return clients[i]->state() != TurnState::kAllocating; })) {
    *error = "coturn allocations did not finish";
    return std::nullopt;
  }
  for (size_t i = 0; i < count; ++i) {
    if (clients[i]->state() != TurnState::kAllocated) {
      *error = "coturn refused an allocation";
      return std::nullopt;
    }
    clients[i]->addPeer(TransportAddress::fromV4(toNet(peers[i]->local())), p2p::net::monotonicMicros(),
                        outs[i]);
  }
  std::vector<TransportAddress> peerAddresses;
  for (const auto& p : peers) peerAddresses.push_back(TransportAddress::fromV4(toNet(p->local())));
  if (!driveClients(clients, clientsSockets, relay.address, outs,
                    [&](size_t i) { return clients[i]->boundChannel(peerAddresses[i]).has_value(); })) {
    *error = "coturn channels were not bound";
    return std::nullopt;
  }
  std::vector<RelayStream> streams;
  for (size_t i = 0; i < count; ++i) {
    const auto relayed = clients[i]->relayedAddress().toV4();
    if (!relayed) {
      *error = "no IPv4 relayed address";
      return std::nullopt;
    }
    TurnClient* client = clients[i].get();
    // The peer sends plain datagrams to the relayed address, so the prefix is empty; framing is
    // added only on the way to the viewer, where the unwrap function takes it off.
    streams.push_back({peers[i].get(),
                       {relayed->ip, relayed->port},
                       {},
                       clientsSockets[i].get(),
                       [client](std::span<const uint8_t> arrived,
                                std::vector<uint8_t>& scratch) -> std::optional<std::span<const uint8_t>> {
                         // Runs on the receiving thread, which alone uses the client while
                         // runStreams is active. A datagram that yields no peer data returns
                         // nullopt and is counted as foreign.
                         TurnOutput out;
                         client->onDatagram(arrived, p2p::net::monotonicMicros(), out);
                         if (out.fromPeers.empty()) return std::nullopt;
                         // `out` is destroyed on return, so the data moves into the caller's
                         // scratch buffer, which keeps the returned span valid.
                         scratch = std::move(out.fromPeers.front().data);
                         return std::span<const uint8_t>(scratch);
                       }});
  }
  plan.relayPid = relay.pid;
  const StreamFigures figures = runStreams(streams, plan);
  // runStreams has joined its receiving thread by now, so the clients can be used from this thread
  // again. The result of the wait is ignored: a release that times out does not discard the
  // figures.
  for (size_t i = 0; i < count; ++i) clients[i]->release(p2p::net::monotonicMicros(), outs[i]);
  driveClients(clients, clientsSockets, relay.address, outs,
               [&](size_t i) { return clients[i]->state() == TurnState::kReleased; });
  return figures;
}

}  // namespace voxa::bench
