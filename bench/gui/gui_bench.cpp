// Four cameras streaming 1280x720 at 25 fps into the window (on the display when there is one,
// else offscreen), from a devicesim process looping a clip of moving, detailed content (a Mandelbrot zoom
// encoded with x264), so the cameras' encoding is not counted. Prints the viewer process's CPU
// and, per cell, the frames received next to the pictures drawn and the pictures shown on screen.
#include <sys/resource.h>

#include <QApplication>
#include <QElapsedTimer>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <thread>

#include "app/gui/main_window.h"
#include "app/gui/video_area.h"
#include "bench_support.h"
#include "p2p/p2p_api.h"
#include "p2p/testing/test_server.h"

namespace {

using namespace std::chrono_literals;

using voxa::bench::cpuSeconds;

using voxa::bench::hex;

// Runs the Qt event loop on the calling thread until the condition holds or the time is up. The
// condition is tested first, so one that already holds returns true without handling events. With
// a condition that stays false it serves as a timed wait that keeps the window alive.
bool processUntil(const std::function<bool()>& done, std::chrono::milliseconds timeout) {
  QElapsedTimer clock;
  clock.start();
  while (!done()) {
    if (clock.elapsed() > timeout.count()) return false;
    QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
    // Keeps the wait from spinning, which would otherwise show up in the measured CPU.
    std::this_thread::sleep_for(2ms);
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  namespace fs = std::filesystem;
  // A real display when there is one (e.g. under xvfb-run), else the offscreen platform.
  if (std::getenv("QT_QPA_PLATFORM") == nullptr && std::getenv("DISPLAY") == nullptr &&
      std::getenv("WAYLAND_DISPLAY") == nullptr) {
    // Has to happen before the QApplication is constructed, because Qt picks its platform plugin
    // there.
    setenv("QT_QPA_PLATFORM", "offscreen", 1);
  }
  const fs::path folder =
      fs::temp_directory_path() / ("voxa_gui_bench_" + std::to_string(std::random_device()()));
  fs::create_directories(folder);
  const std::string clip = (folder / "clip.h264").string();
  // 8 s at 25 fps make 200 pictures, with a key frame at least every 50 pictures (2 s) and no
  // B-frames. The path is quoted because the command goes through the shell.
  const std::string encode =
      "ffmpeg -loglevel error -y -f lavfi -i mandelbrot=size=1280x720:rate=25 -t 8 "
      "-c:v libx264 -preset veryfast -x264-params keyint=50:bframes=0 -pix_fmt yuv420p "
      "-f h264 '" +
      clip + "'";
  if (std::system(encode.c_str()) != 0) {
    std::fprintf(stderr, "could not encode the clip with ffmpeg\n");
    return 1;
  }
  p2p::testing::TestServer server;
  const std::string codeFile = (folder / "code").string();
  std::ofstream(codeFile) << "benchcode\n";
  std::vector<std::string> args{DEVICESIM_PATH, "--init-string", server.initString()};
  // The window later opens its own store on the same folder, so the four slots have to be written
  // before it is created.
  voxa::settings::SettingsStore store(folder.string());
  auto settings = store.readAllSettings();
  // Slots count from 1 and the settings array from 0. Each slot gets the DID its camera is started
  // with and the code stored in the code file.
  for (int slot = 1; slot <= 4; ++slot) {
    const std::string did = "GUIBENCH-" + std::to_string(slot);
    args.push_back("--device");
    args.push_back("did=" + did + ",secret=" + hex(server.addDevice(did)) + ",code-file=" + codeFile +
                   ",h264-file=" + clip + ",fps=25,audio=none");
    settings[slot - 1].did = did;
    settings[slot - 1].password = "benchcode";
  }
  store.writeAllSettings(settings);
  p2p::testing::ChildProcess cameras(args);
  std::this_thread::sleep_for(1500ms);  // registration
  if (P2P_Initialize(server.initString().c_str()) < 0) {
    std::fprintf(stderr, "transport initialisation failed\n");
    return 1;
  }
  // The inner block destroys the window and the application before P2P_DeInitialize, so the player
  // does not outlive the transport it uses.
  int status = 0;
  {
    QApplication app(argc, argv);
    voxa::gui::MainWindowOptions options;
    options.settings = voxa::settings::SettingsStore(folder.string());
    voxa::gui::MainWindow window(options);
    window.show();
    voxa::gui::VideoArea& area = window.videoArea();
    window.player().startAll();
    // Measuring starts only once each of the four cells has shown a picture; if that takes over 30
    // s, the exit status becomes 1.
    const bool streaming = processUntil(
        [&] {
          for (int slot = 1; slot <= 4; ++slot) {
            if (area.picturesShown(slot) == 0) return false;
          }
          return true;
        },
        30s);
    if (!streaming) {
      std::fprintf(stderr, "not all four cells got pictures\n");
      status = 1;
    } else {
      // Lets the streams settle for 2 s, so that connecting and the first pictures stay out of the
      // figures.
      processUntil([] { return false; }, 2s);
      // The counters run from the start of the stream, so their values at this point are
      // subtracted at the end.
      std::array<uint64_t, 4> received{}, drawn{}, shown{};
      for (int slot = 1; slot <= 4; ++slot) {
        received[slot - 1] = window.player().channel(slot).recording().videoFrameCount.load();
        drawn[slot - 1] = area.picturesDrawn(slot);
        shown[slot - 1] = area.picturesShown(slot);
      }
      const double cpuBefore = cpuSeconds();
      const auto wallBefore = std::chrono::steady_clock::now();
      // Events must keep being handled during the measurement, because the window is painted from
      // this thread.
      processUntil([] { return false; }, 10s);
      // The real elapsed time is used since the wait overshoots its 10 s slightly.
      const double wall =
          std::chrono::duration<double>(std::chrono::steady_clock::now() - wallBefore).count();
      const double cpu = cpuSeconds() - cpuBefore;
      std::printf(
          "four cells 1280x720 at 25 fps in the window (%s): viewer CPU %.1f %% of one core (%u cores)\n",
          QApplication::platformName().toUtf8().constData(), 100.0 * cpu / wall,
          std::thread::hardware_concurrency());
      for (int slot = 1; slot <= 4; ++slot) {
        // For example, 250 new frames in 10.0 s give 25.0 per second.
        const auto perSecond = [wall](uint64_t now, uint64_t before) { return (now - before) / wall; };
        std::printf(
            "  cell %d: received %.1f frames/s | drawn %.1f pictures/s | shown %.1f pictures/s\n", slot,
            perSecond(window.player().channel(slot).recording().videoFrameCount.load(), received[slot - 1]),
            perSecond(area.picturesDrawn(slot), drawn[slot - 1]),
            perSecond(area.picturesShown(slot), shown[slot - 1]));
      }
    }
    window.close();
  }
  P2P_DeInitialize();
  std::error_code ignored;
  // The error_code form does not throw, so a folder that cannot be removed leaves the exit status
  // as it is.
  fs::remove_all(folder, ignored);
  return status;
}
