// voxacam: serves RTSP cameras, webcams and video files as cameras on the P2P transport.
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

#include "device/event_sink.h"
#include "device/program_signals.h"
#include "p2p/p2p_api.h"
#include "voxacam/camera_gateway.h"
#include "voxacam/gateway_config.h"

// Turns the arguments into a configuration, then runs one gateway per camera until a stop is
// requested. Help and check exit with 0 before the transport is initialised, a configuration
// without a value exits with 2, and a refused initialisation string with 1. The gateways keep
// references to their camera entries and to the sink, so both are created before them and outlive
// them.
int main(int argc, char** argv) {
  using namespace voxa::voxacam;
  const std::vector<std::string> args(argv + 1, argv + argc);
  const CommandLine commandLine = parseCommandLine(args, voxa::device::nextStdinLine);
  if (commandLine.help) {
    std::cout << usageText();
    return 0;
  }
  if (!commandLine.config.value) {
    std::cerr << "voxacam: " << commandLine.config.error << "\n";
    return 2;
  }
  const GatewayConfig& config = *commandLine.config.value;
  if (commandLine.check) {
    std::cout << describe(config);
    return 0;
  }
  if (const int32_t rc = P2P_Initialize(config.initString.c_str()); rc < 0) {
    std::cerr << "voxacam: the transport refused the initialisation string (" << rc << ")\n";
    return 1;
  }
  // FFmpeg's own messages can quote a source's address; the program says what failed itself.
  av_log_set_level(AV_LOG_FATAL);
  voxa::device::installStopSignals();

  voxa::device::StdoutEventSink sink;
  std::vector<std::unique_ptr<CameraGateway>> gateways;
  for (const CameraConfig& camera : config.cameras) {
    gateways.push_back(std::make_unique<CameraGateway>(camera, sink));
    gateways.back()->start();
  }
  while (!voxa::device::stopRequested()) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  // The gateways end while the transport is still initialised, since their sessions run on it;
  // P2P_DeInitialize comes last.
  for (auto& gateway : gateways) gateway->stop();
  gateways.clear();
  P2P_DeInitialize();
  return 0;
}
