// TURN credentials: the shared-secret form and the long-term key against figures computed
// independently with the openssl command-line tool, and the RFC 5769 long-term sample request
// verified under the key derived here. (coturn's own acceptance is in turn_coturn_test.cpp.)
#include "turn/turn_credentials.h"

#include <gtest/gtest.h>

#include "turn/stun_message.h"
#include "turn_test_util.h"

namespace p2ptest {
namespace {

using namespace p2p::turn;

TEST(TurnCredentialsTest, SharedSecretForm) {
  // Reference: printf '%s' '1700000000:camera-7' | openssl dgst -sha1 -hmac 'north-wind-secret' -binary |
  // openssl base64
  const TurnCredentials c = sharedSecretCredentials("north-wind-secret", 1700000000, "camera-7");
  EXPECT_EQ(c.username, "1700000000:camera-7");
  EXPECT_EQ(c.password, "JI06PZxVykFb5EjDxpcLlAQYgvg=");
  // Another secret, expiry or tag gives another password.
  EXPECT_NE(sharedSecretCredentials("north-wind-secreT", 1700000000, "camera-7").password, c.password);
  EXPECT_NE(sharedSecretCredentials("north-wind-secret", 1700000001, "camera-7").password, c.password);
  EXPECT_NE(sharedSecretCredentials("north-wind-secret", 1700000000, "camera-8").password, c.password);
}

TEST(TurnCredentialsTest, Base64Padding) {
  struct Case {
    const char* in;
    const char* out;
  };
  for (const Case& c :
       {Case{"", ""}, Case{"f", "Zg=="}, Case{"fo", "Zm8="}, Case{"foo", "Zm9v"}, Case{"foob", "Zm9vYg=="}}) {
    EXPECT_EQ(base64(asBytes(c.in)), c.out) << c.in;
  }
}

TEST(TurnCredentialsTest, LongTermKey) {
  struct Case {
    const char* user;
    const char* realm;
    const char* password;
    const char* md5Hex;  // printf '%s' 'user:realm:password' | openssl dgst -md5
  };
  for (const Case& c : {Case{"user", "realm", "pass", "8493fbc53ba582fb4c044c456bdc40eb"},
                        Case{"\xe3\x83\x9e\xe3\x83\x88\xe3\x83\xaa\xe3\x83\x83\xe3\x82\xaf\xe3\x82\xb9",
                             "example.org", "TheMatrIX", "e8ca7ad59d5eb0518e312911d2dab2a9"}}) {
    const LongTermKey key = longTermKey(c.user, c.realm, c.password);
    EXPECT_EQ(p2p::wire::Bytes(key.begin(), key.end()), fromHex(c.md5Hex)) << c.realm;
  }
}

// RFC 5769's request with long-term credentials: its MESSAGE-INTEGRITY checks out under the key
// derived from the sample's user name, realm and password, and under no other.
TEST(TurnCredentialsTest, RfcLongTermSampleVerifies) {
  const p2p::wire::Bytes bytes = fromHex(rfcSampleLongTermRequestHex);
  const auto m = parseStun(bytes);
  ASSERT_TRUE(m);
  EXPECT_FALSE(m->hasFingerprint);
  const std::string user = m->text(attr::kUsername).value_or("");
  EXPECT_EQ(user, "\xe3\x83\x9e\xe3\x83\x88\xe3\x83\xaa\xe3\x83\x83\xe3\x82\xaf\xe3\x82\xb9");
  EXPECT_EQ(m->text(attr::kRealm), "example.org");
  EXPECT_EQ(m->text(attr::kNonce), "f//499k954d6OL34oL9FSTvy64sA");
  EXPECT_TRUE(m->integrityValid(longTermKey(user, "example.org", "TheMatrIX")));
  EXPECT_FALSE(m->integrityValid(longTermKey(user, "example.org", "TheMatrix")));
  EXPECT_FALSE(m->integrityValid(longTermKey(user, "example.com", "TheMatrIX")));
}

}  // namespace
}  // namespace p2ptest
