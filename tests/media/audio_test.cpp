// ADPCM decoding, the per-slot frame steps (pacing, the one-in-1000 drop, PCM pass-through,
// chunks of four blocks) and the player's buffer accounting, on a device that counts buffers.
#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <thread>

#include "device/adpcm.h"
#include "fake_wave_output.h"
#include "media/adpcm_decoder.h"
#include "media/audio_player.h"
#include "media/slot_audio.h"
#include "protocol/packet.h"

namespace voxa::media {
namespace {

using testing::FakeClock;
using testing::FakeWaveOutput;
using testing::RecordedMessages;

// Builds a packet as playAudioFrame() reads it: a 16-byte header with the codec at offset 0, the
// payload length at 8 and the timestamp at 12, all little-endian, then the payload. The other
// header bytes stay zero.
std::vector<uint8_t> audioPacket(uint16_t codec, uint32_t timestampMs, const std::vector<uint8_t>& payload) {
  std::vector<uint8_t> packet(16, 0);
  protocol::writeLe16(&packet[0], codec);
  protocol::writeLe32(&packet[8], static_cast<uint32_t>(payload.size()));
  protocol::writeLe32(&packet[12], timestampMs);
  packet.insert(packet.end(), payload.begin(), payload.end());
  return packet;
}

// Decodes everything with one fresh decoder, so the result is what an uninterrupted stream gives.
// Each byte holds two 4-bit codes, hence two samples per input byte.
std::vector<int16_t> decodeAll(const std::vector<uint8_t>& bytes) {
  AdpcmDecoder decoder;
  std::vector<int16_t> out(bytes.size() * 2);
  decoder.decodeAdpcm(bytes.data(), static_cast<int>(bytes.size()), out.data());
  return out;
}

// Copies instead of casting the pointer, which avoids alignment and aliasing trouble. An odd last
// byte is dropped, and the empty case skips memcpy because data() may then be null.
std::vector<int16_t> asSamples(const std::vector<uint8_t>& bytes) {
  std::vector<int16_t> samples(bytes.size() / 2);
  if (!samples.empty()) std::memcpy(samples.data(), bytes.data(), samples.size() * 2);
  return samples;
}

TEST(AdpcmDecoderTest, FollowsTheMultiplicationFormAndNibbleOrder) {
  struct Case {
    std::vector<uint8_t> input;
    std::vector<int16_t> samples;
    int stepIndex;
  };
  // The high nibble is decoded first: 0x12 gives +1 then +3, so 1 and 4, while 0x21 gives 3 and 4.
  // Code 7 at step 7 tells the two common formulas apart: multiplying gives 12, whereas summing
  // shifted steps (7 + 3 + 1 + 0) would give 11. Small codes lower the step index, which must stop
  // at 0.
  const Case cases[] = {
      {{0x7F}, {12, -18}, 16},  // 7*7/4 + 7/8 = 12; then -(16*7/4 + 16/8) = -30
      {{0x12}, {1, 4}, 0},      // code 1 (+1) before code 2 (+3)
      {{0x21}, {3, 4}, 0},
      {{0x08}, {0, 0}, 0},  // step 7: 7/8 = 0 either way
  };
  for (const Case& c : cases) {
    AdpcmDecoder decoder;
    std::vector<int16_t> out(c.input.size() * 2);
    decoder.decodeAdpcm(c.input.data(), static_cast<int>(c.input.size()), out.data());
    EXPECT_EQ(out, c.samples) << "input " << int(c.input[0]);
    EXPECT_EQ(decoder.stepIndex(), c.stepIndex);
  }
  // Zero bytes with a null pointer must be accepted and must leave the output alone.
  AdpcmDecoder decoder;
  int16_t untouched[2] = {99, 99};
  decoder.decodeAdpcm(nullptr, 0, untouched);
  EXPECT_EQ(untouched[0], 99);
}

TEST(AdpcmDecoderTest, ClampsAndReproducesTheCamerasTone) {
  AdpcmDecoder decoder;
  // 200 bytes make 400 codes of 7, far more than needed to reach both limits: the largest 16-bit
  // sample and the last step index, 88. Without the clamps the sample would wrap and the index
  // would leave the step table.
  const std::vector<uint8_t> loud(200, 0x77);  // keeps rising with the largest code
  std::vector<int16_t> out(400);
  decoder.decodeAdpcm(loud.data(), 200, out.data());
  EXPECT_EQ(out.back(), 32767);
  EXPECT_EQ(decoder.stepIndex(), 88);

  device::ToneGenerator tone(1000, 8000);
  device::AdpcmEncoder encoder;
  std::vector<int16_t> samples(3200);
  tone.fill(samples.data(), samples.size());
  std::vector<uint8_t> codes(samples.size() / 2);
  encoder.encode(samples.data(), samples.size(), codes.data());
  const std::vector<int16_t> decoded = decodeAll(codes);
  // The decoder lands exactly where the camera's encoder believes it is, and follows the tone.
  AdpcmDecoder follower;
  // decodeAll() hides its decoder, so the codes are decoded a second time just to read the final
  // state. ADPCM sends only differences, so a mismatch in predictor or step index would carry on
  // into later samples.
  std::vector<int16_t> unused(codes.size() * 2);
  follower.decodeAdpcm(codes.data(), static_cast<int>(codes.size()), unused.data());
  EXPECT_EQ(follower.predictor(), encoder.state().predictor);
  EXPECT_EQ(follower.stepIndex(), encoder.state().stepIndex);
  int worst = 0;
  // The first 200 samples are left out because the step size starts small and the output lags
  // behind the tone until it has grown. The subtraction is done in int, so it can't overflow.
  for (size_t i = 200; i < samples.size(); ++i) worst = std::max(worst, std::abs(decoded[i] - samples[i]));
  EXPECT_LT(worst, 1600);  // a fifth of the amplitude once the step size has settled
}

class SlotAudioTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_EQ(player_.open(8000, 16, 1), 0); }
  // The fake device returns nothing by itself and close() waits for outstanding buffers, so they
  // are handed back while the player still exists. Slots 1 and 2 write to streams 0 and 1.
  void TearDown() override {
    device_.finish(0, 1000);
    device_.finish(1, 1000);
  }
  // Plays one frame and finishes its buffers at once. The stream therefore never fills up, and
  // each pause the clock records comes from pacing, not from waiting for a free buffer.
  void playAdpcm(uint32_t timestampMs, const std::vector<uint8_t>& payload, SlotAudio& slot) {
    const auto packet = audioPacket(protocol::CODEC_ADPCM, timestampMs, payload);
    slot.playAudioFrame(packet.data(), static_cast<int32_t>(packet.size()));
    device_.finish(&slot == &slot1_ ? 0 : 1, 1000);
  }

