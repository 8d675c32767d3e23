// Recording one 1080p30 stream of real moving content (a noisy test pattern looped by a devicesim
// process, so the camera's work is not counted) on top of viewing it: the viewer's CPU with and
// without recording, bytes written per second against bytes received, and the time from a frame's
// arrival to its bytes being in the file.
#include <sys/resource.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <random>
#include <thread>
#include <vector>

#include "app/core_services.h"
#include "app/player.h"
#include "app/recording_port.h"
#include "bench_support.h"
#include "noting_port.h"
#include "p2p/p2p_api.h"
#include "p2p/testing/test_server.h"
#include "protocol/packet.h"
#include "record/recording_control.h"
#include "settings/settings_store.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using LoopPort = voxa::testing::NotingPort;  // notes pictures and slot texts
using voxa::app::Player;

constexpr double kPhaseSeconds = 20;
// At 30 fps this is 300 frames, a whole number of the encoder's 60-frame key intervals.
constexpr int kClipSeconds = 10;

using voxa::bench::cpuSeconds;

using voxa::bench::hex;

// What arrives on the data channel of the watched session: bytes, and the arrival time of every
// video frame by its timestamp. Fed by the data reader thread through the wrapped P2P_Read.
struct ArrivalLog {
  // Null until main has a player channel to watch, and null again after shutdown; while it is null
  // nothing is logged.
  std::atomic<voxa::app::DeviceChannel*> channel{nullptr};
  // Atomic because measure() reads it while the data reader thread is adding to it.
  std::atomic<uint64_t> bytes{0};
  // Data reader thread only: the packet being reassembled.
  std::vector<uint8_t> prefix;
  std::vector<uint8_t> packet;
  uint32_t expected = 0;
  uint8_t type = 0;

  std::mutex lock;
  // Ordered by timestamp, which arrivalOf relies on to drop everything older than the frame it
  // finds.
  std::map<uint32_t, Clock::time_point> arrivals;  // guarded by lock

  // Rebuilds packets from a byte stream whose reads may end anywhere, even inside a prefix, so the
  // partial state is kept between calls. The byte count includes prefixes and packets of every
  // type.
  void feed(const uint8_t* data, int32_t size) {
    bytes.fetch_add(static_cast<uint64_t>(size));
    while (size > 0) {
      if (prefix.size() < voxa::protocol::kPrefixSize) {
        prefix.push_back(*data++);
        --size;
        if (prefix.size() == voxa::protocol::kPrefixSize) {
          expected = voxa::protocol::packetLength(prefix.data());
          type = prefix[3];
          packet.clear();
        }
        continue;
      }
      // Takes no more than the current packet still lacks. With 1000 bytes expected, 600 held and
      // 900 left in this read, it takes 400, and the other 500 start the next prefix.
      const auto take =
          std::min<uint32_t>(expected - static_cast<uint32_t>(packet.size()), static_cast<uint32_t>(size));
      packet.insert(packet.end(), data, data + take);
      data += take;
      size -= static_cast<int32_t>(take);
      if (packet.size() == expected) {
        noteFrame();
        // An empty prefix is what marks the start of the next packet; the packet buffer itself is
        // emptied once that prefix is complete.
        prefix.clear();
      }
    }
  }
  // Works on the log's own copy of the packet, so decrypting it here leaves the bytes the player
  // received untouched. A packet that fails to decrypt gets no arrival time.
  void noteFrame() {
    voxa::app::DeviceChannel* ch = channel.load();
    if (type != voxa::protocol::PKT_VIDEO || ch == nullptr) return;
    const auto key = ch->link().copyKey();
    if (voxa::protocol::decryptPacket(type, packet.data(), static_cast<uint32_t>(packet.size()),
                                      key.data()) != 0)
      return;
    const voxa::protocol::PacketHeader header(packet.data());
    std::lock_guard guard(lock);
    // The time noted is when the packet's last byte has come in and been decrypted. A repeated
    // timestamp replaces the earlier entry.
    arrivals[header.timestampMs()] = Clock::now();
  }
  // Looks up a frame and forgets it along with all older ones, so frames that never reach the
  // recorder do not pile up. With 100, 133 and 166 logged, asking for 133 leaves only 166. Lookups
  // must therefore come in ascending order; an unknown timestamp changes nothing.
  std::optional<Clock::time_point> arrivalOf(uint32_t timestampMs) {
    std::lock_guard guard(lock);
    const auto it = arrivals.find(timestampMs);
    if (it == arrivals.end()) return std::nullopt;
    const auto at = it->second;
    arrivals.erase(arrivals.begin(), std::next(it));
    return at;
  }
};

