#include "devicesim/settings.h"

#include <cctype>
#include <charconv>
#include <fstream>
#include <sstream>

namespace voxa::devicesim {
namespace {

template <typename T>
Parsed<T> fail(std::string message) {
  return Parsed<T>{std::nullopt, std::move(message)};
}

std::vector<std::string> split(const std::string& text, char separator) {
  std::vector<std::string> parts;
  std::string part;
  std::istringstream in(text);
  while (std::getline(in, part, separator)) parts.push_back(part);
  return parts;
}

std::string trimLineEnd(std::string text) {
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
  return text;
}

std::optional<long> parseInteger(const std::string& text, long min, long max) {
  long value = 0;
  const char* end = text.data() + text.size();
  auto [ptr, ec] = std::from_chars(text.data(), end, value);
  if (text.empty() || ec != std::errc() || ptr != end || value < min || value > max) return std::nullopt;
  return value;
}

std::optional<double> parseSeconds(const std::string& text) {
  if (text.empty()) return std::nullopt;
  size_t used = 0;
  double value = 0;
  try {
    value = std::stod(text, &used);
  } catch (...) {
    return std::nullopt;
  }
  if (used != text.size() || !(value > 0) || value > 86400) return std::nullopt;
  return value;
}

std::optional<std::string> readWholeFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream content;
  content << in.rdbuf();
  return content.str();
}

bool isValidDid(const std::string& did) {
  if (did.empty() || did.size() > 23) return false;
  for (char c : did) {
    if (!std::isupper(static_cast<unsigned char>(c)) && !std::isdigit(static_cast<unsigned char>(c)) &&
        c != '-')
      return false;
  }
  return true;
}

// Reads a secret file: exactly 32 raw bytes, 64 hexadecimal digits, or the rendezvous server's
// secrets file ("DID <64 hex digits>" per line, '#' comments), from which the line of `did` is taken.
Parsed<std::array<uint8_t, 32>> readSecretFile(const std::string& path, const std::string& did) {
  using Secret = std::array<uint8_t, 32>;
  const auto content = readWholeFile(path);
  if (!content) return fail<Secret>("secret-file: cannot read " + path);
  if (content->size() == 32) {
    Secret secret{};
    for (size_t i = 0; i < 32; ++i) secret[i] = static_cast<uint8_t>((*content)[i]);
    return {secret, {}};
  }
  std::vector<std::vector<std::string>> lines;
  for (std::string line : split(*content, '\n')) {
    if (const auto hash = line.find('#'); hash != std::string::npos) line.resize(hash);
    std::istringstream words(line);
    std::vector<std::string> fields;
    for (std::string word; words >> word;) fields.push_back(word);
    if (!fields.empty()) lines.push_back(std::move(fields));
  }
  if (lines.size() == 1 && lines[0].size() == 1) {
    auto parsed = parseSecretHex(lines[0][0]);
    if (!parsed.value) parsed.error = "secret-file " + path + ": " + parsed.error;
    return parsed;
  }
  for (const auto& fields : lines) {
    if (fields.size() == 2 && fields[0] == did) {
      auto parsed = parseSecretHex(fields[1]);
      if (!parsed.value) parsed.error = "secret-file " + path + ": " + parsed.error;
      return parsed;
    }
  }
  return fail<Secret>("secret-file " + path + ": no secret for " + did);
}

struct SpecContext {
  DeviceSettings device;
  std::string secretFile;  // read once the DID is known
  bool haveSecret = false;
  bool haveCode = false;
};

// Applies one key=value (or bare flag) to the device; returns an error message or "".
std::string applySetting(SpecContext& ctx, const std::string& key, const std::optional<std::string>& value,
                         const LineSource& stdinLine) {
  DeviceSettings& d = ctx.device;
  FaultSettings& f = d.faults;
  auto need = [&](const char* what) { return key + ": expects " + what; };
  const std::string v = value.value_or("");
  // Bare flags.
  const std::pair<const char*, bool*> flags[] = {
      {"refuse-login", &f.refuseLogin},
      {"no-challenge", &f.noChallenge},
      {"oversized-control", &f.oversizedControl},
      {"oversized-data", &f.oversizedData},
      {"junk-before-login", &f.junkBeforeLogin},
      {"short-start-codes", &f.shortStartCodes},
      {"sei-aud", &f.seiAndAud},
      {"relay-only", &d.relayOnly},
      {"fixed-rate", &d.fixedRate},
  };
  for (const auto& [name, target] : flags) {
    if (key == name) {
      if (value) return key + ": is a flag and takes no value";
      *target = true;
      return "";
    }
  }
  // Timed faults.
  const std::pair<const char*, double*> timed[] = {
      {"close-after", &f.closeAfterS},
      {"silent-after", &f.silentAfterS},
      {"non-key-for", &f.nonKeyOnlyS},
      {"timestamp-jump-at", &f.timestampJumpAtS},
  };
  for (const auto& [name, target] : timed) {
    if (key == name) {
      const auto seconds = parseSeconds(v);
      if (!seconds) return need("a number of seconds above 0");
      *target = *seconds;
      return "";
    }
  }
  if (key == "did") {
    if (!isValidDid(v)) return "did: expects upper-case letters, digits and '-', at most 23 characters";
    d.did = v;
  } else if (key == "secret") {
    auto parsed = parseSecretHex(v);
    if (!parsed.value) return "secret: " + parsed.error;
    d.secret = *parsed.value;
    ctx.haveSecret = true;
  } else if (key == "secret-file") {
    if (v.empty()) return need("a path");
    ctx.secretFile = v;
    ctx.haveSecret = true;
  } else if (key == "code-file") {
    std::optional<std::string> code;
    if (v == "-") {
      code = stdinLine ? stdinLine() : std::nullopt;
      if (!code) return "code-file=-: standard input has no line left for this device";
    } else {
      code = readWholeFile(v);
      if (!code) return "code-file: cannot read " + v;
      code = code->substr(0, code->find('\n'));
    }
    d.securityCode = trimLineEnd(*code);
    if (d.securityCode.empty()) return "code-file: the security code is empty";
    ctx.haveCode = true;
  } else if (key == "identity") {
    if (v.empty() || v.size() > static_cast<size_t>(kIdentitySize)) return need("1 to 16 characters");
    d.identity = v;
  } else if (key == "size") {
    auto parsed = parseResolution(v);
    if (!parsed.value) return "size: " + parsed.error;
    d.size = *parsed.value;
  } else if (key == "fps") {
    const auto fps = parseInteger(v, 1, kMaxFps);
    if (!fps) return need("a whole number from 1 to 30");
    d.fps = static_cast<int>(*fps);
  } else if (key == "keyint") {
    const auto frames = parseInteger(v, 1, 600);
    if (!frames) return need("a whole number of frames from 1 to 600");
    d.keyInterval = static_cast<int>(*frames);
  } else if (key == "h264-file") {
    if (v.empty()) return need("a path");
    if (!readWholeFile(v)) return "h264-file: cannot read " + v;
    d.h264File = v;
  } else if (key == "audio") {
    if (v == "adpcm") {
      d.audio = AudioCoding::Adpcm;
    } else if (v == "pcm") {
      d.audio = AudioCoding::Pcm;
    } else if (v == "none") {
      d.audio = AudioCoding::None;
    } else {
      return need("adpcm, pcm or none");
    }
  } else if (key == "tone") {
    const auto hz = parseInteger(v, 20, 3900);
    if (!hz) return need("a frequency in Hz from 20 to 3900");
    d.toneHz = static_cast<int>(*hz);
  } else if (key == "backlog-kib") {
    const auto kib = parseInteger(v, 16, 65536);
    if (!kib) return need("a whole number of KiB from 16 to 65536");
    d.backlogLimitBytes = static_cast<uint32_t>(*kib) * 1024;
  } else if (key == "delay-ms") {
    const auto ms = parseInteger(v, 0, 60000);
    if (!ms) return need("a whole number of milliseconds from 0 to 60000");
    d.delayLimitMs = static_cast<uint32_t>(*ms);
  } else if (key == "max-kbps") {
    const auto kbps = parseInteger(v, 64, 100000);
    if (!kbps) return need("a whole number of kbit/s from 64 to 100000");
    d.maxBitrate = static_cast<uint32_t>(*kbps) * 1000;
  } else if (key == "port") {
    const auto port = parseInteger(v, 0, 65535);
    if (!port) return need("a UDP port from 0 to 65535");
    d.localPort = static_cast<uint16_t>(*port);
  } else if (key == "slices") {
    const auto slices = parseInteger(v, 1, 16);
    if (!slices) return need("a whole number from 1 to 16");
    f.slicesPerPicture = static_cast<int>(*slices);
  } else if (key == "resolution-change-at") {
    // SECONDS or SECONDS:WxH
    const auto colon = v.find(':');
    const auto seconds = parseSeconds(v.substr(0, colon));
    if (!seconds) return need("SECONDS or SECONDS:WxH");
    f.resolutionChangeAtS = *seconds;
    if (colon != std::string::npos) {
      auto parsed = parseResolution(v.substr(colon + 1));
      if (!parsed.value) return "resolution-change-at: " + parsed.error;
      f.resolutionChangeTo = *parsed.value;
    }
  } else {
    return "unknown setting '" + key + "'";
  }
  return "";
}

}  // namespace

