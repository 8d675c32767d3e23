// Helpers of the TURN tests: hex and text as bytes, and the sample messages published in RFC 5769.
#ifndef VOXA_TESTS_P2P_TURN_TEST_UTIL_H
#define VOXA_TESTS_P2P_TURN_TEST_UTIL_H

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "wire/bytes.h"

namespace p2ptest {

// Hex digits (spaces allowed) to bytes.
inline p2p::wire::Bytes fromHex(std::string_view hex) {
  p2p::wire::Bytes out;
  int high = -1;
  for (const char c : hex) {
    int v;
    if (c >= '0' && c <= '9')
      v = c - '0';
    else if (c >= 'a' && c <= 'f')
      v = c - 'a' + 10;
    else if (c >= 'A' && c <= 'F')
      v = c - 'A' + 10;
    else
      continue;
    if (high < 0) {
      high = v;
    } else {
      out.push_back(static_cast<uint8_t>(high << 4 | v));
      high = -1;
    }
  }
  return out;
}

inline std::span<const uint8_t> asBytes(std::string_view s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

// RFC 5769 2.1: a Binding request with SOFTWARE, PRIORITY, ICE-CONTROLLED, USERNAME "evtj:h6vY",
// MESSAGE-INTEGRITY under the short-term password "VOkJxbRl1RmTxUk/WvJxBt" and FINGERPRINT.
inline constexpr const char* rfcSampleRequestHex =
    "00010058 2112a442 b7e7a701 bc34d686 fa87dfae"
    "80220010 5354554e 20746573 7420636c 69656e74"
    "00240004 6e0001ff"
    "80290008 932ff9b1 51263b36"
    "00060009 6576746a 3a683676 59202020"
    "00080014 9aeaa70c bfd8cb56 781ef2b5 b2d3f249 c1b571a2"
    "80280004 e57a3bcf";
// RFC 5769 2.2: the success response, XOR-MAPPED-ADDRESS 192.0.2.1:32853.
inline constexpr const char* rfcSampleIpv4ResponseHex =
    "0101003c 2112a442 b7e7a701 bc34d686 fa87dfae"
    "8022000b 74657374 20766563 746f7220"
    "00200008 0001a147 e112a643"
    "00080014 2b91f599 fd9e90c3 8c7489f9 2af9ba53 f06be7d7"
    "80280004 c07d4c96";
// RFC 5769 2.3: the same with XOR-MAPPED-ADDRESS [2001:db8:1234:5678:11:2233:4455:6677]:32853.
inline constexpr const char* rfcSampleIpv6ResponseHex =
    "01010048 2112a442 b7e7a701 bc34d686 fa87dfae"
    "8022000b 74657374 20766563 746f7220"
    "00200014 0002a147 0113a9fa a5d3f179 bc25f4b5 bed2b9d9"
    "00080014 a382954e 4be67bf1 1784c97c 8292c275 bfe3ed41"
    "80280004 c8fb0b4c";
// RFC 5769 2.4: a request with long-term credentials: USERNAME "マトリックス" (UTF-8), NONCE
// "f//499k954d6OL34oL9FSTvy64sA", REALM "example.org", password "TheMatrIX" (after SASLprep).
inline constexpr const char* rfcSampleLongTermRequestHex =
    "00010060 2112a442 78ad3433 c6ad72c0 29da412e"
    "00060012 e3839ee3 8388e383 aae38383 e382afe3 82b90000"
    "0015001c 662f2f34 39396b39 35346436 4f4c3334 6f4c3946 53547679 36347341"
    "0014000b 6578616d 706c652e 6f726700"
    "00080014 f6702465 6dd64a3e 02b8e071 2e85c9a2 8ca89666";

}  // namespace p2ptest

#endif  // VOXA_TESTS_P2P_TURN_TEST_UTIL_H
