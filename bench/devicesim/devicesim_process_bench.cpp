// Prints the CPU the devicesim program uses per stream, transport included: the program runs as a
// child process registered with an in-process rendezvous server, and in-process viewers log in,
// start the stream and read it. The child's CPU time comes from the operating system when it ends.
#include <sys/resource.h>

#include <atomic>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "p2p/testing/child_process.h"
#include "p2p/testing/test_server.h"
#include "scripted_viewer.h"

namespace {

using voxa::devicesim::testing::Millis;
using voxa::devicesim::testing::ScriptedViewer;

// The size stays text because it goes both into the device's DID and into its command-line
// description.
struct Config {
  const char* name;
  int devices;
  const char* size;
  int fps;
};

// RUSAGE_CHILDREN covers only children that have ended and been waited for, so a running child
// adds nothing yet. User and system time are summed.
double childCpuSeconds() {
  rusage usage{};
  getrusage(RUSAGE_CHILDREN, &usage);
  return usage.ru_utime.tv_sec + usage.ru_stime.tv_sec +
         (usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

// Runs one child with config.devices cameras and one viewer thread per camera. The CPU figure is
// the growth of childCpuSeconds across the child's whole life, so no other child may be reaped
// meanwhile.
void run(p2p::testing::TestServer& server, const std::string& codeFile, const Config& config,
         double seconds) {
  // The child is given 1.5 s more than the viewers read for, 9.5 s for a run of 8 s, and then ends
  // by itself.
  std::vector<std::string> argv = {DEVICESIM_EXECUTABLE, "--init-string", server.initString(), "--duration",
                                   std::to_string(seconds + 1.5)};
  std::vector<std::string> dids;
  for (int i = 0; i < config.devices; ++i) {
    dids.push_back("BENCH-" + std::to_string(i + 1) + "-" + config.size);
    // Turns the size's x into a capital, so that the DID reads BENCH-1-640X360.
    for (char& c : dids.back()) c = c == 'x' ? 'X' : c;
    server.addDevice(dids.back());
    argv.push_back("--device");
    argv.push_back("did=" + dids.back() + ",secret-file=" + server.secretsFile() + ",code-file=" + codeFile +
                   ",size=" + config.size + ",fps=" + std::to_string(config.fps) +
                   ",keyint=" + std::to_string(2 * config.fps));
  }
  // Children of earlier configurations are already in this total, hence the subtraction after the
  // run.
  const double cpuBefore = childCpuSeconds();
  p2p::testing::ChildProcess child(argv);
  for (int i = 0; i < config.devices; ++i) child.readLine(5000);  // one "registered" line each
  std::atomic<bool> stop{false};
  std::atomic<uint64_t> frames{0}, bytes{0};
  std::vector<std::thread> viewers;
  for (const std::string& did : dids) {
    // The DID is copied because the loop variable is gone before the thread ends. What is captured
    // by reference outlives the join below.
    viewers.emplace_back([&, did] {
      ScriptedViewer viewer;
      // A viewer that fails here adds no frames, yet the averages still divide by config.devices,
      // so a failure shows as a lower frame rate.
      if (!viewer.connect(did, "bench-code") || !viewer.login("bench-code").accepted) return;
      viewer.startStream();
      while (!stop.load()) {
        // The 200 ms limit also bounds how long a viewer without traffic takes to notice the stop
        // flag.
        const auto packet = viewer.receive(voxa::protocol::kDataChannel, Millis(200));
        if (packet.status != voxa::protocol::ReceiveStatus::Packet) continue;
        bytes += packet.body.size();
        if (packet.type == voxa::protocol::PKT_VIDEO) ++frames;
      }
    });
  }
  std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
  stop.store(true);
  for (auto& viewer : viewers) viewer.join();
  while (child.readLine(200)) {
  }
  // The child has to be reaped before its CPU time is read; otherwise the difference would miss
  // it.
  child.wait(10000);
  const double cpu = childCpuSeconds() - cpuBefore;
  // Charged to the streaming time alone: start-up and the idle second count against the stream.
  std::printf(
      "%-22s devicesim CPU %5.2f s for %4.1f s of streaming = %5.1f %% of one core, %5.1f %% per stream; "
      "received %5.1f fps and %4.0f kbit/s per stream\n",
      config.name, cpu, seconds, 100 * cpu / seconds, 100 * cpu / seconds / config.devices,
      frames / seconds / config.devices, bytes * 8 / seconds / 1000 / config.devices);
}

}  // namespace

int main(int argc, char** argv) {
  const double seconds = argc > 1 ? std::stod(argv[1]) : 8.0;
  p2p::testing::TestServer server;
  // The file holds the same code the viewers log in with, and each device is pointed to it through
  // code-file.
  const auto codeFile = std::filesystem::temp_directory_path() / "devicesim_bench_code";
  std::ofstream(codeFile) << "bench-code\n";
  if (P2P_Initialize(server.initString().c_str()) != 0) {
    std::printf("transport did not initialise\n");
    return 1;
  }
  const Config configs[] = {
      {"1 x 640x360@25", 1, "640x360", 25},     {"1 x 1280x720@25", 1, "1280x720", 25},
      {"1 x 1920x1080@30", 1, "1920x1080", 30}, {"4 x 640x360@25 (demo)", 4, "640x360", 25},
      {"4 x 1280x720@25", 4, "1280x720", 25},
  };
  std::printf("devicesim program, transport included (viewers in the benchmark process)\n");
  // The configurations run strictly one after another, as childCpuSeconds cannot tell two children
  // apart.
  for (const Config& config : configs) run(server, codeFile.string(), config, seconds);
  P2P_DeInitialize();
  std::filesystem::remove(codeFile);
  return 0;
}
