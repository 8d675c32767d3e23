#include "voxacam/gateway_config.h"

#include <cctype>
#include <fstream>
#include <memory>
#include <set>
#include <sstream>

#include "device/camera_line.h"

namespace voxa::voxacam {
namespace {

using device::parseFailure;
using device::parseInteger;

std::string trim(const std::string& text) {
  size_t begin = 0;
  size_t end = text.size();
  while (begin < end && std::isspace(static_cast<unsigned char>(text[begin]))) ++begin;
  while (end > begin && std::isspace(static_cast<unsigned char>(text[end - 1]))) --end;
  return text.substr(begin, end - begin);
}

bool hasControlOrSpace(const std::string& text) {
  for (char c : text) {
    if (std::iscntrl(static_cast<unsigned char>(c)) || c == ' ') return true;
  }
  return false;
}

bool isV4l2Device(const std::string& path) {
  const std::string prefix = "/dev/video";
  if (path.rfind(prefix, 0) != 0 || path.size() == prefix.size()) return false;
  for (size_t i = prefix.size(); i < path.size(); ++i) {
    if (!std::isdigit(static_cast<unsigned char>(path[i]))) return false;
  }
  return true;
}

// "" or why `source` cannot be served. Only RTSP addresses, V4L2 devices and plain files: nothing
// that names another of FFmpeg's protocols, and no credentials in the address (they would show in
// `ps` and in logs).
std::string applySource(CameraConfig& camera, const std::string& source) {
  if (source.empty()) return "source: expects rtsp://HOST[:PORT]/PATH, /dev/videoN or a file path";
  if (hasControlOrSpace(source)) return "source: spaces and control characters are not allowed";
  if (source.rfind("rtsp://", 0) == 0 || source.rfind("rtsps://", 0) == 0) {
    const size_t hostStart = source.find("//") + 2;
    const size_t hostEnd = source.find('/', hostStart);
    const std::string authority = source.substr(hostStart, hostEnd - hostStart);
    if (authority.find('@') != std::string::npos)
      return "source: put the user name and password in credentials-file=, not in the address";
    if (authority.empty()) return "source: the RTSP address names no host";
    camera.kind = SourceKind::kRtsp;
  } else if (isV4l2Device(source)) {
    camera.kind = SourceKind::kV4l2;
  } else if (source.find("://") != std::string::npos || source.find(':') != std::string::npos) {
    return "source: expects rtsp://HOST[:PORT]/PATH, /dev/videoN or a file path";
  } else {
    // Opened, not read: a recording can be far larger than memory.
    if (!std::ifstream(source, std::ios::binary)) return "source: cannot read " + source;
    camera.kind = SourceKind::kFile;
  }
  camera.source = source;
  return "";
}

std::string applyCredentials(CameraConfig& camera, const std::string& path, const LineSource& stdinLine) {
  auto line = device::readFirstLine(path, stdinLine);
  if (!line.value) return "credentials-file: " + line.error;
  const size_t colon = line.value->find(':');
  if (colon == std::string::npos || colon == 0)
    return "credentials-file: expects user:password on its first line";
  camera.user = line.value->substr(0, colon);
  camera.password = line.value->substr(colon + 1);
  camera.credentialsFile = path;
  return "";
}

struct CameraReader {
  // Viewers enable pan/tilt by the identity's prefix; a relayed camera cannot move.
  CameraReader() {
    common.camera = &camera;
    camera.identity = "VOXACAM";
  }
  CameraReader(const CameraReader&) = delete;
  CameraReader& operator=(const CameraReader&) = delete;
  CameraConfig camera;
  device::CameraSpecReader common;
  bool haveSource = false;

  std::string apply(const std::string& key, const std::optional<std::string>& value,
                    const LineSource& stdinLine) {
    if (auto error = common.apply(key, value, stdinLine)) return *error;
    const std::string v = value.value_or("");
    if (key == "source") {
      haveSource = true;
      return applySource(camera, v);
    }
    if (key == "credentials-file") return applyCredentials(camera, v, stdinLine);
    if (key == "transport") {
      if (v == "tcp") {
        camera.transport = RtspTransport::kTcp;
      } else if (v == "udp") {
        camera.transport = RtspTransport::kUdp;
      } else {
        return "transport: expects tcp or udp";
      }
      return "";
    }
    if (key == "max-kbps") {
      const auto kbps = parseInteger(v, 64, 100000);
      if (!kbps) return "max-kbps: expects a whole number of kbit/s from 64 to 100000";
      camera.maxBitrate = static_cast<uint32_t>(*kbps) * 1000;
      return "";
    }
    return "unknown setting '" + key + "'";
  }

