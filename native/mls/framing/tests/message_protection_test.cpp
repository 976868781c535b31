/*
 * Exercises message protection with a fixture that holds fixed secrets, a generated signer, a
 * group context and two secret trees built from the same encryption secret. Private messages are
 * sealed with the sender tree and opened with the receiver tree, so the two ratchets advance in
 * step. Public messages are checked against the membership key and the group context. The tests
 * cover round trips of every content type, tampering, replay, wrong keys and senders outside the
 * group.
 */
#include "mls/framing/message_protection.hpp"

#include <gtest/gtest.h>

#include "mls/codec/codec.hpp"

namespace mls {
namespace {

class MessageProtectionTest : public ::testing::Test {
 protected:
  // Each secret uses a different fill byte, so using one secret where another belongs makes a
  // check fail.
  const Bytes encryption_secret_ = Bytes(32, 0x21);
  const Bytes sender_data_secret_ = Bytes(32, 0x22);
  const Bytes membership_key_ = Bytes(32, 0x23);
  const crypto::Ed25519Signer signer_ = crypto::Ed25519Signer::generate().value();
  GroupContext group_context_{ProtocolVersion::mls10,
                              CipherSuite::mls_128_dhkemx25519_aes128gcm_sha256_ed25519,
                              Bytes{1, 2, 3},
                              7,
                              Bytes(32, 4),
                              Bytes(32, 5),
                              {}};
  // Both trees are built with the same arguments, so the receiver derives the keys the sender
  // uses.
  SecretTree sender_tree_{encryption_secret_, 4};
  SecretTree receiver_tree_{encryption_secret_, 4};

