// The viewer's set-up on a virtual clock: which servers it asks and when it gives up, which path
// it takes for what the device (or a stranger) sends, and how long each attempt lasts.
#include "transport/viewer_setup.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "p2p/p2p_api.h"

namespace p2p::transport {
namespace {

using Kind = SetupStep::Kind;
using Stage = ViewerSetup::Stage;
// The virtual clock counts microseconds, so this is one millisecond: 250 * kMs is 250 000 us.
constexpr int64_t kMs = 1000;
// Also used in the millisecond fields of PathCase, so it has to be tested before scaling: -1 * kMs
// is -1000, which no longer compares equal to it.
constexpr int64_t kNever = -1;

// Addresses are written as host-order numbers, 0x0a000001 being 10.0.0.1. The viewer's public IP
// differs from the device's, so unless a test says otherwise the two are not behind the same
// public address.
const net::Address kServerA{0x0a000001, 32100};
const net::Address kServerB{0x0a000002, 32100};
const net::Address kDevicePublic{0xc6336401, 40000};  // 198.51.100.1
const net::Address kDeviceLan{0xc0a80105, 40001};     // 192.168.1.5
const net::Address kViewerPublic{0xcb007101, 50000};  // 203.0.113.1
const net::Address kStranger{0xcb007163, 6000};
const net::Address kTurnRelayed{0xc6336464, 49200};

// A reply names both of the device's addresses whatever its status. The cookie is filled with a
// non-default pattern so that a test can tell an echoed cookie from one that was never set.
wire::LookupReply reply(wire::LookupStatus status, uint8_t flags = 0,
                        const net::Address& viewerPublic = kViewerPublic) {
  wire::LookupReply r;
  r.status = status;
  r.flags = flags;
  r.sessionId = 7;
  r.devicePublic = kDevicePublic;
  r.deviceLocal = kDeviceLan;
  r.viewerPublic = viewerPublic;
  r.cookie.fill(0x5a);
  return r;
}

// One set-up, its virtual clock, and every step it handed back with the time it did.
struct Rig {
  // The set-up starts at time 0, the same instant as `now`, so the times in `log` count from its
  // start.
  explicit Rig(bool directAllowed, std::vector<net::Address> servers = {kServerA})
      : setup("VOXA-000001-ABCDE", directAllowed, std::move(servers), 0) {}

  // Stamps the steps with the current `now`, so the clock has to be moved to the event's time
  // before the set-up is called.
  void take(const SetupSteps& steps) {
    for (const auto& s : steps) log.emplace_back(now, s);
  }
  // Fires the timers due up to `us` before the event that the caller feeds in next. run() leaves
  // `now` at the last wake-up, hence the assignment. at(0) is what sends the first look-up.
  void at(int64_t us) {
    run(us);
    now = us;
  }
  // Runs the timers at each wake-up up to `untilUs`; fails the test if a wake-up comes due again
  // at once without anything to do (the endpoint's loop would spin).
  void run(int64_t untilUs) {
    // Counts repeats of the same wake-up time: the first wake gives 0, two more give 1 and 2, and
    // a fourth at the same time gives 3 and fails. The assertion leaves only run(), not the test
    // that called it.
    int sameTime = 0;
    int64_t last = -1;
    while (setup.stage() != Stage::kDone) {
      // A wake-up that is already overdue is handled at `now`, so the virtual clock never runs
      // backwards.
      const int64_t wake = std::max(now, setup.nextWakeUs());
      if (wake > untilUs) break;
      sameTime = wake == last ? sameTime + 1 : 0;
      ASSERT_LT(sameTime, 3) << "wakes again at " << wake << " us with nothing to do";
      last = now = wake;
      // The TURN outcome becomes visible only at a wake-up, so a path expected at exactly 200 ms
      // also requires the set-up to wake at 200 ms by itself.
      if (turnReadyAtUs != kNever && now >= turnReadyAtUs) turn.readiness = turnOutcome;
      take(setup.onTimer(now, turn));
    }
  }
  // Pairing goes through kServerA in these tests, which is why a fallback to the server's relay is
  // expected there. `turn` is not touched: a test that passes `turnStarted` sets the view itself
  // before time moves on.
  void paired(uint8_t flags = 0, bool turnStarted = false, const net::Address& viewerPublic = kViewerPublic) {
    take(setup.onPaired(kServerA, reply(wire::LookupStatus::kFound, flags, viewerPublic), turnStarted, now));
  }
  // The device (or whoever) answers a probe from `from` at `atUs`, with a 60-byte datagram.
  void probeAck(int64_t atUs, const net::Address& from) {
    at(atUs);
    take(setup.onProbeAck(from, 60, true, now));
  }
  // Keeps the order of the log, so the entries come out by time and first() returns the earliest.
  std::vector<std::pair<int64_t, SetupStep>> of(Kind kind) const {
    std::vector<std::pair<int64_t, SetupStep>> out;
    for (const auto& entry : log)
      if (entry.second.kind == kind) out.push_back(entry);
    return out;
  }
  std::optional<std::pair<int64_t, SetupStep>> first(Kind kind) const {
    const auto all = of(kind);
    if (all.empty()) return std::nullopt;
    return all.front();
  }
  size_t count(Kind kind, const net::Address& to) const {
    size_t n = 0;
    for (const auto& [when, step] : of(kind)) n += step.to == to;
    return n;
  }

