// Passed-through H.264 as the device sends it, from the packet forms sources give: Annex-B with and
// without parameter sets in band, length-prefixed with an avcC record, and intra refresh.
#include "device/access_unit_framer.h"

#include <gtest/gtest.h>

#include <vector>

namespace voxa::device {
namespace {

using Bytes = std::vector<uint8_t>;

const Bytes kSps = {0x67, 0x42, 0xC0, 0x1E, 0x8C};
// Differs from kSps in its fourth byte only, which has to be enough to count as a format change.
const Bytes kSps2 = {0x67, 0x42, 0xC0, 0x28, 0x8C};
const Bytes kPps = {0x68, 0xCE, 0x3C, 0x80};
const Bytes kIdr = {0x65, 0x88, 0x84, 0x00, 0x33};
const Bytes kSlice = {0x41, 0x9A, 0x02, 0x11};
const Bytes kAud = {0x09, 0xF0};
// SEI with a user-data message (type 5, 3 bytes) and then a recovery point (type 6).
const Bytes kRecoverySei = {0x06, 0x05, 0x03, 0xAA, 0xBB, 0xCC, 0x06, 0x01, 0x84, 0x80};
// The same user-data message without the recovery point, so a picture that carries it must stay an
// ordinary one.
const Bytes kOtherSei = {0x06, 0x05, 0x03, 0xAA, 0xBB, 0xCC, 0x80};

// Puts a start code before each NAL unit: 0 0 0 1 by default, 0 0 1 for any other startCode.
// Expected access units use the four-byte form.
Bytes annexB(std::initializer_list<Bytes> nals, int startCode = 4) {
  Bytes out;
  for (const Bytes& nal : nals) {
    if (startCode == 4) out.push_back(0);
    out.insert(out.end(), {0, 0, 1});
    out.insert(out.end(), nal.begin(), nal.end());
  }
  return out;
}

Bytes lengthPrefixed(std::initializer_list<Bytes> nals) {
  Bytes out;
  for (const Bytes& nal : nals) {
    const auto n = static_cast<uint32_t>(nal.size());
    // The length is big-endian and leaves out its own four bytes, so the five bytes of kIdr get
    // the prefix 0 0 0 5.
    out.insert(out.end(), {uint8_t(n >> 24), uint8_t(n >> 16), uint8_t(n >> 8), uint8_t(n)});
    out.insert(out.end(), nal.begin(), nal.end());
  }
  return out;
}

// Builds the record from the same kSps and kPps, so its case must give the same access units as
// the Annex-B ones. The low two bits of 0xFF are the length size minus one, 3 for the four bytes
// lengthPrefixed writes; the low five bits of 0xE1 count one SPS.
Bytes avcC() {
  Bytes out = {1, 0x42, 0xC0, 0x1E, 0xFF, 0xE1, 0, uint8_t(kSps.size())};
  out.insert(out.end(), kSps.begin(), kSps.end());
  out.insert(out.end(), {1, 0, uint8_t(kPps.size())});
  out.insert(out.end(), kPps.begin(), kPps.end());
  return out;
}

// All three source forms must come out byte for byte the same: four-byte start codes, SPS and PPS
// once before the key picture, no access unit delimiter, and no parameter sets before the later
// picture.
TEST(AccessUnitFramerTest, KeyFramesCarryTheKeptParameterSetsWhateverTheSourceSent) {
  struct Case {
    const char* name;
    Bytes extradata;
    Bytes keyPacket;
    Bytes laterPacket;
  };
  const Case cases[] = {
      {"annexb_in_band", {}, annexB({kAud, kSps, kPps, kIdr}), annexB({kAud, kSlice}, 3)},
      {"annexb_sdp_only", annexB({kSps, kPps}), annexB({kIdr}), annexB({kSlice})},
      {"avcc_file", avcC(), lengthPrefixed({kIdr}), lengthPrefixed({kSlice})},
  };
  for (const Case& c : cases) {
    AccessUnitFramer framer;
    // The first case passes empty extradata, which must be accepted because the sets arrive in
    // band.
    ASSERT_TRUE(framer.setExtradata(c.extradata.data(), c.extradata.size())) << c.name;
    VideoFrame key;
    ASSERT_TRUE(framer.frame(c.keyPacket.data(), c.keyPacket.size(), &key)) << c.name;
    EXPECT_TRUE(key.key) << c.name;
    EXPECT_EQ(key.accessUnit, annexB({kSps, kPps, kIdr})) << c.name;
    VideoFrame later;
    ASSERT_TRUE(framer.frame(c.laterPacket.data(), c.laterPacket.size(), &later)) << c.name;
    EXPECT_FALSE(later.key) << c.name;
    EXPECT_EQ(later.accessUnit, annexB({kSlice})) << c.name;
  }
}

TEST(AccessUnitFramerTest, ARecoveryPointIsAKeyFrameAndLoneSeiGoesWithTheNextPicture) {
  AccessUnitFramer framer;
  const Bytes extradata = annexB({kSps, kPps});
  framer.setExtradata(extradata.data(), extradata.size());
  VideoFrame frame;
  const Bytes plainSei = annexB({kOtherSei, kSlice});
  ASSERT_TRUE(framer.frame(plainSei.data(), plainSei.size(), &frame));
  EXPECT_FALSE(frame.key);
  const Bytes loneSei = annexB({kRecoverySei});
  // No picture means no frame, yet the framer has to keep the SEI for the next call.
  EXPECT_FALSE(framer.frame(loneSei.data(), loneSei.size(), &frame));
  const Bytes refresh = annexB({kSlice});
  ASSERT_TRUE(framer.frame(refresh.data(), refresh.size(), &frame));
  EXPECT_TRUE(frame.key);  // the recovery point sent on its own belongs to this picture
  EXPECT_EQ(frame.accessUnit, annexB({kSps, kPps, kRecoverySei, kSlice}));
  // The same packet a second time is no key frame, which shows that the kept SEI was used up by
  // the picture before.
  ASSERT_TRUE(framer.frame(refresh.data(), refresh.size(), &frame));
  EXPECT_FALSE(frame.key);
  const Bytes withSei = annexB({kRecoverySei, kSlice});
  ASSERT_TRUE(framer.frame(withSei.data(), withSei.size(), &frame));
  EXPECT_TRUE(frame.key);
  EXPECT_EQ(frame.accessUnit, annexB({kSps, kPps, kRecoverySei, kSlice}));
}

TEST(AccessUnitFramerTest, NewParameterSetsAreAFormatChangeAndMalformedInputIsRefused) {
  AccessUnitFramer framer;
  VideoFrame frame;
  const Bytes first = annexB({kSps, kPps, kIdr});
  ASSERT_TRUE(framer.frame(first.data(), first.size(), &frame));
  // Neither the first sets nor an identical repeat may raise a format change.
  ASSERT_TRUE(framer.frame(first.data(), first.size(), &frame));
  EXPECT_FALSE(framer.takeFormatChange());
  const Bytes changed = annexB({kSps2, kPps, kIdr});
  ASSERT_TRUE(framer.frame(changed.data(), changed.size(), &frame));
  EXPECT_TRUE(framer.takeFormatChange());
  // Taking the change also clears it, so one change is reported once.
  EXPECT_FALSE(framer.takeFormatChange());

  Bytes badRecord = avcC();
  // The record still states four PPS bytes while two are left.
  badRecord.resize(badRecord.size() - 2);  // the PPS cut short
  EXPECT_FALSE(AccessUnitFramer().setExtradata(badRecord.data(), badRecord.size()));
  AccessUnitFramer avcc;
  const Bytes record = avcC();
  ASSERT_TRUE(avcc.setExtradata(record.data(), record.size()));
  Bytes overlong = lengthPrefixed({kSlice});
  // This is the low byte of the length, 4 before the change; only four bytes follow it.
  overlong[3] = 200;  // states more than the packet holds
  EXPECT_FALSE(avcc.frame(overlong.data(), overlong.size(), &frame));
}

}  // namespace
}  // namespace voxa::device
