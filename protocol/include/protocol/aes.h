// Single-block AES (FIPS-197) with 128-, 192- and 256-bit keys, as the device protocol uses it.
#pragma once

#include <cstdint>

namespace voxa::protocol {

constexpr int kAesBlockSize = 16;
constexpr int kAesResultOk = 16;
constexpr int kAesErrorKeySize = -1;
constexpr int kAesErrorArgument = -2;

// Any thread, concurrently (all working state lives on the caller's stack).
// Encrypts one block. The first min(blockLen, 32) bytes of `block` and min(keyLen, 32) bytes of
// `key` are copied into zero-filled 32-byte buffers; the cipher takes the first 16 bytes of the
// block and the first keyBits/8 bytes of the key (short inputs are zero-padded, long ones cut).
// Writes 16 bytes to `out`. Returns 16, -1 for a key size other than 128/192/256 (checked first),
// -2 for a null pointer or a negative length; on failure `out` is untouched.
int aesEncryptBlock(int keyBits, const uint8_t* block, int blockLen, const uint8_t* key, int keyLen,
                    uint8_t* out);

// Any thread, concurrently. The inverse cipher, with the same arguments and results.
int aesDecryptBlock(int keyBits, const uint8_t* block, int blockLen, const uint8_t* key, int keyLen,
                    uint8_t* out);

}  // namespace voxa::protocol