// Global because the wrapped read is a plain C function with no context argument through which to
// reach it.
ArrivalLog arrivalLog;

// The real recorder with a view of when each frame's bytes reach the file: a fragment written while
// frame k is handed over holds every frame before k.
class TimingRecorder : public voxa::record::Recorder {
 public:
  // Keeps only a reference, so the inner control must outlive this recorder.
  explicit TimingRecorder(voxa::record::RecordingControl& inner) : inner_(inner) {}
  bool isRecording(int slot) override { return inner_.isRecording(slot); }
  bool stopRecording(int slot) override { return inner_.stopRecording(slot); }
  void recordCommand(int slot) override { inner_.recordCommand(slot); }
  void stopRecCommand(int slot) override { inner_.stopRecCommand(slot); }
  void refreshRecordingTimes() override { inner_.refreshRecordingTimes(); }
  void onRotationTimer(int slot) override { inner_.onRotationTimer(slot); }
  // Detects a file write by comparing the byte count before and after the inner call. If frames 1
  // to 60 are pending and handing over frame 61 makes the count grow, those 60 get a latency and
  // 61 becomes the only pending frame.
  void writeVideoFrame(int slot, const uint8_t* packet, int32_t size) override {
    const uint32_t timestamp = voxa::protocol::PacketHeader(packet).timestampMs();
    const uint64_t before = inner_.bytesWritten(slot);
    inner_.writeVideoFrame(slot, packet, size);
    // Returns before the arrival lookup, so arrivals gather in the log until measuring starts; the
    // first frame found then clears that backlog.
    if (!measuring.load()) return;
    const auto arrived = arrivalLog.arrivalOf(timestamp);
    if (inner_.bytesWritten(slot) > before) {
      const auto now = Clock::now();
      std::lock_guard guard(lock_);
      for (const auto& at : pending_)
        latenciesMs_.push_back(std::chrono::duration<double, std::milli>(now - at).count());
      pending_.clear();
    }
    // Added only after the pending list was flushed, because this frame's bytes are not in the
    // fragment just written. A frame without a noted arrival is left out.
    if (arrived) {
      std::lock_guard guard(lock_);
      pending_.push_back(*arrived);
    }
  }
  std::vector<double> latencies() {
    std::lock_guard guard(lock_);
    return latenciesMs_;
  }
  // Switched by main around the recording phase, so frames handed over while recording starts or
  // stops do not count.
  std::atomic<bool> measuring{false};

 private:
  voxa::record::RecordingControl& inner_;
  std::mutex lock_;
  std::vector<Clock::time_point> pending_;  // guarded by lock_: handed over, not yet in the file
  std::vector<double> latenciesMs_;         // guarded by lock_
};

// The path is put between single quotes for the shell, so it must not contain one itself. True
// only when the command exits with 0.
bool makeClip(const std::string& path) {
  const std::string command =
      "ffmpeg -nostdin -v error -y -f lavfi -i 'testsrc2=s=1920x1080:r=30,noise=alls=25:allf=t+u' -t " +
      std::to_string(kClipSeconds) +
      // A camera's encoder: a fixed key frame interval of 2 s, no B-frames, parameter sets repeated.
      " -c:v libx264 -preset veryfast -b:v 8M -maxrate 8M -bufsize 8M -g 60 -bf 0"
      " -x264-params repeat-headers=1:scenecut=0 -f h264 '" +
      path + "'";
  return std::system(command.c_str()) == 0;
}

struct Phase {
  double cpuPercent = 0;
  double receivedMbps = 0;
  double writtenMbps = 0;
  double pictures = 0;
};