  std::string finish(const std::string& where) {
    if (std::string error = common.finish(where); !error.empty()) return error;
    if (!haveSource) return where + " " + camera.did + ": source= is required";
    if (!camera.credentialsFile.empty() && camera.kind != SourceKind::kRtsp)
      return where + " " + camera.did + ": credentials-file= is for RTSP sources";
    if (camera.name.empty()) camera.name = camera.did;
    return "";
  }
};

std::string checkUnique(const std::vector<CameraConfig>& cameras) {
  std::set<std::string> dids;
  for (const CameraConfig& camera : cameras) {
    if (!dids.insert(camera.did).second) return "DID " + camera.did + " is served twice";
  }
  return "";
}

}  // namespace

Parsed<CameraConfig> parseCameraLine(const std::string& line, const LineSource& stdinLine) {
  CameraReader reader;
  for (const auto& [key, value] : device::splitSpec(line)) {
    if (std::string error = reader.apply(key, value, stdinLine); !error.empty())
      return parseFailure<CameraConfig>("--camera: " + error);
  }
  if (std::string error = reader.finish("--camera"); !error.empty()) return parseFailure<CameraConfig>(error);
  return {std::move(reader.camera), {}};
}

Parsed<GatewayConfig> parseConfigFile(const std::string& path, const LineSource& stdinLine) {
  const auto content = device::readWholeFile(path);
  if (!content) return parseFailure<GatewayConfig>("--config: cannot read " + path);
  GatewayConfig config;
  std::unique_ptr<CameraReader> reader;
  std::string where;
  auto close = [&]() -> std::string {
    if (!reader) return "";
    if (std::string error = reader->finish(where); !error.empty()) return error;
    config.cameras.push_back(std::move(reader->camera));
    reader.reset();
    return "";
  };
  std::istringstream in(*content);
  int number = 0;
  for (std::string line; std::getline(in, line);) {
    ++number;
    const std::string at = path + ":" + std::to_string(number) + ": ";
    if (const auto hash = line.find('#'); hash != std::string::npos) line.resize(hash);
    line = trim(line);
    if (line.empty()) continue;
    if (line.front() == '[') {
      if (line.back() != ']' || line.rfind("[camera ", 0) != 0)
        return parseFailure<GatewayConfig>(at + "expects a section [camera NAME]");
      if (std::string error = close(); !error.empty()) return parseFailure<GatewayConfig>(error);
      reader = std::make_unique<CameraReader>();
      reader->camera.name = trim(line.substr(8, line.size() - 9));
      where = path + " [camera " + reader->camera.name + "]";
      continue;
    }
    const auto eq = line.find('=');
    if (eq == std::string::npos) return parseFailure<GatewayConfig>(at + "expects key = value");
    const std::string key = trim(line.substr(0, eq));
    const std::string value = trim(line.substr(eq + 1));
    if (!reader) {
      if (key != "init-string-file") return parseFailure<GatewayConfig>(at + "unknown setting '" + key + "'");
      const auto initString = device::readFirstLine(value, nullptr).value;
      if (!initString) return parseFailure<GatewayConfig>(at + "init-string-file: cannot read " + value);
      config.initString = *initString;
      continue;
    }
    if (std::string error = reader->apply(key, value, stdinLine); !error.empty())
      return parseFailure<GatewayConfig>(at + error);
  }
  if (std::string error = close(); !error.empty()) return parseFailure<GatewayConfig>(error);
  return {std::move(config), {}};
}

CommandLine parseCommandLine(const std::vector<std::string>& args, const LineSource& stdinLine) {
  CommandLine result;
  GatewayConfig config;
  auto failWith = [&](std::string message) {
    result.config = parseFailure<GatewayConfig>(std::move(message));
    return result;
  };
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& arg = args[i];
    if (arg == "--help" || arg == "-h") {
      result.help = true;
      return result;
    }
    if (arg == "--check") {
      result.check = true;
      continue;
    }
    const bool takesValue =
        arg == "--config" || arg == "--camera" || arg == "--init-string" || arg == "--init-string-file";
    if (!takesValue) return failWith("unknown option '" + arg + "' (see --help)");
    if (i + 1 >= args.size()) return failWith(arg + ": missing value");
    const std::string& value = args[++i];
    if (arg == "--config") {
      auto file = parseConfigFile(value, stdinLine);
      if (!file.value) return failWith(file.error);
      if (!file.value->initString.empty()) config.initString = file.value->initString;
      for (auto& camera : file.value->cameras) config.cameras.push_back(std::move(camera));
    } else if (arg == "--camera") {
      auto camera = parseCameraLine(value, stdinLine);
      if (!camera.value) return failWith(camera.error);
      config.cameras.push_back(std::move(*camera.value));
    } else if (arg == "--init-string") {
      config.initString = value;
    } else {
      const auto initString = device::readFirstLine(value, nullptr).value;
      if (!initString) return failWith("--init-string-file: cannot read " + value);
      config.initString = *initString;
    }
  }
  if (config.cameras.empty()) return failWith("no camera: give --config FILE or --camera LINE (see --help)");
  if (config.initString.empty())
    return failWith(
        "no transport initialisation string: --init-string, --init-string-file or init-string-file =");
  if (std::string error = checkUnique(config.cameras); !error.empty()) return failWith(error);
  result.config = {std::move(config), {}};
  return result;
}

