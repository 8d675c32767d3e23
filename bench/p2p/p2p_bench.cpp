// p2p_bench [--quick | --camera | --live | --cpu | --rebind | --flood | --auth | --soak MINUTES]: the
// transport's target cases through the userland impairment proxy, each beside a raw UDP blast over the same
// path. Prints figures; never fails on them.
#include <sys/resource.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <numeric>
#include <string>
#include <thread>
#include <vector>

#include "device/bitrate_governor.h"
#include "fault_hooks.h"
#include "internal_hooks.h"
#include "net/udp_socket.h"
#include "p2p/p2p_api.h"
#include "p2p/testing/impairment_proxy.h"
#include "p2p/testing/test_server.h"
#include "wire/messages.h"
#include "wire/seal.h"

namespace {

using p2p::net::Address;
using p2p::testing::Impairment;
using p2p::testing::ImpairmentProxy;
using Clock = std::chrono::steady_clock;

constexpr const char* kDid = "VOXA-BENCH";

// Both ends of a session run in this process and share this clock, which is why a time stamp
// written by the device can be subtracted directly on the viewer's side.
int64_t nowUs() { return p2p::net::monotonicMicros(); }

// The delay is one-way, so 20 ms makes a round trip of 40 ms when the path is used in both
// directions. A rate of 0 is what the cases use for a path without a bottleneck.
Impairment makePath(double delayMs, double loss, double rateMbps = 0, size_t queueBytes = 0) {
  Impairment i;
  i.delayMs = delayMs;
  i.loss = loss;
  i.rateMbps = rateMbps;
  i.queueMs = 100;
  i.queueBytes = queueBytes;
  return i;
}

// A library with one in-process server and one listening device.
struct Rig {
  p2p::testing::TestServer server;
  int32_t listener = -1;
  std::unique_ptr<ImpairmentProxy> proxy;

