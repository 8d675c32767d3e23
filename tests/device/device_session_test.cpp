// The device side of the login, the commands and the media packets, over the session seam.
#include "device/device_session.h"

#include <gtest/gtest.h>

#include <thread>

#include "device/annexb.h"
#include "device/bitrate_governor.h"
#include "devicesim/settings.h"
#include "devicesim/video_source.h"
#include "h264_decode.h"
#include "protocol/commands.h"
#include "session_fakes.h"

namespace voxa::device {
namespace {

using namespace protocol;
using devicesim::DeviceSettings;
using devicesim::FrameContext;
using devicesim::makeSceneSource;
using testing::RecordingHost;
using testing::RecordingPort;
using testing::unframe;
using testing::ViewerPacket;

// Tests a DeviceSession from the viewer's side, with a recording host and port in place of the
// real ones. Rig plays the viewer: login answers the challenge, loginOk recovers the session key,
// and command sends protected commands under that key. Media goes in through deliverVideo and
// deliverAudio, is taken from the port, and is opened with openMedia. Almost every media test
// therefore runs in the order login, CMD_START, deliver, take. The later suites add a live encoder
// with a rate governor, and faults that act after real time has passed.
DeviceSettings baseSettings() {
  DeviceSettings settings;
  settings.did = "VOXA-000001-TEST";
  settings.securityCode = "s3cret";
  settings.identity = "HZOR-JSR-DEVSIM";
  settings.size = {320, 240};
  return settings;
}

// A session with its fakes, driven from the test thread as control and media thread alike.
struct Rig {
  explicit Rig(DeviceSettings s) : settings(std::move(s)) {
    auto owned = std::make_unique<RecordingPort>();
    // The session takes ownership of the port, so this plain pointer is kept to inspect it and is
    // valid only while the session lives.
    port = owned.get();
    host.format = {settings.size, settings.fps};
    session = std::make_unique<DeviceSession>(1, settings, settings.faults, host, std::move(owned));
  }

  // Viewer side of the handshake: answers the challenge under `code`; returns the device's reply.
  std::vector<ViewerPacket> login(const std::string& code) {
    session->begin();
    // Taking the packets also empties the port, so the later take returns just the replies to the
    // response.
    const auto sent = port->take();
    EXPECT_FALSE(sent.empty());
    // The challenge is the last packet of the opening burst; the junk fault puts its packets
    // before it.
    const ViewerPacket challenge = unframe(sent.back().bytes);
    EXPECT_EQ(challenge.type, PKT_HANDSHAKE);
    EXPECT_EQ(PacketHeader(challenge.body.data()).code(), HS_CHALLENGE);
    EXPECT_EQ(challenge.body.size(), 32u);
    // The viewer proves that it knows the code by encrypting the block after the header. The code
    // itself is never sent.
    const auto answer = testing::encryptUnder(code, challenge.body.data() + kHeaderSize);
    auto response = testing::viewerHandshake(HS_RESPONSE, answer.data(), answer.size());
    session->handleControlPacket(PKT_HANDSHAKE, response.data(), static_cast<int32_t>(response.size()));
    std::vector<ViewerPacket> replies;
    for (const auto& w : port->take()) replies.push_back(unframe(w.bytes));
    return replies;
  }

  // Logs in with the right code and returns the session key.
  std::array<uint8_t, 16> loginOk() {
    const auto replies = login(settings.securityCode);
    EXPECT_GE(replies.size(), 2u);
    // The first reply carries the session key encrypted under the security code, so the same code
    // recovers it.
    return testing::decryptUnder(settings.securityCode, replies.at(0).body.data() + kHeaderSize);
  }

  // Sends a viewer command protected under `key` the way the viewer's sendPacket builds it.
  void command(const std::array<uint8_t, 16>& key, uint16_t code, std::vector<uint8_t> payload) {
    // Zero-filled, so header bytes not written below go out as zero.
    std::vector<uint8_t> packet(kPrefixSize + kHeaderSize + payload.size(), 0);
    // The length in the prefix counts header and payload but not the prefix itself.
    writePrefix(packet.data(), static_cast<uint32_t>(kHeaderSize + payload.size()), PKT_MESSAGE);
    writeLe16(&packet[4], code);
    writeLe16(&packet[6], static_cast<uint16_t>(payload.size()));
    std::copy(payload.begin(), payload.end(), packet.begin() + kPrefixSize + kHeaderSize);
    // Must come after all fields are written, because it protects the finished packet in place.
    encryptPacket(packet.data(), packet.size(), key.data());
    // The session gets the type as an argument and the bytes from the header on, so the prefix is
    // skipped.
    session->handleControlPacket(PKT_MESSAGE, packet.data() + kPrefixSize,
                                 static_cast<int32_t>(packet.size() - kPrefixSize));
  }

