// P2P_Authenticate over real loopback sockets and the in-process server: the right code re-keys
// and streams on direct and relayed paths, a wrong one ends both sides, the device's DID limits
// attempts, and whoever knows the server-made key (a relay in the middle) can neither read an
// authenticated session nor test codes offline with what it saw.
#include <sodium.h>

#include <future>
#include <optional>
#include <thread>

#include "internal_hooks.h"
#include "p2p/testing/impairment_proxy.h"
#include "p2p_test_util.h"
#include "pake/pake_exchange.h"
#include "wire/messages.h"
#include "wire/seal.h"

namespace p2ptest {
namespace {

using namespace std::chrono_literals;
namespace wire = p2p::wire;
namespace pake = p2p::pake;

constexpr const char* kCode = "7h1s-1s-Th3-C0de";

int32_t authenticate(int32_t session, const std::string& code, uint32_t timeoutMs = 5000) {
  return P2P_Authenticate(session, code.data(), static_cast<int32_t>(code.size()), timeoutMs);
}

struct Results {
  int32_t viewer = 1;
  int32_t device = 1;
};

// Both ends authenticate at once, the device `deviceLagMs` after the viewer (negative: before).
Results authenticateBoth(int32_t viewer, int32_t device, const std::string& viewerCode,
                         const std::string& deviceCode, int deviceLagMs = 0) {
  auto deviceSide = std::async(std::launch::async, [&] {
    if (deviceLagMs > 0) std::this_thread::sleep_for(std::chrono::milliseconds(deviceLagMs));
    return authenticate(device, deviceCode);
  });
  if (deviceLagMs < 0) std::this_thread::sleep_for(std::chrono::milliseconds(-deviceLagMs));
  Results r;
  r.viewer = authenticate(viewer, viewerCode);
  r.device = deviceSide.get();
  return r;
}

bool authenticatedFlag(int32_t session) {
  P2P_SessionInfo info{};
  return P2P_Check(session, &info) == 0 && info.bytes[P2P_INFO_OFFSET_AUTHENTICATED] == 1;
}

// ---- the right code, the wrong one -----------------------------------------------------------

struct CodeCase {
  const char* name;
  bool direct;
  std::string deviceCode;
  int deviceLagMs;  // > 0: the viewer's share arrives before the device asks
  int32_t expected;
};

class AuthenticateCodes : public P2PFixture, public ::testing::WithParamInterface<CodeCase> {};

TEST_P(AuthenticateCodes, RightCodeStreamsWrongCodeEndsBothSides) {
  const CodeCase& c = GetParam();
  const int32_t listener = startDevice();
  const Pair p = connectPair(listener, c.direct);
  ASSERT_GE(p.device, 0);
  const Results r = authenticateBoth(p.viewer, p.device, kCode, c.deviceCode, c.deviceLagMs);
  EXPECT_EQ(r.viewer, c.expected);
  EXPECT_EQ(r.device, c.expected);
  if (c.expected == 0) {
    EXPECT_TRUE(authenticatedFlag(p.viewer));
    EXPECT_TRUE(authenticatedFlag(p.device));
    P2P_SessionInfo info{};
    ASSERT_EQ(P2P_Check(p.viewer, &info), 0);
    EXPECT_EQ(info.bytes[P2P_INFO_OFFSET_MODE], c.direct ? P2P_MODE_DIRECT : P2P_MODE_RELAY);
    const auto up = pattern(300'000, 1), down = pattern(300'000, 2);
    ASSERT_EQ(P2P_Write(p.viewer, 0, up.data(), static_cast<int32_t>(up.size())),
              static_cast<int32_t>(up.size()));
    ASSERT_EQ(P2P_Write(p.device, 1, down.data(), static_cast<int32_t>(down.size())),
              static_cast<int32_t>(down.size()));
    EXPECT_EQ(readBytes(p.device, 0, up.size()), up);
    EXPECT_EQ(readBytes(p.viewer, 1, down.size()), down);
    EXPECT_EQ(authenticate(p.viewer, kCode), 0) << "a later call reports the same success";
  } else {
    // Both ends are over: reads and writes report the refusal, nothing more flows.
    char byte = 0;
    int32_t size = 1;
    EXPECT_EQ(P2P_Read(p.viewer, 0, &byte, &size, 100), c.expected);
    EXPECT_EQ(P2P_Write(p.device, 0, &byte, 1), c.expected);
    EXPECT_FALSE(authenticatedFlag(p.viewer));
  }
  P2P_Close(p.viewer);
  P2P_Close(p.device);
}

INSTANTIATE_TEST_SUITE_P(
    Table, AuthenticateCodes,
    ::testing::Values(CodeCase{"direct_right_code", true, kCode, 0, 0},
                      CodeCase{"relayed_right_code", false, kCode, 0, 0},
                      CodeCase{"share_before_the_device_asks", true, kCode, 300, 0},
                      CodeCase{"device_asks_first", false, kCode, -300, 0},
                      CodeCase{"direct_wrong_code", true, "7h1s-1s-Th3-C0dE", 0, P2P_ERROR_AUTHENTICATION},
                      CodeCase{"relayed_wrong_code", false, "1234", 0, P2P_ERROR_AUTHENTICATION},
                      CodeCase{"code_prefix", true, "7h1s-1s-Th3-C0d", 0, P2P_ERROR_AUTHENTICATION}),
    [](const auto& info) { return std::string(info.param.name); });

using AuthenticateCalls = P2PFixture;

TEST_F(AuthenticateCalls, BadArgumentsAndUnansweredExchange) {
  const int32_t listener = startDevice();
  const Pair p = connectPair(listener);
  ASSERT_GE(p.device, 0);
  EXPECT_EQ(P2P_Authenticate(p.viewer, nullptr, 4, 100), P2P_ERROR_INVALID_PARAMETER);
  EXPECT_EQ(P2P_Authenticate(p.viewer, kCode, 0, 100), P2P_ERROR_INVALID_PARAMETER);
  EXPECT_EQ(P2P_Authenticate(p.viewer, kCode, P2P_AUTH_CODE_MAX + 1, 100), P2P_ERROR_INVALID_PARAMETER);
  EXPECT_EQ(P2P_Authenticate(12345, kCode, 4, 100), P2P_ERROR_INVALID_SESSION_HANDLE);
  // A device that never answers: the viewer gives up, and the session does not go on unauthenticated.
  EXPECT_EQ(authenticate(p.viewer, kCode, 300), P2P_ERROR_TIME_OUT);
  char byte = 0;
  int32_t size = 1;
  EXPECT_EQ(P2P_Read(p.viewer, 0, &byte, &size, 2000), P2P_ERROR_AUTHENTICATION);
  size = 1;
  EXPECT_EQ(P2P_Read(p.device, 0, &byte, &size, 2000), P2P_ERROR_AUTHENTICATION) << "the device is told";
  P2P_Close(p.viewer);
  P2P_Close(p.device);
}

TEST_F(AuthenticateCalls, SessionsNobodyAuthenticatesRunAsBefore) {
  const int32_t listener = startDevice();
  const Pair p = connectPair(listener);
  ASSERT_GE(p.device, 0);
  const auto data = pattern(100'000, 3);
  ASSERT_EQ(P2P_Write(p.viewer, 0, data.data(), static_cast<int32_t>(data.size())), 100'000);
  EXPECT_EQ(readBytes(p.device, 0, data.size()), data);
  EXPECT_FALSE(authenticatedFlag(p.viewer));
  EXPECT_FALSE(authenticatedFlag(p.device));
  P2P_Close(p.viewer);
  P2P_Close(p.device);
}

// ---- the device's limit on attempts ----------------------------------------------------------

struct AttemptStep {
  int64_t advanceSeconds;  // the listener's attempt clock moves this far first
  bool rightCode;
  int32_t expected;  // at both ends
};

using AttemptLimit = P2PFixture;

TEST_F(AttemptLimit, DeviceLocksItsDidAfterFiveWrongCodesAndDoublesTheLock) {
  const int32_t listener = startDevice();
  constexpr int32_t kWrong = P2P_ERROR_AUTHENTICATION, kLocked = P2P_ERROR_AUTH_LOCKED;
  const AttemptStep steps[] = {
      {0, false, kWrong},  {0, false, kWrong}, {0, false, kWrong},
      {0, false, kWrong},  {0, false, kWrong},  // the fifth attempt locks for a minute
      {0, true, kLocked},                       // refused at once, even with the right code
      {59, true, kLocked},                      // still inside the minute
      {1, false, kWrong},                       // let through; locks for two minutes
      {60, true, kLocked},                      // the lock doubled
      {60, true, 0},                            // over: the right code succeeds and clears everything
      {0, false, kWrong},  {0, false, kWrong}, {0, false, kWrong},
      {0, false, kWrong},  {0, true, 0},  // four wrong, then right: no lock after a success
  };
  int index = 0;
  for (const AttemptStep& step : steps) {
    SCOPED_TRACE("step " + std::to_string(index++));
    ASSERT_TRUE(p2p::internal::advanceAttemptClock(listener, step.advanceSeconds * 1'000'000));
    const Pair p = connectPair(listener, index % 2 == 0);
    ASSERT_GE(p.device, 0);
    const Results r = authenticateBoth(p.viewer, p.device, step.rightCode ? kCode : "guess", kCode);
    EXPECT_EQ(r.viewer, step.expected);
    EXPECT_EQ(r.device, step.expected);
    P2P_Close(p.viewer);
    P2P_Close(p.device);
  }
}

// ---- a relay that knows the server-made key ---------------------------------------------------

// Opens a sealed session datagram sent from `from` under `key`.
std::optional<wire::Bytes> openSealed(const wire::Bytes& datagram, const wire::Key& key,
                                      wire::Direction from) {
  const auto other =
      from == wire::Direction::kFromViewer ? wire::Direction::kFromDevice : wire::Direction::kFromViewer;
  wire::SessionCipher cipher(key, other);
  wire::Bytes body;
  if (!cipher.open(datagram, &body)) return std::nullopt;
  return body;
}

// Seals `body` in place of the datagram's own, with its counter (so the replay window takes it).
wire::Bytes reseal(const wire::Bytes& datagram, std::span<const uint8_t> body, const wire::Key& key,
                   wire::Direction from) {
  constexpr size_t kAd = wire::kSessionHeaderSize + wire::kCounterSize;
  wire::Bytes out(datagram.begin(), datagram.begin() + kAd);
  out.resize(kAd + body.size() + wire::kTagSize);
  std::array<uint8_t, 12> nonce{};
  nonce[0] = static_cast<uint8_t>(from);
  for (int i = 0; i < 8; ++i) nonce[4 + i] = datagram[wire::kSessionHeaderSize + 7 - i];
  unsigned long long size = 0;
  crypto_aead_chacha20poly1305_ietf_encrypt(out.data() + kAd, &size, body.data(), body.size(), out.data(),
                                            kAd, nullptr, nonce.data(), key.data());
  return out;
}

std::optional<wire::MsgType> typeOf(const wire::Bytes& d) {
  wire::ByteReader r(d);
  return wire::readHeader(r);
}

// The rendezvous server behind a proxy on its address, so everything the viewer and the device
// send it (look-ups, relayed session datagrams) passes an attacker that holds the server's secret
// key, as a compromised server or relay would.
class ServerInTheMiddle : public ::testing::Test {
 protected:
  static constexpr const char* kDid = "VOXA-000001-TEST";

  ServerInTheMiddle()
      : server_(withRuntimeKey()), proxy_(p2p::net::Address{p2p::net::kLoopback, server_.port()}, {}, {}) {}
  static p2p::testing::TestServerOptions withRuntimeKey() {
    p2p::testing::TestServerOptions o;
    o.runtimeKey = true;
    return o;
  }
  void SetUp() override {
    secret_ = server_.addDevice(kDid);
    ASSERT_EQ(P2P_Initialize(p2p::testing::initStringForLocalPort(proxy_.port()).c_str()), 0);
    listener_ = P2P_Listen_Start(kDid, secret_.data(), 0);
    ASSERT_GE(listener_, 0);
    ASSERT_EQ(P2P_Listen_SetRelayOnly(listener_, 1), 0);
  }
  void TearDown() override { P2P_DeInitialize(); }

  // Called on the proxy's thread: learns the session key the server hands the viewer.
  void learnKey(bool toTarget, const wire::Bytes& d) {
    const auto type = typeOf(d);
    if (toTarget && type == wire::MsgType::kLookup) {
      wire::ByteReader r(d);
      wire::readHeader(r);
      if (auto lookup = wire::Lookup::decode(r)) viewerKey_ = lookup->viewerKey;
    } else if (!toTarget && type == wire::MsgType::kLookupReply) {
      const auto& server = p2p::testing::runtimeServerKey();
      auto reply = wire::LookupReply::decode(d, viewerKey_, server.secretKey);
      if (reply && reply->status == wire::LookupStatus::kFound) {
        std::lock_guard lock(mu_);
        sessionKey_ = reply->sessionKey;
        sessionId_ = reply->sessionId;
      }
    }
  }

  std::pair<int32_t, int32_t> connect() {
    const int32_t viewer = P2P_Connect(kDid, 0, 0);
    EXPECT_GE(viewer, 0);
    const int32_t device = viewer >= 0 ? P2P_Listen_Accept(listener_, 2000) : -1;
    EXPECT_GE(device, 0);
    return {viewer, device};
  }

  p2p::testing::TestServer server_;
  p2p::testing::ImpairmentProxy proxy_;
  p2p::testing::DeviceSecret secret_{};
  int32_t listener_ = -1;
  wire::Key viewerKey_{};  // proxy thread only
  std::mutex mu_;
  std::optional<wire::Key> sessionKey_;  // guarded by mu_
  uint64_t sessionId_ = 0;               // guarded by mu_
};

// How many of the captured DATA datagrams open under the server-made key.
TEST_F(ServerInTheMiddle, CannotReadAnAuthenticatedSession) {
  for (const bool authenticated : {false, true}) {
    SCOPED_TRACE(authenticated ? "authenticated" : "not authenticated");
    proxy_.setRewriter([this](bool toTarget, wire::Bytes& d) { learnKey(toTarget, d); });
    proxy_.startCapture();
    const size_t before = proxy_.captured(true).size();
    auto [viewer, device] = connect();
    ASSERT_GE(device, 0);
    const auto up = pattern(50'000, 5), down = pattern(50'000, 6);
    if (authenticated) {
      // The device asks first and writes at once: nothing of it may leave under the old key.
      auto deviceSide = std::async(std::launch::async, [&] { return authenticate(device, kCode); });
      std::this_thread::sleep_for(100ms);
      ASSERT_EQ(P2P_Write(device, 1, down.data(), 50'000), 50'000);
      std::this_thread::sleep_for(200ms);
      ASSERT_EQ(authenticate(viewer, kCode), 0);
      ASSERT_EQ(deviceSide.get(), 0);
    } else {
      ASSERT_EQ(P2P_Write(device, 1, down.data(), 50'000), 50'000);
    }
    ASSERT_EQ(P2P_Write(viewer, 0, up.data(), 50'000), 50'000);
    EXPECT_EQ(readBytes(device, 0, up.size()), up);
    EXPECT_EQ(readBytes(viewer, 1, down.size()), down);
    wire::Key key;
    {
      std::lock_guard lock(mu_);
      ASSERT_TRUE(sessionKey_.has_value());
      key = *sessionKey_;
    }
    int data = 0, readable = 0;
    const auto captured = proxy_.captured(true);
    for (size_t i = before; i < captured.size(); ++i) {
      if (typeOf(captured[i]) != wire::MsgType::kData) continue;
      ++data;
      if (openSealed(captured[i], key, wire::Direction::kFromViewer) ||
          openSealed(captured[i], key, wire::Direction::kFromDevice))
        ++readable;
    }
    EXPECT_GT(data, 20);
    if (authenticated) {
      EXPECT_EQ(readable, 0);
    } else {
      EXPECT_EQ(readable, data) << "the control: without the exchange the server reads everything";
    }
    P2P_Close(viewer);
    P2P_Close(device);
  }
}

struct MitmCase {
  const char* name;
  std::string guess;  // the code the attacker tries
  int32_t expected;   // at both ends
};

class ServerInTheMiddleActive : public ServerInTheMiddle, public ::testing::WithParamInterface<MitmCase> {};

// The attacker runs the exchange with each end itself (its own share toward each, under its guess)
// and keeps what it saw. A wrong guess ends both sides; offline, the transcript confirms no code of
// a dictionary that holds the real one. Only a right guess gets through: one code per attempt.
TEST_P(ServerInTheMiddleActive, SubstitutedSharesEndBothSidesAndVerifyNoCodeOffline) {
  const MitmCase& c = GetParam();
  struct Attacker {
    std::unique_ptr<pake::PakeExchange> asDevice, asViewer;
    pake::Scalar viewerScalar = pake::sampleScalar();
    wire::Bytes towardDevice;  // its share as the viewer
    wire::Bytes towardViewer;  // its share and tag as the device
    wire::Bytes deviceAnswer;  // what the device answered it
    wire::Bytes viewerConfirm;
  };
  auto attacker = std::make_shared<Attacker>();
  proxy_.setRewriter([this, attacker, guess = c.guess](bool toTarget, wire::Bytes& d) {
    learnKey(toTarget, d);
    const auto type = typeOf(d);
    if (!toTarget || !type || !wire::isSessionType(*type)) return;
    wire::Key key;
    uint64_t id;
    {
      std::lock_guard lock(mu_);
      if (!sessionKey_) return;
      key = *sessionKey_;
      id = sessionId_;
    }
    Attacker& a = *attacker;
    if (!a.asDevice) {
      const pake::PakeInputs in{guess, kDid, id, key};
      a.asDevice = std::make_unique<pake::PakeExchange>(pake::Role::Device, in);
      a.asViewer = std::make_unique<pake::PakeExchange>(pake::Role::Viewer, in, a.viewerScalar);
      a.towardDevice = a.asViewer->start().front();
    }
    if (auto body = openSealed(d, key, wire::Direction::kFromViewer)) {
      if (type == wire::MsgType::kPakeShare) {
        if (a.towardViewer.empty()) {
          for (const auto& m : a.asDevice->onMessage(*body))
            a.towardViewer.insert(a.towardViewer.end(), m.begin(), m.end());
        }
        d = reseal(d, a.towardDevice, key, wire::Direction::kFromViewer);
      } else if (type == wire::MsgType::kPakeConfirm && !a.viewerConfirm.empty()) {
        a.asDevice->onMessage(*body);
        d = reseal(d, a.viewerConfirm, key, wire::Direction::kFromViewer);
      }
    } else if (auto body = openSealed(d, key, wire::Direction::kFromDevice)) {
      if (type == wire::MsgType::kPakeShare && !a.towardViewer.empty()) {
        if (a.deviceAnswer.empty()) {
          a.deviceAnswer = *body;
          const std::span<const uint8_t> answer(a.deviceAnswer);
          auto confirm = a.asViewer->onMessage(answer.first(pake::kShareMessageBytes));
          a.asViewer->onMessage(answer.subspan(pake::kShareMessageBytes));
          if (!confirm.empty()) a.viewerConfirm = confirm.front();
        }
        d = reseal(d, a.towardViewer, key, wire::Direction::kFromDevice);
      }
    }
  });
  auto [viewer, device] = connect();
  ASSERT_GE(device, 0);
  const Results r = authenticateBoth(viewer, device, kCode, kCode);
  EXPECT_EQ(r.viewer, c.expected);
  EXPECT_EQ(r.device, c.expected);
  proxy_.setRewriter({});

  // Offline: a dictionary with the real code, the guess and others, each tried against what the
  // device sent the attacker, with the attacker's own secret scalar.
  ASSERT_EQ(attacker->deviceAnswer.size(), pake::kShareMessageBytes + pake::kConfirmMessageBytes);
  uint64_t id;
  wire::Key key;
  {
    std::lock_guard lock(mu_);
    id = sessionId_;
    key = *sessionKey_;
  }
  std::vector<std::string> verified;
  for (const std::string candidate :
       {"0000", "1234", "password", "7h1s-1s-Th3-C0dE", kCode, c.guess.c_str()}) {
    const pake::PakeInputs in{candidate, kDid, id, key};
    pake::PakeExchange probe(pake::Role::Viewer, in, attacker->viewerScalar);
    probe.start();
    const std::span<const uint8_t> answer(attacker->deviceAnswer);
    probe.onMessage(answer.first(pake::kShareMessageBytes));
    probe.onMessage(answer.subspan(pake::kShareMessageBytes));
    if (probe.outcome() == pake::PakeOutcome::Authenticated &&
        std::find(verified.begin(), verified.end(), candidate) == verified.end())
      verified.push_back(candidate);
  }
  if (c.expected == 0) {
    EXPECT_EQ(verified, std::vector<std::string>{kCode}) << "a right guess confirms itself, and only itself";
  } else {
    EXPECT_TRUE(verified.empty()) << "the transcript confirmed " << verified.front();
  }
  P2P_Close(viewer);
  P2P_Close(device);
}

INSTANTIATE_TEST_SUITE_P(Table, ServerInTheMiddleActive,
                         ::testing::Values(MitmCase{"wrong_guess", "1234", P2P_ERROR_AUTHENTICATION},
                                           MitmCase{"right_guess", kCode, 0}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace p2ptest
