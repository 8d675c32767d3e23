// pake_bench [RUNS]: CPU time of one session's key exchange, per role and for both, beside one
// ristretto255 scalar multiplication and one hash-to-group measured in the same run. Prints
// figures; never fails on them. Target: under 5 ms added per session set-up.
#include <sodium.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <functional>
#include <vector>

#include "pake/pake_exchange.h"

namespace {

using namespace p2p::pake;

// Counts only the calling thread's CPU time, so waiting and other threads' work are left out. Both
// readings of a difference must come from the same thread. A reading of 1 s and 500 ns gives
// 1000000.5.
double threadCpuUs() {
  timespec t{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return t.tv_sec * 1e6 + t.tv_nsec / 1e3;
}

// Sorts its own copy, so the caller's samples keep their order. It needs at least one sample. An
// even count averages the middle two: {1, 2, 3, 10} gives 2.5.
double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
}

PakeInputs inputs(uint64_t sessionId) {
  PakeInputs in;
  in.code = "a1B2c3D4";
  in.did = "VOXA-000123-ABCDE";
  in.sessionId = sessionId;
  randombytes_buf(in.serverKey.data(), in.serverKey.size());
  return in;
}

struct Run {
  double viewerUs = 0, deviceUs = 0;
};

// One exchange; each role's work timed on its own.
Run authenticate(uint64_t sessionId) {
  // Both roles must get the same inputs, random server key included, so they are drawn once,
  // before the clock starts.
  const PakeInputs in = inputs(sessionId);
  Run run;
  double t = threadCpuUs();
  PakeExchange viewer(Role::Viewer, in);
  auto toDevice = viewer.start();
  run.viewerUs += threadCpuUs() - t;

  t = threadCpuUs();
  PakeExchange device(Role::Device, in);
  std::vector<Bytes> toViewer;
  for (const Bytes& m : toDevice) {
    for (Bytes& r : device.onMessage(m)) toViewer.push_back(std::move(r));
  }
  run.deviceUs += threadCpuUs() - t;

  t = threadCpuUs();
  // The vector is reused for the viewer's replies, so it may be emptied only after the device has
  // consumed the first messages.
  toDevice.clear();
  for (const Bytes& m : toViewer) {
    for (Bytes& r : viewer.onMessage(m)) toDevice.push_back(std::move(r));
  }
  run.viewerUs += threadCpuUs() - t;

  t = threadCpuUs();
  // Replies are dropped here: the exchange has to be complete after this flight, which the outcome
  // check confirms.
  for (const Bytes& m : toDevice) device.onMessage(m);
  run.deviceUs += threadCpuUs() - t;

  // An exchange that stopped early would yield misleadingly small times, so it ends the whole run
  // instead of becoming a sample.
  if (viewer.outcome() != PakeOutcome::Authenticated || device.outcome() != PakeOutcome::Authenticated ||
      viewer.sessionKey() != device.sessionKey()) {
    std::fprintf(stderr, "exchange failed\n");
    std::exit(1);
  }
  return run;
}

double medianUs(int runs, const std::function<void()>& work) {
  std::vector<double> samples;
  for (int i = 0; i < runs; ++i) {
    const double t = threadCpuUs();
    work();
    samples.push_back(threadCpuUs() - t);
  }
  return median(samples);
}

}  // namespace

int main(int argc, char** argv) {
  // A return of 1 means the library was already initialised, so only negative values are failures.
  if (sodium_init() < 0) return 1;
  // Text that is not a number parses as 0 and is raised to 20, which also keeps median() from ever
  // seeing an empty vector.
  const int runs = argc > 1 ? std::max(20, std::atoi(argv[1])) : 101;

  Point point{};
  Scalar scalar = sampleScalar();
  std::array<uint8_t, 64> hash{};
  randombytes_buf(hash.data(), hash.size());
  // Mapping random bytes to the group yields a valid encoding, which the scalar multiplication
  // needs for its input point.
  crypto_core_ristretto255_from_hash(point.data(), hash.data());
  Point out{};
  const double scalarMultUs =
      medianUs(runs, [&] { (void)!crypto_scalarmult_ristretto255(out.data(), scalar.data(), point.data()); });
  const double fromHashUs =
      medianUs(runs, [&] { crypto_core_ristretto255_from_hash(out.data(), hash.data()); });

  authenticate(0);  // warm-up
  std::vector<double> viewer, device, both;
  for (int i = 0; i < runs; ++i) {
    const Run r = authenticate(static_cast<uint64_t>(i) + 1);
    viewer.push_back(r.viewerUs);
    device.push_back(r.deviceUs);
    // Summed per run before taking the median, so the printed total can differ from the sum of the
    // two role medians.
    both.push_back(r.viewerUs + r.deviceUs);
  }

  std::printf("key exchange CPU per authentication, median of %d (libsodium %s)\n", runs,
              sodium_version_string());
  std::printf("  reference: one ristretto255 scalar multiplication  %8.1f us\n", scalarMultUs);
  std::printf("  reference: one ristretto255 hash-to-group          %8.1f us\n", fromHashUs);
  std::printf("  viewer side                                        %8.1f us  (%.1f scalar mults)\n",
              median(viewer), median(viewer) / scalarMultUs);
  std::printf("  device side                                        %8.1f us  (%.1f scalar mults)\n",
              median(device), median(device) / scalarMultUs);
  std::printf(
      "  both sides                                         %8.1f us  (target < 5000 us per set-up)\n",
      median(both));
  return 0;
}
