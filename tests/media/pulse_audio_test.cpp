// Sound through a real PulseAudio server started by the test: ADPCM tones from the camera's
// encoder, played by the slots' streams into a null sink and recorded back from its monitor.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <filesystem>
#include <iostream>
#include <numbers>
#include <thread>

#include "device/adpcm.h"
#include "fake_wave_output.h"
#include "media/audio_player.h"
#include "media/pulse_wave_output.h"
#include "media/slot_audio.h"
#include "protocol/packet.h"
#include "pulse_server.h"
#include "tone_power.h"

namespace voxa::media {
namespace {

using testing::MonitorRecorder;
using testing::PulseServer;
using testing::RecordedMessages;

constexpr int kRate = 8000;

// Plays `seconds` of a tone on `slot` as the camera sends it: 40 ms ADPCM frames, paced.
void playTone(SlotAudio& slot, int frequency, double seconds) {
  // One generator and one encoder serve all the frames, so whatever state they keep carries over
  // from frame to frame.
  device::ToneGenerator tone(frequency, 8000);
  device::AdpcmEncoder encoder;
  // 320 samples at 8000 per second last 40 ms; at 4 bits each they encode to the 160 bytes that
  // follow the 16-byte header.
  std::vector<int16_t> samples(320);
  std::vector<uint8_t> packet(16 + 160);
  // 25 frames of 40 ms make a second, so 2.0 s gives 50 frames; a fraction of a frame is dropped.
  const int frames = static_cast<int>(seconds * 25);
  for (int i = 0; i < frames; ++i) {
    tone.fill(samples.data(), samples.size());
    encoder.encode(samples.data(), samples.size(), packet.data() + 16);
    // The header gets its codec at byte 0, payload length at byte 8 and a timestamp at byte 12
    // that advances 40 per frame. Nothing in this loop sleeps, so any pacing comes from
    // playAudioFrame.
    protocol::writeLe16(&packet[0], protocol::CODEC_ADPCM);
    protocol::writeLe32(&packet[8], 160);
    protocol::writeLe32(&packet[12], 50000 + 40 * static_cast<uint32_t>(i));
    slot.playAudioFrame(packet.data(), static_cast<int32_t>(packet.size()));
  }
}

// Power of `frequency` in samples [from, from + count) (Goertzel), relative to full scale.
// Frequency of the loudest tone in the recording, from its zero crossings while it sounds, and
// how long it sounds.
struct Measured {
  double frequency = 0;
  double seconds = 0;
};
// Takes the span from the first to the last sample above 2000 in magnitude. A sine crosses zero
// twice per cycle, so about 4000 crossings over 16000 samples (2 s) give 4000 / 2 / 2 = 1000 Hz. A
// silent gap inside the span still counts as time and lowers the result.
Measured measure(const std::vector<int16_t>& s) {
  size_t first = s.size(), last = 0;
  for (size_t i = 0; i < s.size(); ++i) {
    if (std::abs(s[i]) > 2000) {
      first = std::min(first, i);
      last = i;
    }
  }
  // Silence leaves first at s.size() and last at 0. Returning zeros here also keeps the division
  // below from a zero length.
  if (first >= last) return {};
  int crossings = 0;
  for (size_t i = first + 1; i <= last; ++i) crossings += (s[i - 1] < 0) != (s[i] < 0);
  const double seconds = static_cast<double>(last - first) / kRate;
  return {crossings / 2.0 / seconds, seconds};
}

class PulseAudioTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(server_.ready()) << server_.log();
    output_ = std::make_unique<PulseWaveOutput>(server_.address());
    player_ = std::make_unique<AudioPlayer>(*output_, messages_, clock_);
    ASSERT_EQ(player_->open(8000, 16, 1), 0) << (messages_.texts.empty() ? "" : messages_.texts[0]);
  }
  // GoogleTest calls this even after a failed assertion in SetUp, so player_ may be null. The
  // player goes before the output it was built on.
  void TearDown() override {
    if (player_) player_->close();
    player_.reset();
    output_.reset();
  }

  // Declared first and so destroyed last: the server outlives the members that use it.
  PulseServer server_;
  RecordedMessages messages_;
  SystemClock clock_;
  std::unique_ptr<PulseWaveOutput> output_;
  std::unique_ptr<AudioPlayer> player_;
};

