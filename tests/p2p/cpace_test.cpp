// Known answers for the key exchange: the published CPace vectors for ristretto255 with SHA-512
// (generator, both shares, the shared point, the initiator-responder ISK, the refused shares) and
// for the string helpers the hashes are built from.
#include "pake/cpace.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace p2ptest {
namespace {

using namespace p2p::pake;

// Takes two digits at a time, so "0431" gives the bytes 04 and 31. A trailing odd digit is
// dropped, since the loop needs a full pair, and an empty string gives an empty buffer.
Bytes fromHex(std::string_view hex) {
  Bytes out;
  for (size_t i = 0; i + 1 < hex.size(); i += 2)
    out.push_back(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16));
  return out;
}

// A literal of the wrong length is reported by EXPECT_EQ, which does not stop the test. The copy
// is therefore bounded by the shorter of the two sizes, and missing bytes stay zero.
template <size_t N>
std::array<uint8_t, N> arrayFromHex(std::string_view hex) {
  const Bytes bytes = fromHex(hex);
  std::array<uint8_t, N> out{};
  EXPECT_EQ(bytes.size(), N);
  std::copy_n(bytes.begin(), std::min(N, bytes.size()), out.begin());
  return out;
}

Bytes text(std::string_view s) { return Bytes(s.begin(), s.end()); }

// Values wrap at 256, so range(16384) repeats 00 to ff 64 times.
Bytes range(size_t n) {
  Bytes out(n);
  for (size_t i = 0; i < n; ++i) out[i] = static_cast<uint8_t>(i);
  return out;
}

// ---- string helpers

struct PrependLenCase {
  const char* name;
  Bytes input;
  // For 128 bytes of input this is 80 01 00 01: two bytes of prefix, then the first two data
  // bytes.
  Bytes expectedHead;  // the length prefix and the first bytes
  size_t expectedSize;
};

class PrependLenTest : public ::testing::TestWithParam<PrependLenCase> {};

TEST_P(PrependLenTest, EncodesTheLengthInLeb128BeforeTheData) {
  const PrependLenCase& c = GetParam();
  const Bytes out = prependLen(c.input);
  // Must be an ASSERT: the iterator arithmetic below is valid only if the output has the expected
  // size.
  ASSERT_EQ(out.size(), c.expectedSize);
  EXPECT_EQ(Bytes(out.begin(), out.begin() + c.expectedHead.size()), c.expectedHead);
  EXPECT_EQ(Bytes(out.end() - c.input.size(), out.end()), c.input);
}