  // The order of these members matters: the player refers to the device, messages and clock, and
  // the slots refer to the player, so each is built after and destroyed before what it uses.
  FakeWaveOutput device_;
  RecordedMessages messages_;
  FakeClock clock_;
  AudioPlayer player_{device_, messages_, clock_};
  SlotAudio slot1_{clock_, player_, 1};
  SlotAudio slot2_{clock_, player_, 2};
};

// Repeatable test bytes. As 37 is odd, the sequence runs through all 256 byte values before it
// repeats, so shifted or swapped blocks show up in comparisons.
std::vector<uint8_t> patterned(size_t size, uint8_t seed) {
  std::vector<uint8_t> bytes(size);
  for (size_t i = 0; i < size; ++i) bytes[i] = static_cast<uint8_t>(seed + i * 37);
  return bytes;
}

TEST_F(SlotAudioTest, PlaysWholeBlocksFourAtATime) {
  struct Case {
    size_t payload;
    std::vector<int32_t> writes;
  };
  // A block is 160 bytes of ADPCM, which is 320 samples or 640 bytes of PCM, and a write carries
  // at most four. For 1500 bytes, 1500 / 160 = 9 blocks go out as 4 + 4 + 1, and the last 60 bytes
  // are ignored.
  const Case cases[] = {
      {300, {640}},               // one block; 140 bytes ignored
      {100, {}},                  // no whole block
      {640, {2560}},              // four blocks fill the buffer
      {1500, {2560, 2560, 640}},  // nine blocks in three chunks
  };
  size_t expectedWrites = 0;
  uint32_t timestamp = 40;
  for (const Case& c : cases) {
    // A new slot per case starts with a fresh decoder and drop counter, and its first frame only
    // sets the time base, so no case is paced against the one before.
    SlotAudio slot(clock_, player_, 1);
    const auto payload = patterned(c.payload, static_cast<uint8_t>(c.payload));
    const auto packet = audioPacket(protocol::CODEC_ADPCM, timestamp += 40, payload);
    // The device's recordings run on across the cases, so these offsets mark where this case's
    // output begins.
    const size_t before = device_.writeSizes(0).size();
    const size_t bytesBefore = device_.bytes(0).size();
    slot.playAudioFrame(packet.data(), static_cast<int32_t>(packet.size()));
    device_.finish(0, 100);
    const auto sizes = device_.writeSizes(0);
    EXPECT_EQ(std::vector<int32_t>(sizes.begin() + static_cast<ptrdiff_t>(before), sizes.end()), c.writes)
        << c.payload << " bytes";
    // What was played is the continuous decoding of the whole blocks.
    const size_t whole = c.payload / 160 * 160;
    // One decoder runs over all whole blocks here, so the match fails if the slot resets its
    // decoder between blocks or chunks.
    const auto expected =
        decodeAll(std::vector<uint8_t>(payload.begin(), payload.begin() + static_cast<ptrdiff_t>(whole)));
    const auto all = device_.bytes(0);
    EXPECT_EQ(asSamples(std::vector<uint8_t>(all.begin() + static_cast<ptrdiff_t>(bytesBefore), all.end())),
              expected);
    EXPECT_EQ(slot.dropCounter(), 1u) << "a frame without whole blocks still counts";
    expectedWrites += c.writes.size();
  }
  EXPECT_EQ(device_.writeSizes(0).size(), expectedWrites);
}