TEST_F(PulseAudioTest, CameraToneComesBackAtItsFrequency) {
  MonitorRecorder recorder(server_);
  ASSERT_TRUE(recorder.started());
  SlotAudio slot(clock_, *player_, 1);
  playTone(slot, 1000, 2.0);
  // Asks for 3 s so that the 2 s tone fits along with the silence before and after it.
  const std::vector<int16_t> recorded = recorder.stop(3.0);
  std::string envelope;
  for (size_t from = 0; from + 800 <= recorded.size(); from += 800) {
    int peak = 0;
    for (size_t i = from; i < from + 800; ++i) peak = std::max(peak, std::abs(int(recorded[i])));
    envelope += std::to_string(peak / 1000) + " ";
  }
  std::cout << "envelope (kilo, 100 ms): " << envelope << "\n";
  const Measured m = measure(recorded);
  std::cout << "measured " << m.frequency << " Hz for " << m.seconds << " s\n";
  EXPECT_NEAR(m.frequency, 1000, 10);
  EXPECT_NEAR(m.seconds, 2.0, 0.25);
  EXPECT_TRUE(messages_.texts.empty());
}

TEST_F(PulseAudioTest, TwoSlotsPlayAtOnceAtRealSpeed) {
  MonitorRecorder recorder(server_);
  ASSERT_TRUE(recorder.started());
  SlotAudio slot1(clock_, *player_, 1), slot3(clock_, *player_, 3);
  const auto start = std::chrono::steady_clock::now();
  std::thread camera1([&] { playTone(slot1, 600, 2.0); });
  std::thread camera3([&] { playTone(slot3, 1500, 2.0); });
  camera1.join();
  camera3.join();
  // Wall time until both feeding threads are done: about 2 s if the slots run side by side.
  const double fed = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  const std::vector<int16_t> s = recorder.stop(3.0);

  // Which 100 ms windows carry each tone.
  int low = 0, high = 0, both = 0;
  // A 2 s tone covers about 20 windows of 800 samples. Both tones complete whole cycles in a
  // window (60 and 150), so neither leaks into the other's reading. A sine's power is its relative
  // amplitude squared over 4, so 0.005 takes about 14% of full scale.
  const size_t window = kRate / 10;
  for (size_t from = 0; from + window <= s.size(); from += window) {
    const bool hasLow = voxa::testing::tonePower(s, from, window, 600) > 0.005;
    const bool hasHigh = voxa::testing::tonePower(s, from, window, 1500) > 0.005;
    low += hasLow;
    high += hasHigh;
    both += hasLow && hasHigh;
  }
  std::cout << "fed in " << fed << " s; 600 Hz in " << low << ", 1500 Hz in " << high << ", both in " << both
            << " windows of 100 ms\n";
  EXPECT_LT(fed, 3.0) << "each slot keeps real time (one after the other would take 4 s)";
  EXPECT_NEAR(low, 20, 3);
  EXPECT_NEAR(high, 20, 3);
  EXPECT_GE(both, 17) << "the two play at the same time, not one after the other";
}

TEST(PulseAudioAbsentTest, NoServerGivesOneMessage) {
  const auto folder = std::filesystem::temp_directory_path() / ("voxa_nopulse_" + std::to_string(::getpid()));
  // Has to come before the client connects, since it works through environment variables.
  testing::isolatePulseClients(folder.string());
  PulseWaveOutput output("unix:/nonexistent/voxa/native");
  RecordedMessages messages;
  SystemClock clock;
  AudioPlayer player(output, messages, clock);
  EXPECT_EQ(player.open(8000, 16, 1), -1);
  SlotAudio slot(clock, player, 2);
  std::vector<uint8_t> packet(16 + 160, 0x11);
  protocol::writeLe16(&packet[0], protocol::CODEC_ADPCM);
  protocol::writeLe32(&packet[8], 160);
  for (uint32_t i = 0; i < 50; ++i) {
    protocol::writeLe32(&packet[12], 0);
    slot.playAudioFrame(packet.data(), static_cast<int32_t>(packet.size()));
  }
  // Comparing the whole vector checks the count as well as the text: the failed open and 50 frames
  // together may report just once.
  EXPECT_EQ(messages.texts, std::vector<std::string>{"No audio device present."});
  std::filesystem::remove_all(folder);
}

}  // namespace
}  // namespace voxa::media
