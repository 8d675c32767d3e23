/*
 * Turns the command line into ProgramSettings, with one DeviceSettings for each --device.
 * parseCommandLine walks the options and hands each device spec to parseDeviceSpec, which splits
 * it and passes the pairs one by one to applySetting. That tries the shared camera reader first
 * and then the simulator's own keys. Errors travel upwards as text, an empty string meaning
 * success, and the first one ends the parsing. Defaults and checks that depend on several settings
 * wait until everything has been read, so the order of keys and options does not matter to them.
 */
#include "devicesim/settings.h"

#include <sstream>

namespace voxa::devicesim {
namespace {

using device::parseFailure;
using device::parseInteger;
using device::parseSeconds;
using device::readWholeFile;

// T appears only in the return type, so callers have to name it.
template <typename T>
Parsed<T> fail(std::string message) {
  return parseFailure<T>(std::move(message));
}

// The reader fills in the device through a pointer to the neighbouring member. A copy would still
// point into the object it was copied from, so copying is forbidden.
struct SpecContext {
  SpecContext() { camera.camera = &device; }
  SpecContext(const SpecContext&) = delete;
  SpecContext& operator=(const SpecContext&) = delete;
  DeviceSettings device;
  device::CameraSpecReader camera;
};

// Applies one key=value (or bare flag) to the device; returns an error message or "".
std::string applySetting(SpecContext& ctx, const std::string& key, const std::optional<std::string>& value,
                         const LineSource& stdinLine) {
  // Any result, even an empty message, means that the shared reader took the key; only keys it
  // does not know go on to the code below.
  if (auto common = ctx.camera.apply(key, value, stdinLine)) return *common;
  DeviceSettings& d = ctx.device;
  FaultSettings& f = d.faults;
  auto need = [&](const char* what) { return key + ": expects " + what; };
  // Here a missing value looks like an empty one. The flags below test value itself, because they
  // need to tell the two apart.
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
      {"fixed-rate", &d.fixedRate},
  };
  for (const auto& [name, target] : flags) {
    if (key == name) {
      // Rejects a value instead of ignoring it, so that something like sei-aud=0 cannot switch the
      // fault on by surprise.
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
      // Only times above 0 are accepted, since 0 is what marks a timed fault as off in describe()
      // and in the device.
      const auto seconds = parseSeconds(v);
      if (!seconds) return need("a number of seconds above 0");
      *target = *seconds;
      return "";
    }
  }
  if (key == "size") {
    auto parsed = parseResolution(v);
    if (!parsed.value) return "size: " + parsed.error;
    d.size = *parsed.value;
  } else if (key == "fps") {
    const auto fps = parseInteger(v, 1, kMaxFps);
    // The message and the usage text spell the limit out, so both have to change together with
    // kMaxFps.
    if (!fps) return need("a whole number from 1 to 30");
    d.fps = static_cast<int>(*fps);
  } else if (key == "keyint") {
    const auto frames = parseInteger(v, 1, 600);
    if (!frames) return need("a whole number of frames from 1 to 600");
    d.keyInterval = static_cast<int>(*frames);
  } else if (key == "h264-file") {
    if (v.empty()) return need("a path");
    // Reads the file only to see whether it can be read, so a bad path fails before a device is
    // started. The content is dropped; the settings keep the path, and makeFileSource gets it
    // later.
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
    // The upper limit stays below 4000 Hz, half of the 8 kHz sample rate, above which a tone
    // cannot be represented.
    const auto hz = parseInteger(v, 20, 3900);
    if (!hz) return need("a frequency in Hz from 20 to 3900");
    d.toneHz = static_cast<int>(*hz);
  } else if (key == "max-kbps") {
    const auto kbps = parseInteger(v, 64, 100000);
    if (!kbps) return need("a whole number of kbit/s from 64 to 100000");
    // The setting is in kbit/s but stored in bit/s: 8000 becomes 8000000. The largest value,
    // 100000, gives 100000000 and fits 32 bits.
    d.maxBitrate = static_cast<uint32_t>(*kbps) * 1000;
  } else if (key == "slices") {
    const auto slices = parseInteger(v, 1, 16);
    if (!slices) return need("a whole number from 1 to 16");
    f.slicesPerPicture = static_cast<int>(*slices);
  } else if (key == "resolution-change-at") {
    // SECONDS or SECONDS:WxH
    const auto colon = v.find(':');
    // Without a colon, find returns npos and substr takes the whole text. 5:320x180 gives 5
    // seconds and a 320x180 picture.
    const auto seconds = parseSeconds(v.substr(0, colon));
    if (!seconds) return need("SECONDS or SECONDS:WxH");
    f.resolutionChangeAtS = *seconds;
    // When no size is given the target keeps its default, and parseDeviceSpec fills in half the
    // picture size once the whole spec is known.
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

// Lists the faults in force under their spec keys, separated by spaces. The text is empty when
// there are none, and start() then leaves the faults part out of its log line.
std::string FaultSettings::describe() const {
  std::ostringstream out;
  // Nothing has been written while tellp() is 0, so the first entry gets no space in front.
  auto add = [&](const std::string& text) { out << (out.tellp() > 0 ? " " : "") << text; };
  // A stream prints 2.5 as 2.5, where std::to_string would give 2.500000.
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
  // One slice per picture is the normal case and not worth reporting.
  if (slicesPerPicture > 1) add("slices=" + std::to_string(slicesPerPicture));
  if (seiAndAud) add("sei-aud");
  if (nonKeyOnlyS > 0) add("non-key-for=" + seconds(nonKeyOnlyS));
  if (timestampJumpAtS > 0) add("timestamp-jump-at=" + seconds(timestampJumpAtS));
  if (resolutionChangeAtS > 0) add("resolution-change-at=" + seconds(resolutionChangeAtS));
  return out.str();
}

// Stops at the first setting that fails and puts the option name in front of its message.
Parsed<DeviceSettings> parseDeviceSpec(const std::string& spec, const LineSource& stdinLine) {
  SpecContext ctx;
  for (const auto& [key, value] : device::splitSpec(spec)) {
    const std::string error = applySetting(ctx, key, value, stdinLine);
    if (!error.empty()) return fail<DeviceSettings>("--device: " + error);
  }
  // Runs after the last key, when the device is as complete as the spec makes it. The reader is
  // given the option name, so its message is passed on without another prefix.
  if (const std::string error = ctx.camera.finish("--device"); !error.empty())
    return fail<DeviceSettings>(error);
  const Resolution& change = ctx.device.faults.resolutionChangeTo;
  // Waits until after the loop because size may follow resolution-change-at in the spec. Division
  // binds tighter than the mask: 640x360 gives 320x180, and a width of 854 gives 427, then 426. It
  // is filled in even without the timed fault, since changeResolutionNow() uses the same target.
  if (change.width == 0) {
    ctx.device.faults.resolutionChangeTo = {ctx.device.size.width / 2 & ~1, ctx.device.size.height / 2 & ~1};
  }
  return {std::move(ctx.device), {}};
}

// The specs are parsed in the order given, so devices that take their code from standard input
// consume its lines in that same order.
CommandLine parseCommandLine(const std::vector<std::string>& args, const LineSource& stdinLine) {
  CommandLine result;
  ProgramSettings program;
  // Stores the message in the result and returns a copy of it; program, filled so far, is dropped.
  auto failWith = [&](std::string message) {
    result.settings = fail<ProgramSettings>(std::move(message));
    return result;
  };
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& arg = args[i];
    // Ends the parsing at once, so neither later mistakes nor missing required options hide the
    // help. An error in an earlier argument is still reported first.
    if (arg == "--help" || arg == "-h") {
      result.help = true;
      return result;
    }
    // Every option besides help takes a value, so unknown names and missing values are caught here
    // once for all of them.
    const bool takesValue =
        arg == "--device" || arg == "--init-string" || arg == "--init-string-file" || arg == "--duration";
    if (!takesValue) return failWith("unknown option '" + arg + "' (see --help)");
    if (i + 1 >= args.size()) return failWith(arg + ": missing value");
    // The next argument is taken as it is, even when it starts with dashes, and the index moves
    // past it.
    const std::string& value = args[++i];
    if (arg == "--device") {
      auto device = parseDeviceSpec(value, stdinLine);
      if (!device.value) return failWith(device.error);
      // Each DID may be registered by one device only, so a repeated one is refused before it
      // joins the list.
      for (const DeviceSettings& other : program.devices) {
        if (other.did == device.value->did) return failWith("--device: DID " + other.did + " given twice");
      }
      program.devices.push_back(std::move(*device.value));
    } else if (arg == "--init-string") {
      // Shares its field with --init-string-file; when both are given, the later one wins.
      program.initString = value;
    } else if (arg == "--init-string-file") {
      const auto line = device::readFirstLine(value, nullptr);
      if (!line.value) return failWith("--init-string-file: cannot read " + value);
      program.initString = *line.value;
    } else {
      // Only --duration is left here, because takesValue let just four names through.
      const auto seconds = parseSeconds(value);
      if (!seconds) return failWith("--duration: expects a number of seconds above 0");
      program.durationS = *seconds;
    }
  }
  // Checked after the loop, since the options may come in any order.
  if (program.devices.empty()) return failWith("at least one --device is required (see --help)");
  if (program.initString.empty()) return failWith("--init-string or --init-string-file is required");
  result.settings = {std::move(program), {}};
  return result;
}

// Has to be kept in step by hand with the keys and ranges in applySetting. Keys listed here but
// not tested there, such as did or port, belong to the shared camera reader.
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