  // All fixture content comes from member 1, with one byte of authenticated data, in the fixture's
  // group and epoch.
  FramedContent framed(Content content) const {
    return FramedContent{group_context_.group_id, group_context_.epoch, MemberSender{1}, Bytes{0xaa},
                         std::move(content)};
  }
  AuthenticatedContent signed_content(WireFormat wire_format, Content content) const {
    return sign_content(wire_format, framed(std::move(content)), group_context_, signer_).value();
  }
  // A commit holding a single Remove proposal, used where the content must be a commit.
  static Content commit() {
    Commit commit;
    commit.proposals.push_back(Proposal{Remove{2}});
    return Content{commit};
  }
};

TEST_F(MessageProtectionTest, PrivateMessagesRoundTripEveryContentType) {
  AuthenticatedContent with_tag = signed_content(WireFormat::mls_private_message, commit());
  // The confirmation tag is set after signing and must survive the round trip.
  with_tag.auth.confirmation_tag = Bytes(32, 9);
  const AuthenticatedContent contents[] = {
      signed_content(WireFormat::mls_private_message, Content{Bytes{'h', 'i'}}),
      signed_content(WireFormat::mls_private_message, Content{Proposal{Remove{3}}}),
      with_tag,
  };
  for (const AuthenticatedContent& content : contents) {
    // Each content is sent once without padding and once with 17 zero bytes. The padding must not
    // show up in the opened content.
    for (std::size_t padding : {0, 17}) {
      auto message = protect_private(content, {sender_tree_, sender_data_secret_}, padding);
      ASSERT_TRUE(message.ok()) << message.error().message;
      // it travels as an MLSMessage: what the receiver gets is the decoded wire form
      auto wire = decode<PrivateMessage>(encode(message.value()).value()).value();
      auto opened = unprotect_private(wire, {receiver_tree_, sender_data_secret_});
      ASSERT_TRUE(opened.ok()) << opened.error().message;
      // The opened content must equal what was signed, and the signature must still verify
      // afterwards.
      EXPECT_EQ(opened.value(), content);
      EXPECT_TRUE(verify_content_signature(opened.value(), group_context_, signer_.public_key()));
    }
  }
}

TEST_F(MessageProtectionTest, PrivateMessagesFailOnTamperingReplayOrWrongKeys) {
  const auto content = signed_content(WireFormat::mls_private_message, Content{Bytes{1, 2, 3}});
  const PrivateMessage message = protect_private(content, {sender_tree_, sender_data_secret_}).value();

  PrivateMessage tampered = message;
  // The authenticated data is part of the content AAD, so changing it makes content decryption
  // fail.
  tampered.authenticated_data = Bytes{0xab};
  EXPECT_FALSE(unprotect_private(tampered, {receiver_tree_, sender_data_secret_}).ok());
  tampered = message;
  tampered.epoch += 1;  // sender data is bound to the epoch
  EXPECT_FALSE(unprotect_private(tampered, {receiver_tree_, sender_data_secret_}).ok());
  tampered = message;
  // Flipping one ciphertext bit also changes the bytes the sender-data key is derived from.
  tampered.ciphertext[3] ^= 1;
  EXPECT_FALSE(unprotect_private(tampered, {receiver_tree_, sender_data_secret_}).ok());
  const Bytes other_secret(32, 0x99);
  // A different sender-data secret cannot decrypt the sender data.
  EXPECT_FALSE(unprotect_private(message, {receiver_tree_, other_secret}).ok());

  // the forgeries did not use up the key of the genuine message, which opens once
  EXPECT_TRUE(unprotect_private(message, {receiver_tree_, sender_data_secret_}).ok());
  // Replaying the message fails, because its key was used up by the successful open.
  EXPECT_FALSE(unprotect_private(message, {receiver_tree_, sender_data_secret_}).ok());

  // content signed for another wire format is refused
  const auto public_content = signed_content(WireFormat::mls_public_message, Content{Proposal{Remove{3}}});
  // The signature was made over the public framing, so protect_private refuses the content.
  EXPECT_FALSE(protect_private(public_content, {sender_tree_, sender_data_secret_}).ok());
}

TEST_F(MessageProtectionTest, PublicMessagesCarryAValidMembershipTag) {
  const auto content = signed_content(WireFormat::mls_public_message, Content{Proposal{Remove{3}}});
  const PublicMessage message = protect_public(content, group_context_, membership_key_).value();
  ASSERT_TRUE(message.membership_tag.has_value());
  auto opened = unprotect_public(message, group_context_, membership_key_);
  ASSERT_TRUE(opened.ok()) << opened.error().message;
  EXPECT_EQ(opened.value(), content);
  EXPECT_TRUE(verify_content_signature(opened.value(), group_context_, signer_.public_key()));

  const Bytes other_key(32, 0x24);
  // A different membership key gives a different tag.
  EXPECT_FALSE(unprotect_public(message, group_context_, other_key).ok());
  GroupContext next_epoch = group_context_;
  next_epoch.epoch += 1;
  // The next epoch's context changes the membership tag. For a member sender it also changes the
  // signed bytes.
  EXPECT_FALSE(unprotect_public(message, next_epoch, membership_key_).ok());
  EXPECT_FALSE(verify_content_signature(content, next_epoch, signer_.public_key()));
  PublicMessage stripped = message;
  stripped.membership_tag.reset();
  // A member's message with its tag removed is refused.
  EXPECT_FALSE(unprotect_public(stripped, group_context_, membership_key_).ok());

  const auto application = signed_content(WireFormat::mls_public_message, Content{Bytes{1}});
  // Application data is refused as a public message even though its signature is valid.
  EXPECT_FALSE(protect_public(application, group_context_, membership_key_).ok());
}

TEST_F(MessageProtectionTest, SendersOutsideTheGroupSignWithoutTheGroupContextAndCarryNoTag) {
  // a new member asking to join by proposal, and an external sender
  const Sender senders[] = {Sender{NewMemberProposalSender{}}, Sender{ExternalSenderIndex{0}}};
  for (const Sender& sender : senders) {
    // The authenticated data is empty. Only the sender changes from one pass of the loop to the
    // next.
    FramedContent content{
        group_context_.group_id, group_context_.epoch, sender, {}, Content{Proposal{Remove{1}}}};
    auto signed_content = sign_content(WireFormat::mls_public_message, content, group_context_, signer_);
    ASSERT_TRUE(signed_content.ok()) << signed_content.error().message;
    const PublicMessage message =
        protect_public(signed_content.value(), group_context_, membership_key_).value();
    // Neither sender is a member, so protect_public adds no tag.
    EXPECT_FALSE(message.membership_tag.has_value());
    auto opened =
        unprotect_public(decode<PublicMessage>(encode(message).value()).value(), group_context_, Bytes{});
    ASSERT_TRUE(opened.ok()) << opened.error().message;
    // the signature does not depend on the group context
    GroupContext other = group_context_;
    other.epoch += 5;
    EXPECT_TRUE(verify_content_signature(opened.value(), other, signer_.public_key()));
  }
}

}  // namespace
}  // namespace mls