TEST_F(SlotAudioTest, DropsEveryThousandthFrameButKeepsDecoding) {
  const auto payload = patterned(160, 1);
  uint32_t timestamp = 0;
  for (int frame = 1; frame <= 2001; ++frame) {
    playAdpcm(timestamp += 40, payload, slot1_);
    const size_t played = device_.writeSizes(0).size();
    // One write is missing for every full thousand: 999 writes after frame 999, still 999 after
    // frame 1000, 1998 after frame 2000 and 1999 after frame 2001.
    const size_t expected = static_cast<size_t>(frame - frame / 1000);
    ASSERT_EQ(played, expected) << "after frame " << frame;
  }
  // The dropped frames were decoded all the same: what follows them matches a decoder that saw
  // every frame.
  AdpcmDecoder reference;
  // One 160-byte block gives 320 samples. The buffer is overwritten on every pass, so it ends up
  // holding frame 2001, the one right after the second drop, to compare with the last 640 bytes
  // played.
  std::vector<int16_t> out(320);
  for (int i = 0; i < 2001; ++i) reference.decodeAdpcm(payload.data(), 160, out.data());
  EXPECT_EQ(slot1_.decoder().predictor(), reference.predictor());
  const std::vector<uint8_t> played = device_.bytes(0);
  EXPECT_EQ(asSamples(std::vector<uint8_t>(played.end() - 640, played.end())), out);
}

TEST_F(SlotAudioTest, PacesAdpcmFramesByTheirTimestamps) {
  struct Step {
    uint32_t timestamp;
    uint32_t clockAdvance;  // before the frame
    int sleep;              // expected pause, 0 for none
  };
  // The first frame sets the base; later ones sleep for how far they are ahead of the clock.
  const Step steps[] = {
      {5000, 0, 0},   {5040, 0, 40}, {5080, 40, 0},  // on time
      {5400, 0, 320},                                // 320 ms ahead: waits
      {6100, 0, 0},                                  // 600 ms ahead: not waited for
      {6140, 800, 0},                                // late
      {100, 0, 0},                                   // device clock restarted: new base
      {140, 0, 40},
  };
  // The clock starts at 1000, so the first frame ties timestamp 5000 to clock 1000. Timestamp 5040
  // is then due at 1040 and sleeps 40. After 5080 the clock stands at 1080, and 5400, due at 1400,
  // sleeps 320.
  for (const Step& step : steps) {
    clock_.now += step.clockAdvance;
    // Cleared per step so that the first entry, if there is one, is this frame's own pause.
    clock_.sleeps.clear();
    playAdpcm(step.timestamp, patterned(160, 3), slot1_);
    const int slept = clock_.sleeps.empty() ? 0 : clock_.sleeps.front();
    EXPECT_EQ(slept, step.sleep) << "timestamp " << step.timestamp;
  }
}