  ViewerSetup setup;
  int64_t now = 0;
  TurnView turn;
  int64_t turnReadyAtUs = kNever;
  TurnReadiness turnOutcome = TurnReadiness::kReady;
  std::vector<std::pair<int64_t, SetupStep>> log;
};

// ---- the look-up

TEST(ViewerSetupLookup, UnansweredLookUpsAlternateOverTheServersUntilTheServersCountAsUnreachable) {
  Rig rig(true, {kServerA, kServerB});
  // Runs far past the 3 s limit, so the count of 12 also shows that nothing is sent after the
  // failure. The last look-up, i = 11, goes to kServerB at 2750 ms.
  rig.run(10'000 * kMs);
  const auto lookups = rig.of(Kind::kLookup);
  ASSERT_EQ(lookups.size(), 12u);  // every 250 ms for 3 s
  for (size_t i = 0; i < lookups.size(); ++i) {
    EXPECT_EQ(lookups[i].first, static_cast<int64_t>(i) * 250 * kMs);
    EXPECT_EQ(lookups[i].second.to, i % 2 == 0 ? kServerA : kServerB) << i;
  }
  const auto failed = rig.first(Kind::kFailed);
  ASSERT_TRUE(failed);
  EXPECT_EQ(failed->first, 3000 * kMs);
  EXPECT_EQ(failed->second.code, P2P_ERROR_SERVER_UNREACHABLE);
}

struct NotFoundCase {
  const char* name;
  std::vector<net::Address> saidNotFound;  // in this order, 10 ms apart
  std::vector<net::Address> askedNext;     // where the look-up after each answer went
  bool notOnline;                          // the set-up ended as "device not online"
};

class ViewerSetupNotFound : public testing::TestWithParam<NotFoundCase> {};

// The first look-up goes to kServerA at 0. The answers come at 10 and 20 ms, well before the 250
// ms repeat.
TEST_P(ViewerSetupNotFound, NotOnlineOnlyOnceEveryServerSaidIt) {
  const auto& c = GetParam();
  Rig rig(true, {kServerA, kServerB});
  rig.at(0);
  std::vector<net::Address> asked;
  for (size_t i = 0; i < c.saidNotFound.size(); ++i) {
    rig.at(static_cast<int64_t>(i + 1) * 10 * kMs);
    // Taken after the timers ran, so `asked` collects only the look-ups that this answer itself
    // caused.
    const size_t before = rig.log.size();
    rig.take(rig.setup.onUnpairedReply(c.saidNotFound[i], reply(wire::LookupStatus::kOffline), rig.now));
    for (size_t k = before; k < rig.log.size(); ++k)
      if (rig.log[k].second.kind == Kind::kLookup) asked.push_back(rig.log[k].second.to);
  }
  EXPECT_EQ(asked, c.askedNext);
  const auto failed = rig.first(Kind::kFailed);
  EXPECT_EQ(failed.has_value(), c.notOnline);
  if (failed) {
    EXPECT_EQ(failed->second.code, P2P_ERROR_DEVICE_NOT_ONLINE);
  }
}

// What counts is distinct listed servers, not answers: each case has two answers for two servers,
// yet only the first ends the set-up. The names become part of the test names, so they must be
// unique and use only letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(
    Cases, ViewerSetupNotFound,
    testing::Values(
        NotFoundCase{"both_servers", {kServerA, kServerB}, {kServerB}, true},
        NotFoundCase{"one_server_twice_asks_the_other", {kServerA, kServerA}, {kServerB, kServerB}, false},
        NotFoundCase{"a_stranger_does_not_count", {kStranger, kServerA}, {kServerB, kServerB}, false}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(ViewerSetupLookup, AnAddressProofIsEchoedAtOnceToTheServerThatAskedForIt) {
  Rig rig(true, {kServerA, kServerB});
  rig.at(0);
  rig.at(20 * kMs);
  const wire::LookupReply proof = reply(wire::LookupStatus::kProveAddress);
  rig.take(rig.setup.onUnpairedReply(kServerA, proof, rig.now));
  // The second look-up comes at 20 ms instead of waiting for the 250 ms repeat, and it stays with
  // kServerA although kServerB would be next in turn.
  const auto lookups = rig.of(Kind::kLookup);
  ASSERT_EQ(lookups.size(), 2u);
  EXPECT_EQ(lookups[1].first, 20 * kMs);
  EXPECT_EQ(lookups[1].second.to, kServerA);
  EXPECT_EQ(rig.setup.lookupFor(kServerA, {}).cookie, proof.cookie);
  EXPECT_EQ(rig.setup.lookupFor(kServerB, {}).cookie, wire::Cookie{});  // only for the server that gave it
}

TEST(ViewerSetupLookup, ARelayOnlyViewerNamesNoLocalAddress) {
  const net::Address local{0xc0a80109, 5555};
  EXPECT_EQ(Rig(true).setup.lookupFor(kServerA, local).local, local);
  const wire::Lookup relayOnly = Rig(false).setup.lookupFor(kServerA, local);
  EXPECT_FALSE(relayOnly.local.isSet());
  EXPECT_TRUE(relayOnly.flags & wire::kFlagRelayOnly);
}

// ---- the path

struct PathCase {
  const char* name;
  bool directAllowed;  // the viewer's own choice
  uint8_t replyFlags;  // the device's (kFlagRelayOnly)
  bool turnStarted;
  int64_t turnAtMs;  // when the TURN path becomes `turnOutcome` (kNever: it stays pending)
  TurnReadiness turnOutcome;
  int64_t probeAckAtMs;  // kNever: the device never answers a probe
  net::Address probeAckFrom;
  net::Address expectedPath;
  // True only for the server's relay. A path through the TURN allocation goes to kTurnRelayed with
  // this false, just like a direct one.
  bool expectedRelayed;
  int64_t expectedAtMs;
};

class ViewerSetupPath : public testing::TestWithParam<PathCase> {};

// Pairing happens at time 0, so the expected times count from it. The TURN view can be filled in
// after paired() because it reaches the set-up only through onTimer().
TEST_P(ViewerSetupPath, TakesThePathTheRulesGiveAtTheRightTime) {
  const auto& c = GetParam();
  Rig rig(c.directAllowed);
  rig.at(0);
  rig.paired(c.replyFlags, c.turnStarted);
  if (c.turnStarted) {
    rig.turn = {TurnReadiness::kPending, kTurnRelayed};
    rig.turnReadyAtUs = c.turnAtMs == kNever ? kNever : c.turnAtMs * kMs;
    rig.turnOutcome = c.turnOutcome;
  }
  if (c.probeAckAtMs != kNever) rig.probeAck(c.probeAckAtMs * kMs, c.probeAckFrom);
  // Runs past 1500 ms, the latest time a case expects. No Hello is answered here, so a direct path
  // taken at 40 ms has been replaced by the relay at 1040 ms; only the first path taken is checked
  // for that reason.
  rig.run(2500 * kMs);
  const auto taken = rig.first(Kind::kTakePath);
  ASSERT_TRUE(taken) << c.name;
  EXPECT_EQ(taken->second.to, c.expectedPath) << c.name << ": " << taken->second.to.toString();
  EXPECT_EQ(taken->second.relayed, c.expectedRelayed) << c.name;
  EXPECT_EQ(taken->first, c.expectedAtMs * kMs) << c.name;
  // The Hello goes to the path taken, at once.
  const auto hello = rig.first(Kind::kHello);
  ASSERT_TRUE(hello);
  EXPECT_EQ(hello->second.to, c.expectedPath);
  EXPECT_EQ(hello->first, taken->first);
  // No probe goes out once a path is taken, and none at all without a direct path.
  for (const auto& [when, step] : rig.of(Kind::kProbe)) EXPECT_LE(when, taken->first) << c.name;
  if (!c.directAllowed || c.replyFlags) {
    EXPECT_TRUE(rig.of(Kind::kProbe).empty()) << c.name;
  }
}

// Cases where no TURN path starts, or where it stays pending, also carry kReady; the value is
// never applied there.
constexpr auto kReady = TurnReadiness::kReady;
constexpr auto kFailed = TurnReadiness::kFailed;
constexpr uint8_t kDeviceRelayOnly = wire::kFlagRelayOnly;

// With a direct path allowed, a TURN path ready at 100 ms still waits until 1500 ms, and a probe
// answer at 300 ms beats it. Without one, TURN is taken as soon as it is ready (200 ms), its
// failure leads to the server's relay at once (300 ms), and a pending one is given up at 1500 ms.
// named_lan_answers has the viewer behind another public address: the LAN address is accepted as
// named by the reply even then.
INSTANTIATE_TEST_SUITE_P(
    Cases, ViewerSetupPath,
    testing::Values(
        PathCase{"named_public_answers", true, 0, false, kNever, kReady, 40, kDevicePublic, kDevicePublic,
                 false, 40},
        PathCase{"named_lan_answers", true, 0, false, kNever, kReady, 40, kDeviceLan, kDeviceLan, false, 40},
        PathCase{"nothing_answers", true, 0, false, kNever, kReady, kNever, {}, kServerA, true, 1500},
        PathCase{"a_stranger_answers", true, 0, false, kNever, kReady, 40, kStranger, kServerA, true, 1500},
        PathCase{"device_relay_only",
                 true,
                 kDeviceRelayOnly,
                 false,
                 kNever,
                 kReady,
                 kNever,
                 {},
                 kServerA,
                 true,
                 0},
        PathCase{"viewer_relay_only", false, 0, false, kNever, kReady, kNever, {}, kServerA, true, 0},
        PathCase{"viewer_relay_only_turn_ready",
                 false,
                 0,
                 true,
                 200,
                 kReady,
                 kNever,
                 {},
                 kTurnRelayed,
                 false,
                 200},
        PathCase{
            "viewer_relay_only_turn_fails", false, 0, true, 300, kFailed, kNever, {}, kServerA, true, 300},
        PathCase{"viewer_relay_only_turn_never_ready",
                 false,
                 0,
                 true,
                 kNever,
                 kReady,
                 kNever,
                 {},
                 kServerA,
                 true,
                 1500},
        PathCase{"turn_ready_waits_for_the_direct_attempt",
                 true,
                 0,
                 true,
                 100,
                 kReady,
                 kNever,
                 {},
                 kTurnRelayed,
                 false,
                 1500},
        PathCase{"direct_beats_a_ready_turn", true, 0, true, 100, kReady, 300, kDevicePublic, kDevicePublic,
                 false, 300}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(ViewerSetupProbing,
     ProbesThePublicAddressEveryFiftyMillisecondsAndTheLanAddressOnlyBehindTheSamePublicAddress) {
  struct Case {
    const char* name;
    net::Address viewerPublic;
    size_t lanProbes;
  };
  // Only the IP decides whether the two share a public address: the first case uses port 1 against
  // the device's 40000 and still gets its LAN probes.
  for (const Case& c : {Case{"behind_the_device's_public_address", net::Address{kDevicePublic.ip, 1}, 29},
                        Case{"elsewhere", kViewerPublic, 0}}) {
    Rig rig(true);
    rig.at(0);
    rig.paired(0, true, c.viewerPublic);  // a TURN path that never comes keeps the set-up probing
    rig.turn = {TurnReadiness::kPending, kTurnRelayed};
    // Stops short of 1500 ms, when the direct attempt ends and the set-up would take a path and
    // stop probing.
    rig.run(1400 * kMs);
    EXPECT_EQ(rig.count(Kind::kProbe, kDevicePublic), 29u) << c.name;  // 0, 50, ... 1400 ms
    EXPECT_EQ(rig.count(Kind::kProbe, kDeviceLan), c.lanProbes) << c.name;
  }
}

TEST(DirectAttempt, StopsAfterItsRoundsWithoutAnAnswerAndAnAnswerStartsThemAgain) {
  // The viewer's public address is elsewhere, so a round is one probe, to the device's public
  // address. Thirty rounds 50 ms apart last from 0 to 1450 ms, and the rest of the 3 s loop adds
  // nothing.
  DirectAttempt attempt({kDevicePublic, kDeviceLan, kViewerPublic}, 0, 30);
  size_t probes = 0;
  int64_t now = 0;
  for (; now < 3000 * kMs; now += 10 * kMs) probes += attempt.dueProbes(now).size();
  EXPECT_EQ(probes, 30u);
  EXPECT_LE(attempt.nextRoundUs(), now + kProbeIntervalUs);  // still ticking, sending nothing
  // Something authentic from the device lifts the stop: the next 200 ms, polled every 10 ms, bring
  // four more rounds, 30 + 4 = 34.
  attempt.onAuthentic();
  for (const int64_t end = now + 200 * kMs; now < end; now += 10 * kMs)
    probes += attempt.dueProbes(now).size();
  EXPECT_EQ(probes, 34u);
}

TEST(ViewerSetupProbing, AProbeFromANamedAddressIsAnsweredWithAProbeAtOnceAndAStrangersIsNot) {
  Rig rig(true);
  rig.at(0);
  rig.paired();
  // Whole steps are compared, so the fields not named here must keep their defaults. The LAN
  // address gets its answer although this viewer, being elsewhere, does not probe it in its
  // regular rounds.
  EXPECT_EQ(rig.setup.onProbe(kDevicePublic), (SetupSteps{{.kind = Kind::kProbe, .to = kDevicePublic}}));
  EXPECT_EQ(rig.setup.onProbe(kDeviceLan), (SetupSteps{{.kind = Kind::kProbe, .to = kDeviceLan}}));
  EXPECT_TRUE(rig.setup.onProbe(kStranger).empty());
}

// ---- an address nobody named

TEST(ViewerSetupUnnamed, AProbeAckFromAnUnnamedAddressIsChallengedAndBecomesThePathOnlyWithTheToken) {
  Rig rig(true);
  rig.at(0);
  rig.paired();
  rig.probeAck(40 * kMs, kStranger);
  const auto challenge = rig.first(Kind::kChallenge);
  ASSERT_TRUE(challenge);
  EXPECT_EQ(challenge->second.to, kStranger);
  EXPECT_FALSE(rig.first(Kind::kTakePath));

  // The token and the address must both match: one flipped bit fails from the right address, and
  // the right token fails from another, even one that the reply named. Neither attempt uses up the
  // challenge, since the correct response is still accepted below.
  PathValidator::Token wrong = challenge->second.token;
  wrong[0] ^= 1;
  EXPECT_TRUE(rig.setup.onPathResponse(kStranger, wrong, rig.now).empty());
  EXPECT_TRUE(rig.setup.onPathResponse(kDevicePublic, challenge->second.token, rig.now).empty());
  // A lost challenge is repeated while the allowance (three times the 60 bytes received) lasts.
  rig.run(200 * kMs);
  EXPECT_GE(rig.count(Kind::kChallenge, kStranger), 2u);
  EXPECT_LE(rig.count(Kind::kChallenge, kStranger) * kPathProbeBytes, 3u * 60);

  rig.take(rig.setup.onPathResponse(kStranger, challenge->second.token, rig.now));
  const auto taken = rig.first(Kind::kTakePath);
  ASSERT_TRUE(taken);
  EXPECT_EQ(taken->second.to, kStranger);
  EXPECT_FALSE(taken->second.relayed);
}

// ---- the Hello

TEST(ViewerSetupHello, ADirectHelloRepeatsThenFallsBackToTheRelayWhichGivesUpAfterThreeSeconds) {
  Rig rig(true);
  rig.at(0);
  rig.paired();
  rig.probeAck(40 * kMs, kDevicePublic);
  rig.run(10'000 * kMs);
  // Hellos go out at 40, 140, ... 940 ms. At 1040 ms the relay takes over and gets 30 of its own,
  // up to 3940 ms, before the failure at 4040 ms.
  EXPECT_EQ(rig.count(Kind::kHello, kDevicePublic), 10u);  // every 100 ms for 1 s
  const auto paths = rig.of(Kind::kTakePath);
  ASSERT_EQ(paths.size(), 2u);
  EXPECT_EQ(paths[1].first, 1040 * kMs);
  EXPECT_EQ(paths[1].second.to, kServerA);
  EXPECT_TRUE(paths[1].second.relayed);
  EXPECT_EQ(rig.count(Kind::kHello, kServerA), 30u);
  const auto failed = rig.first(Kind::kFailed);
  ASSERT_TRUE(failed);
  EXPECT_EQ(failed->first, 4040 * kMs);
  EXPECT_EQ(failed->second.code, P2P_ERROR_NO_PATH);
  // Look-ups to the pairing server went on meanwhile (the server repeats its Invite for them).
  EXPECT_GE(rig.count(Kind::kLookup, kServerA), 16u);
}

TEST(ViewerSetupHello, OnlyAnAnswerOnThePathOpensTheSessionWithTheHellosRoundTrip) {
  Rig rig(true);
  rig.at(0);
  rig.paired();
  rig.probeAck(40 * kMs, kDevicePublic);
  rig.at(55 * kMs);
  // The pairing server is refused as well: its address is known, but it is not the path that was
  // taken.
  EXPECT_TRUE(rig.setup.onHelloAnswer(kServerA, rig.now).empty());
  EXPECT_TRUE(rig.setup.onHelloAnswer(kStranger, rig.now).empty());
  const SetupSteps opened = rig.setup.onHelloAnswer(kDevicePublic, rig.now);
  ASSERT_EQ(opened.size(), 1u);
  EXPECT_EQ(opened[0].kind, Kind::kConnected);
  // The Hello left when the path was taken at 40 ms and the answer came at 55 ms, before any
  // repeat at 140 ms.
  EXPECT_EQ(opened[0].rttUs, 15 * kMs);
  EXPECT_EQ(rig.setup.stage(), Stage::kDone);
  // A finished set-up asks for no further wake-up, and a timer that fires anyway must produce no
  // steps, or a session already open could still get Hellos or a failure.
  EXPECT_EQ(rig.setup.nextWakeUs(), INT64_MAX);
  EXPECT_TRUE(rig.setup.onTimer(20'000 * kMs, {}).empty());
}

}  // namespace
}  // namespace p2p::transport
