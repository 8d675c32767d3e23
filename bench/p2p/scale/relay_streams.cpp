/*
 * Sends stamped datagrams at a fixed rate and measures what arrives. The calling thread paces all
 * senders, a second thread receives, and a third reads the relay's CPU time at both edges of the
 * measured window. They share one monotonic clock and the same window limits, and the figures are
 * complete only after both threads are joined.
 */
#include "scale/relay_streams.h"

#include <sys/epoll.h>
#include <time.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <thread>

#include "scale/proc_usage.h"

namespace voxa::bench {
namespace {

int64_t monotonicUs() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return int64_t{ts.tv_sec} * 1'000'000 + ts.tv_nsec / 1000;
}

// The deadline is absolute, so time spent before the call does not lengthen the wait, and a
// deadline already past returns at once.
void sleepUntilUs(int64_t deadlineUs) {
  timespec ts{};
  ts.tv_sec = deadlineUs / 1'000'000;
  ts.tv_nsec = (deadlineUs % 1'000'000) * 1000;
  clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &ts, nullptr);
}

// Lies directly after the stream's prefix, copied as raw bytes because the same process writes and
// reads it.
struct Stamp {
  uint64_t sequence;
  int64_t sentUs;
};

// Sends every stream's datagrams when due until stopUs; counts those sent within [fromUs, toUs).
uint64_t pace(const std::vector<RelayStream>& streams, double mbpsEach, int64_t startUs, int64_t fromUs,
              int64_t toUs) {
  // Bits divided by Mbit/s give microseconds: 1200 * 8 / 4 = 2400 between datagrams at 4 Mbit/s.
  const double intervalUs = kStreamDatagramBytes * 8 / mbpsEach;
  std::vector<uint64_t> next(streams.size(), 0);
  std::vector<std::vector<uint8_t>> datagrams;
  for (const auto& s : streams) {
    std::vector<uint8_t> d(kStreamDatagramBytes, 0x5a);
    std::copy(s.prefix.begin(), s.prefix.end(), d.begin());
    datagrams.push_back(std::move(d));
  }
  // Streams start spread over one interval, as independent cameras would.
  auto dueUs = [&](size_t i, uint64_t k) {
    // Counted from startUs, so lateness does not add up. With 4 streams at 2400 us, datagram 2 of
    // stream 1 is due at (2 + 0.25) * 2400 = 5400 us.
    return startUs + static_cast<int64_t>((static_cast<double>(k) + static_cast<double>(i) / streams.size()) *
                                          intervalUs);
  };
  uint64_t counted = 0;
  for (;;) {
    const int64_t now = monotonicUs();
    if (now >= toUs) return counted;
    int64_t wake = toUs;
    for (size_t i = 0; i < streams.size(); ++i) {
      // After a late wake-up this sends all overdue datagrams at once, keeping the average rate.
      // Each is stamped with its real send time, so pacing delay is not taken for relay delay.
      while (dueUs(i, next[i]) <= now) {
        const Stamp stamp{next[i], monotonicUs()};
        if (stamp.sentUs >= toUs) return counted;
        std::memcpy(datagrams[i].data() + streams[i].prefix.size(), &stamp, sizeof stamp);
        // The result is ignored: a datagram the kernel refuses still counts as sent and so shows
        // up as loss.
        streams[i].sender->sendTo(streams[i].target, datagrams[i].data(), datagrams[i].size());
        if (stamp.sentUs >= fromUs) ++counted;
        ++next[i];
      }
      wake = std::min(wake, dueUs(i, next[i]));
    }
    sleepUntilUs(wake);
  }
}

}  // namespace

StreamFigures runStreams(const std::vector<RelayStream>& streams, const StreamPlan& plan) {
  StreamFigures figures;
  const int epoll = epoll_create1(EPOLL_CLOEXEC);
  for (size_t i = 0; i < streams.size(); ++i) {
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.u64 = i;
    epoll_ctl(epoll, EPOLL_CTL_ADD, streams[i].receiver->fd(), &ev);
  }
  // The 20 ms lead lets both threads start before the first datagram is due.
  const int64_t startUs = monotonicUs() + 20'000;
  const int64_t fromUs = startUs + static_cast<int64_t>(plan.warmupSeconds * 1e6);
  const int64_t toUs = fromUs + static_cast<int64_t>(plan.measureSeconds * 1e6);
  std::atomic<bool> stop{false};
  std::thread receiver([&] {
    std::vector<uint8_t> buffer(2048);
    std::vector<uint8_t> scratch;
    epoll_event events[64];
    while (!stop) {
      // The 20 ms timeout lets the loop notice `stop` when nothing arrives.
      const int ready = epoll_wait(epoll, events, 64, 20);
      for (int e = 0; e < ready; ++e) {
        const RelayStream& s = streams[events[e].data.u64];
        int n;
        while ((n = s.receiver->recvFrom(buffer.data(), buffer.size(), nullptr)) >= 0) {
          const int64_t arrivedUs = monotonicUs();
          std::span<const uint8_t> arrived(buffer.data(), static_cast<size_t>(n));
          const auto sent = s.unwrap ? s.unwrap(arrived, scratch) : std::optional(arrived);
          if (!sent || sent->size() != kStreamDatagramBytes) {
            ++figures.foreign;
            continue;
          }
          Stamp stamp{};
          std::memcpy(&stamp, sent->data() + s.prefix.size(), sizeof stamp);
          // Tested by send time, as in pace, so a datagram sent in the window counts even if it
          // arrives after toUs.
          if (stamp.sentUs < fromUs || stamp.sentUs >= toUs) continue;
          ++figures.received;
          figures.delaysMs.push_back(static_cast<double>(arrivedUs - stamp.sentUs) / 1000.0);
        }
      }
    }
  });
  std::optional<double> cpuFrom;
  std::optional<double> cpuTo;
  std::thread meter([&] {
    // Without a relay both readings stay empty and relayCpuSeconds keeps its 0.
    if (plan.relayPid <= 0) return;
    sleepUntilUs(fromUs);
    cpuFrom = processCpuSeconds(plan.relayPid);
    sleepUntilUs(toUs);
    cpuTo = processCpuSeconds(plan.relayPid);
  });
  sleepUntilUs(startUs);
  figures.sent = pace(streams, plan.mbpsEach, startUs, fromUs, toUs);
  meter.join();
  // Stragglers: anything later than this counts as lost.
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  stop = true;
  receiver.join();
  // Closed only after the join, since the receiving thread waits on it.
  close(epoll);
  figures.windowSeconds = static_cast<double>(toUs - fromUs) / 1e6;
  if (cpuFrom && cpuTo) figures.relayCpuSeconds = *cpuTo - *cpuFrom;
  return figures;
}

}  // namespace voxa::bench