std::string describe(const GatewayConfig& config) {
  std::ostringstream out;
  out << config.cameras.size() << (config.cameras.size() == 1 ? " camera" : " cameras") << "\n";
  for (const CameraConfig& camera : config.cameras) {
    out << "[camera " << camera.name << "]\n";
    out << "  did: " << camera.did << (camera.relayOnly ? " (relay only)" : "") << "\n";
    switch (camera.kind) {
      case SourceKind::kRtsp:
        out << "  source: RTSP " << camera.source << " over "
            << (camera.transport == RtspTransport::kTcp ? "TCP" : "UDP") << "\n";
        out << "  login: "
            << (camera.credentialsFile.empty()
                    ? std::string("none")
                    : "user " + camera.user + ", password from " + camera.credentialsFile)
            << "\n";
        break;
      case SourceKind::kV4l2:
        out << "  source: webcam " << camera.source << "\n";
        break;
      case SourceKind::kFile:
        out << "  source: file " << camera.source << " (looped)\n";
        break;
    }
    out << "  video: H.264 passed through; other codecs encoded to H.264 at up to "
        << camera.maxBitrate / 1000 << " kbit/s\n";
  }
  return out.str();
}

std::string usageText() {
  return R"(Usage: voxacam [--config FILE] [--camera LINE ...] [--init-string TEXT | --init-string-file FILE] [--check]

Serves cameras over the P2P transport: each camera registers its DID with the rendezvous server and
relays its source (an RTSP camera, a V4L2 webcam or a video file, looped) to up to four viewers.
H.264 is passed through; H.265, MJPEG and raw video are encoded to H.264. AAC, G.711 and Opus
sound is sent as 8 kHz ADPCM. A source that fails, ends or stalls is opened again by itself.

Options:
  --config FILE              cameras from a configuration file (see below)
  --camera LINE              one camera as key=value,key=value (the same keys); repeatable
  --init-string TEXT         transport initialisation string (92 characters)
  --init-string-file FILE    the initialisation string from the first line of FILE
  --check                    read everything, print what would be served and exit
  --help                     show this text

Keys of a camera:
  did=DID                    device identifier (required)
  secret-file=PATH           registration secret: 64 hex digits, 32 raw bytes, or the server's
                             secrets file ("DID <64 hex digits>" lines) (or secret=HEX64)
  code-file=PATH             security code from the first line of PATH (required); - reads stdin
  source=ADDRESS             rtsp://HOST[:PORT]/PATH, /dev/videoN or a file path (required)
  credentials-file=PATH      user:password for the RTSP camera on the first line of PATH
  transport=tcp|udp          RTSP media over the TCP connection (default) or over UDP
  max-kbps=N                 highest rate of video voxacam encodes itself (default 4000)
  backlog-kib=N, delay-ms=N  how far a viewer may fall behind before whole groups of pictures
                             are dropped (defaults 512 KiB, 400 ms)
  port=N                     local UDP port of the registration (default: any)
  relay-only                 sessions run through the server's relay only

Configuration file:
  init-string-file = /etc/voxacam/init-string
  [camera front-door]
  did = VOXA-000123-ABCDE
  secret-file = /etc/voxacam/front-door.secret
  code-file = /etc/voxacam/front-door.code
  source = rtsp://192.168.1.20:554/stream1
  credentials-file = /etc/voxacam/front-door.credentials

Secrets, codes and passwords are read from files and never printed.
)";
}

}  // namespace voxa::voxacam