  DeviceSettings settings;
  RecordingHost host;
  // Points into the object owned by session, so it must not be used once session is reset.
  RecordingPort* port = nullptr;
  // Declared last and so destroyed first, while the host and settings it was built with still
  // exist.
  std::unique_ptr<DeviceSession> session;
};

// The default bytes hold a slice of type 1 even when key is true. Tests that use them rely on the
// session going by the key flag and not by parsing the unit.
VideoFrame frame(bool key, std::vector<uint8_t> bytes = {0, 0, 0, 1, 0x41, 0x9A, 0x02}) {
  VideoFrame f;
  f.key = key;
  f.accessUnit = std::move(bytes);
  f.size = {320, 240};
  return f;
}

// Decrypts a packet the device wrote on the data channel; fails the test if decryptPacket refuses it.
ViewerPacket openMedia(const testing::Written& w, const std::array<uint8_t, 16>& key) {
  // Media must travel on the data channel. The packet is a copy that is decrypted in place, so the
  // recorded bytes stay as they were sent.
  EXPECT_EQ(w.channel, kDataChannel);
  ViewerPacket packet = unframe(w.bytes);
  EXPECT_EQ(
      decryptPacket(packet.type, packet.body.data(), static_cast<uint32_t>(packet.body.size()), key.data()),
      0);
  return packet;
}

struct LoginCase {
  const char* name;
  std::string deviceCode;
  std::string viewerCode;
  bool refuseFault;
  bool accepted;
};

void PrintTo(const LoginCase& c, std::ostream* os) { *os << c.name; }

class LoginTest : public ::testing::TestWithParam<LoginCase> {};

TEST_P(LoginTest, AnswersTheResponse) {
  const LoginCase& c = GetParam();
  DeviceSettings settings = baseSettings();
  settings.securityCode = c.deviceCode;
  // Makes the device refuse even the right code, which is how the refuse_fault row can fail with
  // matching codes.
  settings.faults.refuseLogin = c.refuseFault;
  Rig rig(settings);
  const auto replies = rig.login(c.viewerCode);
  ASSERT_FALSE(replies.empty());
  const PacketHeader first(replies[0].body.data());
  if (!c.accepted) {
    // A refusal is one handshake packet, with no key and no identity after it.
    EXPECT_EQ(replies.size(), 1u);
    EXPECT_EQ(replies[0].type, PKT_HANDSHAKE);
    EXPECT_EQ(first.code(), HS_REFUSED);
    EXPECT_EQ(rig.session->loginState(), LoginState::Refused);
    EXPECT_TRUE(rig.host.logged("login refused"));
    return;
  }
  // The key must come first, since the identity that follows is protected with it.
  ASSERT_EQ(replies.size(), 2u);
  EXPECT_EQ(first.code(), HS_SESSION_KEY);
  ASSERT_EQ(first.messagePayloadLength(), 16);
  EXPECT_EQ(rig.session->loginState(), LoginState::LoggedIn);
  // The viewer recovers the key with its own code and reads the identity with it.
  const auto key = testing::decryptUnder(c.viewerCode, replies[0].body.data() + kHeaderSize);
  ViewerPacket info = replies[1];
  ASSERT_EQ(info.type, PKT_MESSAGE);
  ASSERT_EQ(decryptPacket(info.type, info.body.data(), static_cast<uint32_t>(info.body.size()), key.data()),
            0);
  const PacketHeader header(info.body.data());
  EXPECT_EQ(header.code(), MSG_DEVICE_INFO);
  EXPECT_GE(header.messagePayloadLength(), kDeviceInfoMinPayload);
  // Building the string from a pointer stops at the first NUL, so the identity must be terminated
  // within the payload.
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(info.body.data() + kHeaderSize)), "HZOR-JSR-DEVSIM");
  EXPECT_TRUE(rig.host.logged("login accepted"));
}