// The sizes sit on the edges of the seven-bit groups. 127 still fits one byte, 7f, for 128 bytes
// in total. 128 has its low seven bits clear, so it becomes 80 (continuation bit set) and 01, for
// 130. 16384 is 2 to the 14th and needs 80 80 01, for 16387.
INSTANTIATE_TEST_SUITE_P(Vectors, PrependLenTest,
                         ::testing::Values(PrependLenCase{"empty", {}, fromHex("00"), 1},
                                           PrependLenCase{"four", text("1234"), fromHex("0431323334"), 5},
                                           PrependLenCase{"oneByteLimit", range(127), fromHex("7f0001"), 128},
                                           PrependLenCase{"twoBytes", range(128), fromHex("80010001"), 130},
                                           PrependLenCase{"threeBytes", range(16384), fromHex("80800100"),
                                                          16387}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(LvCatTest, ConcatenatesEachPartBehindItsLength) {
  // The empty part is not skipped: it leaves a lone 00 between "5" and "678", so lists that differ
  // only in an empty part still encode differently.
  EXPECT_EQ(lvCat({text("1234"), text("5"), text(""), text("678")}), fromHex("043132333401350003363738"));
}

TEST(TranscriptIrTest, PutsTheInitiatorFirst) {
  EXPECT_EQ(transcriptIr(text("123"), text("PartyA"), text("234"), text("PartyB")),
            fromHex("03313233065061727479410332333406506172747942"));
  // Here the initiator's share "3456" sorts after the responder's "2345", yet it still comes
  // first. An implementation that ordered the shares by value would pass the case above and fail
  // this one.
  EXPECT_EQ(transcriptIr(text("3456"), text("PartyA"), text("2345"), text("PartyB")),
            fromHex("043334353606506172747941043233343506506172747942"));
}

// ---- the ristretto255 / SHA-512 suite

struct Vectors {
  Bytes prs = text("Password");
  Bytes ci = fromHex("0b415f696e69746961746f720b425f726573706f6e646572");
  Bytes sid = fromHex("7e4b4791d6a8ef019b936c79fb7f2c57");
  Bytes ada = text("ADa");
  Bytes adb = text("ADb");
  Scalar ya = arrayFromHex<32>("da3d23700a9e5699258aef94dc060dfda5ebb61f02a5ea77fad53f4ff0976d08");
  Scalar yb = arrayFromHex<32>("d2316b454718c35362d83d69df6320f38578ed5984651435e2949762d900b80d");
  Point g = arrayFromHex<32>("222b6b195fe84b1652badb6f6a3ae3d24341e7306967f0b8115b40d5698c7e56");
  Point shareA = arrayFromHex<32>("d6bac480f2c386c394efc7c47adb9925dcd2630b64f240c50f8d0eec482b9157");
  Point shareB = arrayFromHex<32>("3ea7e0b19560d7c0b0f5734f63b955286dfa8232b5ebe63324e2d9e7433f7258");
  Point k = arrayFromHex<32>("80b69a8a76457ab6a4d7f887a4bf6b55a2f80ac19c333f917a05fc9887c8b40f");
  Isk isk = arrayFromHex<64>(
      "b69effbf61b51d56401c0f65601abe428de8206feaaf0e32198896dcae7b35cd"
      "2b38950a39dfd5d4a79164614c2984f7daa460b588c1e80c3fa2068af7900447");
};

TEST(CpaceVectorTest, GeneratorStringPadsThePasswordBlock) {
  const Vectors v;
  // The zeros fill the first hash block. The domain string takes 1 + 17 bytes and the password 1 +
  // 8, and the padding has its own length byte, 0x64, so 128 - 18 - 9 - 1 = 100 zeros follow. The
  // channel identifier (0x18 = 24 bytes) and the session id (0x10 = 16 bytes) come after that
  // block.
  const Bytes expected = [] {
    Bytes s = fromHex("11435061636552697374726574746f3235350850617373776f726464");
    s.insert(s.end(), 100, 0);
    const Bytes tail =
        fromHex("180b415f696e69746961746f720b425f726573706f6e646572107e4b4791d6a8ef019b936c79fb7f2c57");
    s.insert(s.end(), tail.begin(), tail.end());
    return s;
  }();
  const std::string_view dsi = kDsi;
  EXPECT_EQ(generatorString(text(dsi), v.prs, v.ci, v.sid, kHashBlockBytes), expected);
}

TEST(CpaceVectorTest, RunsBothSidesToTheSameIntermediateKey) {
  const Vectors v;
  const Point g = calculateGenerator(v.prs, v.ci, v.sid);
  EXPECT_EQ(g, v.g);

  const auto shareA = scalarMult(v.ya, g);
  const auto shareB = scalarMult(v.yb, g);
  // Both results are optional, so they have to be checked before they are dereferenced.
  ASSERT_TRUE(shareA && shareB);
  EXPECT_EQ(*shareA, v.shareA);
  EXPECT_EQ(*shareB, v.shareB);

  // Each side combines its own scalar with the other's share. The published shares go in rather
  // than the computed ones, so an error in the step above does not spread to this one.
  const auto kA = scalarMultVfy(v.ya, v.shareB);
  const auto kB = scalarMultVfy(v.yb, v.shareA);
  ASSERT_TRUE(kA && kB);
  EXPECT_EQ(*kA, v.k);
  EXPECT_EQ(*kB, v.k);

  // Both sides pass A's share and data first, whichever side they are. If B put its own share
  // first, its transcript and so its key would differ.
  EXPECT_EQ(intermediateKey(v.sid, *kA, v.shareA, v.ada, v.shareB, v.adb), v.isk);
  EXPECT_EQ(intermediateKey(v.sid, *kB, v.shareA, v.ada, v.shareB, v.adb), v.isk);
}

// For a valid point both functions must agree. The refusal test below uses the same scalar, so a
// refusal there comes from the share.
TEST(CpaceVectorTest, MultipliesAValidEncodedPoint) {
  const Scalar s = arrayFromHex<32>("7cd0e075fa7955ba52c02759a6c90dbbfc10e6d40aea8d283e407d88cf538a05");
  const Point x = arrayFromHex<32>("2c3c6b8c4f3800e7aef6864025b4ed79bd599117e427c41bd47d93d654b4a51c");
  const Point expected = arrayFromHex<32>("7c13645fe790a468f62c39beb7388e541d8405d1ade69d1778c5fe3e7f6b600e");
  const auto viaScalarMult = scalarMult(s, x);
  const auto viaVfy = scalarMultVfy(s, x);
  ASSERT_TRUE(viaScalarMult && viaVfy);
  EXPECT_EQ(*viaScalarMult, expected);
  EXPECT_EQ(*viaVfy, expected);
}

struct InvalidShareCase {
  const char* name;
  // Held as Bytes and not as a Point, so that shares of the wrong length can be expressed.
  Bytes share;
};

class CpaceInvalidShareTest : public ::testing::TestWithParam<InvalidShareCase> {};

TEST_P(CpaceInvalidShareTest, IsRefused) {
  const Scalar s = arrayFromHex<32>("7cd0e075fa7955ba52c02759a6c90dbbfc10e6d40aea8d283e407d88cf538a05");
  EXPECT_FALSE(scalarMultVfy(s, GetParam().share).has_value());
}

// Needs a non-empty buffer. Encodings are little-endian, so this sets bit 255: a last byte of 1c
// becomes 9c.
Bytes withHighBit(Bytes b) {
  b.back() |= 0x80;
  return b;
}

// Several cases are small changes to the valid point used above. "nonCanonical" lowers its first
// byte from 2c to 2b, "short" has 31 bytes and "long" 33. "fieldOrder" is 2^255 - 19 itself in
// little-endian form, which would reduce to zero if it were not rejected as out of range.
INSTANTIATE_TEST_SUITE_P(
    Vectors, CpaceInvalidShareTest,
    ::testing::Values(
        // the published cases: not a canonical encoding, and the identity
        InvalidShareCase{"nonCanonical",
                         fromHex("2b3c6b8c4f3800e7aef6864025b4ed79bd599117e427c41bd47d93d654b4a51c")},
        InvalidShareCase{"identity", Bytes(32, 0)},
        // and what a wire can carry besides
        InvalidShareCase{
            "highBitSet",
            withHighBit(fromHex("2c3c6b8c4f3800e7aef6864025b4ed79bd599117e427c41bd47d93d654b4a51c"))},
        InvalidShareCase{"fieldOrder",
                         fromHex("edffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f")},
        InvalidShareCase{"short", fromHex("2c3c6b8c4f3800e7aef6864025b4ed79bd599117e427c41bd47d93d654b4a5")},
        InvalidShareCase{"long",
                         fromHex("2c3c6b8c4f3800e7aef6864025b4ed79bd599117e427c41bd47d93d654b4a51c00")},
        InvalidShareCase{"empty", {}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(CpaceScalarTest, SampledScalarsAreFreshNonZeroAndBelowTheGroupOrder) {
  std::vector<Scalar> seen;
  for (int i = 0; i < 64; ++i) {
    const Scalar y = sampleScalar();
    // The scalar is little-endian, so byte 31 is the highest. The group order lies just above
    // 2^252, so a top byte below 0x10 proves the value is smaller.
    EXPECT_LT(y[31], 0x10);
    EXPECT_NE(y, Scalar{});
    // Compared before it is stored, or each scalar would match itself. Over 64 draws this checks
    // all 2016 pairs.
    for (const Scalar& other : seen) EXPECT_NE(y, other);
    seen.push_back(y);
  }
}

}  // namespace
}  // namespace p2ptest