TEST_F(SlotAudioTest, PassesPcmThroughUnpacedAndUncounted) {
  const auto pcm = patterned(1000, 9);
  // The 300 ms gap would make an ADPCM frame sleep, so the empty sleep list shows that PCM skips
  // pacing. Each 1000-byte payload also goes out as one write, not cut into blocks.
  for (uint32_t t : {1000u, 1300u, 9000u}) {
    const auto packet = audioPacket(protocol::CODEC_PCM, t, pcm);
    slot1_.playAudioFrame(packet.data(), static_cast<int32_t>(packet.size()));
  }
  EXPECT_TRUE(clock_.sleeps.empty());
  EXPECT_EQ(slot1_.dropCounter(), 0u);
  EXPECT_EQ(device_.writeSizes(0), (std::vector<int32_t>{1000, 1000, 1000}));
  EXPECT_TRUE(std::equal(pcm.begin(), pcm.end(), device_.bytes(0).begin()));

  // Other codecs, short packets and a payload length beyond the packet play nothing past it.
  auto other = audioPacket(0x1234, 0, pcm);
  slot1_.playAudioFrame(other.data(), static_cast<int32_t>(other.size()));
  // Ten bytes are less than the 16-byte header, so not even the header fields can be read.
  slot1_.playAudioFrame(other.data(), 10);
  auto lying = audioPacket(protocol::CODEC_PCM, 0, pcm);
  protocol::writeLe32(&lying[8], 100000);
  slot1_.playAudioFrame(lying.data(), static_cast<int32_t>(lying.size()));
  // Just one write was added, by the packet that claims 100000 bytes: it is cut to the 1000 the
  // packet really holds.
  EXPECT_EQ(device_.writeSizes(0), (std::vector<int32_t>{1000, 1000, 1000, 1000}));
}

TEST_F(SlotAudioTest, SlotsKeepTheirOwnStateAndStream) {
  // Two cameras' ADPCM interleaved: each slot's output equals decoding its own camera alone.
  const auto a = patterned(160, 5), b = patterned(160, 77);
  // Alternating the slots would mix the two predictors if they shared a decoder. The timestamps
  // lie 90 s apart, so each slot also needs its own time base.
  for (int i = 0; i < 10; ++i) {
    playAdpcm(40u * static_cast<uint32_t>(i + 1), a, slot1_);
    playAdpcm(90000u + 40u * static_cast<uint32_t>(i + 1), b, slot2_);
  }
  std::vector<uint8_t> aAll, bAll;
  for (int i = 0; i < 10; ++i) {
    aAll.insert(aAll.end(), a.begin(), a.end());
    bAll.insert(bAll.end(), b.begin(), b.end());
  }
  EXPECT_EQ(asSamples(device_.bytes(0)), decodeAll(aAll));
  EXPECT_EQ(asSamples(device_.bytes(1)), decodeAll(bAll));
}

TEST(SlotAudioRealClockTest, PlaysWithinAFewMillisecondsOfTheTimestamps) {
  FakeWaveOutput device;
  RecordedMessages messages;
  SystemClock clock;
  AudioPlayer player(device, messages, clock);
  ASSERT_EQ(player.open(8000, 16, 1), 0);
  SlotAudio slot(clock, player, 1);
  std::vector<int64_t> lateness;
  const auto start = std::chrono::steady_clock::now();
  // The first frame sets the base, so frame i is due 40 * i ms after the start and the last one at
  // 960 ms. playAudioFrame() blocks during its pause, which is why the time is taken after it
  // returns.
  for (uint32_t i = 0; i < 25; ++i) {
    const auto packet = audioPacket(protocol::CODEC_ADPCM, 7000 + 40 * i, patterned(160, 2));
    slot.playAudioFrame(packet.data(), static_cast<int32_t>(packet.size()));
    const auto at =
        std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - start);
    lateness.push_back(at.count() / 1000 - 40 * static_cast<int64_t>(i));
    device.finish(0, 10);
  }
  // The 2 ms allow for clocks that are read at different moments and rounded to whole
  // milliseconds.
  for (int64_t late : lateness) EXPECT_GE(late, -2) << "played before its time";
  std::sort(lateness.begin(), lateness.end());
  // The median is checked, not the maximum, so that a few late wakeups on a busy machine don't
  // fail the test.
  EXPECT_LE(lateness[lateness.size() / 2], 15) << "median lateness in ms";
}

