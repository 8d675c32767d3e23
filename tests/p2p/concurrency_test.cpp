// Thread safety as the viewer uses it: several writers and readers on one session, and several
// sessions at once, each moving megabytes both ways.
#include <sodium.h>

#include <atomic>
#include <cstring>
#include <thread>

#include "p2p_test_util.h"

namespace p2ptest {
namespace {

// Runs real threads against device and viewer sessions and proves by content that nothing was
// lost, mixed up or reordered. Senders derive their bytes from a seed, so the receiving side
// rebuilds the expected data from the same seed instead of sharing buffers with the sender. One
// test mixes concurrent writers and readers on a single session, the other loads separate sessions
// in both directions. Results are compared only after the threads that fill them have been joined.
class ConcurrencyTest : public P2PFixture {};

// A message of one P2P_Write: [writer][sequence][length][payload derived from both].
std::vector<char> message(uint32_t writer, uint32_t sequence) {
  // Lengths run from 16 to 1515 bytes, so message boundaries keep shifting: writer 2, sequence 50
  // gives 16 + 1872 % 1500 = 388.
  const uint32_t length = 16 + (sequence * 37 + writer * 11) % 1500;
  std::vector<char> m(12);
  std::memcpy(m.data(), &writer, 4);
  std::memcpy(m.data() + 4, &sequence, 4);
  std::memcpy(m.data() + 8, &length, 4);
  // The seed is unique per message while sequences stay below 100000; the reader must use the same
  // formula to check the payload.
  const auto payload = pattern(length, writer * 100000 + sequence);
  m.insert(m.end(), payload.begin(), payload.end());
  return m;
}

TEST_F(ConcurrencyTest, TwoReadersAndThreeWritersOnOneSession) {
  constexpr uint32_t kWriters = 3;
  constexpr uint32_t kMessagesPerWriter = 300;
  constexpr size_t kVideoBytes = 4 << 20;
  const int32_t listener = startDevice();
  const Pair p = connectPair(listener);
  ASSERT_GE(p.device, 0);

  // Viewer: three threads write channel 0 at once.
  std::vector<std::thread> writers;
  for (uint32_t w = 0; w < kWriters; ++w) {
    // The writer number is captured by value because the loop variable changes while the thread
    // runs.
    writers.emplace_back([&, w] {
      for (uint32_t seq = 0; seq < kMessagesPerWriter; ++seq) {
        const auto m = message(w, seq);
        ASSERT_EQ(P2P_Write(p.viewer, 0, m.data(), static_cast<int32_t>(m.size())),
                  static_cast<int32_t>(m.size()));
      }
    });
  }
  // Device: sends video on channel 1 and answers on channel 0 while the viewer's two readers run.
  const auto video = pattern(kVideoBytes, 77);
  const auto answer = pattern(100 * 1024, 78);
  std::thread deviceWriter([&] {
    // The fixed piece size needs a total that is a multiple of 64 KiB; 4 MiB makes exactly 64
    // writes.
    for (size_t off = 0; off < video.size(); off += 64 * 1024) {
      P2P_Write(p.device, 1, video.data() + off, 64 * 1024);
    }
    P2P_Write(p.device, 0, answer.data(), static_cast<int32_t>(answer.size()));
  });
  std::vector<char> gotVideo, gotAnswer;
  std::thread videoReader([&] { gotVideo = readBytes(p.viewer, 1, video.size(), 20000); });
  std::thread answerReader([&] { gotAnswer = readBytes(p.viewer, 0, answer.size(), 20000); });

  // Device side checks every message arrived whole and in each writer's order.
  std::vector<uint32_t> nextSeq(kWriters, 0);
  for (uint32_t i = 0; i < kWriters * kMessagesPerWriter; ++i) {
    char header[12];
    // Reading header and payload separately relies on each write staying contiguous: bytes of
    // another writer in between would be decoded as a header or fail the payload comparison.
    ASSERT_EQ(readExact(p.device, 0, header, 12), 0);
    uint32_t writer, seq, length;
    std::memcpy(&writer, header, 4);
    std::memcpy(&seq, header + 4, 4);
    std::memcpy(&length, header + 8, 4);
    // Must come before the sequence check, which uses the writer number as an index.
    ASSERT_LT(writer, kWriters);
    // Writers may interleave freely, but each one's numbers must rise from 0 without a gap or
    // repeat.
    ASSERT_EQ(seq, nextSeq[writer]++);
    std::vector<char> payload(length);
    ASSERT_EQ(readExact(p.device, 0, payload.data(), static_cast<int32_t>(length)), 0);
    ASSERT_EQ(payload, pattern(length, writer * 100000 + seq));
  }
  for (auto& t : writers) t.join();
  deviceWriter.join();
  videoReader.join();
  answerReader.join();
  EXPECT_TRUE(gotVideo == video);
  EXPECT_TRUE(gotAnswer == answer);
}

std::array<uint8_t, 32> digest(const std::vector<char>& data) {
  std::array<uint8_t, 32> out{};
  // The null key of length 0 selects the unkeyed hash.
  crypto_generichash(out.data(), out.size(), reinterpret_cast<const uint8_t*>(data.data()), data.size(),
                     nullptr, 0);
  return out;
}

TEST_F(ConcurrencyTest, FourSessionsInParallelMoveMegabytesBothWays) {
  constexpr int kSessions = 4;
  constexpr size_t kBytes = 3 << 20;
  const int32_t listener = startDevice();
  std::vector<Pair> pairs;
  for (int i = 0; i < kSessions; ++i) pairs.push_back(connectPair(listener, i % 2 == 0));
  for (const auto& p : pairs) ASSERT_GE(p.device, 0);

  std::atomic<int> matched{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < kSessions; ++i) {
    for (int dir = 0; dir < 2; ++dir) {
      const int32_t from = dir == 0 ? pairs[i].device : pairs[i].viewer;
      const int32_t to = dir == 0 ? pairs[i].viewer : pairs[i].device;
      // Gives the eight streams seeds 1 to 8 (session 3, direction 1: 3 * 2 + 1 + 1 = 8), so data
      // delivered to the wrong session or direction fails the digest.
      const uint32_t seed = static_cast<uint32_t>(i * 2 + dir + 1);
      threads.emplace_back([=, &matched] {
        const auto data = pattern(kBytes, seed);
        for (size_t off = 0; off < data.size(); off += 256 * 1024) {
          P2P_Write(from, 1, data.data() + off,
                    static_cast<int32_t>(std::min<size_t>(256 * 1024, data.size() - off)));
        }
        P2P_Write(from, 0, "end", 3);
        (void)to;
      });
      threads.emplace_back([=, &matched] {
        const auto expected = digest(pattern(kBytes, seed));
        const auto got = readBytes(to, 1, kBytes, 30000);
        const auto end = readBytes(to, 0, 3, 5000);
        // A stream counts only if both its bulk data and its end marker are right; the counter is
        // atomic because eight readers share it.
        if (digest(got) == expected && std::string(end.begin(), end.end()) == "end") ++matched;
      });
    }
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(matched.load(), 2 * kSessions);
}

}  // namespace
}  // namespace p2ptest
