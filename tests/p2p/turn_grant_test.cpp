// The TURN grant inside the sealed Invite and look-up answer: what decodes and what is refused,
// and the TURN secret file.
#include <gtest/gtest.h>
#include <sodium.h>

#include <optional>
#include <string>

#include "server/turn_grants.h"
#include "wire/messages.h"

namespace p2ptest {
namespace {

using p2p::net::Address;
using p2p::wire::Bytes;
using p2p::wire::TurnGrant;

p2p::wire::Key inviteKey() {
  p2p::wire::Key k{};
  k.fill(7);
  return k;
}

// Everything but the grant is fixed, so a difference in decoding between two cases comes from the
// grant.
p2p::wire::Invite invite(std::optional<TurnGrant> grant) {
  p2p::wire::Invite m;
  m.sessionId = 0x1122334455667788;
  m.did = "VOXA-TURN-1";
  m.viewerPublic = Address{0x0a000001, 5000};
  m.sessionKey.fill(3);
  m.turn = std::move(grant);
  return m;
}

TurnGrant grant(std::string username, std::string password) {
  return TurnGrant{Address{0x7f000001, 3478}, std::move(username), std::move(password)};
}

struct GrantCase {
  const char* name;
  // nullopt stands for an Invite without a grant, which must decode and come back as nullopt too.
  std::optional<TurnGrant> grant;
  bool decodes;
};

TEST(TurnGrantWire, InvitesCarryAWellFormedGrantOrAreRefused) {
  const std::string longest(p2p::wire::kMaxTurnField, 'u');
  const GrantCase cases[] = {
      {"none", std::nullopt, true},
      {"coturn_form", grant("1700000600:vx-1122334455667788-d", "JI06PZxVykFb5EjDxpcLlAQYgvg="), true},
      {"longest_fields", grant(longest, longest), true},
      {"empty_username", grant("", "pw"), false},
      {"overlong_password", grant("user", longest + "x"), false},
      {"control_character", grant("user\n", "pw"), false},
      {"blank_inside", grant("us er", "pw"), false},
      {"no_server", TurnGrant{Address{}, "user", "pw"}, false},
  };
  ASSERT_GE(sodium_init(), 0);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Malformed grants are sealed like the others, and the refusal is expected from decode(),
    // under the right key. The size check matters most for longest_fields, where both fields are
    // at their limit and the Invite must still fit in one datagram.
    const Bytes sealed = invite(c.grant).encodeSealed(inviteKey());
    EXPECT_LE(sealed.size(), p2p::wire::kMaxDatagram);
    const auto decoded = p2p::wire::Invite::decode(sealed, inviteKey());
    ASSERT_EQ(decoded.has_value(), c.decodes);
    if (decoded) {
      EXPECT_EQ(decoded->turn, c.grant);
    }
  }
}

TEST(TurnGrantWire, AnswersWithoutAGrantKeepTheirOldLayoutAndOnesWithAGrantDecode) {
  ASSERT_GE(sodium_init(), 0);
  // The reply is sealed with the viewer's public and the server's secret key and opened with the
  // opposite halves, so both pairs are needed.
  const auto viewer = p2p::wire::newBoxKeyPair();
  const auto server = p2p::wire::newBoxKeyPair();
  p2p::wire::LookupReply reply;
  reply.nonce = 42;
  reply.status = p2p::wire::LookupStatus::kFound;
  reply.sessionId = 9;
  // Measured before a grant is set. The sum below is 13 bytes in the clear, 68 sealed, 16 for the
  // authenticator and 24 for the box nonce: 121 in all. A field added for everyone would change it
  // and shut out peers that read the older layout.
  const size_t without = reply.encodeSealed(viewer.publicKey, server.secretKey).size();
  // Header, nonce and kind in the clear; nonce, status, id, flags, three addresses and the key
  // sealed: the layout peers without TURN support read.
  EXPECT_EQ(without,
            (4 + 8 + 1) + (8 + 1 + 8 + 1 + 3 * 6 + 32) + crypto_box_MACBYTES + crypto_box_NONCEBYTES);
  reply.turn = grant("1700000600:vx-9-v", "secret-ish");
  const Bytes with = reply.encodeSealed(viewer.publicKey, server.secretKey);
  const auto decoded = p2p::wire::LookupReply::decode(with, server.publicKey, viewer.secretKey);
  ASSERT_TRUE(decoded);
  EXPECT_EQ(decoded->turn, reply.turn);
}

struct SecretCase {
  const char* name;
  const char* text;
  // nullopt means that the text is refused.
  std::optional<std::string> secret;
};

TEST(TurnSecretFile, HoldsOneWord) {
  // A `#` drops the rest of its line and blanks around the word are ignored; what remains must be
  // exactly one word, so both none and two are refused.
  const SecretCase cases[] = {
      {"plain", "north-wind\n", "north-wind"},
      {"comments_and_blanks", "# shared with coturn\n\n  north-wind  # static-auth-secret\n", "north-wind"},
      {"empty", "", std::nullopt},
      {"only_a_comment", "# nothing\n", std::nullopt},
      {"two_words", "north wind\n", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string error;
    const auto secret = p2p::server::parseTurnSecret(c.text, &error);
    EXPECT_EQ(secret, c.secret);
    // Ties the two results together: an error text is given exactly when no secret is returned.
    EXPECT_EQ(error.empty(), c.secret.has_value());
  }
}

}  // namespace
}  // namespace p2ptest