  // Without a path the viewer reaches the device with no proxy between them. With one, the device
  // has to be listening first, because the proxy is built around the listener's port; only then is
  // the server told to route the device through the proxy. The same impairment applies in both
  // directions.
  explicit Rig(const Impairment* path, const p2p::testing::TestServerOptions& options = {})
      : server(options) {
    const auto secret = server.addDevice(kDid);
    P2P_Initialize(server.initString().c_str());
    listener = P2P_Listen_Start(kDid, secret.data(), 0);
    if (path) {
      proxy = std::make_unique<ImpairmentProxy>(
          Address{p2p::net::kLoopback, p2p::testing::TestServer::listenerPort(listener)}, *path, *path, 99);
      server.routeDeviceThrough(listener, proxy->port());
    }
  }
  // The transport is shut down while the proxy and the server still exist; the server, being a
  // member, goes last.
  ~Rig() {
    P2P_DeInitialize();
    proxy.reset();
  }
  // Returns the viewer's and the device's session handles. The device handle is negative when
  // either the connect or the accept failed, so callers need to check only that one.
  std::pair<int32_t, int32_t> connect(bool direct = true) {
    const int32_t viewer = P2P_Connect(kDid, direct ? 1 : 0, 0);
    const int32_t device = viewer >= 0 ? P2P_Listen_Accept(listener, 2000) : -1;
    return {viewer, device};
  }
};

// Raw UDP through a proxy with the same impairment, sent at `offeredMbps` for `seconds`: what
// arrives (goodput of the bare path, no repair).
double rawUdpAtRate(const Impairment& path, double offeredMbps, double seconds) {
  // Port 0 lets the system choose a free port for each socket.
  auto receiver = p2p::net::UdpSocket::open(Address{p2p::net::kLoopback, 0});
  auto sender = p2p::net::UdpSocket::open(Address{p2p::net::kLoopback, 0});
  ImpairmentProxy proxy(receiver->localAddress(), path, path, 5);
  const Address to{p2p::net::kLoopback, proxy.port()};
  std::atomic<bool> stop{false};
  std::atomic<uint64_t> received{0};
  std::thread sink([&] {
    std::vector<uint8_t> buf(2048);
    p2p::net::UdpSocket* const sockets[] = {receiver.get()};
    Address from;
    while (!stop) {
      // Waiting at most 50 ms lets the thread see the stop flag even when nothing arrives.
      if (!p2p::net::waitReadable(sockets, 50'000)) continue;
      int n;
      while ((n = receiver->recvFrom(buf.data(), buf.size(), &from)) >= 0)
        received += static_cast<uint64_t>(n);
    }
  });
  std::vector<uint8_t> datagram(1200, 0x5a);
  // One Mbit/s is one bit per microsecond, so 50 Mbit/s over 9600-bit datagrams is about 0.0052
  // datagrams per microsecond, or 5208 per second.
  const double datagramsPerUs = offeredMbps / (8.0 * datagram.size());
  const int64_t start = nowUs();
  uint64_t sent = 0;
  while (nowUs() - start < static_cast<int64_t>(seconds * 1e6)) {
    // The number due follows from the total elapsed time, so a sleep that runs long is made up by
    // a short burst and the offered rate holds on average.
    const auto due = static_cast<uint64_t>(static_cast<double>(nowUs() - start) * datagramsPerUs);
    for (; sent < due; ++sent) sender->sendTo(to, datagram.data(), datagram.size());
    std::this_thread::sleep_for(std::chrono::microseconds(200));
  }
  // Datagrams still held in the proxy get time to arrive before the receiver stops: 140 ms on a 20
  // ms path.
  std::this_thread::sleep_for(std::chrono::milliseconds(static_cast<int>(path.delayMs * 2 + 100)));
  stop = true;
  sink.join();
  // Divides by the sending time alone, leaving out the wait for the last datagrams.
  return static_cast<double>(received.load()) * 8 / seconds / 1e6;
}

// The bare path's ceiling: the best goodput of paced raw UDP at a few offered rates (an unpaced
// blast only measures how the proxy thread copes with overload on two shared cores).
double rawUdpBlastMbps(const Impairment& path, double secondsPerRate) {
  double best = 0;
  // Below 50 Mbit/s the fixed rates further down would all overload the link, so the offered rate
  // is chosen around the link's own.
  if (path.rateMbps > 0 && path.rateMbps < 50) {
    // A slow bottleneck: paced just below, at and just above its rate.
    for (const double share : {0.95, 1.0, 1.05}) {
      best = std::max(best, rawUdpAtRate(path, share * path.rateMbps, secondsPerRate));
    }
    return best;
  }
  for (const double rate : {50.0, 200.0, 500.0, 1000.0}) {
    // Rates beyond four times the link's are skipped. Without a link rate all four are tried and
    // the best one counts.
    if (path.rateMbps > 0 && rate > 4 * path.rateMbps) break;
    best = std::max(best, rawUdpAtRate(path, rate, secondsPerRate));
  }
  return best;
}

// The counters come from the device's session and cover the whole run, whereas mbps leaves out the
// first second.
struct BulkResult {
  double mbps = 0;
  uint64_t retransmits = 0;
  uint64_t sent = 0;
  uint32_t srttUs = 0;
  double averageQueueBytes = 0;  // at the proxy's bottleneck toward the viewer
};

// The device writes 512 KiB packets on channel 1 as fast as its send buffer allows (up to 8 MiB
// waiting); the viewer reads. Goodput is measured after a 1 s start.
BulkResult bulk(const Impairment& path, double seconds) {
  Rig rig(&path);
  const auto [viewer, device] = rig.connect();
  BulkResult result;
  if (device < 0) return result;
  std::atomic<bool> stop{false};
  // The handle is copied into the capture by name, as a structured binding cannot portably be
  // captured by reference in a lambda.
  std::thread writer([&, device = device] {
    std::vector<char> packet(512 * 1024, 'v');
    while (!stop) {
      uint32_t waiting = 0;
      P2P_Check_Buffer(device, 1, &waiting);
      // Keeps the sender supplied without letting its backlog grow without end: a write starts
      // only below 8 MiB, which is sixteen packets.
      if (waiting < (8u << 20)) {
        P2P_Write(device, 1, packet.data(), static_cast<int32_t>(packet.size()));
      } else {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
      }
    }
  });
  std::vector<char> buf(256 * 1024);
  const int64_t start = nowUs();
  uint64_t bytes = 0;
  int64_t measureFrom = 0;
  while (nowUs() - start < static_cast<int64_t>(seconds * 1e6)) {
    // The length goes in as the room in the buffer and comes back as the bytes read, so it is set
    // again before each call. After a time-out it may be smaller or zero, and is simply added.
    int32_t n = static_cast<int32_t>(buf.size());
    P2P_Read(viewer, 1, buf.data(), &n, 100);
    // One second in, the count starts over, which leaves the ramp-up out of the goodput. The read
    // that crosses the mark still counts. The run must last longer than 1 s, or measureFrom is
    // never set.
    if (measureFrom == 0 && nowUs() - start >= 1'000'000) {
      measureFrom = nowUs();
      bytes = 0;
    }
    bytes += static_cast<uint64_t>(n);
  }
  result.mbps = static_cast<double>(bytes) * 8 / (static_cast<double>(nowUs() - measureFrom) / 1e6) / 1e6;
  // Read while the session is still open and before the writer is stopped, so the figures describe
  // the transfer under load.
  p2p::internal::SessionStats stats;
  if (p2p::internal::getSessionStats(device, &stats)) {
    result.retransmits = stats.retransmits;
    result.sent = stats.dataSent;
    result.srttUs = stats.srttUs;
  }
  if (rig.proxy) result.averageQueueBytes = rig.proxy->stats().averageQueueBytes(false);
  stop = true;
  writer.join();
  return result;
}

// The delays of all sessions are merged into one list; the gap is the largest that any single
// session saw.
struct LiveResult {
  std::vector<double> delaysMs;
  double maxGapMs = 0;
  double cpuPercent = 0;
  int messages = 0;
  int sent = 0;
};

// Counts user and system time of every thread in the process, so both session ends are included,
// and also the server and the proxy when there is one.
double processCpuSeconds() {
  rusage ru{};
  getrusage(RUSAGE_SELF, &ru);
  return static_cast<double>(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) +
         static_cast<double>(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
}

// `sessions` sessions, each carrying one `messageBytes` message every 33 ms on channel 1 (a live
// camera), with a small control message every second on channel 0. Delay is measured per message
// from the write to the complete read.
LiveResult live(const Impairment* path, int sessions, size_t messageBytes, double seconds) {
  Rig rig(path);
  std::vector<std::pair<int32_t, int32_t>> pairs;
  // Pairs that failed to connect stay in the list and are skipped below. They add nothing to the
  // sent count, so the printed ratio covers working sessions only.
  for (int i = 0; i < sessions; ++i) pairs.push_back(rig.connect());
  LiveResult result;
  std::mutex mu;
  std::vector<std::thread> threads;
  // Taken after the sessions are up, so that connecting is not charged to the stream.
  const double cpuStart = processCpuSeconds();
  const int64_t wallStart = nowUs();
  for (const auto& [viewer, device] : pairs) {
    if (device < 0) continue;
    threads.emplace_back([&, device = device] {
      std::vector<char> message(messageBytes, 'f');
      int written = 0;
      const int64_t start = nowUs();
      for (int seq = 0; nowUs() - start < static_cast<int64_t>(seconds * 1e6); ++seq) {
        // Each message is due at a fixed offset from the start, about 30 per second. A late write
        // does not shift the later ones; they follow more closely until the schedule is met again.
        const int64_t due = start + seq * 33'333LL;
        while (nowUs() < due) std::this_thread::sleep_for(std::chrono::microseconds(due - nowUs()));
        // Stamped right before the write, so time spent waiting in the send buffer is part of the
        // measured delay. The stamp takes the first 8 bytes, so messageBytes must be at least 8.
        const int64_t stamp = nowUs();
        std::memcpy(message.data(), &stamp, sizeof stamp);
        P2P_Write(device, 1, message.data(), static_cast<int32_t>(message.size()));
        ++written;
        // Every 30th message, which is about once a second; the text is exactly 8 bytes long.
        if (seq % 30 == 0) P2P_Write(device, 0, "status..", 8);
      }
      // Each thread counts on its own and takes the lock once at its end, so the lock does not
      // disturb the timing.
      std::lock_guard lock(mu);
      result.sent += written;
    });
    threads.emplace_back([&, viewer = viewer] {
      std::vector<char> message(messageBytes);
      std::vector<double> delays;
      double maxGap = 0;
      int64_t lastArrival = 0;
      const int64_t start = nowUs();
      // The reader runs a second longer than the writer, so messages still on their way can
      // arrive.
      while (nowUs() - start < static_cast<int64_t>((seconds + 1) * 1e6)) {
        int32_t got = 0;
        int32_t rc = P2P_ERROR_TIME_OUT;
        // A message may come in several pieces and across time-outs, so reading goes on until it
        // is complete. Any other error, or the end of the run, leaves it short.
        while (got < static_cast<int32_t>(messageBytes) && rc == P2P_ERROR_TIME_OUT &&
               nowUs() - start < static_cast<int64_t>((seconds + 1) * 1e6)) {
          int32_t n = static_cast<int32_t>(messageBytes) - got;
          rc = P2P_Read(viewer, 1, message.data() + got, &n, 200);
          got += n;
        }
        // An incomplete message is not counted, so it shows up as a difference between received
        // and sent.
        if (got < static_cast<int32_t>(messageBytes)) break;
        const int64_t now = nowUs();
        int64_t stamp;
        std::memcpy(&stamp, message.data(), sizeof stamp);
        delays.push_back(static_cast<double>(now - stamp) / 1000);
        // The gap is measured between complete messages and starts with the second one, so the
        // wait for the first does not count.
        if (lastArrival != 0) maxGap = std::max(maxGap, static_cast<double>(now - lastArrival) / 1000);
        lastArrival = now;
      }
      char control[8];
      // The control messages are collected at the end with a zero time-out. The length is reset in
      // the loop because each read overwrites it.
      int32_t n = 8;
      while (P2P_Read(viewer, 0, control, &n, 0) == 0) n = 8;
      std::lock_guard lock(mu);
      result.delaysMs.insert(result.delaysMs.end(), delays.begin(), delays.end());
      result.maxGapMs = std::max(result.maxGapMs, maxGap);
      result.messages += static_cast<int>(delays.size());
    });
  }
  for (auto& t : threads) t.join();
  result.cpuPercent =
      100 * (processCpuSeconds() - cpuStart) / (static_cast<double>(nowUs() - wallStart) / 1e6);
  // percentile() expects sorted values, and printLive takes the last one as the maximum.
  std::sort(result.delaysMs.begin(), result.delaysMs.end());
  return result;
}

// Takes the element at p times the size, rounded down: 0.99 of 300 values is element 297. The
// clamp keeps p = 1 on the last element, and an empty list gives 0.
double percentile(const std::vector<double>& sorted, double p) {
  if (sorted.empty()) return 0;
  return sorted[std::min(sorted.size() - 1, static_cast<size_t>(p * static_cast<double>(sorted.size())))];
}

void printLive(const char* name, const LiveResult& r) {
  std::printf("%-44s %5d of %-5d msgs  p50 %6.1f ms  p99 %6.1f ms  max %6.1f ms  max gap %6.1f ms\n", name,
              r.messages, r.sent, percentile(r.delaysMs, 0.5), percentile(r.delaysMs, 0.99),
              r.delaysMs.empty() ? 0.0 : r.delaysMs.back(), r.maxGapMs);
}

// ---- a live camera on a path slower than its stream ------------------------------------------

uint32_t sessionRate(int32_t session) {
  // The estimate is in bytes per second. A failed check gives 0, which the camera below treats as
  // no estimate yet and therefore does not shed on.
  P2P_SessionInfo info{};
  return P2P_Check(session, &info) == 0 ? P2P_Info_Rate(&info) : 0;
}

enum class Sender { kNaive, kSheds, kShedsAndAdapts };

// Frames made are written plus shed. The timeline and the counts of written and shed frames belong
// to the camera thread until it is joined.
struct CameraResult {
  std::vector<double> delaysMs;
  int written = 0, shed = 0, shedLate = 0, received = 0;
  int resumedOnDelta = 0;  // frames after a gap that were not key frames (undecodable)
  double linkShare = 0;    // goodput over the link's rate, after the first 2 s
  uint32_t finalTargetBps = 0;
  std::string timeline;  // every 2 s: encoder target / path estimate, kbit/s
};

// A 25 fps camera whose encoder makes `streamBps` (a key frame five times a delta frame, every 2 s).
// kSheds drops whole frames while the backlog would take more than 400 ms at the estimated rate and
// resumes with a key frame; kShedsAndAdapts also scales its frames to the devicesim governor's target
// (a model of the encoder's bit rate). Frames carry their number, kind and write time.
CameraResult liveCamera(const Impairment& path, Sender mode, double streamBps, double seconds,
                        double lateAfterS) {
  Rig rig(&path);
  const auto [viewer, device] = rig.connect();
  CameraResult result;
  if (device < 0) return result;
  constexpr int kHeader = 17;  // u32 size, i64 stamp, u32 number, u8 key
  constexpr int kGop = 50;
  // One group of 50 frames lasts 2 s and weighs 54 delta frames, as its key frame counts for five.
  // At 1.3 Mbit/s that is 325000 bytes per group, or about 6019 per delta frame and 30093 per key
  // frame.
  const double deltaBytes = streamBps / 8 * kGop / 25 / (kGop - 1 + 5);
  std::atomic<bool> done{false};
  std::thread camera([&, device = device] {
    voxa::device::BitrateGovernor governor(static_cast<uint32_t>(streamBps));
    std::vector<char> frame(1 << 20, 'v');
    bool needKey = false;
    const int64_t start = nowUs();
    for (int n = 0; nowUs() - start < static_cast<int64_t>(seconds * 1e6); ++n) {
      // One frame every 40 ms. The number also advances for shed frames, so the viewer can
      // recognise a gap.
      const int64_t due = start + n * 40'000LL;
      while (nowUs() < due) std::this_thread::sleep_for(std::chrono::microseconds(due - nowUs()));
      const double t = static_cast<double>(nowUs() - start) / 1e6;
      const uint32_t rate = sessionRate(device);
      uint32_t backlog = 0;
      P2P_Check_Buffer(device, 1, &backlog);
      // As the camera does: after a shed, resume (with a key frame) only below half the bound.
      const double bound = needKey ? 200 : 400;
      // Compares the time the backlog needs at the estimated rate with the bound. At 125000 bytes
      // per second shedding starts above 50000 bytes, and goes on until no more than 25000 are
      // left. The two bounds keep it from switching on and off with each frame.
      const bool behind = rate > 0 && static_cast<double>(backlog) * 1000 > rate * bound;
      // Fed for each frame, shed ones included, so the target keeps following the path while
      // nothing is written. In the other modes the governor is never updated.
      if (mode == Sender::kShedsAndAdapts) governor.update(rate, t);
      if (n % 50 == 0)
        result.timeline +=
            " " + std::to_string(governor.target() / 1000) + "/" + std::to_string(rate * 8 / 1000);
      if (mode != Sender::kNaive && behind) {
        ++result.shed;
        if (t > lateAfterS) ++result.shedLate;
        // The frames after a dropped one would refer to a picture the viewer does not have, so the
        // next frame written has to be a key frame.
        needKey = true;
        continue;
      }
      const bool key = n % kGop == 0 || needKey;  // the encoder obeys a key-frame request at once
      needKey = false;
      // Models the encoder by scaling the frame size: a target of 650 kbit/s for a 1.3 Mbit/s
      // stream halves each frame.
      const double scale = mode == Sender::kShedsAndAdapts ? governor.target() / streamBps : 1.0;
      // The size includes the 17-byte header; the minimum of 200 keeps a scaled-down frame larger
      // than that.
      const auto size = static_cast<uint32_t>(std::max(200.0, deltaBytes * (key ? 5 : 1) * scale));
      const int64_t stamp = nowUs();
      const uint32_t number = static_cast<uint32_t>(n);
      // The fields lie at offsets 0, 4, 12 and 16, and the reader below takes them from the same
      // places.
      std::memcpy(frame.data(), &size, 4);
      std::memcpy(frame.data() + 4, &stamp, 8);
      std::memcpy(frame.data() + 12, &number, 4);
      frame[16] = key ? 1 : 0;
      P2P_Write(device, 1, frame.data(), static_cast<int32_t>(size));
      ++result.written;
    }
    // Set before done and read only after the join, so no lock is needed.
    result.finalTargetBps = governor.target();
    done = true;
  });
  // Reads exactly the requested number of bytes, in as many pieces as they come. It returns false
  // on a session error, or when the camera has finished and 200 ms pass without data, which is how
  // the loop below ends.
  auto readExact = [&](char* buf, int32_t size) {
    int32_t got = 0;
    while (got < size) {
      int32_t n = size - got;
      const int32_t rc = P2P_Read(viewer, 1, buf + got, &n, 200);
      got += n;
      if (rc != 0 && rc != P2P_ERROR_TIME_OUT) return false;
      // Checking done alone would lose frames that are still queued when the camera stops; an
      // empty time-out as well shows that the path has run dry.
      if (rc == P2P_ERROR_TIME_OUT && n == 0 && done) return false;  // the camera stopped, all is read
    }
    return true;
  };
  std::vector<char> buf(1 << 20);
  const int64_t start = nowUs();
  uint64_t bytesAfterWarmUp = 0;
  int64_t lastNumber = -1;
  while (readExact(buf.data(), kHeader)) {
    uint32_t size, number;
    int64_t stamp;
    std::memcpy(&size, buf.data(), 4);
    std::memcpy(&stamp, buf.data() + 4, 8);
    std::memcpy(&number, buf.data() + 12, 4);
    const bool key = buf[16] != 0;
    // The size counts the header already read, so only the remainder is fetched. Without this the
    // next header would be read from the wrong place.
    if (!readExact(buf.data() + kHeader, static_cast<int32_t>(size) - kHeader)) break;
    result.delaysMs.push_back(static_cast<double>(nowUs() - stamp) / 1000);
    ++result.received;
    // A jump in the numbers means frames were shed. If the first frame after it is a delta frame,
    // a real decoder would lack its reference.
    if (lastNumber >= 0 && number != lastNumber + 1 && !key) ++result.resumedOnDelta;
    lastNumber = number;
    if (nowUs() - start >= 2'000'000) bytesAfterWarmUp += size;
  }
  camera.join();
  // Leaves out the 2 s warm-up but includes the time spent draining the queue after the camera
  // stops. The run has to last longer than 2 s, and the path needs a rate above 0 because the
  // share divides by it.
  const double measured = static_cast<double>(nowUs() - start) / 1e6 - 2;
  result.linkShare = static_cast<double>(bytesAfterWarmUp) * 8 / measured / (path.rateMbps * 1e6);
  std::sort(result.delaysMs.begin(), result.delaysMs.end());
  return result;
}

// Two bulk sessions through one proxy (one bottleneck toward the viewers); the second starts a
// second after the first. Prints the second's share of what both received, per second.
void sharedBottleneck(const Impairment& path, double seconds) {
  // Both sessions go to the same listener and so through this one proxy, which is what makes them
  // compete for its queue.
  Rig rig(&path);
  std::atomic<bool> stop{false};
  std::vector<std::thread> threads;
  const int secondsCount = static_cast<int>(seconds);
  // Indexed by second since the start, then by session. The vector is sized once because atomics
  // cannot be moved, and bytes arriving after its end are dropped by the check in the reader.
  std::vector<std::array<std::atomic<uint64_t>, 2>> perSecond(static_cast<size_t>(secondsCount) + 2);
  const int64_t start = nowUs();
  std::vector<int32_t> devices;
  for (int s = 0; s < 2; ++s) {
    if (s == 1) std::this_thread::sleep_for(std::chrono::seconds(1));
    const auto [viewer, device] = rig.connect();
    if (device < 0) continue;
    devices.push_back(device);
    threads.emplace_back([&, device = device] {
      std::vector<char> packet(512 * 1024, 'v');
      while (!stop) {
        uint32_t waiting = 0;
        P2P_Check_Buffer(device, 1, &waiting);
        // Up to 2 MiB may wait before the sender pauses, so both sessions have data ready at any
        // time and the split depends on the transport.
        if (waiting < (2u << 20)) {
          P2P_Write(device, 1, packet.data(), static_cast<int32_t>(packet.size()));
        } else {
          std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
      }
    });
    threads.emplace_back([&, viewer = viewer, s] {
      std::vector<char> buf(256 * 1024);
      while (!stop) {
        int32_t n = static_cast<int32_t>(buf.size());
        P2P_Read(viewer, 1, buf.data(), &n, 100);
        // Bytes are booked by arrival time on a clock common to both sessions, so the same index
        // means the same second for both.
        const auto second = static_cast<size_t>((nowUs() - start) / 1'000'000);
        if (second < perSecond.size()) perSecond[second][static_cast<size_t>(s)] += static_cast<uint64_t>(n);
      }
    });
  }
  // Each sender's view every second: its rate estimate and minimum round trip (session information).
  std::string views;
  // Starts at second 2, when the second session has had time to begin. Each sleep aims at a fixed
  // offset from the start, so the sampling does not drift.
  for (int s = 2; s <= secondsCount; ++s) {
    std::this_thread::sleep_for(std::chrono::microseconds(s * 1'000'000LL - (nowUs() - start)));
    views += " ";
    for (const int32_t device : devices) {
      P2P_SessionInfo info{};
      P2P_Check(device, &info);
      const uint32_t rate = P2P_Info_Rate(&info);
      const uint32_t minRtt = P2P_Info_MinRtt(&info);
      // An entry such as 2.0@40 is 2.0 Mbit/s at a minimum round trip of 40 ms; the rate comes in
      // bytes per second and the round trip in microseconds.
      char text[32];
      std::snprintf(text, sizeof text, "%s%.1f@%u", device == devices.front() ? "" : "/", rate * 8 / 1e6,
                    minRtt / 1000);
      views += text;
    }
  }
  stop = true;
  for (auto& t : threads) t.join();
  std::printf("%-44s", "second session's share, per second (%)");
  double firstLate = 0, secondLate = 0;
  // Second 0 is left out, as the second session starts only after it.
  for (int s = 1; s < secondsCount; ++s) {
    const double a = static_cast<double>(perSecond[static_cast<size_t>(s)][0].load());
    const double b = static_cast<double>(perSecond[static_cast<size_t>(s)][1].load());
    std::printf(" %3.0f", a + b > 0 ? 100 * b / (a + b) : 0);
    // Sums the last three full seconds, which are 9, 10 and 11 in a 12 s run.
    if (s >= secondsCount - 3) {
      firstLate += a;
      secondLate += b;
    }
  }
  // Dividing by 3e6 turns the bits of three seconds into Mbit/s: 750000 bytes make 2 Mbit/s, which
  // is 50 % of a 4 Mbit/s link.
  std::printf(
      "\n%-44s first %5.2f Mbit/s, second %5.2f Mbit/s (%2.0f %% / %2.0f %% of the link; target 40-60 %% "
      "each within 10 s)\n",
      "last 3 s", firstLate * 8 / 3e6, secondLate * 8 / 3e6, 100 * firstLate * 8 / 3e6 / path.rateMbps,
      100 * secondLate * 8 / 3e6 / path.rateMbps);
  std::printf("%-44s%s\n", "estimates, Mbit/s @ min RTT ms (first/second)", views.c_str());
}

// Every byte, in order, on both channels, through loss, reordering and duplication.
void integrity() {
  Impairment bad = makePath(10, 0.05);
  bad.reorder = 0.05;
  bad.reorderMs = 10;
  bad.duplicate = 0.05;
  Rig rig(&bad);
  const auto [viewer, device] = rig.connect();
  if (device < 0) return;
  constexpr size_t kBytes = 16 << 20;
  std::vector<char> video(kBytes), control(kBytes / 16);
  // The bytes depend on their position, and the two channels use different multipliers, so lost,
  // moved or crossed data shows up in the comparison.
  for (size_t i = 0; i < video.size(); ++i) video[i] = static_cast<char>(i * 2654435761u >> 13);
  for (size_t i = 0; i < control.size(); ++i) control[i] = static_cast<char>(i * 40503u >> 7);
  const int64_t start = nowUs();
  std::thread writer([&, device = device] {
    // 64 rounds of 256 KiB of video and 16 KiB of control data, which add up to exactly 16 MiB and
    // 1 MiB, so both channels stay busy throughout.
    for (size_t i = 0; i < 64; ++i) {
      P2P_Write(device, 1, video.data() + i * kBytes / 64, kBytes / 64);
      P2P_Write(device, 0, control.data() + i * kBytes / 1024, kBytes / 1024);
    }
  });
  // Returns a buffer of the full size in any case. If 60 s pass since the start, the rest stays
  // zero and the comparison with the sent data reports damage instead of hanging.
  auto readAll = [&](uint8_t channel, size_t size) {
    std::vector<char> got(size);
    size_t have = 0;
    while (have < size && nowUs() - start < 60'000'000) {
      int32_t n = static_cast<int32_t>(std::min<size_t>(size - have, 1 << 20));
      P2P_Read(viewer, channel, got.data() + have, &n, 200);
      have += static_cast<size_t>(n);
    }
    return got;
  };
  std::vector<char> gotControl;
  // Each channel has its own reader, so both are emptied while the writer alternates between them.
  std::thread controlReader([&] { gotControl = readAll(0, control.size()); });
  const bool videoOk = readAll(1, video.size()) == video;
  controlReader.join();
  writer.join();
  const double seconds = static_cast<double>(nowUs() - start) / 1e6;
  // The proxy's counts show that packets really were lost, doubled and reordered during the run.
  const auto proxy = rig.proxy->stats();
  std::printf(
      "%-44s channel 1: %s  channel 0: %s  (%.0f MiB in %.1f s; proxy dropped %llu, duplicated %llu, "
      "reordered %llu)\n",
      "5% loss + 5% reorder + 5% dup, 10 ms", videoOk ? "intact" : "DAMAGED",
      gotControl == control ? "intact" : "DAMAGED", (kBytes + control.size()) / 1048576.0, seconds,
      static_cast<unsigned long long>(proxy.dropped), static_cast<unsigned long long>(proxy.duplicated),
      static_cast<unsigned long long>(proxy.reordered));
}

void connectTimes() {
  for (const bool direct : {true, false}) {
    // Each mode gets a fresh server and listener, without a proxy, so only the set-up itself is
    // timed.
    Rig rig(nullptr);
    std::vector<double> ms;
    for (int i = 0; i < 10; ++i) {
      const int64_t start = nowUs();
      const int32_t viewer = P2P_Connect(kDid, direct ? 1 : 0, 0);
      P2P_SessionInfo info{};
      // The check is inside the timed span, and an attempt counts only if both calls succeed.
      const int32_t rc = P2P_Check(viewer, &info);
      if (viewer >= 0 && rc == 0) ms.push_back(static_cast<double>(nowUs() - start) / 1000);
      // Accepted after the time is taken, so that the device's end can be closed and is not left
      // over for the next attempt.
      const int32_t device = P2P_Listen_Accept(rig.listener, 1000);
      P2P_Close(viewer);
      P2P_Close(device);
    }
    std::sort(ms.begin(), ms.end());
    std::printf("%-44s median %6.2f ms  max %6.2f ms  (%zu of 10)\n",
                direct ? "P2P_Connect + P2P_Check, direct" : "P2P_Connect + P2P_Check, relayed",
                ms.empty() ? 0 : ms[ms.size() / 2], ms.empty() ? 0 : ms.back(), ms.size());
  }
}

// Session set-up with the security-code exchange beside the same set-up without it, in the same
// run: from P2P_Connect until the viewer may write (with it: until P2P_Authenticate returned on the
// viewer, the device answering on its own thread), median of 20 each, alternating; and the CPU the
// exchange costs both ends together. Target: under 5 ms added.
void authenticatedSetUp() {
  constexpr int kRuns = 20;
  constexpr const char* kCode = "b3nch-C0de";
  // Averages the two middle values: elements 9 and 10 of 20, or element 9 twice when there are 19.
  const auto median = [](std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v.empty() ? 0.0 : (v[(v.size() - 1) / 2] + v[v.size() / 2]) / 2;
  };
  for (const bool direct : {true, false}) {
    Rig rig(nullptr);
    std::vector<double> plain, authenticated, cpuUs;
    for (int i = 0; i < 2 * kRuns; ++i) {
      // Even passes run without the exchange and odd ones with it, so slow changes in the
      // machine's load affect both alike.
      const bool authenticate = i % 2 == 1;
      const int64_t start = nowUs();
      const int32_t viewer = P2P_Connect(kDid, direct ? 1 : 0, 0);
      const int32_t device = viewer >= 0 ? P2P_Listen_Accept(rig.listener, 2000) : -1;
      if (device < 0) {
        P2P_Close(viewer);
        continue;
      }
      if (!authenticate) {
        plain.push_back(static_cast<double>(nowUs() - start) / 1000);
      } else {
        const double cpuStart = processCpuSeconds();
        // The two ends exchange messages, so they have to run at the same time. The join before
        // the end of this block keeps the captured handle valid.
        std::thread deviceSide([&] { P2P_Authenticate(device, kCode, 10, 5000); });
        const int32_t rc = P2P_Authenticate(viewer, kCode, 10, 5000);
        // Taken before the join, so the time the device's side needs to finish is not added to the
        // viewer's wait.
        const int64_t end = nowUs();
        deviceSide.join();
        if (rc == 0) {
          authenticated.push_back(static_cast<double>(end - start) / 1000);
          // Read after the join, so the work of both ends is included.
          cpuUs.push_back((processCpuSeconds() - cpuStart) * 1e6);
        }
      }
      P2P_Close(viewer);
      P2P_Close(device);
    }
    // The printed cost is the difference between two medians, so a single slow attempt hardly
    // affects it.
    const double without = median(plain), with = median(authenticated);
    std::printf(
        "%-44s with %6.2f ms (%zu of %d)  without %6.2f ms (%zu of %d)  added %5.2f ms; CPU per "
        "exchange (both ends) %5.0f us\n",
        direct ? "set-up + P2P_Authenticate, direct" : "set-up + P2P_Authenticate, relayed", with,
        authenticated.size(), kRuns, without, plain.size(), kRuns, with - without, median(cpuUs));
  }
}

// A genuine viewer connecting again and again while `floodingAddresses` other loopback
// addresses send look-ups for its DID at the server's per-address limit, answer the address
// proofs and never follow a pairing up: how many connects succeed within the connect time-out.
void lookupFlood(int floodingAddresses, double seconds) {
  p2p::testing::TestServerOptions options;
  options.lookupsPerSecond = 5;  // what p2pserver allows per address
  options.lookupBurst = 20;
  Rig rig(nullptr, options);
  const Address server{p2p::net::kLoopback, rig.server.port()};
  std::atomic<bool> flooding{true};
  std::vector<std::thread> flooders;
  for (int i = 0; i < floodingAddresses; ++i) {
    flooders.emplace_back([&, i] {
      auto socket = p2p::net::UdpSocket::open(Address{p2p::net::kLoopback + 1 + static_cast<uint32_t>(i), 0});
      if (!socket) return;
      std::map<uint64_t, p2p::wire::Lookup> sent;
      p2p::wire::Bytes buffer(p2p::wire::kMaxDatagram + 1);
      int64_t next = nowUs();
      // The flooder's number sits above the low 48 bits, so the nonces of different flooders do
      // not overlap.
      uint64_t nonce = static_cast<uint64_t>(i + 1) << 48;
      while (flooding) {
        if (nowUs() >= next) {
          p2p::wire::Lookup lookup;
          lookup.nonce = ++nonce;
          lookup.did = kDid;
          lookup.viewerKey = p2p::wire::newBoxKeyPair().publicKey;
          const auto data = lookup.encode();
          socket->sendTo(server, data.data(), data.size());
          // Kept by nonce, because the address proof has to be answered with the same look-up plus
          // the cookie.
          sent[lookup.nonce] = lookup;
          // Advances from the planned time and not from now, which holds the average at 5 per
          // second even when a pass runs late.
          next += 200'000;  // 5 per second
        }
        p2p::net::UdpSocket* const sockets[] = {socket.get()};
        // The 20 ms limit brings the loop back to the send schedule and the stop flag when no
        // reply comes.
        if (!p2p::net::waitReadable(sockets, 20'000)) continue;
        Address from;
        const int n = socket->recvFrom(buffer.data(), buffer.size(), &from);
        if (n <= 0) continue;
        const auto proof = p2p::wire::LookupReply::decode(
            std::span<const uint8_t>(buffer.data(), static_cast<size_t>(n)), {}, {});
        // Only address proofs for the flooder's own look-ups are answered. Any other reply is
        // ignored, so a pairing that results is left unused.
        if (!proof || proof->status != p2p::wire::LookupStatus::kProveAddress || !sent.contains(proof->nonce))
          continue;
        p2p::wire::Lookup& again = sent[proof->nonce];
        again.cookie = proof->cookie;
        const auto data = again.encode();
        socket->sendTo(server, data.data(), data.size());
      }
    });
  }
  int attempts = 0, connected = 0;
  std::vector<double> ms;
  // The end is fixed before the 2 s head start, so a 15 s run has about 13 s of connect attempts.
  const int64_t end = nowUs() + static_cast<int64_t>(seconds * 1e6);
  std::this_thread::sleep_for(std::chrono::seconds(2));  // the flood fills the tables first
  while (nowUs() < end) {
    ++attempts;
    const int64_t start = nowUs();
    const int32_t viewer = P2P_Connect(kDid, 1, 0);
    const int32_t device = viewer >= 0 ? P2P_Listen_Accept(rig.listener, 2000) : -1;
    // An attempt succeeds only when the device has accepted it as well; the time covers both
    // steps.
    if (viewer >= 0 && device >= 0) {
      ++connected;
      ms.push_back(static_cast<double>(nowUs() - start) / 1000);
    }
    if (viewer >= 0) P2P_Close(viewer);
    if (device >= 0) P2P_Close(device);
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
  }
  flooding = false;
  for (auto& t : flooders) t.join();
  std::sort(ms.begin(), ms.end());
  std::printf(
      "%d flooding addresses at 5 look-ups/s: %d of %d connects (%.0f %%), median %.1f ms, max %.1f ms; "
      "server: %llu pairings, %llu evicted, %llu refused\n",
      floodingAddresses, connected, attempts, attempts ? 100.0 * connected / attempts : 0,
      ms.empty() ? 0 : ms[ms.size() / 2], ms.empty() ? 0 : ms.back(),
      static_cast<unsigned long long>(rig.server.stats().pairings),
      static_cast<unsigned long long>(rig.server.stats().pairingsEvicted),
      static_cast<unsigned long long>(rig.server.stats().pairingsRefused));
}

// A live stream (20 KiB every 33 ms) while an address changes halfway through: the device's or
// the viewer's socket moves to a new port, or a NAT in the path re-binds. The stream's longest
// gap and whether every frame arrived, beside the same stream without a change.
enum class Move { kNone, kDevice, kViewer, kViewerNat, kBothNat };

// Sends the stream from the device to the viewer and makes the chosen change before the middle
// frame. Server, proxy and library are set up anew in each call, so the cases do not affect one
// another.
void rebinding(const char* name, Move move, bool relayed, double seconds) {
  p2p::testing::TestServer server;
  const auto secret = server.addDevice(kDid);
  const Impairment path = makePath(20, 0);
  std::unique_ptr<ImpairmentProxy> proxy;
  if (move == Move::kBothNat) {
    // Both ends reach the relay through one NAT-like proxy (20 ms one-way), which re-binds both.
    proxy = std::make_unique<ImpairmentProxy>(Address{p2p::net::kLoopback, server.port()}, path, path, 7);
    // The library is given the proxy's port as the server's, so the traffic of both ends to the
    // server passes through the proxy.
    P2P_Initialize(p2p::testing::initStringForLocalPort(proxy->port()).c_str());
  } else {
    P2P_Initialize(server.initString().c_str());
  }
  const int32_t listener = P2P_Listen_Start(kDid, secret.data(), 0);
  if (move == Move::kViewerNat) {
    // Here the proxy stands in front of the device's listener, so it can only be built once the
    // listener has its port.
    proxy = std::make_unique<ImpairmentProxy>(
        Address{p2p::net::kLoopback, p2p::testing::TestServer::listenerPort(listener)}, path, path, 7);
    server.routeDeviceThrough(listener, proxy->port());
  }
  const int32_t viewer = P2P_Connect(kDid, relayed ? 0 : 1, 0);
  const int32_t device = viewer >= 0 ? P2P_Listen_Accept(listener, 2000) : -1;
  int sent = 0, arrived = 0;
  double maxGapMs = 0;
  if (device >= 0) {
    constexpr size_t kFrame = 20 * 1024;
    const int64_t start = nowUs();
    // 30 frames per second: 4 s make 120 frames, with the change just before number 60.
    const auto total = static_cast<int>(seconds * 30);
    std::thread reader([&] {
      std::vector<char> frame(kFrame);
      int64_t last = start;
      for (int f = 0; f < total; ++f) {
        int32_t got = 0, rc = P2P_ERROR_TIME_OUT;
        // The reader gives a frame up to 11 s from the last complete one. If the session is lost,
        // it returns early and the arrived count stays below the sent count.
        while (got < static_cast<int32_t>(kFrame) && rc == P2P_ERROR_TIME_OUT &&
               nowUs() - last < 11'000'000) {
          int32_t n = static_cast<int32_t>(kFrame) - got;
          rc = P2P_Read(viewer, 1, frame.data() + got, &n, 200);
          got += n;
        }
        if (got < static_cast<int32_t>(kFrame)) return;
        const int64_t now = nowUs();
        // The first gap runs from the start of the stream. The value is written only by this
        // thread and read after the join.
        maxGapMs = std::max(maxGapMs, static_cast<double>(now - last) / 1000);
        last = now;
        ++arrived;
      }
    });
    std::vector<char> frame(kFrame, 'r');
    for (int f = 0; f < total; ++f) {
      const int64_t due = start + f * 33'333LL;
      while (nowUs() < due) std::this_thread::sleep_for(std::chrono::microseconds(due - nowUs()));
      // The change falls between two writes without a pause in the schedule, so the gap shows how
      // long the transport takes to recover.
      if (f == total / 2) {
        if (move == Move::kDevice) p2p::internal::rebindSocket(listener);
        if (move == Move::kViewer) p2p::internal::rebindSocket(viewer);
        if (move == Move::kViewerNat || move == Move::kBothNat) proxy->rebind();
      }
      // Only frames accepted in full count as sent, because survival is judged by comparing them
      // with those that arrived.
      if (P2P_Write(device, 1, frame.data(), static_cast<int32_t>(kFrame)) == static_cast<int32_t>(kFrame))
        ++sent;
    }
    reader.join();
  }
  P2P_SessionInfo a{}, b{};
  // Both ends must still report a working session, and no accepted frame may be missing.
  const bool survived =
      device >= 0 && P2P_Check(viewer, &a) == 0 && P2P_Check(device, &b) == 0 && arrived == sent;
  std::printf("%-52s %s  %4d of %-4d frames  longest gap %7.1f ms\n", name,
              survived ? "survived" : "LOST    ", arrived, sent, maxGapMs);
  P2P_Close(viewer);
  P2P_Close(device);
  // Runs while the local server and proxy still exist, as they are destroyed only on return.
  P2P_DeInitialize();
}

void rebindingCases(double seconds) {
  std::printf("\n== Address change mid-stream, 20 KiB every 33 ms (target: survives, gap <= 1 s) ==\n");
  rebinding("direct, no change (reference)", Move::kNone, false, seconds);
  rebinding("direct, device re-binds", Move::kDevice, false, seconds);
  rebinding("direct, viewer re-binds", Move::kViewer, false, seconds);
  rebinding("direct 20 ms one-way, viewer's NAT re-binds", Move::kViewerNat, false, seconds);
  rebinding("relayed, no change (reference)", Move::kNone, true, seconds);
  rebinding("relayed, device re-binds", Move::kDevice, true, seconds);
  rebinding("relayed, viewer re-binds", Move::kViewer, true, seconds);
  rebinding("relayed 20 ms one-way, both NATs re-bind at once", Move::kBothNat, true, seconds);
}

// The sealing's own cost, measured without the rest of the session: full-size datagrams sealed by
// one cipher and opened by the other, as many as an 8 Mbit/s stream needs, as a share of a core.
void sealingCost() {
  // Both ciphers share the key but take opposite directions, so what the device's end seals the
  // viewer's end can open.
  const p2p::wire::Key key = p2p::wire::randomKey();
  p2p::wire::SessionCipher sender(key, p2p::wire::Direction::kFromDevice);
  p2p::wire::SessionCipher receiver(key, p2p::wire::Direction::kFromViewer);
  p2p::wire::Bytes plain;
  p2p::wire::ByteWriter w(plain);
  p2p::wire::writeSessionHeader(w, p2p::wire::MsgType::kData, 1);
  // Growing the buffer keeps the session header written just before and fills the rest with a
  // constant byte.
  plain.resize(p2p::wire::kSessionHeaderSize + 13 + 1200, 0x5a);
  constexpr int kDatagrams = 20000;
  p2p::wire::Bytes body;
  int opened = 0;
  const int64_t start = nowUs();
  // Each datagram is opened right after it is sealed, reusing one output buffer. The count of
  // successful opens shows that real work was timed.
  for (int i = 0; i < kDatagrams; ++i) opened += receiver.open(sender.seal(plain), &body) ? 1 : 0;
  const double usPerDatagram = static_cast<double>(nowUs() - start) / kDatagrams;
  // 8 Mbit/s of 1200-byte payloads, plus one acknowledgement per 8 (small, counted as full size).
  const double datagramsPerSecond = 8e6 / 8 / 1200 * (1 + 1.0 / 8);
  // The rate comes to 937.5 datagrams per second. At 2 us each that is 1875 us of every second,
  // and dividing by 1e4 gives 0.19 %.
  std::printf(
      "%-44s %.2f us per datagram (seal + open, %d of %d opened): %.3f %% of a core per 8 Mbit/s "
      "session (target <= 1 %%)\n",
      "ChaCha20-Poly1305, 1225-byte datagrams", usPerDatagram, opened, kDatagrams,
      usPerDatagram * datagramsPerSecond / 1e4);
}

// The live camera on a path slower than its stream, and two sessions sharing a bottleneck.
void cameraCases(bool quick) {
  std::printf(
      "\n== Live 1.3 Mbit/s camera through 1 Mbit/s, 32 KiB queue, 20 ms one-way (target p99 <= 1 s, link >= "
      "80 %%, "
      "whole frames, resumes at key frames; adapting: no frame shed after 5 s) ==\n");
  {
    // A full queue of 32 KiB takes about 262 ms to drain at 1 Mbit/s.
    const Impairment narrow = makePath(20, 0, 1, 32 << 10);
    const double cameraSeconds = quick ? 20 : 60;
    const struct {
      const char* name;
      Sender mode;
    } senders[] = {{"writes every frame", Sender::kNaive},
                   {"sheds on delay (400 ms)", Sender::kSheds},
                   {"sheds and adapts its encoder", Sender::kShedsAndAdapts}};
    // The three senders run over the same path one after another, each with its own session and
    // proxy.
    for (const auto& s : senders) {
      const CameraResult r = liveCamera(narrow, s.mode, 1.3e6, cameraSeconds, 5);
      std::printf(
          "%-30s p50 %7.1f ms  p99 %7.1f ms  link %3.0f %%  %4d of %4d frames received, %4d shed (%d after 5 "
          "s), "
          "%d resumed without a key frame%s\n",
          s.name, percentile(r.delaysMs, 0.5), percentile(r.delaysMs, 0.99), 100 * r.linkShare, r.received,
          r.written + r.shed, r.shed, r.shedLate, r.resumedOnDelta,
          s.mode == Sender::kShedsAndAdapts
              ? (", encoder at " + std::to_string(r.finalTargetBps / 1000) + " kbit/s").c_str()
              : "");
      if (s.mode == Sender::kShedsAndAdapts)
        std::printf("%-30s%s\n", "  every 2 s: target/estimate", r.timeline.c_str());
    }
    std::printf("%-30s %.2f Mbit/s\n", "reference: paced raw UDP", rawUdpBlastMbps(narrow, 2));
  }

  std::printf("\n== Two bulk sessions sharing one 4 Mbit/s bottleneck (64 KiB queue, 20 ms one-way) ==\n");
  // A full queue of 64 KiB takes about 131 ms to drain at 4 Mbit/s. Both lengths leave over 10 s
  // before the last three seconds that are summed up.
  sharedBottleneck(makePath(20, 0, 4, 64 << 10), quick ? 12 : 20);
}

// Live streams through lossy paths: one session, four at 8 Mbit/s, one on a long path.
void liveCases(bool quick) {
  std::printf("\n== Live load: 20 KiB every 33 ms (target p99 <= 200 ms, no gap > 1 s) ==\n");
  const Impairment lossy = makePath(20, 0.02);
  printLive("20 ms + 2% loss, one session", live(&lossy, 1, 20 * 1024, quick ? 10 : 60));
  // 33 KiB about 30 times a second is 8.1 Mbit/s per session; the 20 KiB cases come to 4.9.
  printLive("20 ms + 2% loss, four 8 Mbit/s sessions", live(&lossy, 4, 33 * 1024, quick ? 10 : 20));
  const Impairment longPath = makePath(75, 0.02);
  printLive("75 ms (150 ms RTT) + 2% loss, one session", live(&longPath, 1, 20 * 1024, 10));
  std::printf("raw UDP blast on the 20 ms + 2%% path: %.1f Mbit/s\n", rawUdpBlastMbps(lossy, 1));
}

}  // namespace

int main(int argc, char** argv) {
  // Unlike the other options, --quick does not select one group of cases; it shortens the full run
  // below. An unknown option, or --soak without its minutes, also leads to the full run.
  const bool quick = argc > 1 && std::strcmp(argv[1], "--quick") == 0;
  if (argc > 2 && std::strcmp(argv[1], "--soak") == 0) {
    const double minutes = std::atof(argv[2]);
    const Impairment path = makePath(20, 0.02);
    printLive("soak: four 8 Mbit/s sessions, 20 ms + 2% loss", live(&path, 4, 33 * 1024, minutes * 60));
    return 0;
  }
  if (argc > 1 && std::strcmp(argv[1], "--rebind") == 0) {
    rebindingCases(4);
    return 0;
  }
  if (argc > 1 && std::strcmp(argv[1], "--flood") == 0) {
    std::printf("== A genuine viewer while strangers flood look-ups for its DID (target 100 %%) ==\n");
    lookupFlood(0, 15);
    lookupFlood(2, 30);
    return 0;
  }
  if (argc > 1 && std::strcmp(argv[1], "--auth") == 0) {
    std::printf("== Set-up with the security-code exchange (target: < 5 ms added) ==\n");
    authenticatedSetUp();
    return 0;
  }
  if (argc > 1 && std::strcmp(argv[1], "--camera") == 0) {
    cameraCases(true);
    return 0;
  }
  if (argc > 1 && std::strcmp(argv[1], "--cpu") == 0) {
    // Without a path there is no proxy, so its thread does not add to the CPU figure.
    const LiveResult cpu = live(nullptr, 1, 33 * 1024, 10);
    std::printf("8 Mbit/s, direct on loopback: %.2f %% of a core for both ends together\n", cpu.cpuPercent);
    sealingCost();
    return 0;
  }
  if (argc > 1 && std::strcmp(argv[1], "--live") == 0) {
    liveCases(true);
    return 0;
  }
  // The first second of each run is not measured, which leaves 3 s or 7 s of goodput.
  const double bulkSeconds = quick ? 4 : 8;
  std::printf("VOXA P2P transport benchmark (%s): loopback through the userland impairment proxy\n\n",
              quick ? "quick" : "full");

  std::printf("== Throughput: 512 KiB packets on channel 1 (target >= 10 Mbit/s) ==\n");
  struct Case {
    double delay, loss, rate;
  };
  for (const Case& c : {Case{20, 0.02, 0}, Case{50, 0.01, 0}, Case{50, 0.02, 0}, Case{75, 0.02, 0},
                        Case{0, 0, 0}, Case{20, 0.02, 20}}) {
    const double delay = c.delay, loss = c.loss;
    const Impairment path = makePath(delay, loss, c.rate);
    const BulkResult session = bulk(path, bulkSeconds);
    const double raw = rawUdpBlastMbps(path, 1);
    // The text made for the link rate is a temporary that lives until the call ends, so passing
    // its c_str() here is valid.
    std::printf(
        "%4.0f ms one-way + %3.0f%% loss%-18s: session %7.1f Mbit/s (srtt %5.1f ms, %4.1f%% resent)   "
        "raw UDP blast %7.1f Mbit/s\n",
        delay, loss * 100,
        c.rate > 0 ? (", " + std::to_string(static_cast<int>(c.rate)) + " Mbit/s link").c_str() : "",
        session.mbps, session.srttUs / 1000.0,
        session.sent ? 100.0 * static_cast<double>(session.retransmits) / static_cast<double>(session.sent)
                     : 0,
        raw);
  }

  std::printf("\n== Bulk through a slow bottleneck (drop-tail queue in bytes, 20 ms one-way) ==\n");
  struct Bottleneck {
    double rate;
    size_t queueBytes;
    double loss;
  };
  // The full queues hold about 262, 131, 52 and 131 ms of data. The last case repeats the second
  // with 1 % random loss, to set it apart from loss caused by the queue.
  for (const Bottleneck& b : {Bottleneck{1, 32 << 10, 0}, Bottleneck{4, 64 << 10, 0},
                              Bottleneck{10, 64 << 10, 0}, Bottleneck{4, 64 << 10, 0.01}}) {
    const Impairment path = makePath(20, b.loss, b.rate, b.queueBytes);
    const BulkResult session = bulk(path, quick ? 6 : 12);
    const double raw = rawUdpBlastMbps(path, quick ? 2 : 4);
    // Shows the goodput as a share of the best raw UDP result and the average queue as a share of
    // its capacity. The guards print 0 when raw UDP got nothing through or nothing was sent.
    std::printf(
        "%4.0f Mbit/s, %3zu KiB queue, %3.0f%% loss: session %6.2f Mbit/s (%3.0f %% of raw; queue avg %5.1f "
        "KiB = "
        "%3.0f %%; %4.1f%% resent; srtt %5.1f ms)   paced raw UDP %6.2f Mbit/s\n",
        b.rate, b.queueBytes >> 10, b.loss * 100, session.mbps, raw > 0 ? 100 * session.mbps / raw : 0,
        session.averageQueueBytes / 1024, 100 * session.averageQueueBytes / static_cast<double>(b.queueBytes),
        session.sent ? 100.0 * static_cast<double>(session.retransmits) / static_cast<double>(session.sent)
                     : 0,
        session.srttUs / 1000.0, raw);
  }

  cameraCases(quick);
  liveCases(quick);

  std::printf("\n== Integrity ==\n");
  integrity();

  std::printf("\n== Session set-up on loopback (target <= 300 ms direct, <= 500 ms relayed) ==\n");
  connectTimes();
  authenticatedSetUp();

  rebindingCases(quick ? 4 : 10);

  std::printf("\n== CPU: one 8 Mbit/s session (33 KiB every 33 ms), no proxy (target <= 2%% of a core) ==\n");
  const LiveResult cpu = live(nullptr, 1, 33 * 1024, 10);
  std::printf("%-44s %.2f %% of a core for both ends together (viewer + device in one process)\n",
              "8 Mbit/s, direct on loopback", cpu.cpuPercent);
  sealingCost();
  return 0;
}
