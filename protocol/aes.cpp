/*
 * Encrypts or decrypts a single 16-byte block with AES, using lookup tables computed at compile
 * time. Both public calls go through one routine that checks the arguments, pads or cuts the
 * inputs, expands the key and runs the rounds on a local state. The result reaches the caller's
 * buffer only at the end. The tables are constant and the rest is local, so calls share no mutable
 * state.
 */
#include "protocol/aes.h"

#include <algorithm>
#include <array>
#include <cstring>

namespace voxa::protocol {
namespace {

using Byte = uint8_t;
using Table = std::array<Byte, 256>;

// Doubles b in the AES field: when the top bit shifts out, 0x1b folds it back in, so 0x80 becomes
// 0x1b.
constexpr Byte xtime(Byte b) { return static_cast<Byte>((b << 1) ^ ((b & 0x80) ? 0x1b : 0)); }

// Shift-and-add multiplication with XOR as addition: gfMul(0x57, 3) is 0x57 ^ 0xae = 0xf9.
constexpr Byte gfMul(Byte a, Byte b) {
  Byte product = 0;
  while (b != 0) {
    if (b & 1) product ^= a;
    a = xtime(a);
    b >>= 1;
  }
  return product;
}

// The S-box is derived (multiplicative inverse plus affine map) rather than typed in, so a typo
// cannot hide in it; the known-answer tests pin the result. Inverses come from log/antilog tables
// of the generator 3, which keeps the compile-time work small.
constexpr Table makeSbox() {
  Table power{}, logarithm{};
  Byte x = 1;
  for (int i = 0; i < 255; ++i) {
    power[i] = x;
    logarithm[x] = static_cast<Byte>(i);
    // x ^ xtime(x) is x times 3, giving 1, 3, 5, 0x0f and so on through all 255 nonzero values.
    x = static_cast<Byte>(x ^ xtime(x));
  }
  Table box{};
  for (int v = 0; v < 256; ++v) {
    // The inverse of 3^n is 3^(255-n). The modulo handles v = 1, whose logarithm 0 would otherwise
    // index the unfilled power[255]. Zero has no inverse and stays 0.
    Byte s = v == 0 ? 0 : power[(255 - logarithm[v]) % 255];
    Byte result = 0x63;
    // XORs s and its four left rotations into 0x63. For v = 1 the five terms make 0x1f, so box[1]
    // is 0x7c.
    for (int i = 0; i < 5; ++i) {
      result ^= s;
      s = static_cast<Byte>((s << 1) | (s >> 7));
    }
    box[v] = result;
  }
  return box;
}

// Fills every entry because the S-box is a permutation.
constexpr Table makeInverse(const Table& box) {
  Table inverse{};
  for (int i = 0; i < 256; ++i) inverse[box[i]] = static_cast<Byte>(i);
  return inverse;
}

constexpr Table makeMulTable(Byte factor) {
  Table t{};
  for (int i = 0; i < 256; ++i) t[i] = gfMul(static_cast<Byte>(i), factor);
  return t;
}

constexpr Table kSbox = makeSbox();
constexpr Table kInvSbox = makeInverse(kSbox);
constexpr Table kMul2 = makeMulTable(2);
constexpr Table kMul3 = makeMulTable(3);
constexpr Table kMul9 = makeMulTable(9);
constexpr Table kMul11 = makeMulTable(11);
constexpr Table kMul13 = makeMulTable(13);
constexpr Table kMul14 = makeMulTable(14);
// Successive doublings in the field, hence 0x1b after 0x80. A 128-bit key uses all ten; longer
// keys use fewer.
constexpr std::array<Byte, 10> kRcon = {0x01, 0x02, 0x04, 0x08, 0x10, 0x20, 0x40, 0x80, 0x1b, 0x36};

constexpr int kMaxRounds = 14;
constexpr int kInputBuffer = 32;

struct KeySchedule {
  int rounds = 0;
  // Sized for the 15 round keys of a 256-bit key; shorter keys fill only the front.
  std::array<Byte, 16 * (kMaxRounds + 1)> roundKeys{};
};

// State bytes are kept in input order: byte r + 4c is row r, column c.
using State = std::array<Byte, 16>;

// nk is the key length in 32-bit words: 4, 6 or 8 gives 10, 12 or 14 rounds and 44, 52 or 60
// schedule words.
KeySchedule expandKey(const Byte* key, int nk) {
  KeySchedule schedule;
  schedule.rounds = nk + 6;
  const int totalWords = 4 * (schedule.rounds + 1);
  Byte* w = schedule.roundKeys.data();
  std::memcpy(w, key, static_cast<size_t>(nk) * 4);
  for (int i = nk; i < totalWords; ++i) {
    Byte temp[4] = {w[4 * (i - 1)], w[4 * (i - 1) + 1], w[4 * (i - 1) + 2], w[4 * (i - 1) + 3]};
    if (i % nk == 0) {
      // Saved because temp[0] is overwritten before the rotation needs it for temp[3].
      const Byte first = temp[0];
      temp[0] = static_cast<Byte>(kSbox[temp[1]] ^ kRcon[i / nk - 1]);
      temp[1] = kSbox[temp[2]];
      temp[2] = kSbox[temp[3]];
      temp[3] = kSbox[first];
    } else if (nk > 6 && i % nk == 4) {
      // Only 256-bit keys get this extra substitution, halfway between two rotated words.
      for (Byte& b : temp) b = kSbox[b];
    }
    for (int j = 0; j < 4; ++j) w[4 * i + j] = static_cast<Byte>(w[4 * (i - nk) + j] ^ temp[j]);
  }
  return schedule;
}

// XOR undoes itself, so both directions share this step.
void addRoundKey(State& s, const KeySchedule& ks, int round) {
  for (int i = 0; i < 16; ++i) s[i] ^= ks.roundKeys[16 * round + i];
}

void subBytes(State& s, const Table& box) {
  for (Byte& b : s) b = box[b];
}

// Row r rotates left by r (encrypt) or right by r (decrypt).
void shiftRows(State& s, bool inverse) {
  State copy = s;
  for (int r = 1; r < 4; ++r) {
    for (int c = 0; c < 4; ++c) {
      // Adding 4 keeps the index non-negative: c = 0, r = 1 reads column 3 when decrypting.
      const int from = inverse ? (c - r + 4) % 4 : (c + r) % 4;
      s[r + 4 * c] = copy[r + 4 * from];
    }
  }
}

void mixColumns(State& s) {
  for (int c = 0; c < 4; ++c) {
    Byte* col = &s[4 * c];
    // The column is overwritten in place, so its old bytes are copied first.
    const Byte a0 = col[0], a1 = col[1], a2 = col[2], a3 = col[3];
    col[0] = kMul2[a0] ^ kMul3[a1] ^ a2 ^ a3;
    col[1] = a0 ^ kMul2[a1] ^ kMul3[a2] ^ a3;
    col[2] = a0 ^ a1 ^ kMul2[a2] ^ kMul3[a3];
    col[3] = kMul3[a0] ^ a1 ^ a2 ^ kMul2[a3];
  }
}

void invMixColumns(State& s) {
  for (int c = 0; c < 4; ++c) {
    Byte* col = &s[4 * c];
    const Byte a0 = col[0], a1 = col[1], a2 = col[2], a3 = col[3];
    col[0] = kMul14[a0] ^ kMul11[a1] ^ kMul13[a2] ^ kMul9[a3];
    col[1] = kMul9[a0] ^ kMul14[a1] ^ kMul11[a2] ^ kMul13[a3];
    col[2] = kMul13[a0] ^ kMul9[a1] ^ kMul14[a2] ^ kMul11[a3];
    col[3] = kMul11[a0] ^ kMul13[a1] ^ kMul9[a2] ^ kMul14[a3];
  }
}

void cipher(State& s, const KeySchedule& ks) {
  addRoundKey(s, ks, 0);
  for (int round = 1; round < ks.rounds; ++round) {
    subBytes(s, kSbox);
    shiftRows(s, false);
    mixColumns(s);
    addRoundKey(s, ks, round);
  }
  // The last round has no mixColumns, which is why it stands outside the loop.
  subBytes(s, kSbox);
  shiftRows(s, false);
  addRoundKey(s, ks, ks.rounds);
}

// Undoes cipher from the last round key back. The round key must be removed before invMixColumns,
// since encryption added it after mixing.
void inverseCipher(State& s, const KeySchedule& ks) {
  addRoundKey(s, ks, ks.rounds);
  for (int round = ks.rounds - 1; round > 0; --round) {
    shiftRows(s, true);
    subBytes(s, kInvSbox);
    addRoundKey(s, ks, round);
    invMixColumns(s);
  }
  shiftRows(s, true);
  subBytes(s, kInvSbox);
  addRoundKey(s, ks, 0);
}

int runBlock(bool decrypt, int keyBits, const Byte* block, int blockLen, const Byte* key, int keyLen,
             Byte* out) {
  if (keyBits != 128 && keyBits != 192 && keyBits != 256) return kAesErrorKeySize;
  if (block == nullptr || key == nullptr || out == nullptr || blockLen < 0 || keyLen < 0) {
    return kAesErrorArgument;
  }
  std::array<Byte, kInputBuffer> blockBuffer{};
  std::array<Byte, kInputBuffer> keyBuffer{};
  // The min keeps the copy inside the 32-byte buffer; bytes not supplied stay zero.
  std::memcpy(blockBuffer.data(), block, static_cast<size_t>(std::min(blockLen, kInputBuffer)));
  std::memcpy(keyBuffer.data(), key, static_cast<size_t>(std::min(keyLen, kInputBuffer)));

  const KeySchedule schedule = expandKey(keyBuffer.data(), keyBits / 32);
  State state;
  std::memcpy(state.data(), blockBuffer.data(), 16);
  if (decrypt) {
    inverseCipher(state, schedule);
  } else {
    cipher(state, schedule);
  }
  // Both inputs were copied earlier, so out may overlap block or key.
  std::memcpy(out, state.data(), 16);
  return kAesResultOk;
}

}  // namespace

int aesEncryptBlock(int keyBits, const uint8_t* block, int blockLen, const uint8_t* key, int keyLen,
                    uint8_t* out) {
  return runBlock(false, keyBits, block, blockLen, key, keyLen, out);
}

int aesDecryptBlock(int keyBits, const uint8_t* block, int blockLen, const uint8_t* key, int keyLen,
                    uint8_t* out) {
  return runBlock(true, keyBits, block, blockLen, key, keyLen, out);
}

}  // namespace voxa::protocol