INSTANTIATE_TEST_SUITE_P(
    Codes, LoginTest,
    ::testing::Values(LoginCase{"right", "s3cret", "s3cret", false, true},
                      LoginCase{"wrong", "s3cret", "s3cres", false, false},
                      LoginCase{"empty", "s3cret", "", false, false},
                      // A code longer than 16 bytes is cut to its first 16 by both sides.
                      LoginCase{"long_cut", "ABCDEFGHIJKLMNOPQRST", "ABCDEFGHIJKLMNOPxxxx", false, true},
                      LoginCase{"refuse_fault", "s3cret", "s3cret", true, false}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(DeviceSessionTest, NeverLogsTheSecurityCode) {
  Rig rig(baseSettings());
  rig.loginOk();
  // Logs in again on the same session with a wrong code, so the lines of an accepted and of a
  // failed login are both searched.
  rig.login("wrong");
  for (const auto& line : rig.host.lines) EXPECT_EQ(line.find("s3cret"), std::string::npos) << line;
}

TEST(DeviceSessionTest, FaultNoChallengeSendsNothingAndIgnoresResponses) {
  DeviceSettings settings = baseSettings();
  settings.faults.noChallenge = true;
  Rig rig(settings);
  rig.session->begin();
  EXPECT_TRUE(rig.port->take().empty());
  const std::array<uint8_t, 16> guess{};
  auto response = testing::viewerHandshake(HS_RESPONSE, guess.data(), guess.size());
  rig.session->handleControlPacket(PKT_HANDSHAKE, response.data(), static_cast<int32_t>(response.size()));
  EXPECT_TRUE(rig.port->take().empty());
  // With no challenge sent, the response is counted as dropped and not judged, so the state stays
  // here and does not move to Refused.
  EXPECT_EQ(rig.session->loginState(), LoginState::AwaitingResponse);
  EXPECT_EQ(rig.session->droppedPackets(), 1u);
}

TEST(DeviceSessionTest, FaultJunkBeforeLoginComesFirstAndFailsTheViewerChecks) {
  DeviceSettings settings = baseSettings();
  settings.faults.junkBeforeLogin = true;
  Rig rig(settings);
  rig.session->begin();
  auto sent = rig.port->take();
  // Three junk packets and then the real challenge, so the login can still go on.
  ASSERT_EQ(sent.size(), 4u);
  const std::array<uint8_t, 32> zeroKey{};  // the viewer's key before the login
  for (size_t i = 0; i < 3; ++i) {
    ViewerPacket junk = unframe(sent[i].bytes);
    // An empty body would mean that the prefix did not match the bytes. The viewer is to reject
    // the junk by its content, not lose its place in the stream.
    ASSERT_FALSE(junk.body.empty()) << "prefix must frame the junk exactly";
    EXPECT_NE(
        decryptPacket(junk.type, junk.body.data(), static_cast<uint32_t>(junk.body.size()), zeroKey.data()),
        0);
  }
  EXPECT_EQ(sent[0].channel, kControlChannel);
  EXPECT_EQ(sent[2].channel, kDataChannel);
  EXPECT_EQ(PacketHeader(unframe(sent[3].bytes).body.data()).code(), HS_CHALLENGE);
}

TEST(DeviceSessionTest, CommandsDriveStreamingAndPanTilt) {
  Rig rig(baseSettings());
  const auto key = rig.loginOk();
  rig.command(key, CMD_POST_LOGIN, std::vector<uint8_t>(4, 0));
  // The post-login command is accepted and logged but does not start the media.
  EXPECT_FALSE(rig.session->streaming());
  rig.command(key, CMD_START, std::vector<uint8_t>(8, 0));
  EXPECT_TRUE(rig.session->streaming());
  // Starting asks the host for a key frame, because a stream may not open with any other kind.
  EXPECT_GE(rig.host.keyRequests.load(), 1);
  rig.command(key, CMD_START_FINAL, {});
  // The first payload byte is the action and the second its value, here a speed or a preset
  // number; both reach the host unchanged.
  rig.command(key, CMD_PTZ, {PTZ_LEFT, 2, 0, 0, 0, 0, 0, 0});
  rig.command(key, CMD_PTZ, {PTZ_SET_PRESET, 1, 0, 0, 0, 0, 0, 0});
  ASSERT_EQ(rig.host.ptz.size(), 2u);
  EXPECT_EQ(rig.host.ptz[0], (std::array<uint8_t, 2>{PTZ_LEFT, 2}));
  EXPECT_EQ(rig.host.ptz[1], (std::array<uint8_t, 2>{PTZ_SET_PRESET, 1}));
  EXPECT_TRUE(rig.host.logged("session 1: ptz left 2"));
  EXPECT_TRUE(rig.host.logged("session 1: ptz set-preset 1"));
  // Shows that the commands so far were all accepted, including CMD_START_FINAL with its empty
  // payload.
  EXPECT_EQ(rig.session->droppedPackets(), 0u);
  rig.command(key, CMD_STOP_FIRST, std::vector<uint8_t>(8, 0));
  EXPECT_FALSE(rig.session->streaming());
  // Streaming is switched on again so that CMD_STOP is tested by itself and not after
  // CMD_STOP_FIRST has already ended it.
  rig.command(key, CMD_START, std::vector<uint8_t>(8, 0));
  rig.command(key, CMD_STOP, std::vector<uint8_t>(8, 0));
  EXPECT_FALSE(rig.session->streaming());
  for (const char* event : {"post-login", "start", "start-final", "stop-first", "stop"}) {
    EXPECT_TRUE(rig.host.logged(std::string("session 1: ") + event)) << event;
  }
}

TEST(DeviceSessionTest, PacketsFailingTheChecksAreDroppedAndCounted) {
  Rig rig(baseSettings());
  // Before the login every protected packet is dropped.
  std::array<uint8_t, 16> zero{};
  // There is no session key yet, so the packet is dropped whatever key protects it.
  rig.command(zero, CMD_START, std::vector<uint8_t>(8, 0));
  EXPECT_EQ(rig.session->droppedPackets(), 1u);
  const auto key = rig.loginOk();
  std::array<uint8_t, 16> wrongKey = key;
  // One changed bit is enough for the decrypted header to be garbage.
  wrongKey[0] ^= 1;
  rig.command(wrongKey, CMD_START, std::vector<uint8_t>(8, 0));  // fails the length check
  rig.command(key, 0x55, std::vector<uint8_t>(8, 0));            // no such command
  rig.command(key, CMD_PTZ, {99, 2, 0, 0, 0, 0, 0, 0});          // no such action
  // Ten bytes is too short for a valid packet, so it must be turned down before its header is
  // used.
  std::vector<uint8_t> shortPacket(10, 0);
  rig.session->handleControlPacket(PKT_MESSAGE, shortPacket.data(), static_cast<int32_t>(shortPacket.size()));
  std::vector<uint8_t> unknownType(32, 0);
  rig.session->handleControlPacket(9, unknownType.data(), static_cast<int32_t>(unknownType.size()));
  // One drop before the login and five after it: wrong key, unknown command, unknown action, short
  // packet and unknown type. The login itself adds none.
  EXPECT_EQ(rig.session->droppedPackets(), 6u);
  EXPECT_FALSE(rig.session->streaming());
}

TEST(DeviceSessionTest, VideoStartsAtAKeyFrameAndCarriesTheMediaHeader) {
  Rig rig(baseSettings());
  const auto key = rig.loginOk();
  // Even a key frame is ignored before the start, and it does not count as the opening frame of
  // the later stream.
  rig.session->deliverVideo(frame(true), 100);
  EXPECT_TRUE(rig.port->take().empty()) << "nothing before CMD_START";
  rig.command(key, CMD_START, std::vector<uint8_t>(8, 0));
  rig.session->deliverVideo(frame(false), 140);
  EXPECT_TRUE(rig.port->take().empty()) << "a stream opens with a key frame";
  const VideoFrame keyFrame =
      frame(true, {0, 0, 0, 1, 0x67, 1, 2, 0, 0, 0, 1, 0x68, 3, 0, 0, 0, 1, 0x65, 4, 5});
  rig.session->deliverVideo(keyFrame, 180);
  rig.session->deliverVideo(frame(false), 220);
  const auto sent = rig.port->take();
  ASSERT_EQ(sent.size(), 2u);
  const ViewerPacket first = openMedia(sent[0], key);
  const PacketHeader h1(first.body.data());
  EXPECT_EQ(first.type, PKT_VIDEO);
  EXPECT_EQ(h1.codecId(), CODEC_H264);
  // Kind 0 is a key frame, and delta frames carry another value.
  EXPECT_EQ(h1.frameKind(), 0);
  // The header carries the time passed to deliverVideo, not the time of the call.
  EXPECT_EQ(h1.timestampMs(), 180u);
  EXPECT_EQ(h1.statusN(), 1);
  // The payload after the header is the whole access unit, start codes and parameter sets
  // included.
  EXPECT_EQ(std::vector<uint8_t>(first.body.begin() + kHeaderSize, first.body.end()), keyFrame.accessUnit);
  const PacketHeader h2(openMedia(sent[1], key).body.data());
  EXPECT_NE(h2.frameKind(), 0);
  EXPECT_EQ(h2.timestampMs(), 220u);
}

TEST(DeviceSessionTest, SlowViewerLosesWholeFramesAndResumesAtAKeyFrame) {
  Rig rig(baseSettings());
  const auto key = rig.loginOk();
  rig.command(key, CMD_START, std::vector<uint8_t>(8, 0));
  rig.session->deliverVideo(frame(true), 0);
  rig.session->deliverVideo(frame(false), 40);
  ASSERT_EQ(rig.port->take().size(), 2u);
  // One byte over the limit is enough to start dropping.
  rig.port->backlogBytes.store(rig.settings.backlogLimitBytes + 1);
  const int requestsBefore = rig.host.keyRequests.load();
  rig.session->deliverVideo(frame(false), 80);
  // A key frame is dropped like any other while the backlog is too high, so shedding never sends
  // part of the stream's state.
  rig.session->deliverVideo(frame(true), 120);
  EXPECT_TRUE(rig.port->take().empty());
  // Counted before the backlog clears, so these are the delta frame and the key frame just
  // refused.
  EXPECT_EQ(rig.session->droppedFrames(), 2u);
  rig.port->backlogBytes.store(0);
  rig.session->deliverVideo(frame(false), 160);  // not decodable without the lost frames: skipped
  EXPECT_TRUE(rig.port->take().empty());
  // Without a new request the stream would stay silent until the encoder's next regular key frame.
  EXPECT_GT(rig.host.keyRequests.load(), requestsBefore);
  rig.session->deliverVideo(frame(true), 200);
  const auto sent = rig.port->take();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(PacketHeader(openMedia(sent[0], key).body.data()).frameKind(), 0);
  EXPECT_TRUE(rig.host.logged("dropping frames"));
  EXPECT_TRUE(rig.host.logged("resuming at a key frame"));
}

struct BehindCase {
  const char* name;
  // Bytes still waiting in the port when the second frame arrives.
  uint32_t backlog;
  uint32_t rate;  // the path's estimate, bytes per second (0: unknown)
  bool sent;
};

void PrintTo(const BehindCase& c, std::ostream* os) { *os << c.name; }

class BehindTest : public ::testing::TestWithParam<BehindCase> {};

TEST_P(BehindTest, ABacklogOverTheDelayLimitAtThePathRateDropsTheFrame) {
  DeviceSettings settings = baseSettings();
  // The wait is backlog divided by rate: 62500 / 125000 is 500 ms, over the limit, while 41000 /
  // 125000 is 328 ms and passes. At rate 0 no delay can be worked out, so the byte limit alone
  // decides. In the last row 600 KiB would drain in about 6 ms, yet it is over the byte limit.
  settings.delayLimitMs = 400;
  Rig rig(settings);
  const auto key = rig.loginOk();
  rig.command(key, CMD_START, std::vector<uint8_t>(8, 0));
  // Sent while the port is empty, so the delta frame that follows could be dropped for its backlog
  // alone and not for want of a key frame.
  rig.session->deliverVideo(frame(true), 0);
  ASSERT_EQ(rig.port->take().size(), 1u);
  rig.port->backlogBytes.store(GetParam().backlog);
  rig.port->rateBytes.store(GetParam().rate);
  rig.session->deliverVideo(frame(false), 40);
  EXPECT_EQ(rig.port->take().size(), GetParam().sent ? 1u : 0u);
  EXPECT_EQ(rig.session->pathRate(), GetParam().rate);
}

INSTANTIATE_TEST_SUITE_P(Cases, BehindTest,
                         ::testing::Values(BehindCase{"half_a_second_at_1_mbit", 62'500, 125'000, false},
                                           BehindCase{"a_third_of_a_second_at_1_mbit", 41'000, 125'000, true},
                                           BehindCase{"rate_unknown_uses_bytes", 62'500, 0, true},
                                           BehindCase{"over_the_byte_limit", 600 * 1024, 100'000'000, false}),
                         [](const auto& info) { return std::string(info.param.name); });

// Reads the H.264 syntax elements the reference check needs (RBSP with emulation bytes removed).
class BitReader {
 public:
  BitReader(const uint8_t* data, size_t size) {
    for (size_t i = 0; i < size; ++i) {
      // In an H.264 unit the 3 in 00 00 03 is inserted so that the data cannot look like a start
      // code. Dropping it turns 00 00 03 01 back into 00 00 01. The test looks at the raw input,
      // not at the bytes already kept.
      if (i >= 2 && data[i] == 3 && data[i - 1] == 0 && data[i - 2] == 0) continue;
      bytes_.push_back(data[i]);
    }
  }
  uint32_t bits(int n) {
    uint32_t v = 0;
    // Reads the highest bit of each byte first. at() throws past the end, so a truncated unit
    // fails the test and does not read stray memory.
    for (int i = 0; i < n; ++i, ++pos_) v = v << 1 | ((bytes_.at(pos_ / 8) >> (7 - pos_ % 8)) & 1);
    return v;
  }
  // Unsigned Exp-Golomb: the number of leading zeros tells how many bits follow the 1. For 00101
  // there are two zeros, so the value is 4 - 1 + 1 = 4.
  uint32_t ue() {
    int zeros = 0;
    while (bits(1) == 0) ++zeros;
    return (1u << zeros) - 1 + bits(zeros);
  }

 private:
  std::vector<uint8_t> bytes_;
  // Counted in bits, so 8 skips one byte.
  size_t pos_ = 8;  // after the NAL header byte
};

// frame_num of an access unit's first slice; the SPS (baseline profile, as the live encoder makes
// it) of a key frame gives the field's width in *log2MaxFrameNum.
uint32_t frameNum(const std::vector<uint8_t>& accessUnit, uint32_t* log2MaxFrameNum) {
  for (const NalSpan& nal : splitNalUnits(accessUnit.data(), accessUnit.size())) {
    BitReader r(nal.data, nal.size);
    if (nal.type() == NAL_SPS) {
      // The fields must be read in stream order. This works for the baseline profile, since higher
      // profiles put more fields before the frame number width.
      r.bits(24);  // profile, constraints, level
      r.ue();      // seq_parameter_set_id
      *log2MaxFrameNum = r.ue() + 4;
    } else if (nal.isSlice()) {
      r.ue();  // first_mb_in_slice
      r.ue();  // slice_type
      r.ue();  // pic_parameter_set_id
      // Delta frames carry no SPS, so the width comes from the last key frame through the caller's
      // variable, which must be kept between calls.
      return r.bits(static_cast<int>(*log2MaxFrameNum));
    }
  }
  // Returned when the unit holds no slice; no real frame_num comes near it.
  return UINT32_MAX;
}

// The media thread's work for one session, as the camera does it: the governor sets the live
// encoder's cap from the session's path rate, the session sheds on delay and asks for key frames.
TEST(LiveRateTest, ShedsWholeFramesResumesAtAKeyFrameAndLowersTheEncoderToThePath) {
  DeviceSettings settings = baseSettings();
  settings.size = {640, 360};
  Rig rig(settings);
  const auto key = rig.loginOk();
  rig.command(key, CMD_START, std::vector<uint8_t>(8, 0));
  std::string error;
  auto source =
      makeSceneSource(EncoderSettings{settings.size, 25, 250, 1, 8'000'000}, AccessUnitLayout{}, &error);
  ASSERT_TRUE(source) << error;
  BitrateGovernor governor(8'000'000);
  // The governor takes shared pointers, but the rig owns the session. The empty deleter keeps this
  // list from destroying it a second time.
  const std::vector<std::shared_ptr<DeviceSession>> sessions{
      std::shared_ptr<DeviceSession>(rig.session.get(), [](DeviceSession*) {})};
  int keyRequestsSeen = rig.host.keyRequests.load();
  struct Sent {
    int frame;
    bool key;
    std::vector<uint8_t> accessUnit;
  };
  std::vector<Sent> sent;
  // 2 s with the path's rate unknown, 6 s of a 10 KB/s (80 kbit/s) path over which the backlog
  // first stands at a second (frames are shed), then drains.
  for (int n = 0; n < 200; ++n) {
    // At 25 frames per second, frame 50 is the two-second mark.
    const bool slowPath = n >= 50;
    rig.port->rateBytes.store(slowPath ? 10'000 : 0);
    // 10000 bytes at 10000 bytes per second is a one-second wait. It stands for frames 60 to 69,
    // which is 0.4 s.
    rig.port->backlogBytes.store(n >= 60 && n < 70 ? 10'000 : 0);
    // Runs before the frame is encoded, so a lowered cap already applies to this picture.
    governor.follow(sessions, *source, n / 25.0);
    // Any change in the counter since the last frame means the session asked for a key frame.
    // Several requests in one interval give a single forced key frame.
    const bool forceKey = rig.host.keyRequests.load() != keyRequestsSeen;
    keyRequestsSeen = rig.host.keyRequests.load();
    // A slow pan: every picture differs from the last, as in a moving scene.
    const FrameContext context{{4 * n, 2 * n}, static_cast<uint64_t>(n), static_cast<uint32_t>(n * 40)};
    VideoFrame f;
    ASSERT_TRUE(source->next(context, forceKey, &f));
    rig.session->deliverVideo(f, static_cast<uint32_t>(n * 40));
    for (const auto& w : rig.port->take()) {
      const ViewerPacket packet = openMedia(w, key);
      const PacketHeader header(packet.body.data());
      // The frame number is stored with each unit so that gaps can be found afterwards.
      sent.push_back({n, header.frameKind() == 0,
                      std::vector<uint8_t>(packet.body.begin() + kHeaderSize, packet.body.end())});
    }
  }
  // 10000 bytes per second is 80000 bits per second, and 85 % of that is 68000.
  EXPECT_EQ(governor.target(), 68'000u) << "85 % of the path's 80 kbit/s";
  EXPECT_EQ(source->bitrate(), 68'000u);
  EXPECT_GE(rig.session->droppedFrames(), 1u);
  EXPECT_TRUE(std::none_of(sent.begin(), sent.end(), [](const Sent& s) {
    return s.frame >= 60 && s.frame < 70;
  })) << "nothing goes out while the backlog stands at a second";
  ASSERT_TRUE(std::any_of(sent.begin(), sent.end(), [](const Sent& s) { return s.frame >= 70; }));
  // Whole frames only, and the first frame after the gap is a key frame; every delta frame refers
  // to the frame sent before it (its frame_num follows on), so none refers to a dropped one; every
  // frame decodes.
  devicesim::testing::H264Decoder decoder;
  uint32_t log2MaxFrameNum = 0, previousFrameNum = 0;
  size_t bytesBefore = 0, framesBefore = 0, bytesAfter = 0, framesAfter = 0;
  for (size_t i = 0; i < sent.size(); ++i) {
    // A jump in the stored numbers means that frames were dropped or skipped between the two.
    if (i > 0 && sent[i].frame != sent[i - 1].frame + 1) {
      EXPECT_TRUE(sent[i].key) << "frame " << sent[i].frame << " follows a gap";
    }
    // Call this for every unit in order, since a key frame's SPS sets the width used for the delta
    // frames after it.
    const uint32_t number = frameNum(sent[i].accessUnit, &log2MaxFrameNum);
    ASSERT_GT(log2MaxFrameNum, 0u) << "the stream starts with a key frame and its SPS";
    if (sent[i].key) {
      EXPECT_EQ(number, 0u) << "frame " << sent[i].frame;
    } else {
      // frame_num wraps at its width: with 4 bits, 15 is followed by 0.
      EXPECT_EQ(number, (previousFrameNum + 1) % (1u << log2MaxFrameNum)) << "frame " << sent[i].frame;
    }
    previousFrameNum = number;
    // One decoder takes the whole sequence, so a delta frame is decoded against the frames
    // actually sent before it.
    const auto picture = decoder.decode(sent[i].accessUnit.data(), sent[i].accessUnit.size());
    ASSERT_TRUE(picture.has_value()) << "frame " << sent[i].frame;
    if (sent[i].frame < 50) {
      bytesBefore += sent[i].accessUnit.size();
      ++framesBefore;
    } else if (sent[i].frame >= 150) {
      bytesAfter += sent[i].accessUnit.size();
      ++framesAfter;
    }
  }
  ASSERT_GT(framesBefore, 0u);
  ASSERT_GT(framesAfter, 0u);
  const double before = static_cast<double>(bytesBefore) / static_cast<double>(framesBefore);
  const double after = static_cast<double>(bytesAfter) / static_cast<double>(framesAfter);
  std::printf("mean frame: %.0f bytes before, %.0f bytes at the 68 kbit/s cap (%.0f bytes per frame)\n",
              before, after, 68'000 / 8 / 25.0);
  // The cap allows 68000 / 8 / 25 = 340 bytes per frame, and with 30 % of slack for the encoder
  // the mean may reach 442.
  EXPECT_LE(after, 1.3 * 68'000 / 8 / 25);
  EXPECT_LT(after, before / 2);
}

struct AudioCase {
  const char* name;
  AudioCoding coding;
  uint16_t codec;
  // Zero means that audio is switched off and no packet may be sent.
  size_t payload;
};

void PrintTo(const AudioCase& c, std::ostream* os) { *os << c.name; }

class AudioTest : public ::testing::TestWithParam<AudioCase> {};

TEST_P(AudioTest, FramesOfOneBlockWithTheDeviceClock) {
  DeviceSettings settings = baseSettings();
  settings.audio = GetParam().coding;
  Rig rig(settings);
  const auto key = rig.loginOk();
  rig.command(key, CMD_START, std::vector<uint8_t>(8, 0));
  // One block is 320 samples: two per byte make 160 bytes of ADPCM, and two bytes each make 640
  // bytes of PCM.
  std::array<int16_t, kSamplesPerBlock> samples{};
  ToneGenerator(440, 8000).fill(samples.data(), samples.size());
  // No video has been delivered, so audio must not wait for a key frame; the start command is
  // enough.
  rig.session->deliverAudio(samples.data(), 1000);
  rig.session->deliverAudio(samples.data(), 1040);
  const auto sent = rig.port->take();
  if (GetParam().payload == 0) {
    EXPECT_TRUE(sent.empty());
    return;
  }
  ASSERT_EQ(sent.size(), 2u);
  for (size_t i = 0; i < 2; ++i) {
    const ViewerPacket packet = openMedia(sent[i], key);
    const PacketHeader header(packet.body.data());
    EXPECT_EQ(packet.type, PKT_AUDIO);
    EXPECT_EQ(header.codecId(), GetParam().codec);
    EXPECT_EQ(header.mediaPayloadLength(), GetParam().payload);
    EXPECT_EQ(header.timestampMs(), 1000u + 40 * i);
  }
}

INSTANTIATE_TEST_SUITE_P(Codings, AudioTest,
                         ::testing::Values(AudioCase{"adpcm", AudioCoding::Adpcm, CODEC_ADPCM, 160},
                                           AudioCase{"pcm", AudioCoding::Pcm, CODEC_PCM, 640},
                                           AudioCase{"none", AudioCoding::None, 0, 0}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(DeviceSessionFaultTest, OversizedControlPacketFollowsTheIdentity) {
  DeviceSettings settings = baseSettings();
  settings.faults.oversizedControl = true;
  Rig rig(settings);
  const auto replies = rig.login(settings.securityCode);
  // Session key, identity, and then the oversized packet, so the login is complete before the
  // fault strikes.
  ASSERT_EQ(replies.size(), 3u);
  // One byte more than the control buffer holds, the smallest size that does not fit.
  EXPECT_EQ(replies[2].body.size(), static_cast<size_t>(kControlBufferSize + 1));
}

TEST(DeviceSessionFaultTest, OversizedDataPacketAtStart) {
  DeviceSettings settings = baseSettings();
  settings.faults.oversizedData = true;
  Rig rig(settings);
  const auto key = rig.loginOk();
  rig.command(key, CMD_START, std::vector<uint8_t>(8, 0));
  const auto sent = rig.port->take();
  // The start command alone brings out this packet; no frame has been delivered.
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].channel, kDataChannel);
  // The size is read from the prefix, which is what a viewer sees before it reads the body.
  EXPECT_EQ(packetLength(sent[0].bytes.data()), static_cast<uint32_t>(kDataBufferSize + 1));
}

TEST(DeviceSessionFaultTest, NonKeyFramesOnlyForAWhileThenAKeyFrame) {
  DeviceSettings settings = baseSettings();
  settings.faults.nonKeyOnlyS = 0.15;
  Rig rig(settings);
  const auto key = rig.loginOk();
  rig.command(key, CMD_START, std::vector<uint8_t>(8, 0));
  rig.session->deliverVideo(frame(true), 0);
  rig.session->deliverVideo(frame(false), 40);
  auto sent = rig.port->take();
  // The key frame is withheld and the delta frame goes out, the reverse of the normal opening
  // rule.
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_NE(PacketHeader(openMedia(sent[0], key).body.data()).frameKind(), 0);
  // The fault runs on real time, not on the timestamps passed in, so the test has to wait past the
  // 0.15 s.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  rig.session->deliverVideo(frame(false), 240);
  // Once the fault is over the normal rule returns: a delta frame is held back until a key frame
  // opens the stream.
  EXPECT_TRUE(rig.port->take().empty());
  rig.session->deliverVideo(frame(true), 280);
  sent = rig.port->take();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(PacketHeader(openMedia(sent[0], key).body.data()).frameKind(), 0);
}

TEST(DeviceSessionFaultTest, TimestampJumpsBackwards) {
  DeviceSettings settings = baseSettings();
  settings.faults.timestampJumpAtS = 0.1;
  Rig rig(settings);
  const auto key = rig.loginOk();
  rig.command(key, CMD_START, std::vector<uint8_t>(8, 0));
  rig.session->deliverVideo(frame(true), 5000);
  // Waits past the 0.1 s after which the jump is due; the 5150 below matches the wait but does not
  // cause the jump.
  std::this_thread::sleep_for(std::chrono::milliseconds(150));
  rig.session->deliverVideo(frame(false), 5150);
  rig.session->deliverVideo(frame(false), 5190);
  const auto sent = rig.port->take();
  ASSERT_EQ(sent.size(), 3u);
  const uint32_t t0 = PacketHeader(openMedia(sent[0], key).body.data()).timestampMs();
  const uint32_t t1 = PacketHeader(openMedia(sent[1], key).body.data()).timestampMs();
  const uint32_t t2 = PacketHeader(openMedia(sent[2], key).body.data()).timestampMs();
  EXPECT_EQ(t0, 5000u);
  EXPECT_LT(t1, t0);
  // The jump happens once. After it the clock runs on at the normal pace, so 40 ms between frames
  // stay 40 ms.
  EXPECT_EQ(t2, t1 + 40);
}

TEST(DeviceSessionFaultTest, SilentAfterSendsNothingMore) {
  DeviceSettings settings = baseSettings();
  settings.faults.silentAfterS = 0.1;
  Rig rig(settings);
  const auto key = rig.loginOk();
  rig.command(key, CMD_START, std::vector<uint8_t>(8, 0));
  rig.session->deliverVideo(frame(true), 0);
  // Taken before the wait, so the port is empty and anything found later was sent after the fault
  // began.
  EXPECT_EQ(rig.port->take().size(), 1u);
  std::this_thread::sleep_for(std::chrono::milliseconds(150));
  rig.session->deliverVideo(frame(true), 150);
  std::array<int16_t, kSamplesPerBlock> samples{};
  rig.session->deliverAudio(samples.data(), 150);
  // A command is tried as well as video and audio, because silence covers replies too.
  rig.command(key, CMD_START, std::vector<uint8_t>(8, 0));
  EXPECT_TRUE(rig.port->take().empty());
  // The connection stays open, so the viewer has to notice the silence by itself.
  EXPECT_FALSE(rig.port->closed) << "no goodbye";
  EXPECT_TRUE(rig.host.logged("fault applied: silent"));
}

// A port on which nothing arrives: each read waits as long as it is allowed to.
class IdlePort : public RecordingPort {
 public:
  protocol::ReceivedPacket receive(uint8_t*, int32_t, uint32_t waitMs) override {
    // Waiting the full time makes a wait that is too long visible in the measured duration.
    std::this_thread::sleep_for(std::chrono::milliseconds(waitMs));
    return {};
  }
};

// The close is due 0.2 s after the start, inside the first read's time-out: the session must not
// sleep through it waiting for a packet that never comes.
TEST(DeviceSessionFaultTest, CloseAfterEndsAnIdleSessionOnTime) {
  DeviceSettings settings = baseSettings();
  settings.faults.closeAfterS = 0.2;
  RecordingHost host;
  auto owned = std::make_unique<IdlePort>();
  // The session owns the port, so this pointer is good until the session goes out of scope at the
  // end of the test.
  IdlePort* port = owned.get();
  const auto begun = std::chrono::steady_clock::now();
  DeviceSession session(1, settings, settings.faults, host, std::move(owned));
  // Stays true throughout, so run can return here only because the session ended itself.
  std::atomic<bool> running{true};
  session.run(running);
  const auto took = std::chrono::steady_clock::now() - begun;
  // The lower bound shows that the session did not close early, and the upper one that it cut its
  // read short and did not wait out the full time-out.
  EXPECT_GE(took, std::chrono::milliseconds(200));
  EXPECT_LT(took, std::chrono::milliseconds(400))
      << "a read time-out is " << protocol::kReadTimeoutMs << " ms";
  EXPECT_TRUE(session.ended());
  EXPECT_TRUE(port->closed);
  EXPECT_TRUE(host.logged("fault applied: close-after"));
}

}  // namespace
}  // namespace voxa::device