// The player's accounting: at most 32 buffers out per stream, reclaimed by the playing thread.
class AudioPlayerTest : public ::testing::Test {
 protected:
  FakeWaveOutput device_;
  RecordedMessages messages_;
  FakeClock clock_;
  AudioPlayer player_{device_, messages_, clock_};
  const std::vector<uint8_t> samples_ = patterned(640, 4);
  // Returns what the player returns: the byte count, here 640, or -1 when nothing was queued. The
  // fixture leaves the player closed, so each test opens it first.
  int play(int slot = 1) {
    return player_.play(slot, samples_.data(), static_cast<int32_t>(samples_.size()));
  }
};

TEST_F(AudioPlayerTest, OpenReportsEachFailureOnceAndStaysUsableClosed) {
  struct Case {
    int devices;
    WaveOpenResult result;
    const char* message;
  };
  const Case cases[] = {
      {0, WaveOpenResult::Ok, "No audio device present."},
      {1, WaveOpenResult::BadDeviceId, "The specified device is out of range."},
      {1, WaveOpenResult::Allocated, "Device is already open."},
      {1, WaveOpenResult::NoDriver, "There is no audio driver in this system."},
      {1, WaveOpenResult::NoMemory, "Unable to allocate sound memory."},
      {1, WaveOpenResult::BadFormat, "This audio format is not supported."},
      {1, WaveOpenResult::Sync, "The device is synchronous."},
      {1, WaveOpenResult::OtherError, "Unknown media error."},
  };
  for (const Case& c : cases) {
    device_.devices = c.devices;
    device_.openResult = c.result;
    messages_.texts.clear();
    EXPECT_EQ(player_.open(8000, 16, 1), -1);
    EXPECT_EQ(messages_.texts, std::vector<std::string>{c.message});
    // Goes round slots 1 to 4, so each of them must refuse quietly after the failed open.
    for (int i = 0; i < 100; ++i) EXPECT_EQ(play(1 + i % 4), -1);
    EXPECT_EQ(messages_.texts.size(), 1u) << "one message, not one per frame";
    EXPECT_EQ(player_.close(), 0);
  }
  device_.devices = 1;
  device_.openResult = WaveOpenResult::Ok;
  // The rate is rounded, not cut to 7999. The rest follows from it: 16 bits on one channel are 2
  // bytes per sample, and 8000 * 2 = 16000 bytes per second. Failed opens register no stream, so
  // the four counted below come from this call.
  ASSERT_EQ(player_.open(7999.6, 16, 1), 0);
  EXPECT_EQ(device_.lastFormat.samplesPerSecond, 8000);
  EXPECT_EQ(device_.lastFormat.blockAlign, 2);
  EXPECT_EQ(device_.lastFormat.avgBytesPerSecond, 16000);
  EXPECT_EQ(device_.streams.size(), 4u) << "one stream per slot";
}