std::string FaultSettings::describe() const {
  std::ostringstream out;
  auto add = [&](const std::string& text) { out << (out.tellp() > 0 ? " " : "") << text; };
  auto seconds = [](double s) {
    std::ostringstream t;
    t << s;
    return t.str();
  };
  if (refuseLogin) add("refuse-login");
  if (noChallenge) add("no-challenge");
  if (closeAfterS > 0) add("close-after=" + seconds(closeAfterS));
  if (silentAfterS > 0) add("silent-after=" + seconds(silentAfterS));
  if (oversizedControl) add("oversized-control");
  if (oversizedData) add("oversized-data");
  if (junkBeforeLogin) add("junk-before-login");
  if (shortStartCodes) add("short-start-codes");
  if (slicesPerPicture > 1) add("slices=" + std::to_string(slicesPerPicture));
  if (seiAndAud) add("sei-aud");
  if (nonKeyOnlyS > 0) add("non-key-for=" + seconds(nonKeyOnlyS));
  if (timestampJumpAtS > 0) add("timestamp-jump-at=" + seconds(timestampJumpAtS));
  if (resolutionChangeAtS > 0) add("resolution-change-at=" + seconds(resolutionChangeAtS));
  return out.str();
}

Parsed<Resolution> parseResolution(const std::string& text) {
  const auto x = text.find('x');
  if (x == std::string::npos) return fail<Resolution>("expects WIDTHxHEIGHT, e.g. 640x360");
  const auto width = parseInteger(text.substr(0, x), 16, kMaxWidth);
  const auto height = parseInteger(text.substr(x + 1), 16, kMaxHeight);
  if (!width || !height) return fail<Resolution>("expects WIDTHxHEIGHT from 16x16 to 1920x1080");
  if (*width % 2 != 0 || *height % 2 != 0) return fail<Resolution>("width and height must be even");
  return {Resolution{static_cast<int>(*width), static_cast<int>(*height)}, {}};
}

