// scale_bench [--quick] [--relay | --rendezvous]: what one machine's relays and rendezvous server
// carry, side by side in one run. Prints figures; never fails on them.
//   Relay: N one-way streams of 4 Mbit/s (N = 1, 8, 32; 1,200-byte datagrams with sequence number
//   and send time) straight over loopback (the harness's floor), through a p2pserver child's relay
//   and through a coturn child (turnserver, use-auth-secret): the relay's CPU per relayed Mbit/s
//   (utime + stime from /proc over the measured window), delivery delay p50/p99, loss.
//   Rendezvous: a p2pserver child with 10,000 and 100,000 DIDs; simulated devices register (twice:
//   the second round is a refresh), then viewers look DIDs up, each from thousands of loopback
//   source addresses kept under the server's per-address limits: exchanges per second, the
//   server's CPU, its RSS growth per registered device.
// Everything it starts (p2pserver, turnserver) it stops; files live in a temporary folder.
#include <signal.h>
#include <sodium.h>
#include <sys/resource.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <thread>

#include "p2p/testing/child_process.h"
#include "p2p/testing/coturn_process.h"
#include "scale/percentile.h"
#include "scale/proc_usage.h"
#include "scale/relay_cases.h"
#include "scale/rendezvous_load.h"

namespace {

using namespace voxa::bench;
using p2p::testing::ChildProcess;
using p2p::testing::CoturnProcess;
namespace fs = std::filesystem;

// The defaults describe the full run; main overrides some for --quick, and selects one part by
// switching the other off.
struct Options {
  bool relay = true;
  bool rendezvous = true;
  double warmupSeconds = 1;
  double measureSeconds = 8;
  // The largest count must come last: relayBench creates back() devices and uses the same set for
  // the smaller counts.
  std::vector<size_t> streamCounts{1, 8, 32};
  std::vector<size_t> deviceCounts{10'000, 100'000};
  double lookupSeconds = 5;
  size_t sources = 8000;  // rendezvous source addresses
  size_t workers = 4;     // rendezvous client threads
};

// User plus system time of this whole process, all threads together. Child processes are not
// included, so the server's CPU stays out of the benchmark's own share.
double selfCpuSeconds() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
         static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

// The monotonic clock keeps measured intervals right when the system time is adjusted; only
// differences between two readings mean anything.
double wallSeconds() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

std::string hex(std::span<const uint8_t> bytes) {
  // sodium_bin2hex also writes a terminating NUL, hence the extra character that pop_back removes:
  // 32 bytes need 65 characters here and return 64.
  std::string text(2 * bytes.size() + 1, '\0');
  sodium_bin2hex(text.data(), text.size(), bytes.data(), bytes.size());
  text.pop_back();
  return text;
}

// Index 42 with prefix SIM gives "SIM-000042". The numbering keeps DIDs distinct within a set,
// which Load needs because it keys registrations by DID. Secrets are drawn anew on each call, so
// the secrets file must be written from the same vector that later registers.
std::vector<SimulatedDevice> makeDevices(size_t count, const char* prefix) {
  std::vector<SimulatedDevice> devices(count);
  for (size_t i = 0; i < count; ++i) {
    char did[24];
    std::snprintf(did, sizeof did, "%s-%06zu", prefix, i);
    devices[i].did = did;
    randombytes_buf(devices[i].secret.data(), devices[i].secret.size());
  }
  return devices;
}

// The stream closes on return, so the file is complete before the caller starts a server that is
// pointed at it.
void writeSecrets(const std::string& path, const std::vector<SimulatedDevice>& devices) {
  std::ofstream out(path);
  for (const auto& d : devices) out << d.did << ' ' << hex(d.secret) << '\n';
}

// A p2pserver child on 127.0.0.1 and an ephemeral port.
struct P2pServerChild {
  std::unique_ptr<ChildProcess> process;
  Endpoint4 address;
  // A clean exit first (SIGTERM, up to 3 s); the process's destructor kills what is left.
  void stop() {
    if (process) process->signalAndWait(SIGTERM, 3000);
  }
};

// Expects two files in the folder beforehand: <name>.secrets from writeSecrets, with the same
// name, and server.key from main. Returns only once the server has announced its port, so the
// caller can send to the address at once.
std::optional<P2pServerChild> startP2pServer(const std::string& folder, const std::string& name,
                                             const std::vector<std::string>& extra) {
  std::vector<std::string> argv = {P2P_SERVER_EXECUTABLE,
                                   "--secrets",
                                   folder + "/" + name + ".secrets",
                                   "--key",
                                   folder + "/server.key",
                                   "--listen",
                                   "127.0.0.1:0"};
  argv.insert(argv.end(), extra.begin(), extra.end());
  P2pServerChild child;
  p2p::testing::ChildOptions options;
  options.stderrFile = folder + "/" + name + ".stderr";
  options.parentDeathSignal = SIGTERM;  // ends with the benchmark even when it is killed
  child.process = std::make_unique<ChildProcess>(argv, options);
  const auto line = child.process->readLine(60'000);
  const std::string prefix = "p2pserver listening on 127.0.0.1:";
  // rfind with position 0 matches only at the start of the line, so the prefix test does not scan
  // further.
  if (!line || line->rfind(prefix, 0) != 0) {
    std::fprintf(stderr, "p2pserver did not start (see %s/%s.stderr)\n", folder.c_str(), name.c_str());
    return std::nullopt;
  }
  child.address = {kLoopbackIp, static_cast<uint16_t>(std::atoi(line->c_str() + prefix.size()))};
  return child;
}

// Called at both ends of the run, so that the load averages show how busy the machine was around
// the figures. They stay blank if /proc/loadavg cannot be read.
void printMachine() {
  std::ifstream loadavg("/proc/loadavg");
  std::string one, five, fifteen;
  loadavg >> one >> five >> fifteen;
  std::printf("machine: %u hardware threads (nproc), load average %s %s %s\n",
              std::thread::hardware_concurrency(), one.c_str(), five.c_str(), fifteen.c_str());
}

// ---- relay ----

// coturn's turnserver, answering on 127.0.0.1; nullptr (and *error) when it is missing or silent.
std::unique_ptr<CoturnProcess> startCoturn(std::string* error) {
  if (!CoturnProcess::installed()) {
    *error = std::string(CoturnProcess::kExecutable) + " is not installed";
    return nullptr;
  }
  auto coturn = std::make_unique<CoturnProcess>();
  if (!coturn->serving()) {
    *error = "turnserver did not answer on 127.0.0.1:" + std::to_string(coturn->address().port);
    return nullptr;
  }
  return coturn;
}

void printStreamRow(const char* relay, size_t streams, StreamFigures f, bool hasCpu) {
  // The rate of 4 Mbit/s per stream is written out here and in the headings, so 32 streams count
  // as 128 offered. Changing the streams' rate means changing these as well.
  const double offered = 4.0 * static_cast<double>(streams);
  const double delivered = f.deliveredMbps();
  const double p50 = percentile(f.delaysMs, 50);
  const double p99 = percentile(f.delaysMs, 99);
  // The direct case has no relay process to measure; dashes keep its row aligned with the others.
  if (!hasCpu) {
    std::printf("%-10s %3zu %8.1f %9.1f %10s %12s %10s %9.3f %8.3f %7.3f\n", relay, streams, offered,
                delivered, "-", "-", "-", p50, p99, f.lossPercent());
    return;
  }
  // 2 s of CPU over an 8 s window is 25 % of a core. If 8 streams then deliver 32 Mbit/s, that
  // makes about 0.78 % per Mbit/s and 32 streams per core.
  const double corePercent = 100.0 * f.relayCpuSeconds / f.windowSeconds;
  // Divides by what arrived, not by what was offered, so lost traffic does not make the relay look
  // cheaper. The zero checks here and below avoid dividing by nothing.
  const double perMbps = delivered > 0 ? corePercent / delivered : 0;
  const double streamsPerCore = corePercent > 0 ? 100.0 * static_cast<double>(streams) / corePercent : 0;
  std::printf("%-10s %3zu %8.1f %9.1f %10.2f %12.4f %10.0f %9.3f %8.3f %7.3f\n", relay, streams, offered,
              delivered, corePercent, perMbps, streamsPerCore, p50, p99, f.lossPercent());
}

// One p2pserver and one coturn serve all stream counts, so the rows compare the same processes.
// Only a p2pserver that does not start makes this fail; a missing coturn or a case that cannot run
// is printed and the remaining cases go on.
int relayBench(const Options& options, const std::string& folder, const p2p::wire::BoxKeyPair& key) {
  const auto devices = makeDevices(options.streamCounts.back(), "RELAY");
  writeSecrets(folder + "/relay.secrets", devices);
  auto p2pserver = startP2pServer(folder, "relay", {});
  std::string error;
  auto coturn = startCoturn(&error);
  if (!p2pserver) return 1;
  if (!coturn) std::printf("coturn: %s; its rows are left out\n", error.c_str());
  std::printf("\nRelay: one-way streams of 4 Mbit/s, %zu-byte datagrams, %.0f s warm-up, %.0f s measured\n",
              kStreamDatagramBytes, options.warmupSeconds, options.measureSeconds);
  std::printf("  direct:    sender socket -> receiver socket, no relay (the harness's own delay)\n");
  std::printf(
      "  p2pserver: child with %zu threads; device socket -> relay -> viewer socket, session datagrams of\n"
      "             relay-only pairings made by registration and look-up\n",
      processThreadCount(p2pserver->process->pid()));
  if (coturn)
    std::printf(
        "  coturn:    turnserver %s child with %zu threads (all counted); peer socket -> relayed address\n"
        "             -> ChannelData to the allocating TurnClient\n",
        CoturnProcess::version().c_str(), processThreadCount(coturn->pid()));
  std::printf("%-10s %3s %8s %9s %10s %12s %10s %9s %8s %7s\n", "relay", "N", "offered", "delivered",
              "relay CPU", "CPU per", "4 Mbit/s", "delay p50", "p99", "loss");
  std::printf("%-10s %3s %8s %9s %10s %12s %10s %9s %8s %7s\n", "", "", "Mbit/s", "Mbit/s", "% of core",
              "%core/Mbit/s", "per core", "ms", "ms", "%");
  StreamPlan plan;
  plan.warmupSeconds = options.warmupSeconds;
  plan.measureSeconds = options.measureSeconds;
  // The public key is the other half of the secret key in the server.key file that the child was
  // started with. The pid is there for reading the relay's CPU, and devices is passed by pointer,
  // so it must live until the loop ends.
  const P2pServerRelay ownRelay{p2pserver->address, p2pserver->process->pid(), key.publicKey, &devices};
  for (const size_t n : options.streamCounts) {
    // Runs first for each stream count, so the harness's own delay stands right above the relays'
    // rows for comparison.
    if (auto f = runDirect(n, plan, &error)) {
      printStreamRow("direct", n, *f, false);
    } else {
      std::printf("direct %zu: %s\n", n, error.c_str());
    }
    if (auto f = runThroughP2pServer(n, ownRelay, plan, &error)) {
      printStreamRow("p2pserver", n, *f, true);
    } else {
      std::printf("p2pserver %zu: %s\n", n, error.c_str());
    }
    if (!coturn) continue;
    const TurnRelay turnRelay{
        {coturn->address().ip, coturn->address().port}, coturn->pid(), coturn->secret()};
    if (auto f = runThroughTurn(n, turnRelay, plan, &error)) {
      printStreamRow("coturn", n, *f, true);
    } else {
      std::printf("coturn %zu: %s\n", n, error.c_str());
    }
  }
  std::fflush(stdout);
  p2pserver->stop();
  return 0;
}

// ---- rendezvous ----

using Sources = std::vector<std::unique_ptr<LoopbackSocket>>;

// Source addresses 127.1.0.1 and up (no other part of the benchmark uses 127.1/16 and above).
Sources openSources(size_t count) {
  Sources sources;
  for (size_t i = 0; i < count; ++i) {
    auto s = LoopbackSocket::open(0x7f010000 + static_cast<uint32_t>(i) + 1, 256 * 1024);
    // Stops at the first failure and returns what was opened, so the list holds no null entry that
    // a load would dereference. The caller reports the shortfall.
    if (!s) break;
    sources.push_back(std::move(s));
  }
  return sources;
}

// The CPU figures are seconds spent during the phase, not totals since the processes started, and
// cover the same span as wall.
struct PhaseFigures {
  LoadFigures load;
  double wall = 0;
  double serverCpu = 0;
  double serverWaited = 0;  // runnable but waiting for a CPU
  double benchCpu = 0;
};

// Runs the load split over the workers: each its share of sources and devices.
PhaseFigures runPhase(const Options& options, LoadPlan base, const std::vector<SimulatedDevice>& devices,
                      const Sources& sources, pid_t server) {
  std::vector<LoadPlan> plans;
  const size_t workers = options.workers;
  for (size_t w = 0; w < workers; ++w) {
    LoadPlan plan = base;
    // Multiplying before dividing leaves no gap or overlap: 10 devices over 4 workers split at 0,
    // 2, 5, 7 and 10. Equal inputs give equal slices in each phase, so the source a device
    // registered from belongs to the worker that later looks that device up.
    const size_t d0 = devices.size() * w / workers, d1 = devices.size() * (w + 1) / workers;
    const size_t s0 = sources.size() * w / workers, s1 = sources.size() * (w + 1) / workers;
    plan.devices = std::span(devices).subspan(d0, d1 - d0);
    // Each source goes to exactly one worker, as LoadPlan requires; two loads reading one socket
    // would take each other's replies.
    plan.sources = std::span(sources).subspan(s0, s1 - s0);
    plan.worker = static_cast<int>(w);
    plans.push_back(plan);
  }
  PhaseFigures phase;
  std::vector<LoadFigures> results(workers);
  // The counters are read before the threads start and again after they have all joined, so the
  // differences cover the whole phase, including the wait for the last time-outs.
  const double cpu0 = processCpuSeconds(server).value_or(0);
  const double wait0 = processRunQueueWaitSeconds(server);
  const double self0 = selfCpuSeconds();
  const double t0 = wallSeconds();
  std::vector<std::thread> threads;
  // Each thread writes only its own slot in results and reads only its own plan, so no lock is
  // needed. Neither vector may be resized before the joins, since the threads refer into both.
  for (size_t w = 0; w < workers; ++w) threads.emplace_back([&, w] { results[w] = runLoad(plans[w]); });
  for (auto& t : threads) t.join();
  phase.wall = wallSeconds() - t0;
  phase.serverCpu = processCpuSeconds(server).value_or(0) - cpu0;
  phase.serverWaited = processRunQueueWaitSeconds(server) - wait0;
  phase.benchCpu = selfCpuSeconds() - self0;
  // Adds up the counts but keeps the longest time, as the loads ran in parallel.
  for (const auto& r : results) phase.load += r;
  return phase;
}

// 10,000 completed in 2 s with 0.5 s of server CPU print as 5,000 /s, 25 % of a core and 50 us
// each. The bench's share can exceed 100 % because several client threads add up.
void printPhase(const char* name, const PhaseFigures& p) {
  const double rate = static_cast<double>(p.load.completed) / p.wall;
  std::printf("  %-21s %7.0f /s  (%llu in %.2f s; %llu timed out, %llu refused)\n", name, rate,
              static_cast<unsigned long long>(p.load.completed), p.wall,
              static_cast<unsigned long long>(p.load.timedOut),
              static_cast<unsigned long long>(p.load.refused));
  std::printf(
      "  %-21s server CPU %.1f %% of a core, waiting for a CPU %.1f %%, %.1f us of CPU each; bench CPU %.0f "
      "%%\n",
      "", 100 * p.serverCpu / p.wall, 100 * p.serverWaited / p.wall,
      p.load.completed ? 1e6 * p.serverCpu / static_cast<double>(p.load.completed) : 0,
      100 * p.benchCpu / p.wall);
}

double rssMib(pid_t pid) { return static_cast<double>(processRssKib(pid).value_or(0)) / 1024.0; }

int rendezvousBench(const Options& options, const std::string& folder) {
  // Opened once and reused for all device counts, while the server is started anew for each.
  const Sources sources = openSources(options.sources);
  std::printf(
      "\nRendezvous: one p2pserver child (default rate limits: look-ups 5/s and registration\n"
      "  datagrams 20/s per source address), %zu source addresses 127.1.0.1 and up, %zu client threads;\n"
      "  each source starts at most 8 registrations or 4 look-ups per second; 64 exchanges in flight per\n"
      "  thread; --registration-ttl-ms 600000 so the registered set stays while it is measured\n",
      sources.size(), options.workers);
  if (sources.size() < options.sources) std::printf("  (only %zu sources could be bound)\n", sources.size());
  const p2p::wire::BoxKeyPair viewer = p2p::wire::newBoxKeyPair();
  for (const size_t count : options.deviceCounts) {
    const auto devices = makeDevices(count, "SIM");
    // The file name must match the name passed to startP2pServer below. Each device count
    // overwrites the file, after the server of the previous count has been stopped.
    writeSecrets(folder + "/rendezvous.secrets", devices);
    auto server = startP2pServer(folder, "rendezvous", {"--registration-ttl-ms", "600000"});
    if (!server) return 1;
    const pid_t pid = server->process->pid();
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    // The baseline for the growth figures below, taken after the secrets are loaded into a
    // listening server but before any device has registered.
    const double rss0 = rssMib(pid);
    std::printf(" %zu devices in the secrets file: RSS %.1f MiB before any registration\n", count, rss0);
    LoadPlan plan;
    plan.server = server->address;
    // A registration sends two datagrams, RegRequest and Register, so 8 starts per second make 16
    // datagrams, under the 20 per second printed above.
    plan.perSourcePerSecond = 8;
    // Only an upper bound: a registration load ends as soon as its queue and its flights are
    // empty.
    plan.seconds = 120;
    const PhaseFigures first = runPhase(options, plan, devices, sources, pid);
    printPhase("registration", first);
    const double rss1 = rssMib(pid);
    // The same devices register again, so growth beyond rss1 comes from refreshing and not from
    // new devices.
    const PhaseFigures again = runPhase(options, plan, devices, sources, pid);
    printPhase("registration refresh", again);
    const double rss2 = rssMib(pid);
    // Growth of 20 MiB over 10,000 devices prints as 2,097 bytes per device.
    std::printf(
        "  RSS growth: %.1f MiB after the first round (%.0f bytes per device), %.1f MiB after the "
        "refresh (%.0f bytes per device)\n",
        rss1 - rss0, (rss1 - rss0) * 1048576.0 / static_cast<double>(count), rss2 - rss0,
        (rss2 - rss0) * 1048576.0 / static_cast<double>(count));
    // All load threads have joined by now, so this shows what the server spends on its own while
    // it holds the registrations.
    const double idle0 = processCpuSeconds(pid).value_or(0);
    const double idleT0 = wallSeconds();
    std::this_thread::sleep_for(std::chrono::seconds(3));
    std::printf("  idle with %zu registered: server CPU %.1f %% of a core\n", count,
                100 * (processCpuSeconds(pid).value_or(0) - idle0) / (wallSeconds() - idleT0));
    // Steady state: every device refreshes every 5 s, as the library's devices do, for longer than
    // the server keeps spent cookies (30 s); only where a round fits well within 5 s here.
    if (std::max(first.wall, again.wall) < 2.5) {
      const double cpu0 = processCpuSeconds(pid).value_or(0);
      const double t0 = wallSeconds();
      uint64_t done = 0;
      for (int round = 0; round < 7; ++round) {
        const double roundStart = wallSeconds();
        done += runPhase(options, plan, devices, sources, pid).load.completed;
        // Sleeps only for the rest of the 5 s: a round of 1.2 s is followed by 3.8 s of rest. The
        // last round rests too, so the window averaged below consists of full periods.
        const double left = 5.0 - (wallSeconds() - roundStart);
        if (left > 0) std::this_thread::sleep_for(std::chrono::duration<double>(left));
      }
      const double rss3 = rssMib(pid);
      std::printf(
          "  refreshed every 5 s for 35 s (%llu registrations): server CPU %.1f %% of a core; RSS growth "
          "%.1f MiB (%.0f bytes per device)\n",
          static_cast<unsigned long long>(done),
          100 * (processCpuSeconds(pid).value_or(0) - cpu0) / (wallSeconds() - t0), rss3 - rss0,
          (rss3 - rss0) * 1048576.0 / static_cast<double>(count));
    }
    // Copies the server address and the limits from the registration plan. It has to come after
    // the registrations, as the look-ups are for devices the server should already know.
    LoadPlan lookups = plan;
    lookups.exchange = RendezvousExchange::kLookup;
    lookups.perSourcePerSecond = 4;
    lookups.seconds = options.lookupSeconds;
    lookups.viewerKey = viewer.publicKey;
    const PhaseFigures looked = runPhase(options, lookups, devices, sources, pid);
    printPhase("look-up", looked);
    // Microseconds per look-up equal milliseconds per thousand, hence the factor 1e6: 0.5 s over
    // 10,000 look-ups gives 50 ms.
    std::printf(
        "  look-ups: %.1f ms of server CPU per thousand; %llu Invites reached the devices; RSS %.1f MiB "
        "after them (pairings held)\n",
        looked.load.completed ? 1e6 * looked.serverCpu / static_cast<double>(looked.load.completed) : 0,
        static_cast<unsigned long long>(looked.load.invites), rssMib(pid));
    std::fflush(stdout);
    server->stop();
  }
  return 0;
}

}  // namespace

// Returns 2 for an unknown argument and 1 when the set-up or a p2pserver start fails; the figures
// themselves do not affect the status.
int main(int argc, char** argv) {
  Options options;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--quick") {
      options.measureSeconds = 3;
      options.deviceCounts = {10'000, 30'000};
      options.lookupSeconds = 2;
    } else if (arg == "--relay") {
      options.rendezvous = false;
    } else if (arg == "--rendezvous") {
      options.relay = false;
    } else {
      std::fprintf(stderr, "usage: scale_bench [--quick] [--relay | --rendezvous]\n");
      return 2;
    }
  }
  // Must precede the key pair and the random secrets below, and the threads that use libsodium. A
  // negative result means that the library cannot be used.
  if (sodium_init() < 0) return 1;
  setvbuf(stdout, nullptr, _IOLBF, 0);  // figures appear as they are measured, also in a file
  // Thousands of source sockets.
  rlimit files{};
  getrlimit(RLIMIT_NOFILE, &files);
  // Raising the soft limit to the hard one needs no privilege, and must happen before openSources,
  // which needs one descriptor per source. If the limit is still too low, fewer sources are
  // opened.
  files.rlim_cur = files.rlim_max;
  setrlimit(RLIMIT_NOFILE, &files);
  // mkdtemp writes the chosen name into this array, so it cannot be a string literal. The folder
  // is created with access for its owner only, which matters as it receives the server key and the
  // device secrets.
  char pattern[] = "/tmp/voxa-scale-XXXXXX";
  if (!mkdtemp(pattern)) return 1;
  const std::string folder = pattern;
  const p2p::wire::BoxKeyPair key = p2p::wire::newBoxKeyPair();
  // The temporary stream is destroyed at the end of this statement, which flushes the key to disk
  // before any server is started with it.
  std::ofstream(folder + "/server.key") << hex(key.secretKey) << '\n';
  printMachine();
  int status = 0;
  // Combining with |= lets the rendezvous part run even when the relay part failed, and keeps that
  // failure in the exit status.
  if (options.relay) status |= relayBench(options, folder, key);
  if (options.rendezvous) status |= rendezvousBench(options, folder);
  printMachine();
  // Comes after both parts have returned and their p2pserver children are gone, so no server still
  // uses the files.
  fs::remove_all(folder);
  return status;
}
