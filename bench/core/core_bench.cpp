// Four slots streaming 720p at 25 fps from a devicesim process (so the cameras' encoding is not
// counted): prints the viewer process's CPU while all four stream, and the time from startChannel
// to the first decoded picture (median of 20 starts).
#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <random>
#include <thread>
#include <vector>

#include "app/player.h"
#include "bench_support.h"
#include "noting_port.h"
#include "p2p/p2p_api.h"
#include "p2p/testing/test_server.h"
#include "settings/settings_store.h"

namespace {

using namespace std::chrono_literals;
using LoopPort = voxa::testing::NotingPort;  // notes pictures and slot texts
using voxa::app::Player;

using voxa::bench::cpuSeconds;

using voxa::bench::hex;

// The player's events and timers are delivered only while the port is pumped, so every wait on the
// player goes through here and not through a plain sleep.
bool waitFor(LoopPort& port, Player& player, const std::function<bool()>& done,
             std::chrono::milliseconds timeout) {
  return port.runUntil(player, done, timeout);
}

}  // namespace

int main() {
  // The random suffix keeps runs at the same time out of each other's folder.
  const auto folder =
      std::filesystem::temp_directory_path() / ("voxa_core_bench_" + std::to_string(std::random_device()()));
  std::filesystem::create_directories(folder);
  p2p::testing::TestServer server;
  const std::string codeFile = (folder / "code").string();
  // The temporary stream closes at the end of this statement, so the code is on disk before the
  // camera process starts.
  std::ofstream(codeFile) << "benchcode\n";

  std::vector<std::string> args{DEVICESIM_PATH, "--init-string", server.initString()};
  voxa::settings::SettingsStore store(folder.string());
  auto settings = store.readAllSettings();
  for (int slot = 1; slot <= 4; ++slot) {
    const std::string did = "BENCH-" + std::to_string(slot);
    args.push_back("--device");
    // The secret given to the camera is the one the server returned for the same device id, and
    // the password stored below equals the code file's text. Slot 3 becomes BENCH-3 in
    // settings[2].
    args.push_back("did=" + did + ",secret=" + hex(server.addDevice(did)) + ",code-file=" + codeFile +
                   ",size=1280x720,fps=25");
    settings[slot - 1].did = did;
    settings[slot - 1].password = "benchcode";
  }
  // Must be written before the player is built, which gets a store on the same folder.
  store.writeAllSettings(settings);
  p2p::testing::ChildProcess cameras(args);
  std::this_thread::sleep_for(1500ms);  // registration

  // The transport is brought up here, so the player is initialised without an init string and
  // leaves it running; main ends it after the player is gone.
  if (P2P_Initialize(server.initString().c_str()) < 0) {
    std::fprintf(stderr, "transport initialisation failed\n");
    return 1;
  }
  int status = 0;
  {
    // Declared before the player and so destroyed after it, as the player still uses the port
    // while shutting down.
    LoopPort port(LoopPort::Timers::ByClock);
    voxa::app::PlayerOptions options;
    options.settings = voxa::settings::SettingsStore(folder.string());
    Player player(port, options);
    player.initialize(std::nullopt);

    // Start latency: slot 1 alone, 20 times.
    std::vector<double> latencies;
    for (int round = 0; round < 20 && status == 0; ++round) {
      // Picture counts run on from round to round, so a new picture shows as a rise above this
      // value.
      const int before = port.pictureCount(1);
      const auto started = std::chrono::steady_clock::now();
      player.startChannel(1);
      if (!waitFor(
              port, player, [&] { return port.pictureCount(1) > before; }, 20s)) {
        std::fprintf(stderr, "no picture: %s\n", port.text(1, voxa::app::SlotText::Status).c_str());
        status = 1;
        break;
      }
      latencies.push_back(
          std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - started).count());
      player.stopChannel(1);
      // A start is refused until the slot is idle again, so the stop procedure has to end before
      // the next round.
      waitFor(
          port, player, [&] { return !player.procedureRunning(1); }, 10s);
    }
    if (!latencies.empty()) {
      // Sorted for the median: with 20 starts it is the element at index 10, the upper of the two
      // middle values.
      std::sort(latencies.begin(), latencies.end());
      std::printf(
          "startChannel to first decoded picture: median %.1f ms, min %.1f ms, max %.1f ms (%zu starts)\n",
          latencies[latencies.size() / 2], latencies.front(), latencies.back(), latencies.size());
    }

    // CPU with four slots streaming 720p25.
    for (int slot = 1; slot <= 4; ++slot) player.startChannel(slot);
    waitFor(
        port, player,
        [&] {
          for (int slot = 1; slot <= 4; ++slot) {
            if (port.pictureCount(slot) == 0) return false;
          }
          return true;
        },
        30s);
    // The condition is never true, so this pumps for the full 2 s and keeps start-up work out of
    // the figures.
    waitFor(
        port, player, [] { return false; }, 2s);
    int picturesBefore = 0;
    for (int slot = 1; slot <= 4; ++slot) picturesBefore += port.pictureCount(slot);
    const double cpuBefore = cpuSeconds();
    const auto wallBefore = std::chrono::steady_clock::now();
    waitFor(
        port, player, [] { return false; }, 10s);
    // The measured time is used, not the nominal 10 s, because the wait can overrun its deadline a
    // little.
    const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - wallBefore).count();
    const double cpu = cpuSeconds() - cpuBefore;
    int picturesAfter = 0;
    for (int slot = 1; slot <= 4; ++slot) picturesAfter += port.pictureCount(slot);
    // CPU time over wall time: 6.5 s of CPU in 10 s prints 65.0 %, and several busy threads can
    // exceed 100 %. With no picture lost the rate is 4 x 25 = 100 per second.
    std::printf("four slots 1280x720 at 25 fps: viewer CPU %.1f %% of one core, %.1f pictures/s decoded\n",
                100.0 * cpu / wall, (picturesAfter - picturesBefore) / wall);
    for (int slot = 1; slot <= 4; ++slot) {
      std::printf("  slot%d %s | %s\n", slot, port.text(slot, voxa::app::SlotText::Status).c_str(),
                  port.text(slot, voxa::app::SlotText::Statistics).c_str());
    }
    player.shutdown();
  }
  P2P_DeInitialize();
  std::error_code ignored;
  // The error_code form does not throw, so a failed clean-up cannot change the exit status.
  std::filesystem::remove_all(folder, ignored);
  return status;
}
