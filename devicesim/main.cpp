// devicesim: simulated cameras for the demo and for runs by hand.
#include <chrono>
#include <iostream>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

extern "C" {
#include <libavutil/log.h>
}

#include "device/program_signals.h"
#include "devicesim/settings.h"
#include "devicesim/simulated_device.h"
#include "p2p/p2p_api.h"

// Returns 2 for a bad command line, 1 when the transport or a device fails to start, and 0 after
// the help text or a normal end.
int main(int argc, char** argv) {
  using namespace voxa::devicesim;
  const std::vector<std::string> args(argv + 1, argv + argc);
  const CommandLine commandLine = parseCommandLine(args, voxa::device::nextStdinLine);
  if (commandLine.help) {
    std::cout << usageText();
    return 0;
  }
  if (!commandLine.settings.value) {
    std::cerr << "devicesim: " << commandLine.settings.error << "\n";
    return 2;
  }
  const ProgramSettings& program = *commandLine.settings.value;
  // Has to succeed before the first device, since start() needs an initialised transport; on
  // failure there is nothing to undo yet.
  if (const int32_t rc = P2P_Initialize(program.initString.c_str()); rc < 0) {
    std::cerr << "devicesim: the transport refused the initialisation string (" << rc << ")\n";
    return 1;
  }
  av_log_set_level(AV_LOG_ERROR);  // keep standard output to the event lines
  voxa::device::installStopSignals();

  StdoutEventSink sink;
  std::vector<std::unique_ptr<SimulatedDevice>> devices;
  int status = 0;
  for (const DeviceSettings& settings : program.devices) {
    auto device = std::make_unique<SimulatedDevice>(settings, sink);
    std::string error;
    if (device->start(&error) < 0) {
      std::cerr << "devicesim: " << error << "\n";
      status = 1;
      // Leaves only the loop: devices already started are still stopped below, and the non-zero
      // status skips the wait.
      break;
    }
    devices.push_back(std::move(device));
  }
  // With a duration of 0 the loop ignores this deadline and waits for a stop signal alone.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(program.durationS);
  while (status == 0 && !voxa::device::stopRequested() &&
         (program.durationS <= 0 || std::chrono::steady_clock::now() < deadline)) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  for (auto& device : devices) device->stop();
  // The devices go before the transport closes and before sink, which they use and which must
  // outlive them.
  devices.clear();
  P2P_DeInitialize();
  return status;
}
