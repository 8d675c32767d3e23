// The live picture path on real moving content: a 1080p30 x264 file (about 8 Mbit/s, moving test
// pattern with noise and a turning hue) served by devicesim's file source over the real transport
// on loopback. Prints, side by side in one run:
//   - CPU per picture of ffmpeg decoding the file (decode only, and decode + BGR conversion);
//   - CPU per picture of the viewer for receive + decrypt + decode + convert/scale into a 533x302
//     cell + canvas, for one stream and for four at once, as ratios to both references. The
//     cameras send the file's pictures at 10 per second here, so that even a loaded two-core
//     machine decodes every one of them (when it cannot, the viewer skips to the next key frame
//     and a per-picture figure would count the skipped pictures' receiving);
//   - capture-to-canvas latency (p50/p95): the camera's timestamp of each picture against the
//     moment the canvas takes it (one and four streams, cameras in this process so both read the
//     same clock), split into its legs: capture -> written into the transport -> read whole by the
//     data reader -> decoded -> converted and scaled -> taken by the canvas. The camera's stamp has
//     millisecond steps, so totals and the first leg read up to 1 ms high.
// `live_picture_bench --latency` prints the latency figures only.
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "app/player.h"
#include "bench_support.h"
#include "devicesim/simulated_device.h"
#include "media/picture_path.h"
#include "media/video_canvas.h"
#include "noting_port.h"
#include "p2p/p2p_api.h"
#include "p2p/testing/test_server.h"
#include "settings/settings_store.h"

extern char** environ;

namespace {

using namespace std::chrono_literals;
using SteadyClock = std::chrono::steady_clock;
using LoopPort = voxa::testing::NotingPort;  // notes pictures and slot texts
using voxa::app::Player;

constexpr int kSeconds = 10;
constexpr int kFps = 30;
constexpr int kCpuPhaseFps = 10;

using voxa::bench::cpuSeconds;

// Runs a command to its end; the CPU seconds it used (children's rusage), negative on failure.
double runForCpu(const std::vector<std::string>& args) {
  std::vector<char*> argv;
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  const double before = cpuSeconds(RUSAGE_CHILDREN);
  pid_t pid = -1;
  if (posix_spawnp(&pid, argv[0], nullptr, nullptr, argv.data(), environ) != 0) return -1;
  int status = 0;
  waitpid(pid, &status, 0);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return -1;
  return cpuSeconds(RUSAGE_CHILDREN) - before;
}

using voxa::bench::hex;

// Keeps the moment each camera's clock started (its "registered" line follows at once) and the
// moment each picture was written into the transport.
class StartSink : public voxa::devicesim::EventSink {
 public:
  void line(const std::string& text) override {
    if (text.find("registered") == std::string::npos) return;
    std::lock_guard guard(lock_);
    if (!started_) started_ = SteadyClock::now();
  }
  struct Sent {
    SteadyClock::time_point at;
    bool keyFrame = false;
  };
  void videoSent(uint32_t stampMs, bool keyFrame) override {
    const auto now = SteadyClock::now();
    std::lock_guard guard(lock_);
    sent_[stampMs] = Sent{now, keyFrame};
    ++sentCount_;
    if (sent_.size() > 1000) sent_.erase(sent_.begin());
  }
  SteadyClock::time_point started() const {
    std::lock_guard guard(lock_);
    return started_.value_or(SteadyClock::now());
  }
  uint64_t sentCount() const {
    std::lock_guard guard(lock_);
    return sentCount_;
  }
  std::optional<Sent> sent(uint32_t stampMs) const {
    std::lock_guard guard(lock_);
    const auto it = sent_.find(stampMs);
    if (it == sent_.end()) return std::nullopt;
    return it->second;
  }