Parsed<std::array<uint8_t, 32>> parseSecretHex(const std::string& text) {
  if (text.size() != 64) return fail<std::array<uint8_t, 32>>("expects 64 hexadecimal digits");
  std::array<uint8_t, 32> secret{};
  for (size_t i = 0; i < 32; ++i) {
    const auto byte = text.substr(2 * i, 2);
    unsigned value = 0;
    auto [ptr, ec] = std::from_chars(byte.data(), byte.data() + 2, value, 16);
    if (ec != std::errc() || ptr != byte.data() + 2)
      return fail<std::array<uint8_t, 32>>("expects 64 hexadecimal digits");
    secret[i] = static_cast<uint8_t>(value);
  }
  return {secret, {}};
}

Parsed<DeviceSettings> parseDeviceSpec(const std::string& spec, const LineSource& stdinLine) {
  SpecContext ctx;
  for (const std::string& item : split(spec, ',')) {
    if (item.empty()) continue;
    const auto eq = item.find('=');
    const std::string key = item.substr(0, eq);
    const std::optional<std::string> value =
        eq == std::string::npos ? std::nullopt : std::optional<std::string>(item.substr(eq + 1));
    const std::string error = applySetting(ctx, key, value, stdinLine);
    if (!error.empty()) return fail<DeviceSettings>("--device: " + error);
  }
  if (ctx.device.did.empty()) return fail<DeviceSettings>("--device: did= is required");
  if (!ctx.secretFile.empty()) {
    auto secret = readSecretFile(ctx.secretFile, ctx.device.did);
    if (!secret.value) return fail<DeviceSettings>("--device: " + secret.error);
    ctx.device.secret = *secret.value;
  }
  if (!ctx.haveSecret)
    return fail<DeviceSettings>("--device " + ctx.device.did + ": secret= or secret-file= is required");
  if (!ctx.haveCode) return fail<DeviceSettings>("--device " + ctx.device.did + ": code-file= is required");
  const Resolution& change = ctx.device.faults.resolutionChangeTo;
  if (change.width == 0) {
    ctx.device.faults.resolutionChangeTo = {ctx.device.size.width / 2 & ~1, ctx.device.size.height / 2 & ~1};
  }
  return {std::move(ctx.device), {}};
}