TEST_F(AudioPlayerTest, KeepsAtMost32BuffersOutAndWaitsIn26MsSteps) {
  ASSERT_EQ(player_.open(8000, 16, 1), 0);
  for (int i = 0; i < 32; ++i) ASSERT_EQ(play(), 640);
  EXPECT_EQ(player_.queuedCount(1), 32);
  EXPECT_TRUE(clock_.sleeps.empty());
  EXPECT_EQ(play(2), 640) << "another slot's stream has its own 32";

  // Full: the player waits until the device finishes one (after the third pause).
  clock_.onSleep = [&](int) {
    // The fake clock records a pause before it calls this hook, so the size is already 3 during
    // the third one. One buffer comes back, and the waiting play takes its place: 31 + 1 = 32.
    if (clock_.sleeps.size() == 3) device_.finish(0, 1);
  };
  EXPECT_EQ(play(), 640);
  EXPECT_EQ(clock_.sleeps, (std::vector<int>{26, 26, 26}));
  EXPECT_EQ(player_.queuedCount(1), 32);

  // A device that takes nothing more does not hold the audio thread forever.
  clock_.onSleep = nullptr;
  clock_.sleeps.clear();
  EXPECT_EQ(play(), -1);
  // 39 pauses of 26 ms: after 38 only 988 ms have passed, so the wait ends with the first pause
  // that goes beyond a second.
  EXPECT_EQ(clock_.sleeps.size() * 26, 1014u);
  EXPECT_EQ(player_.queuedCount(1), 32);

  // Finished buffers come back with the next play.
  device_.finish(0, 20);
  EXPECT_EQ(play(), 640);
  // 32 - 20 = 12 were still out, plus the one just played.
  EXPECT_EQ(player_.queuedCount(1), 13);
}

TEST_F(AudioPlayerTest, ConcurrentPlayersNeverExceed32) {
  ASSERT_EQ(player_.open(8000, 16, 1), 0);
  // This test needs real waiting, and FakeClock has no lock around its time and sleep list. The
  // fixture's player already owns streams 0 to 3, so slot 1 of this second player is stream 4.
  SystemClock realClock;
  AudioPlayer player(device_, messages_, realClock);
  ASSERT_EQ(player.open(8000, 16, 1), 0);
  std::atomic<bool> stop{false};
  std::atomic<int> worst{0};
  std::thread device([&] {
    while (!stop.load()) {
      // Measured before finishing a buffer, when the stream is fullest. The separate load and
      // store are enough because no other thread writes this value.
      worst = std::max(worst.load(), device_.held(4));
      device_.finish(4, 1);
      std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
  });
  std::vector<std::thread> players;
  for (int t = 0; t < 3; ++t) {
    players.emplace_back([&] {
      for (int i = 0; i < 200; ++i) player.play(1, samples_.data(), 640);
    });
  }
  for (auto& p : players) p.join();
  // The device thread must outlive the players, since they wait for it once 32 buffers are out.
  stop = true;
  device.join();
  EXPECT_LE(worst.load(), 32);
  EXPECT_LE(player.queuedCount(1), 32);
  // No thread finishes buffers any more, so the rest are returned here before close() waits for
  // them.
  device_.finish(4, 100);
  player.close();
}

TEST_F(AudioPlayerTest, CloseWaitsUntilEveryBufferIsBack) {
  ASSERT_EQ(player_.open(8000, 16, 1), 0);
  for (int i = 0; i < 5; ++i) ASSERT_EQ(play(1), 640);
  for (int i = 0; i < 3; ++i) ASSERT_EQ(play(3), 640);
  // Every pause returns one buffer per stream. Slot 3's three are back after the third pause, so
  // slot 1's five alone decide the sequence 5, 4, 3, 2, 1.
  clock_.onSleep = [&](int) {
    device_.finish(0, 1);
    device_.finish(2, 1);
  };
  EXPECT_EQ(player_.close(), 0);
  // Sleeps as many ms as buffers are out, until the last one of every stream came back.
  EXPECT_EQ(clock_.sleeps, (std::vector<int>{5, 4, 3, 2, 1}));
  EXPECT_FALSE(player_.isOpen());
  EXPECT_EQ(play(1), -1);
}

TEST_F(AudioPlayerTest, RefusedWriteFreesTheBuffer) {
  ASSERT_EQ(player_.open(8000, 16, 1), 0);
  device_.streams[0]->refuseWrites = true;
  EXPECT_EQ(play(1), -1);
  // A refused buffer never reaches the done handler, so the player has to take it back itself, or
  // each refusal would use up one of the 32.
  EXPECT_EQ(player_.queuedCount(1), 0);
  EXPECT_TRUE(messages_.texts.empty());
  // Slots run from 1 to 4; the numbers just outside are refused.
  EXPECT_EQ(player_.play(0, samples_.data(), 640), -1);
  EXPECT_EQ(player_.play(5, samples_.data(), 640), -1);
}

}  // namespace
}  // namespace voxa::media
