// The media threads on their own: the data reader over a scripted transport, the audio thread on
// a queue, and the bit-rate meter.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <thread>
#include <vector>

#include "h264_encoder.h"
#include "media/audio_loop.h"
#include "media/data_reader.h"
#include "p2p/p2p_api.h"
#include "protocol/aes.h"
#include "scripted_p2p.h"

namespace voxa::media {
namespace {

using namespace std::chrono_literals;
using Bytes = std::vector<uint8_t>;

// Notes what the data reader hands up.
class NotingPort : public DataReaderPort {
 public:
  void sessionEnded(int32_t result) override { ends.push_back(result); }
  void pictureDecoded(int width, int height) override { sizes.emplace_back(width, height); }
  // Lists rather than last values, so a test also notices a call that came twice.
  std::vector<int32_t> ends;
  std::vector<std::pair<int, int>> sizes;
};

constexpr int32_t kSession = 7;
const uint8_t kKey[16] = {9, 8, 7, 6, 5, 4, 3, 2, 1, 0, 1, 2, 3, 4, 5, 6};

// A media packet as a device sends it (header protected under `key`, payload clear as its
// scramble byte is 0), scripted as two reads: the prefix, then header and payload.
Bytes scriptMediaPacket(uint8_t type, uint16_t codec, const Bytes& payload, const uint8_t* key) {
  protocol::PacketHeader header;
  header.setCodecId(codec);
  header.setMediaPayloadLength(static_cast<uint32_t>(payload.size()));
  header.setTimestampMs(40);
  // The packet as it should look once the reader has decrypted it; returned so the test can
  // compare it with the queued frame.
  Bytes clear(header.data(), header.data() + protocol::kHeaderSize);
  clear.insert(clear.end(), payload.begin(), payload.end());
  Bytes wire(protocol::kHeaderSize);
  // Just the header goes through AES; the payload is appended to the wire bytes unchanged.
  EXPECT_EQ(protocol::aesEncryptBlock(128, clear.data(), protocol::kHeaderSize, key, 16, wire.data()), 16);
  wire.insert(wire.end(), payload.begin(), payload.end());
  Bytes prefix(protocol::kPrefixSize);
  // The prefix announces header plus payload, which is the exact length of the second read.
  protocol::writePrefix(prefix.data(), static_cast<uint32_t>(wire.size()), type);
  testing::scriptRead(kSession, protocol::kDataChannel, {0, prefix, 0});
  testing::scriptRead(kSession, protocol::kDataChannel, {0, wire, 0});
  return clear;
}

TEST(DataReader, QueuesMediaDecodesVideoDropsForeignPacketsAndReportsTheEnd) {
  testing::resetScriptedTransport();
  testing::H264Encoder encoder(160, 96);
  ASSERT_TRUE(encoder.ok()) << encoder.error();
  testing::RgbImage image{160, 96, Bytes(160 * 96 * 3, 0x80)};
  const Bytes accessUnit = encoder.encode(image, true);
  ASSERT_FALSE(accessUnit.empty());

  // The header encrypted under this key does not decrypt to a valid one under kKey, which is how
  // the reader can tell the packet is foreign.
  const uint8_t otherKey[16] = {1};
  const Bytes video = scriptMediaPacket(protocol::PKT_VIDEO, protocol::CODEC_H264, accessUnit, kKey);
  scriptMediaPacket(protocol::PKT_VIDEO, protocol::CODEC_H264, accessUnit, otherKey);  // not this session's
  const Bytes audio = scriptMediaPacket(protocol::PKT_AUDIO, protocol::CODEC_ADPCM, Bytes(40, 0x11), kKey);
  // The failing read comes last and makes runDataReader() return, so the test can call it directly
  // without a thread.
  testing::scriptRead(kSession, protocol::kDataChannel, {P2P_ERROR_SESSION_CLOSED_REMOTE, {}, 0});

  protocol::SessionLink link;
  // Handle, key and running flag have to be in place before the reader starts, since it works from
  // the link alone.
  link.sessionHandle.store(kSession);
  link.setKey(kKey);
  link.running.store(true);
  ChannelMedia media;
  ASSERT_TRUE(media.decoder.open());
  NotingPort port;
  SystemClock clock;
  VideoLayout layout;
  VideoCanvas canvas;
  PicturePath pictures(1, media.decoder, layout, canvas, media.snapshot);
  runDataReader(link, media, pictures, port, clock);

  EXPECT_EQ(port.ends, (std::vector<int32_t>{P2P_ERROR_SESSION_CLOSED_REMOTE}));
  EXPECT_EQ(port.sizes, (std::vector<std::pair<int, int>>{{160, 96}}));
  const CanvasFrame frame = canvas.frame();
  ASSERT_EQ(frame.layers.size(), 1u) << "the picture went into the canvas";
  EXPECT_EQ(frame.layers[0].rect, (Rect{0, 0, kVideoAreaWidth, kVideoAreaHeight}));
  // 40 is the timestamp scriptMediaPacket() writes into the header.
  EXPECT_EQ(frame.layers[0].stampMs, 40u);
  // Two video packets were scripted; the one under the other key must not be queued.
  ASSERT_EQ(media.videoQueue.frameCount(), 1);
  ASSERT_EQ(media.audioQueue.frameCount(), 1);
  const auto queuedVideo = media.videoQueue.pop();
  EXPECT_EQ(Bytes(queuedVideo->data.get(), queuedVideo->data.get() + queuedVideo->size), video);
  const auto queuedAudio = media.audioQueue.pop();
  EXPECT_EQ(Bytes(queuedAudio->data.get(), queuedAudio->data.get() + queuedAudio->size), audio);
}

TEST(DataReader, AnOverlongPacketEndsTheReaderLikeASessionEnd) {
  testing::resetScriptedTransport();
  Bytes prefix(protocol::kPrefixSize);
  // One byte more than the data buffer holds, the smallest length that has to be refused. The
  // decoder stays unopened because no picture gets that far.
  protocol::writePrefix(prefix.data(), protocol::kDataBufferSize + 1, protocol::PKT_VIDEO);
  testing::scriptRead(kSession, protocol::kDataChannel, {0, prefix, 0});
  protocol::SessionLink link;
  link.sessionHandle.store(kSession);
  link.running.store(true);
  ChannelMedia media;
  NotingPort port;
  SystemClock clock;
  VideoLayout layout;
  VideoCanvas canvas;
  PicturePath pictures(1, media.decoder, layout, canvas, media.snapshot);
  runDataReader(link, media, pictures, port, clock);
  // The transport itself reported no error, so the end arrives with 0 instead of an error code.
  EXPECT_EQ(port.ends, (std::vector<int32_t>{0}));
  EXPECT_EQ(testing::readCalls(), 1) << "nothing is read after the announcement";
}

// Notes how many frames the audio thread handed on.
class CountingSink : public AudioSink {
 public:
  void playAudioFrame(int, const uint8_t*, int32_t) override { played.fetch_add(1); }
  // Atomic because the audio thread counts while the test thread polls.
  std::atomic<int> played{0};
};

TEST(AudioThread, PlaysQueuedFramesButKeepsTheLastTwoBack) {
  CountingSink sink;
  SystemClock clock;
  FrameQueue queue;
  std::atomic<bool> running{false};
  const auto push = [&](int n) {
    const uint8_t bytes[20] = {};
    for (int i = 0; i < n; ++i) queue.push(makeFrame(bytes, sizeof bytes));
  };
  // Waits up to 2 s for the expected count, then a little longer, and returns the final count. Too
  // few frames and too many both fail the comparison; with 0 expected just the extra wait remains.
  const auto settled = [&](int played) {
    const auto deadline = std::chrono::steady_clock::now() + 2s;
    while (sink.played.load() < played && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(5ms);
    }
    std::this_thread::sleep_for(60ms);  // several pauses: nothing more may be played
    return sink.played.load();
  };
  // Queued before the thread starts, so its first look already finds the two frames it must hold
  // back.
  push(2);
  running.store(true);
  std::atomic<bool> ended{false};
  std::thread audio([&] {
    runAudioLoop(running, queue, sink, clock, 1);
    ended.store(true);
  });
  EXPECT_EQ(settled(0), 0);
  push(1);  // a third frame lets one go after a short pause
  EXPECT_EQ(settled(1), 1);
  push(12);  // 14 queued: played down to 2
  // The count is a running total: 1 from before plus 14 - 2 = 12 now.
  EXPECT_EQ(settled(13), 13);
  EXPECT_EQ(queue.frameCount(), 2);
  running.store(false);
  // The thread uses this function's locals by reference, so it has to be joined before they go
  // away.
  audio.join();
  EXPECT_TRUE(ended.load());
  EXPECT_EQ(queue.frameCount(), 2) << "frames left at the end stay queued";
}

TEST(BitRate, KilobitsOf1024BitsPerSecondOverTwoSecondWindows) {
  // The first window starts at 5000, so at 6999 it is 1 ms short of two seconds; a negative result
  // means no rate yet, and the bytes already added stay counted.
  BitRateMeter meter(5000);
  meter.add(128 * 1024);
  EXPECT_LT(meter.poll(6999, 6999), 0.0f);
  meter.add(128 * 1024);
  // 262144 bytes are 2097152 bits; over 2 s and divided by 1024 that is 1024. The second argument
  // becomes the start of the next window.
  EXPECT_FLOAT_EQ(meter.poll(7000, 7001), 1024.0f);  // 256 KiB in 2 s
  meter.add(1000);
  EXPECT_LT(meter.poll(9000, 9000), 0.0f);  // the new window began at 7001
  // 9001 - 7001 is exactly 2000 ms. The 1000 bytes give 8000 bits, about 3.9 kilobits per second,
  // so nothing from the first window is carried over.
  EXPECT_FLOAT_EQ(meter.poll(9001, 9001), 1000.0f * 8 * 1000 / (2000 * 1024.0f));
}

}  // namespace
}  // namespace voxa::media