CommandLine parseCommandLine(const std::vector<std::string>& args, const LineSource& stdinLine) {
  CommandLine result;
  ProgramSettings program;
  auto failWith = [&](std::string message) {
    result.settings = fail<ProgramSettings>(std::move(message));
    return result;
  };
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& arg = args[i];
    if (arg == "--help" || arg == "-h") {
      result.help = true;
      return result;
    }
    const bool takesValue =
        arg == "--device" || arg == "--init-string" || arg == "--init-string-file" || arg == "--duration";
    if (!takesValue) return failWith("unknown option '" + arg + "' (see --help)");
    if (i + 1 >= args.size()) return failWith(arg + ": missing value");
    const std::string& value = args[++i];
    if (arg == "--device") {
      auto device = parseDeviceSpec(value, stdinLine);
      if (!device.value) return failWith(device.error);
      for (const DeviceSettings& other : program.devices) {
        if (other.did == device.value->did) return failWith("--device: DID " + other.did + " given twice");
      }
      program.devices.push_back(std::move(*device.value));
    } else if (arg == "--init-string") {
      program.initString = value;
    } else if (arg == "--init-string-file") {
      const auto content = readWholeFile(value);
      if (!content) return failWith("--init-string-file: cannot read " + value);
      program.initString = trimLineEnd(content->substr(0, content->find('\n')));
    } else {
      const auto seconds = parseSeconds(value);
      if (!seconds) return failWith("--duration: expects a number of seconds above 0");
      program.durationS = *seconds;
    }
  }
  if (program.devices.empty()) return failWith("at least one --device is required (see --help)");
  if (program.initString.empty()) return failWith("--init-string or --init-string-file is required");
  result.settings = {std::move(program), {}};
  return result;
}

std::string usageText() {
  return R"(Usage: devicesim --init-string STRING --device SPEC [--device SPEC ...] [--duration SECONDS]

Simulated camera: registers each DID with the rendezvous server and serves up to four viewer
sessions per DID (login, commands, live H.264 video, ADPCM or PCM audio).

Options:
  --init-string STRING       transport initialisation string (92 characters)
  --init-string-file PATH    read the initialisation string from the first line of PATH
  --duration SECONDS         stop after this many seconds (default: until SIGINT or SIGTERM)
  --help                     show this text

SPEC is a comma-separated list of key=value settings and flags for one DID:
  did=DID                    device identifier (required)
  secret=HEX64               32-byte registration secret as 64 hex digits, or
  secret-file=PATH           the secret from a file: 64 hex digits, 32 raw bytes, or the
                             server's secrets file ("DID <64 hex digits>" lines)
  code-file=PATH             security code from the first line of PATH (required);
                             code-file=- takes the next line of standard input
  identity=TEXT              identity text sent after the login (default HZOR-JSR-DEVSIM)
  size=WxH                   picture size, even, up to 1920x1080 (default 640x360)
  fps=N                      frames per second, 1 to 30 (default 25)
  keyint=N                   frames from one key frame to the next (default 50)
  h264-file=PATH             loop this Annex-B H.264 file instead of the synthetic scene
  audio=adpcm|pcm|none       audio coding (default adpcm: IMA ADPCM, 8 kHz mono)
  tone=HZ                    frequency of the audio tone, 20 to 3900 (default 440)
  backlog-kib=N              bytes the viewer cannot read yet above which whole frames are dropped
                             (default 512)
  delay-ms=N                 the same in time (backlog over the path's estimated rate), 0: off
                             (default 400)
  max-kbps=N                 the live encoder's highest bit rate (default 8000); below it the
                             encoder follows the path's estimated rate
  fixed-rate                 the live encoder keeps its quality setting whatever the path carries
  port=N                     local UDP port of the registration (default 0: any)
  relay-only                 sessions run through the server's relay only (no direct path)

Fault switches (for tests):
  refuse-login               refuse every login
  no-challenge               never send the login challenge
  close-after=S              close each session S seconds after it started (by the clock,
                             also while the viewer sends nothing)
  silent-after=S             S seconds after a session started, drop off the network: nothing more
                             is sent, not even the transport's keep-alives (no goodbye)
  oversized-control          send one control packet longer than 1024 bytes after the login
  oversized-data             send one data packet longer than 0x80000 bytes after the stream starts
  junk-before-login          send garbage and protected packets before the challenge
  short-start-codes          use 3-byte start codes in the video
  slices=N                   encode N slices per picture
  sei-aud                    put SEI and access unit delimiter units into the access units
  non-key-for=S              send only non-key frames for the first S seconds of a stream
  timestamp-jump-at=S        restart the timestamp clock S seconds into a stream (jump backwards)
  resolution-change-at=S[:WxH]  change the picture size S seconds into a stream (default: half)

The security code is never printed. One line per session event goes to standard output.
)";
}

}  // namespace voxa::devicesim