// Takes the counters, runs the player for one phase and turns the differences into rates. It
// covers slot 1 only and must be called with the player already in the state to be measured.
Phase measure(LoopPort& port, Player& player, voxa::record::RecordingControl& control) {
  const uint64_t receivedBefore = arrivalLog.bytes.load();
  const uint64_t writtenBefore = control.bytesWritten(1);
  const int picturesBefore = port.pictureCount(1);
  const double cpuBefore = cpuSeconds();
  const auto wallBefore = Clock::now();
  // The condition is never true, so only the timeout ends the run.
  port.runUntil(
      player, [] { return false; }, std::chrono::milliseconds(static_cast<int>(kPhaseSeconds * 1000)));
  // Rates are divided by the time that really passed, since the run may overshoot the nominal
  // phase length.
  const double wall = std::chrono::duration<double>(Clock::now() - wallBefore).count();
  Phase phase;
  // Covers all threads of this process, so it can exceed 100; the devicesim child is not included.
  // Using 6 CPU seconds in 20 s gives 30.
  phase.cpuPercent = 100.0 * (cpuSeconds() - cpuBefore) / wall;
  // Bytes to megabits per second: 20,000,000 bytes in 20 s give 8.
  phase.receivedMbps = (arrivalLog.bytes.load() - receivedBefore) * 8 / wall / 1e6;
  phase.writtenMbps = (control.bytesWritten(1) - writtenBefore) * 8 / wall / 1e6;
  phase.pictures = (port.pictureCount(1) - picturesBefore) / wall;
  return phase;
}

// Picks an existing sample without interpolating. Of 100 values, p = 0.5 takes index 50, while p =
// 1.0 would be index 100 and is held to 99, the maximum. No samples give 0.
double percentile(std::vector<double> values, double p) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  return values[std::min(values.size() - 1, static_cast<size_t>(p * static_cast<double>(values.size())))];
}

}  // namespace

// With the linker's --wrap option, calls to P2P_Read land in the __wrap_ function, and the __real_
// name reaches the library's own.
extern "C" int32_t __real_P2P_Read(int32_t session, uint8_t channel, char* buf, int32_t* size,
                                   uint32_t timeoutMs);
extern "C" int32_t __wrap_P2P_Read(int32_t session, uint8_t channel, char* buf, int32_t* size,
                                   uint32_t timeoutMs) {
  const int32_t result = __real_P2P_Read(session, channel, buf, size, timeoutMs);
  voxa::app::DeviceChannel* watched = arrivalLog.channel.load();
  // A read that times out may still have delivered some bytes. They must be fed too, or the
  // reassembly would lose its place in the stream.
  if (watched != nullptr && channel == voxa::protocol::kDataChannel && session == watched->sessionHandle() &&
      (result >= 0 || result == P2P_ERROR_TIME_OUT) && *size > 0) {
    arrivalLog.feed(reinterpret_cast<const uint8_t*>(buf), *size);
  }
  return result;
}