 private:
  mutable std::mutex lock_;
  std::optional<SteadyClock::time_point> started_;
  std::map<uint32_t, Sent> sent_;  // by camera timestamp
  uint64_t sentCount_ = 0;
};

struct Percentiles {
  double p50 = 0, p95 = 0;
  size_t count = 0;
};
Percentiles percentiles(std::vector<double> values) {
  if (values.empty()) return {};
  std::sort(values.begin(), values.end());
  return {values[values.size() / 2], values[values.size() * 95 / 100], values.size()};
}

// Where capture-to-canvas time goes: each picture's moments from the camera's clock to the canvas,
// split into the legs between them. Data reader threads and the canvas listener report here.
class StageTimes {
 public:
  enum Leg {
    kToTransport,
    kThroughTransport,
    kDecode,
    kConvert,
    kToCanvas,
    kTotal,
    kTotalKeyFrames,
    kTotalOthers,
    kLegCount
  };

  explicit StageTimes(const std::vector<std::unique_ptr<StartSink>>& cameras) : cameras_(cameras) {}

  void passed(int slot, voxa::media::PictureStage stage, uint32_t stampMs) {
    const auto now = SteadyClock::now();
    std::lock_guard guard(lock_);
    Moments& m = current_[static_cast<size_t>(slot - 1)];
    if (stage == voxa::media::PictureStage::Received) m = Moments{stampMs, now, {}, {}};
    if (m.stampMs != stampMs) return;
    if (stage == voxa::media::PictureStage::Decoded) m.decoded = now;
    if (stage == voxa::media::PictureStage::Converted) m.converted = now;
  }
  void drawn(int slot, uint32_t stampMs) {
    const auto now = SteadyClock::now();
    const StartSink& camera = *cameras_[static_cast<size_t>(slot - 1)];
    const auto captured = camera.started() + std::chrono::milliseconds(stampMs);
    const auto sent = camera.sent(stampMs);
    std::lock_guard guard(lock_);
    if (!measuring_) return;
    const Moments& m = current_[static_cast<size_t>(slot - 1)];
    legs_[kTotal].push_back(ms(now - captured));
    if (!sent) return;
    legs_[sent->keyFrame ? kTotalKeyFrames : kTotalOthers].push_back(ms(now - captured));
    if (m.stampMs != stampMs) return;
    legs_[kToTransport].push_back(ms(sent->at - captured));
    legs_[kThroughTransport].push_back(ms(m.received - sent->at));
    legs_[kDecode].push_back(ms(m.decoded - m.received));
    legs_[kConvert].push_back(ms(m.converted - m.decoded));
    legs_[kToCanvas].push_back(ms(now - m.converted));
  }
  void measure(bool on) {
    std::lock_guard guard(lock_);
    measuring_ = on;
  }
  Percentiles leg(Leg which) const {
    std::lock_guard guard(lock_);
    return percentiles(legs_[which]);
  }

