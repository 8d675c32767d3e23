/*
 * Checks aesEncryptBlock and aesDecryptBlock, which work on a single 16-byte block. Published
 * vectors come first, then random keys and blocks compared with OpenSSL, which serves as an
 * independent second implementation. The remaining tests pin how keys and blocks of other lengths
 * are fitted and which codes bad arguments return: -1 for the key size, -2 for the rest. The tests
 * share no state, so they can run in any order.
 */
#include "protocol/aes.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <array>
#include <random>
#include <string>
#include <vector>

namespace voxa::protocol {
namespace {

// Takes two digits at a time, so a leftover odd digit is dropped silently; std::stoi throws on a
// pair it cannot read as a number.
std::vector<uint8_t> fromHex(const std::string& hex) {
  std::vector<uint8_t> bytes;
  for (size_t i = 0; i + 1 < hex.size(); i += 2)
    bytes.push_back(static_cast<uint8_t>(std::stoi(hex.substr(i, 2), nullptr, 16)));
  return bytes;
}

// Reads keyBits / 8 bytes from key, and takes anything other than 128 or 192 as 256, so the caller
// must supply 32 bytes then.
std::array<uint8_t, 16> opensslEcb(int keyBits, const uint8_t* key, const uint8_t* block, bool encrypt) {
  const EVP_CIPHER* cipher = keyBits == 128   ? EVP_aes_128_ecb()
                             : keyBits == 192 ? EVP_aes_192_ecb()
                                              : EVP_aes_256_ecb();
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  std::array<uint8_t, 16> out{};
  int len = 0;
  EVP_CipherInit_ex(ctx, cipher, nullptr, key, nullptr, encrypt ? 1 : 0);
  // With padding on, OpenSSL holds back the last block when decrypting, and the single block here
  // would not reach out. Without it, EVP_CipherUpdate delivers all 16 bytes and no final call is
  // needed.
  EVP_CIPHER_CTX_set_padding(ctx, 0);
  EVP_CipherUpdate(ctx, out.data(), &len, block, 16);
  EVP_CIPHER_CTX_free(ctx);
  return out;
}

struct FipsVector {
  int keyBits;
  const char* key;
  const char* cipherText;
};

// FIPS-197 appendix C: plaintext 00112233..ff under keys 000102...
const FipsVector kFipsVectors[] = {
    {128, "000102030405060708090a0b0c0d0e0f", "69c4e0d86a7b0430d8cdb78070b4c55a"},
    {192, "000102030405060708090a0b0c0d0e0f1011121314151617", "dda97ca4864cdfe06eaf70a0ec0d7191"},
    {256, "000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f",
     "8ea2b7ca516745bfeafc49904b496089"},
};

TEST(AesTest, FipsAppendixCVectorsBothDirections) {
  const auto plain = fromHex("00112233445566778899aabbccddeeff");
  for (const FipsVector& v : kFipsVectors) {
    SCOPED_TRACE(v.keyBits);
    const auto key = fromHex(v.key);
    const auto expected = fromHex(v.cipherText);
    uint8_t out[16];
    ASSERT_EQ(aesEncryptBlock(v.keyBits, plain.data(), 16, key.data(), static_cast<int>(key.size()), out),
              16);
    EXPECT_EQ(std::vector<uint8_t>(out, out + 16), expected);
    ASSERT_EQ(aesDecryptBlock(v.keyBits, expected.data(), 16, key.data(), static_cast<int>(key.size()), out),
              16);
    EXPECT_EQ(std::vector<uint8_t>(out, out + 16), plain);
  }
}

TEST(AesTest, MatchesOpensslOnRandomKeysAndBlocks) {
  // The fixed seed gives the same keys and blocks on every run, so a mismatch can be reproduced.
  std::mt19937 rng(1234);
  for (int keyBits : {128, 192, 256}) {
    SCOPED_TRACE(keyBits);
    // Counted over 20000 comparisons for each key size, so a broken cipher gives one failure with
    // a number instead of thousands.
    int mismatches = 0;
    for (int i = 0; i < 10000; ++i) {
      uint8_t key[32], block[16], out[16];
      for (uint8_t& b : key) b = static_cast<uint8_t>(rng());
      for (uint8_t& b : block) b = static_cast<uint8_t>(rng());
      aesEncryptBlock(keyBits, block, 16, key, keyBits / 8, out);
      if (opensslEcb(keyBits, key, block, true) != std::to_array(out)) ++mismatches;
      aesDecryptBlock(keyBits, block, 16, key, keyBits / 8, out);
      if (opensslEcb(keyBits, key, block, false) != std::to_array(out)) ++mismatches;
    }
    EXPECT_EQ(mismatches, 0);
  }
}

TEST(AesTest, ShortInputsArePaddedAndLongOnesCut) {
  const std::string shortCode = "12345";
  const std::string longCode = "abcdefghijklmnopqrst";
  uint8_t block[16] = {1, 2, 3};
  uint8_t viaShort[16], viaPadded[16], viaLong[16], viaCut[16];
  // The zeros that fill up this array are what the 5-byte key is expected to get: 12345 followed
  // by 11 zero bytes.
  uint8_t padded[16] = {'1', '2', '3', '4', '5'};
  aesEncryptBlock(128, block, 16, reinterpret_cast<const uint8_t*>(shortCode.data()), 5, viaShort);
  aesEncryptBlock(128, block, 16, padded, 16, viaPadded);
  EXPECT_EQ(std::to_array(viaShort), std::to_array(viaPadded));

  aesEncryptBlock(128, block, 16, reinterpret_cast<const uint8_t*>(longCode.data()), 20, viaLong);
  aesEncryptBlock(128, block, 16, reinterpret_cast<const uint8_t*>(longCode.data()), 16, viaCut);
  EXPECT_EQ(std::to_array(viaLong), std::to_array(viaCut));

  // A 3-byte block equals that block padded with zeros; bytes past 16 are ignored.
  uint8_t longBlock[40] = {1, 2, 3};
  // Nonzero, so that it would show if a byte past the first 16 had an effect on the result.
  longBlock[20] = 0xff;
  uint8_t viaShortBlock[16], viaLongBlock[16];
  aesEncryptBlock(128, block, 3, padded, 16, viaShortBlock);
  aesEncryptBlock(128, longBlock, 40, padded, 16, viaLongBlock);
  EXPECT_EQ(std::to_array(viaShortBlock), std::to_array(viaPadded));
  EXPECT_EQ(std::to_array(viaLongBlock), std::to_array(viaPadded));

  // A 192-bit key given as 40 bytes uses its first 24.
  uint8_t key40[40];
  for (int i = 0; i < 40; ++i) key40[i] = static_cast<uint8_t>(i * 7);
  EXPECT_EQ(aesEncryptBlock(192, block, 16, key40, 40, viaLong), 16);
  // OpenSSL reads 24 bytes for a 192-bit key, so passing it the same 40-byte array gives the
  // reference for a cut key.
  EXPECT_EQ(std::to_array(viaLong), opensslEcb(192, key40, block, true));
}

TEST(AesTest, ArgumentChecksReturnTheirCodesAndLeaveOutputAlone) {
  uint8_t block[16] = {}, key[16] = {};
  struct Case {
    int keyBits;
    const uint8_t* block;
    int blockLen;
    const uint8_t* key;
    int keyLen;
    bool nullOut;
    int expected;
  };
  const Case cases[] = {
      {64, block, 16, key, 16, false, -1},      {512, block, 16, key, 16, false, -1},
      {64, nullptr, -1, nullptr, -1, true, -1},  // key size is checked before anything else
      {128, block, 16, key, -1, false, -2},     {128, block, -1, key, 16, false, -2},
      {128, nullptr, 16, key, 16, false, -2},   {128, block, 16, nullptr, 16, false, -2},
      {256, block, 16, key, 16, true, -2},
  };
  for (const Case& c : cases) {
    uint8_t out[16];
    // Filled with a known value so that a write ahead of the argument checks shows; both
    // directions use the same array.
    std::fill(std::begin(out), std::end(out), 0xAA);
    uint8_t* outPtr = c.nullOut ? nullptr : out;
    EXPECT_EQ(aesEncryptBlock(c.keyBits, c.block, c.blockLen, c.key, c.keyLen, outPtr), c.expected);
    EXPECT_EQ(aesDecryptBlock(c.keyBits, c.block, c.blockLen, c.key, c.keyLen, outPtr), c.expected);
    EXPECT_EQ(out[0], 0xAA);
  }
}

}  // namespace
}  // namespace voxa::protocol