int main() {
  const auto folder = std::filesystem::temp_directory_path() /
                      ("voxa_record_bench_" + std::to_string(std::random_device()()));
  std::filesystem::create_directories(folder / "recordings");
  const std::string clip = (folder / "clip1080p30.h264").string();
  std::printf(
      "making a %d s 1920x1080 30 fps clip (noisy moving test pattern, 8 Mbit/s, a key frame every 2 s)...\n",
      kClipSeconds);
  std::fflush(stdout);
  if (!makeClip(clip)) {
    std::fprintf(stderr, "ffmpeg could not make the clip\n");
    return 1;
  }
  p2p::testing::TestServer server;
  const std::string codeFile = (folder / "code").string();
  // The temporary stream closes at the end of the statement, so the file is complete before
  // devicesim starts. Its text must match the password stored in the settings below.
  std::ofstream(codeFile) << "benchcode\n";
  const std::string did = "BENCH-REC";
  // Registering the device with the server yields the secret that devicesim is given, so both
  // sides hold the same one.
  std::vector<std::string> args{DEVICESIM_PATH, "--init-string", server.initString(), "--device",
                                "did=" + did + ",secret=" + hex(server.addDevice(did)) +
                                    ",code-file=" + codeFile + ",size=1920x1080,fps=30,h264-file=" + clip};
  voxa::settings::SettingsStore store(folder.string());
  auto settings = store.readAllSettings();
  settings[0].did = did;
  settings[0].password = "benchcode";
  settings[0].recTime = "60";
  settings[0].saveFilePath = (folder / "recordings").string();
  // Saved before the port and player open their own stores on the same folder.
  store.writeAllSettings(settings);
  p2p::testing::ChildProcess camera(args);
  std::this_thread::sleep_for(1500ms);  // registration

  if (P2P_Initialize(server.initString().c_str()) < 0) {
    std::fprintf(stderr, "transport initialisation failed\n");
    return 1;
  }
  int status = 0;
  {
    // This block makes the player and everything it uses go away before P2P_DeInitialize is
    // called.
    LoopPort port(LoopPort::Timers::ByClock);
    voxa::app::SlotControlsBoard controlsBoard(port);  // the bench's own recorder drives the buttons
    voxa::app::WindowRecordingPort recordingPort(port, controlsBoard,
                                                 voxa::settings::SettingsStore(folder.string()));
    voxa::record::SystemWallClock wallClock;
    voxa::record::RecordingControl control(recordingPort, wallClock, nullptr);
    TimingRecorder recorder(control);
    voxa::app::PlayerOptions options;
    options.settings = voxa::settings::SettingsStore(folder.string());
    options.recorder = &recorder;
    Player player(port, options);
    player.initialize(std::nullopt);
    // Must precede startChannel: the log takes the first byte it sees for the start of a prefix,
    // so it has to follow the stream from its beginning.
    arrivalLog.channel.store(&player.channel(1));
    player.startChannel(1);
    if (!port.runUntil(
            player, [&] { return port.pictureCount(1) > 0; }, 30s)) {
      std::fprintf(stderr, "no picture: %s\n", port.text(1, voxa::app::SlotText::Status).c_str());
      status = 1;
    } else {
      // Lets the start-up load settle so that it does not count towards the viewing figures.
      port.runUntil(
          player, [] { return false; }, 3s);
      const Phase viewing = measure(port, player, control);
      player.recordChannel(1);
      // Keeps the cost of starting the recording out of the measured phase.
      port.runUntil(
          player, [] { return false; }, 3s);
      recorder.measuring.store(true);
      const Phase recording = measure(port, player, control);
      recorder.measuring.store(false);
      // Asked for while the recording is still running, before the stop below.
      const std::string file = control.currentFile(1);
      player.stopRecordChannel(1);
      const auto latencies = recorder.latencies();
      std::printf("1920x1080 30 fps, %s\n", port.text(1, voxa::app::SlotText::Statistics).c_str());
      std::printf("viewer CPU, viewing only:      %6.1f %% of one core (%.1f pictures/s drawn)\n",
                  viewing.cpuPercent, viewing.pictures);
      std::printf("viewer CPU, viewing+recording: %6.1f %% of one core (%.1f pictures/s drawn)\n",
                  recording.cpuPercent, recording.pictures);
      std::printf("ratio recording+viewing / viewing: %.3f\n",
                  viewing.cpuPercent > 0 ? recording.cpuPercent / viewing.cpuPercent : 0.0);
      std::printf("bytes written %.3f Mbit/s vs received %.3f Mbit/s (ratio %.3f)\n", recording.writtenMbps,
                  recording.receivedMbps,
                  recording.receivedMbps > 0 ? recording.writtenMbps / recording.receivedMbps : 0.0);
      std::printf("arrival to bytes in file: p50 %.1f ms, p99 %.1f ms, max %.1f ms (%zu frames)\n",
                  percentile(latencies, 0.5), percentile(latencies, 0.99), percentile(latencies, 1.0),
                  latencies.size());
      std::printf("recording: %s\n", file.c_str());
    }
    player.shutdown();
    // Cleared while the player still exists, so the wrapped read never holds on to a channel that
    // has been destroyed.
    arrivalLog.channel.store(nullptr);
  }
  P2P_DeInitialize();
  std::error_code ignored;
  // The error code overload does not throw on a failed removal, so cleaning up cannot change the
  // exit status.
  std::filesystem::remove_all(folder, ignored);
  return status;
}