 private:
  struct Moments {
    uint32_t stampMs = 0;
    SteadyClock::time_point received, decoded, converted;
  };
  static double ms(SteadyClock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

  const std::vector<std::unique_ptr<StartSink>>& cameras_;
  mutable std::mutex lock_;
  std::array<Moments, 4> current_{};                 // per slot: the picture on its way; guarded by lock_
  std::array<std::vector<double>, kLegCount> legs_;  // guarded by lock_
  bool measuring_ = false;                           // guarded by lock_
};

int totalPictures(LoopPort& port, int streams) {
  int total = 0;
  for (int slot = 1; slot <= streams; ++slot) total += port.pictureCount(slot);
  return total;
}

// Frames the slots received (the recording thread counts every queued video frame).
uint32_t totalFrames(Player& player, int streams) {
  uint32_t total = 0;
  for (int slot = 1; slot <= streams; ++slot)
    total += player.channel(slot).recording().videoFrameCount.load();
  return total;
}

// Starts the slots and waits until each draws pictures, starting a slot again when its first
// attempt failed (the cameras may still be registering).
bool startStreaming(LoopPort& port, Player& player, int streams) {
  for (int attempt = 0; attempt < 3; ++attempt) {
    for (int slot = 1; slot <= streams; ++slot) {
      if (port.pictureCount(slot) == 0 && !player.channel(slot).running()) player.startChannel(slot);
    }
    const bool all = port.runUntil(
        player,
        [&] {
          for (int slot = 1; slot <= streams; ++slot) {
            if (port.pictureCount(slot) < 10) return false;
          }
          return true;
        },
        20s);
    if (all) return true;
  }
  for (int slot = 1; slot <= streams; ++slot) {
    std::fprintf(stderr, "slot%d: %s\n", slot, port.text(slot, voxa::app::SlotText::Status).c_str());
  }
  return false;
}

void stopStreaming(LoopPort& port, Player& player, int streams) {
  for (int slot = 1; slot <= streams; ++slot) player.stopChannel(slot);
  port.runUntil(
      player,
      [&] {
        for (int slot = 1; slot <= streams; ++slot) {
          if (player.channel(slot).running() || player.procedureRunning(slot)) return false;
        }
        return true;
      },
      20s);
}

struct CpuFigures {
  double msPerPicture = -1;
  double picturesPerSecond = 0;
  double framesPerSecond = 0;
};

// Measures the process's CPU per picture drawn while `streams` slots stream.
CpuFigures viewerCpu(LoopPort& port, Player& player, int streams) {
  CpuFigures figures;
  if (!startStreaming(port, player, streams)) return figures;
  port.runUntil(
      player, [] { return false; }, 2s);
  const int pictures0 = totalPictures(port, streams);
  const uint32_t frames0 = totalFrames(player, streams);
  const double cpu0 = cpuSeconds(RUSAGE_SELF);
  const auto wall0 = SteadyClock::now();
  port.runUntil(
      player, [] { return false; }, std::chrono::seconds(kSeconds));
  const double wall = std::chrono::duration<double>(SteadyClock::now() - wall0).count();
  const double cpu = cpuSeconds(RUSAGE_SELF) - cpu0;
  const int pictures = totalPictures(port, streams) - pictures0;
  figures.picturesPerSecond = pictures / wall;
  figures.framesPerSecond = (totalFrames(player, streams) - frames0) / wall;
  if (pictures > 0) figures.msPerPicture = cpu * 1000 / pictures;
  stopStreaming(port, player, streams);
  return figures;
}

}  // namespace

int main(int argc, char** argv) {
  // --latency: only the capture-to-canvas figures (quicker while looking into them).
  const bool latencyOnly = argc > 1 && std::string(argv[1]) == "--latency";
  const auto folder =
      std::filesystem::temp_directory_path() / ("voxa_live_bench_" + std::to_string(std::random_device()()));
  std::filesystem::create_directories(folder);
  const std::string file = (folder / "moving1080p30.h264").string();
  std::printf("making %d s of 1080p30 x264 with heavy motion...\n", kSeconds);
  std::fflush(stdout);
  if (runForCpu({"ffmpeg", "-v", "error", "-nostdin", "-y", "-f", "lavfi", "-i",
                 "testsrc2=s=1920x1080:r=30,noise=alls=20:allf=t+u,hue=H=2*PI*t/4", "-t",
                 std::to_string(kSeconds), "-c:v", "libx264", "-preset", "veryfast", "-profile:v", "main",
                 "-bf", "0",
                 // A camera's encoder: a key frame every 2 s and no others (x264 would add one at
                 // many a turn of the hue, 9 % of the pictures; a key frame takes about 2.5 times
                 // as long to decode as the others).
                 "-g", "60", "-sc_threshold", "0", "-b:v", "8M", "-maxrate", "10M",
                 // A smaller rate buffer keeps the first key frame within one device packet
                 // (512 KiB); with 16M it came out at about 690 KB and ended the stream each time
                 // the file came round.
                 "-bufsize", "4M", "-pix_fmt", "yuv420p", "-f", "h264", file}) < 0) {
    std::fprintf(stderr, "ffmpeg could not make the file\n");
    return 1;
  }
  const double mbits = std::filesystem::file_size(file) * 8.0 / kSeconds / 1e6;
  const int frames = kSeconds * kFps;
  const double decodeOnly = runForCpu({"ffmpeg", "-v", "error", "-nostdin", "-i", file, "-f", "null", "-"});
  const double decodeBgr =
      runForCpu({"ffmpeg", "-v", "error", "-nostdin", "-i", file, "-pix_fmt", "bgr24", "-f", "null", "-"});
  const double refDecode = decodeOnly * 1000 / frames, refBgr = decodeBgr * 1000 / frames;
  std::printf("file: 1920x1080, %d fps, %.1f Mbit/s, %d pictures\n", kFps, mbits, frames);
  std::printf("reference  ffmpeg -i file -f null -                 : %6.2f ms CPU per picture\n", refDecode);
  std::printf("reference  ffmpeg -i file -pix_fmt bgr24 -f null -  : %6.2f ms CPU per picture\n", refBgr);
  std::fflush(stdout);

  p2p::testing::TestServer server;
  if (P2P_Initialize(server.initString().c_str()) < 0) {
    std::fprintf(stderr, "transport initialisation failed\n");
    return 1;
  }
  int status = 0;
  if (!latencyOnly) {
    // Cameras: a devicesim process for the CPU figures, so its sending is not counted.
    const std::string codeFile = (folder / "code").string();
    std::ofstream(codeFile) << "benchcode\n";
    std::vector<std::string> args{DEVICESIM_PATH, "--init-string", server.initString()};
    voxa::settings::SettingsStore store(folder.string());
    auto settings = store.readAllSettings();
    for (int slot = 1; slot <= 4; ++slot) {
      const std::string did = "LIVE-" + std::to_string(slot);
      args.push_back("--device");
      args.push_back("did=" + did + ",secret=" + hex(server.addDevice(did)) + ",code-file=" + codeFile +
                     ",size=1920x1080,fps=" + std::to_string(kCpuPhaseFps) + ",audio=none,h264-file=" + file);
      settings[slot - 1].did = did;
      settings[slot - 1].password = "benchcode";
    }
    store.writeAllSettings(settings);
    p2p::testing::ChildProcess cameras(args);
    std::this_thread::sleep_for(1500ms);  // registration

    LoopPort port(LoopPort::Timers::ByClock);
    voxa::app::PlayerOptions options;
    options.settings = voxa::settings::SettingsStore(folder.string());
    Player player(port, options);
    player.initialize(std::nullopt);

    // One stream: the video area is one cell's size, so its picture lands at 533x302 too.
    player.canvas().resize(533, 302);
    const CpuFigures one = viewerCpu(port, player, 1);
    player.canvas().resize(voxa::media::kVideoAreaWidth, voxa::media::kVideoAreaHeight);
    const CpuFigures four = viewerCpu(port, player, 4);
    for (const auto& [streams, f] : {std::pair{1, one}, {4, four}}) {
      std::printf(
          "viewer, %d stream%s: %6.2f ms CPU per picture = %.2f x decode-only, %.2f x decode+BGR"
          " (%.1f pictures/s drawn of %.1f frames/s received, cameras at %d fps)\n",
          streams, streams == 1 ? " " : "s", f.msPerPicture, f.msPerPicture / refDecode,
          f.msPerPicture / refBgr, f.picturesPerSecond, f.framesPerSecond, kCpuPhaseFps);
    }
    std::fflush(stdout);
    player.shutdown();
    port.pump(player);
    if (one.msPerPicture < 0 || four.msPerPicture < 0) status = 1;
  }

  // Latency: cameras in this process, their clock start noted, the canvas's draws observed.
  for (int streams : {1, 4}) {
    if (status != 0) break;
    std::vector<std::unique_ptr<StartSink>> sinks;
    std::vector<std::unique_ptr<voxa::devicesim::SimulatedDevice>> cameras;
    const auto settingsFolder = folder / ("latency" + std::to_string(streams));
    voxa::settings::SettingsStore store(settingsFolder.string());
    auto settings = store.readAllSettings();
    for (int slot = 1; slot <= streams; ++slot) {
      voxa::devicesim::DeviceSettings s;
      s.did = "LAT" + std::to_string(streams) + "-" + std::to_string(slot);
      s.secret = server.addDevice(s.did);
      s.securityCode = "benchcode";
      s.size = {1920, 1080};
      s.fps = kFps;
      s.h264File = file;
      s.audio = voxa::devicesim::AudioCoding::None;
      sinks.push_back(std::make_unique<StartSink>());
      cameras.push_back(std::make_unique<voxa::devicesim::SimulatedDevice>(s, *sinks.back()));
      std::string error;
      if (cameras.back()->start(&error) != 0) {
        std::fprintf(stderr, "camera: %s\n", error.c_str());
        status = 1;
      }
      settings[slot - 1].did = s.did;
      settings[slot - 1].password = "benchcode";
    }
    store.writeAllSettings(settings);
    if (status != 0) break;

    StageTimes times(sinks);
    LoopPort port(LoopPort::Timers::ByClock);
    voxa::app::PlayerOptions options;
    options.settings = voxa::settings::SettingsStore(settingsFolder.string());
    options.pictureStages = [&](int slot, voxa::media::PictureStage stage, uint32_t stampMs) {
      times.passed(slot, stage, stampMs);
    };
    Player player(port, options);
    player.canvas().setChangeListener([&](int slot, uint32_t stampMs) {
      if (slot >= 1 && stampMs != 0) times.drawn(slot, stampMs);
    });
    player.initialize(std::nullopt);
    if (!startStreaming(port, player, streams)) {
      status = 1;
      break;
    }
    port.runUntil(
        player, [] { return false; }, 2s);
    const int pictures0 = totalPictures(port, streams);
    const uint32_t frames0 = totalFrames(player, streams);
    uint64_t sent0 = 0;
    for (const auto& sink : sinks) sent0 += sink->sentCount();
    const double cpu0 = cpuSeconds(RUSAGE_SELF);
    const auto wall0 = SteadyClock::now();
    times.measure(true);
    port.runUntil(
        player, [] { return false; }, std::chrono::seconds(kSeconds));
    times.measure(false);
    const double wall = std::chrono::duration<double>(SteadyClock::now() - wall0).count();
    const double cpu = cpuSeconds(RUSAGE_SELF) - cpu0;
    const Percentiles p = times.leg(StageTimes::kTotal);
    const int drawn = totalPictures(port, streams) - pictures0;
    const uint32_t received = totalFrames(player, streams) - frames0;
    uint64_t sent = 0;
    for (const auto& sink : sinks) sent += sink->sentCount();
    sent -= sent0;
    std::printf(
        "capture-to-canvas, %d stream%s at %d fps: p50 %.1f ms, p95 %.1f ms (%zu pictures; %d drawn of %u "
        "received of %llu sent in %.1f s; process CPU %.0f %% of a core)\n",
        streams, streams == 1 ? " " : "s", kFps, p.p50, p.p95, p.count, drawn, received,
        static_cast<unsigned long long>(sent), wall, cpu * 100 / wall);
    const std::pair<StageTimes::Leg, const char*> legs[] = {
        {StageTimes::kTotalKeyFrames, "key frames, capture -> canvas"},
        {StageTimes::kTotalOthers, "other pictures, capture -> canvas"},
        {StageTimes::kToTransport, "capture -> written into the transport"},
        {StageTimes::kThroughTransport, "written -> read whole by the data reader"},
        {StageTimes::kDecode, "read -> decoded"},
        {StageTimes::kConvert, "decoded -> converted and scaled"},
        {StageTimes::kToCanvas, "converted -> taken by the canvas"}};
    for (const auto& [leg, name] : legs) {
      const Percentiles part = times.leg(leg);
      std::printf("    %-42s p50 %6.2f ms, p95 %6.2f ms (%zu)\n", name, part.p50, part.p95, part.count);
    }
    std::fflush(stdout);
    player.shutdown();
    port.pump(player);
    if (p.count == 0) status = 1;
  }
  P2P_DeInitialize();
  std::error_code ignored;
  std::filesystem::remove_all(folder, ignored);
  return status;
}
