/*
 * Plays the camera's end of one viewer session: it logs the viewer in by challenge and response,
 * obeys its commands and sends it video and audio. run handles the control side on the session's
 * own thread, while deliverVideo and deliverAudio come from the media side; login_, streaming_,
 * needKey_ and streamStartNs_ are the atomics that link them. Media flows only after a login and a
 * start command. The configured faults disturb single steps on purpose, to show how a viewer
 * copes.
 */
#include "device/device_session.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <random>

#include "device/device_packets.h"
#include "p2p/p2p_api.h"
#include "protocol/aes.h"
#include "protocol/commands.h"

namespace voxa::device {

using namespace protocol;

namespace {

constexpr uint16_t kOversizedMessageCode = 0x7E;
constexpr size_t kDeviceInfoSize = 56;

void fillRandom(uint8_t* out, size_t size) {
  std::random_device random;
  for (size_t i = 0; i < size; ++i) out[i] = static_cast<uint8_t>(random());
}

const char* ptzName(uint8_t action) {
  switch (action) {
    case PTZ_UP:
      return "up";
    case PTZ_DOWN:
      return "down";
    case PTZ_LEFT:
      return "left";
    case PTZ_RIGHT:
      return "right";
    case PTZ_GOTO_PRESET:
      return "goto-preset";
    case PTZ_SET_PRESET:
      return "set-preset";
    default:
      return "unknown";
  }
}

// The security code as an AES-128 key: zero-padded or cut to 16 bytes by the cipher itself.
bool encryptUnderCode(const std::string& code, const uint8_t* block, uint8_t* out) {
  return aesEncryptBlock(128, block, kAesBlockSize, reinterpret_cast<const uint8_t*>(code.data()),
                         static_cast<int>(code.size()), out) == kAesResultOk;
}

}  // namespace

// The silent and close-after faults count from here, before the security code has been proven.
DeviceSession::DeviceSession(int number, const CameraSettings& settings, const SessionFaults& faults,
                             SessionHost& host, std::unique_ptr<SessionPort> port)
    : number_(number),
      settings_(settings),
      faults_(faults),
      host_(host),
      port_(std::move(port)),
      connectedAt_(Clock::now()) {}

double DeviceSession::secondsSince(Clock::time_point t) const {
  return std::chrono::duration<double>(Clock::now() - t).count();
}

// Both the control and the media side ask this. The exchange picks one caller to announce the
// fault, and later calls just return true; the silence never ends.
bool DeviceSession::silent() {
  const double after = faults_.silentAfterS;
  if (after <= 0 || secondsSince(connectedAt_) < after) return false;
  if (!silentAnnounced_.exchange(true)) {
    silentSince_.store(Clock::now().time_since_epoch().count());
    port_->goSilent();
    host_.log("session " + std::to_string(number_) + ": fault applied: silent");
  }
  return true;
}

bool DeviceSession::lostWhileSilent() {
  // Asked on every pass, so that a session with nothing to send falls silent on time too.
  if (!silent()) return false;
  const Clock::rep sinceTicks = silentSince_.load();
  if (sinceTicks == 0) return false;  // announced by the media thread a moment ago
  const Clock::time_point since{Clock::duration(sinceTicks)};
  return Clock::now() - since >= std::chrono::milliseconds(P2P_SESSION_LOST_MS);
}

bool DeviceSession::closeDue() const {
  const double after = faults_.closeAfterS;
  return after > 0 && secondsSince(connectedAt_) >= after;
}

// Shortens the receive wait so that run wakes when close-after falls due: with 5 s set and 4.9 s
// gone it waits about 100 ms, or kReadTimeoutMs if that is shorter.
uint32_t DeviceSession::controlWaitMs() const {
  const double after = faults_.closeAfterS;
  if (after <= 0) return kReadTimeoutMs;
  // Rounded up and kept at 1 or more, so that the loop neither wakes just short of the deadline
  // nor spins on zero waits.
  const double leftMs = std::ceil((after - secondsSince(connectedAt_)) * 1000);
  return static_cast<uint32_t>(std::clamp(leftMs, 1.0, static_cast<double>(kReadTimeoutMs)));
}

// Only the pointer is stored, so the reason must be a string literal or something else that
// outlives the session.
void DeviceSession::drop(const char* reason) {
  // Counted, not logged one by one; the close line names the last reason.
  lastDropReason_.store(reason);
  droppedPackets_.fetch_add(1);
}

// Needs no key and no scramble byte, since handshake packets travel in the clear.
void DeviceSession::sendHandshake(uint16_t code, const uint8_t* payload, size_t size) {
  if (silent()) return;
  port_->write(kControlChannel, buildMessagePacket(PKT_HANDSHAKE, code, payload, size, nullptr, 0));
}

void DeviceSession::sendMessage(uint16_t code, const uint8_t* payload, size_t size) {
  if (silent()) return;
  // Each message takes the next value and the byte wraps from 255 to 0. A silenced session returns
  // before using one up.
  const uint8_t k = controlScramble_++;
  port_->write(kControlChannel, buildMessagePacket(PKT_MESSAGE, code, payload, size, sessionKey_.data(), k));
}

void DeviceSession::sendJunk() {
  // An unknown packet type, a device message and a video packet under a key the viewer cannot know:
  // all must be dropped by the viewer without losing its place in the stream.
  std::array<uint8_t, 32> garbage{};
  fillRandom(garbage.data(), garbage.size());
  std::vector<uint8_t> unknownType(kPrefixSize + garbage.size());
  // The length is true even though the type is unknown, so the viewer can skip exactly this packet
  // and find the next prefix.
  writePrefix(unknownType.data(), static_cast<uint32_t>(garbage.size()), 0x55);
  std::memcpy(unknownType.data() + kPrefixSize, garbage.data(), garbage.size());
  port_->write(kControlChannel, unknownType);

  std::array<uint8_t, 16> wrongKey{};
  fillRandom(wrongKey.data(), wrongKey.size());
  std::array<uint8_t, kDeviceInfoSize> bait{};
  // Fills the 16-byte identity field, cutting the last letter of the text. A viewer that wrongly
  // takes the packet would show it as the camera's identity.
  std::memcpy(bait.data(), "JUNK-BEFORE-LOGIN", 16);
  port_->write(kControlChannel, buildMessagePacket(PKT_MESSAGE, MSG_DEVICE_INFO, bait.data(), bait.size(),
                                                   wrongKey.data(), 0x33));
  const MediaFields fields{CODEC_H264, 1, 0, 0};
  port_->write(kDataChannel,
               buildMediaPacket(PKT_VIDEO, fields, garbage.data(), garbage.size(), wrongKey.data(), 0x44));
  host_.log("session " + std::to_string(number_) + ": fault applied: junk-before-login");
}

void DeviceSession::begin() {
  const std::string name = "session " + std::to_string(number_) + ": ";
  host_.log(name + "connected");
  if (faults_.junkBeforeLogin) sendJunk();
  // challengeSent_ stays false here, so a response would be dropped and the login cannot complete.
  if (faults_.noChallenge) {
    host_.log(name + "fault applied: no-challenge");
    return;
  }
  fillRandom(challenge_.data(), challenge_.size());
  sendHandshake(HS_CHALLENGE, challenge_.data(), challenge_.size());
  // Setting this after the send is early enough, because responses are handled on this same
  // thread.
  challengeSent_ = true;
}

// Body of the session's thread. It returns when running is cleared, a fault ends the session or
// the transport reports its end; leaving the loop for whatever reason leads through the same
// closing steps.
void DeviceSession::run(const std::atomic<bool>& running) {
  const std::string name = "session " + std::to_string(number_) + ": ";
  // The login below runs inside a session only the holder of the security code can have opened.
  if (const int32_t proven = port_->authenticate(settings_.securityCode); proven != 0) {
    host_.log(name + "security code not proven (" + std::to_string(proven) + ")");
    // Nothing has been sent at this point. ended_ must still be set, or the server would not reap
    // the slot.
    login_.store(LoginState::Refused);
    port_->close();
    ended_.store(true);
    return;
  }
  begin();
  std::vector<uint8_t> buffer(kControlBufferSize);
  while (running.load()) {
    if (closeDue()) {
      host_.log(name + "fault applied: close-after");
      break;
    }
    if (lostWhileSilent()) {
      // The transport hears nothing of a silenced session, as of a host off the network: it ends
      // by the time-out that ends any session whose peer went quiet.
      host_.log(name + "disconnected (" + std::to_string(P2P_ERROR_SESSION_CLOSED_TIMEOUT) + ", silent)");
      break;
    }
    // The wait is limited so that running and the timed faults are looked at again even when the
    // viewer sends nothing.
    const ReceivedPacket packet = port_->receive(buffer.data(), kControlBufferSize, controlWaitMs());
    if (packet.status == ReceiveStatus::SessionEnded) {
      host_.log(name + "disconnected (" + std::to_string(packet.result) + ")");
      break;
    }
    if (packet.status == ReceiveStatus::Oversized) {
      drop("oversized control packet");
      // The packet did not fit into the buffer, so its announced length is skipped to reach the
      // next packet.
      port_->discard(packet.length);
    } else if (packet.status == ReceiveStatus::Packet) {
      handleControlPacket(packet.type, buffer.data(), packet.count);
    }
  }
  // Streaming goes off first so that new media deliveries turn back before the port closes. ended_
  // comes after the close, because the server joins this thread as soon as it sees the flag.
  streaming_.store(false);
  port_->close();
  ended_.store(true);
  const uint64_t dropped = droppedPackets_.load();
  host_.log(name + "closed (" + std::to_string(dropped) + " packets dropped" +
            (dropped > 0 ? std::string(", last: ") + lastDropReason_.load() : std::string()) + ", " +
            std::to_string(droppedFrames_.load()) + " frames dropped)");
}

// Handshake packets are read in the clear; other types need a finished login and must pass
// decryptPacket, which leaves the plain header and payload in buf.
void DeviceSession::handleControlPacket(uint8_t type, uint8_t* buf, int32_t count) {
  if (count < kHeaderSize) return drop("short packet");
  if (type == PKT_HANDSHAKE) {
    const PacketHeader header(buf);
    // decryptPacket does not see handshake packets, so their length is checked here: the header's
    // payload length plus the header must equal the received count exactly.
    if (header.messagePayloadLength() + kHeaderSize != count) return drop("inconsistent handshake length");
    if (header.code() != HS_RESPONSE) return drop("unexpected handshake step");
    return onResponse(buf + kHeaderSize, header.messagePayloadLength());
  }
  // Until the login there is no session key to decrypt with.
  if (login_.load() != LoginState::LoggedIn) return drop("protected packet before the login");
  if (decryptPacket(type, buf, static_cast<uint32_t>(count), sessionKey_.data()) != 0)
    return drop("failed the checks");
  if (type != PKT_MESSAGE) return drop("media packet from the viewer");
  const PacketHeader header(buf);
  onCommand(header.code(), buf + kHeaderSize, header.messagePayloadLength());
}

// The viewer shows that it knows the security code by returning the challenge encrypted under it;
// the same encryption is done here and the blocks are compared. On success the viewer gets a fresh
// session key and then the device info.
void DeviceSession::onResponse(const uint8_t* payload, size_t size) {
  const std::string name = "session " + std::to_string(number_) + ": ";
  // One answer per session: accepted or refused, login_ leaves AwaitingResponse and a second
  // response is dropped.
  if (!challengeSent_ || login_.load() != LoginState::AwaitingResponse) return drop("unexpected HS_RESPONSE");
  std::array<uint8_t, 16> expected{};
  // The size is tested first, so the comparison never reads past a short payload.
  const bool answered = size >= kHandshakeBlockSize &&
                        encryptUnderCode(settings_.securityCode, challenge_.data(), expected.data()) &&
                        std::memcmp(expected.data(), payload, kHandshakeBlockSize) == 0;
  if (!answered || faults_.refuseLogin) {
    login_.store(LoginState::Refused);
    host_.log(name + (answered ? "login refused (fault applied: refuse-login)" : "login refused"));
    // A refusal does not close the session. The loop goes on, but no further response is accepted.
    sendHandshake(HS_REFUSED, nullptr, 0);
    return;
  }
  // The key must be complete before login_ says LoggedIn, because the media side reads it without
  // a lock once it sees that state.
  fillRandom(sessionKey_.data(), sessionKey_.size());
  std::array<uint8_t, 16> wrapped{};
  // Wrapped under the security code, so a viewer that knows the code can recover the key.
  encryptUnderCode(settings_.securityCode, sessionKey_.data(), wrapped.data());
  login_.store(LoginState::LoggedIn);
  host_.log(name + "login accepted");
  // Media cannot overtake this packet although login_ is already set: streaming_ turns true only
  // on a start command, which this same thread handles later.
  sendHandshake(HS_SESSION_KEY, wrapped.data(), wrapped.size());

  // Device info: identity text (16 bytes), DID (24, zero-terminated), width and height (16-bit
  // little-endian), frame rate (8-bit), zeros up to 56 bytes.
  std::array<uint8_t, kDeviceInfoSize> info{};
  std::memcpy(info.data(), settings_.identity.data(),
              std::min<size_t>(settings_.identity.size(), kDeviceIdentitySize));
  // At most 23 bytes are copied, to offsets 16 to 38, so byte 39 stays zero and ends the text.
  std::memcpy(info.data() + 16, settings_.did.data(), std::min<size_t>(settings_.did.size(), 23));
  const PictureFormat format = host_.pictureFormat();
  writeLe16(info.data() + 40, static_cast<uint16_t>(format.size.width));
  writeLe16(info.data() + 42, static_cast<uint16_t>(format.size.height));
  info[44] = static_cast<uint8_t>(format.fps);
  sendMessage(MSG_DEVICE_INFO, info.data(), info.size());

  if (faults_.oversizedControl) {
    // Prefix length 1025: one byte more than a control reader's buffer.
    std::vector<uint8_t> filler(kControlBufferSize + 1 - kHeaderSize, 0xA5);
    sendMessage(kOversizedMessageCode, filler.data(), filler.size());
    host_.log(name + "fault applied: oversized-control");
  }
}

// Also serves a repeated start, which counts as a new stream with its own start time and first key
// frame.
void DeviceSession::startStream() {
  // The start time doubles as the stream's mark for followStream. It and needKey_ are stored
  // before streaming_, so the media side does not see a running stream with the old values.
  streamStartNs_.store(Clock::now().time_since_epoch().count());
  needKey_.store(true);
  streaming_.store(true);
  host_.requestKeyFrame();
  // Sent at the start of the stream, ahead of regular frames only if the media side has not
  // delivered one yet.
  if (faults_.oversizedData) {
    // Prefix length 0x80001: one byte more than a data reader's buffer.
    std::vector<uint8_t> filler(kDataBufferSize + 1 - kHeaderSize, 0x5A);
    const MediaFields fields{CODEC_H264, host_.statusN(), 1, 0};
    if (!silent())
      port_->write(kDataChannel, buildMediaPacket(PKT_VIDEO, fields, filler.data(), filler.size(),
                                                  sessionKey_.data(), 0x11));
    host_.log("session " + std::to_string(number_) + ": fault applied: oversized-data");
  }
}

void DeviceSession::onCommand(uint16_t code, const uint8_t* payload, size_t size) {
  const std::string name = "session " + std::to_string(number_) + ": ";
  switch (code) {
    case CMD_POST_LOGIN:
      host_.log(name + "post-login");
      break;
    case CMD_START:
      startStream();
      host_.log(name + "start");
      break;
    case CMD_START_FINAL:
      host_.log(name + "start-final");
      break;
    case CMD_PTZ: {
      // Checked before the two bytes are read; anything after them is ignored.
      if (size < 2) return drop("short pan/tilt command");
      const uint8_t action = payload[0];
      const uint8_t parameter = payload[1];
      // An action the host turns down is logged and also counted as a dropped packet.
      if (!host_.panTilt(action, parameter)) {
        host_.log(name + "ptz action " + std::to_string(action) + " " + std::to_string(parameter) +
                  " ignored");
        return drop("unknown pan/tilt action");
      }
      host_.log(name + "ptz " + ptzName(action) + " " + std::to_string(parameter));
      break;
    }
    // Both stops only pause the media; the session stays logged in and a later start resumes it.
    case CMD_STOP_FIRST:
    case CMD_STOP:
      streaming_.store(false);
      host_.log(name + (code == CMD_STOP ? "stop" : "stop-first"));
      break;
    default:
      drop("unknown command");
  }
}

// Returns true when the port reports written bytes; the callers count a frame as sent only then.
bool DeviceSession::sendMedia(uint8_t type, uint16_t codec, uint8_t frameKind, const uint8_t* payload,
                              size_t size, uint32_t deviceClockMs) {
  const double streamS =
      std::chrono::duration<double>(Clock::now().time_since_epoch() - Clock::duration(streamStartNs_.load()))
          .count();
  if (faults_.timestampJumpAtS > 0 && !timestampJumped_ && streamS >= faults_.timestampJumpAtS) {
    timestampJumped_ = true;
    // With the device clock at 30000 the offset becomes 30000: this packet is stamped 0 and one 40
    // ms later is stamped 40.
    timestampOffsetMs_ = deviceClockMs;  // the clock restarts from 0: a jump backwards
    host_.log("session " + std::to_string(number_) + ": fault applied: timestamp-jump");
  }
  // The unsigned difference stays right when the device clock wraps at 2^32.
  const MediaFields fields{codec, host_.statusN(), frameKind, deviceClockMs - timestampOffsetMs_};
  return port_->write(kDataChannel, buildMediaPacket(type, fields, payload, size, sessionKey_.data(),
                                                     mediaScramble_++)) > 0;
}

// Compares the unsent bytes with two limits, both scaled by share: a plain byte count, and the
// time the path needs to carry them. At 100000 bytes per second and a limit of 500 ms, the second
// limit is 50000 bytes at share 1 and 25000 at share 0.5. A delay limit or path rate of 0 leaves
// only the byte count.
bool DeviceSession::viewerBehind(double share) {
  const auto backlog = static_cast<double>(port_->backlog(kDataChannel));
  const uint32_t rate = port_->pathRate();
  // Stored before either return, so the published rate stays fresh while the viewer is behind too.
  pathRate_.store(rate);
  if (backlog > share * settings_.backlogLimitBytes) return true;
  return settings_.delayLimitMs > 0 && rate > 0 && backlog * 1000 > share * rate * settings_.delayLimitMs;
}

// Resets the media side's own state when the control thread has started a new stream. Both deliver
// methods call it before they use that state, which lets these fields do without being touched by
// the control thread.
void DeviceSession::followStream() {
  const int64_t start = streamStartNs_.load();
  if (start == mediaStreamNs_) return;
  mediaStreamNs_ = start;
  timestampJumped_ = false;
  timestampOffsetMs_ = 0;
  nonKeyPhaseOver_ = false;
  // Left false, it would make deliverVideo ask for a second key frame straight away.
  keyRequested_ = true;  // the control thread asked for one when the stream started
}

void DeviceSession::deliverVideo(const VideoFrame& frame, uint32_t deviceClockMs) {
  if (!streaming_.load() || login_.load() != LoginState::LoggedIn || silent()) return;
  followStream();
  const int64_t start = mediaStreamNs_;
  const std::string name = "session " + std::to_string(number_) + ": ";
  // After frames were dropped the stream resumes with a key frame, the largest kind: only once the
  // backlog has fallen to half the limits, or the key frame itself would push it over again.
  const bool behind = viewerBehind(dropping_ ? 0.5 : 1.0);
  const double nonKeyS = faults_.nonKeyOnlyS;
  // For the first seconds of a stream this fault sends only non-key frames and swallows key
  // frames, so the viewer receives pictures it cannot start decoding from.
  if (nonKeyS > 0 && !nonKeyPhaseOver_) {
    const double streamS =
        std::chrono::duration<double>(Clock::now().time_since_epoch() - Clock::duration(start)).count();
    if (streamS < nonKeyS) {
      if (!frame.key && !behind &&
          sendMedia(PKT_VIDEO, CODEC_H264, 1, frame.accessUnit.data(), frame.accessUnit.size(),
                    deviceClockMs)) {
        sentVideoFrames_.fetch_add(1);
      }
      return;
    }
    nonKeyPhaseOver_ = true;
    needKey_.store(true);
    // The key frame requested at the start may have been swallowed, so clearing this lets the step
    // below ask for a new one.
    keyRequested_ = false;
    host_.log(name + "fault applied: non-key-for ended");
  }
  // Nothing but a key frame can start or resume the stream. One request is made, and only when the
  // viewer is no longer behind, since a key frame that came sooner would be dropped as well.
  if (needKey_.load() && !frame.key) {
    if (!behind && !keyRequested_) {
      host_.requestKeyFrame();
      keyRequested_ = true;
    }
    return;
  }
  if (behind) {
    // Whole frames only: drop this one and everything up to the next key frame.
    droppedFrames_.fetch_add(1);
    // Later frames build on the dropped one, so the viewer could not decode them correctly without
    // a new key frame.
    needKey_.store(true);
    keyRequested_ = false;
    // Logged once for each spell of dropping, not for each frame.
    if (!dropping_) host_.log(name + "viewer is behind: dropping frames");
    dropping_ = true;
    return;
  }
  if (!sendMedia(PKT_VIDEO, CODEC_H264, frame.key ? 0 : 1, frame.accessUnit.data(), frame.accessUnit.size(),
                 deviceClockMs)) {
    return;
  }
  sentVideoFrames_.fetch_add(1);
  if (frame.key) {
    // Cleared only after the key frame was written; a failed write returns above and keeps the
    // wait in place.
    needKey_.store(false);
    if (dropping_) host_.log(name + "viewer caught up: resuming at a key frame");
    dropping_ = false;
  }
}

// samples must hold kSamplesPerBlock values, whichever coding is set.
void DeviceSession::deliverAudio(const int16_t* samples, uint32_t deviceClockMs) {
  if (settings_.audio == AudioCoding::None) return;
  if (!streaming_.load() || login_.load() != LoginState::LoggedIn || silent()) return;
  followStream();
  // Audio has no key frames to wait for, so it skips single blocks and resumes as soon as the
  // backlog is within the full limits.
  if (viewerBehind(1.0)) {
    droppedFrames_.fetch_add(1);
    return;
  }
  if (settings_.audio == AudioCoding::Adpcm) {
    std::array<uint8_t, kAdpcmBlockBytes> block{};
    // The encoder's state runs on from block to block. Blocks skipped above never reach it, so
    // they do not move its predictor away from the viewer's.
    adpcm_.encode(samples, kSamplesPerBlock, block.data());
    sendMedia(PKT_AUDIO, CODEC_ADPCM, 0, block.data(), block.size(), deviceClockMs);
  } else {
    std::array<uint8_t, 2 * kSamplesPerBlock> pcm{};
    // PCM goes out little-endian, two bytes a sample: -2 is sent as FE FF.
    for (int i = 0; i < kSamplesPerBlock; ++i) writeLe16(&pcm[2 * i], static_cast<uint16_t>(samples[i]));
    sendMedia(PKT_AUDIO, CODEC_PCM, 0, pcm.data(), pcm.size(), deviceClockMs);
  }
}

}  // namespace voxa::device
