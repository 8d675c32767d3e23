// Figures for the protocol byte layer: AES block rate and decryptPacket throughput on video-sized
// packets. Prints figures only.
#include <benchmark/benchmark.h>

#include <cstring>
#include <vector>

#include "protocol/aes.h"
#include "protocol/packet.h"

namespace {

using namespace voxa::protocol;

const uint8_t kKey[16] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};

void BM_AesEncryptBlock(benchmark::State& state) {
  uint8_t block[16] = {};
  const int keyBits = static_cast<int>(state.range(0));
  for (auto _ : state) {
    // Input and output are the same buffer, so each round encrypts the previous round's result.
    aesEncryptBlock(keyBits, block, 16, kKey, 16, block);
    benchmark::DoNotOptimize(block);
  }
  // One block is handled per iteration, so the iteration count divided by elapsed time is the
  // block rate.
  state.counters["blocks/s"] =
      benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_AesEncryptBlock)->Arg(128)->Arg(192)->Arg(256);

void BM_AesDecryptBlock(benchmark::State& state) {
  uint8_t block[16] = {};
  for (auto _ : state) {
    aesDecryptBlock(128, block, 16, kKey, 16, block);
    benchmark::DoNotOptimize(block);
  }
  state.counters["blocks/s"] =
      benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_AesDecryptBlock);

// A protected 512 KiB video packet (header + payload) as it lies in the reader's buffer.
std::vector<uint8_t> protectedVideoPacket() {
  // Header and payload together fill the buffer exactly, so the loop below ends at the packet's
  // last byte.
  const uint32_t payload = kDataBufferSize - kHeaderSize;
  std::vector<uint8_t> packet(kDataBufferSize);
  PacketHeader header;
  header.setCodecId(CODEC_H264);
  // Must equal the constant XORed into the payload below, since the header tells the receiver how
  // to undo it.
  header.setScrambleByte(0x5A);
  header.setMediaPayloadLength(payload);
  // The header fields must all be set before this, because it encrypts a snapshot of the header's
  // first 16 bytes into the packet.
  aesEncryptBlock(128, header.data(), 16, kKey, 16, packet.data());
  // The product is cut to a byte before the XOR: for i = 9, 279 becomes 0x17, and 0x17 ^ 0x5A
  // stores 0x4D.
  for (uint32_t i = 0; i < payload; ++i) packet[kHeaderSize + i] = static_cast<uint8_t>(i * 31) ^ 0x5A;
  return packet;
}

// The copy restores the protected packet each round; BM_CopyOnly gives its share of the time.
void BM_DecryptVideoPacket(benchmark::State& state) {
  const std::vector<uint8_t> source = protectedVideoPacket();
  std::vector<uint8_t> work(source.size());
  for (auto _ : state) {
    std::memcpy(work.data(), source.data(), source.size());
    // A rejected packet would make the timing meaningless, so the benchmark reports an error and
    // leaves the loop.
    if (decryptPacket(PKT_VIDEO, work.data(), static_cast<uint32_t>(work.size()), kKey) != 0) {
      state.SkipWithError("packet rejected");
      break;
    }
    benchmark::DoNotOptimize(work.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(source.size()));
}
BENCHMARK(BM_DecryptVideoPacket);

void BM_CopyOnly(benchmark::State& state) {
  const std::vector<uint8_t> source = protectedVideoPacket();
  std::vector<uint8_t> work(source.size());
  for (auto _ : state) {
    std::memcpy(work.data(), source.data(), source.size());
    benchmark::DoNotOptimize(work.data());
  }
  // Counts the same bytes per iteration as BM_DecryptVideoPacket, so the two throughputs compare
  // directly.
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(source.size()));
}
BENCHMARK(BM_CopyOnly);

}  // namespace

BENCHMARK_MAIN();
