/*
 * Round-trip tests for MLS structures: each one encodes a value, compares the bytes with
 * hand-written hex and decodes them back to an equal value. Each test then shows how the selectors
 * and conditional fields refuse a value whose optional parts disagree with its sender or content
 * type.
 */
#include <gtest/gtest.h>

#include "mls/codec/mls_message.hpp"
#include "mls/codec/tests/hex.hpp"

namespace mls {
namespace {

// A commit in group 0a0b at epoch 7 with no proposals and no path, so callers vary only the sender
// and the tags.
FramedContent commit_content(Sender sender) {
  FramedContent content;
  content.group_id = hex("0a0b");
  content.epoch = 7;
  content.sender = sender;
  content.content = Commit{};
  return content;
}

TEST(Structures, PublicMessageCarriesTagsByContentTypeAndSender) {
  PublicMessage message;
  message.content = commit_content(MemberSender{3});
  message.auth.signature = hex("5151");
  message.auth.confirmation_tag = hex("c0c0");
  message.membership_tag = hex("bbbb");
  // group_id, epoch, sender(member 3), authenticated_data, commit{proposals, no path}, signature,
  // confirmation tag, membership tag
  const char* wire =
      "020a0b0000000000000007010000000300030000"
      "025151"
      "02c0c0"
      "02bbbb";
  // Traced: 020a0b is the group id with its length, 0000000000000007 the epoch in eight bytes, 01
  // then 00000003 the member sender, 00 the empty authenticated data, 03 the commit content type,
  // and 0000 the empty proposal vector and absent path.
  EXPECT_EQ(to_hex(encode(message).value()), wire);
  EXPECT_EQ(decode<PublicMessage>(hex(wire)).value(), message);

  // A new member's commit has no membership tag, and a proposal no confirmation tag.
  message.content.sender = NewMemberCommitSender{};
  // The membership tag from the member case is still set, so the new-member sender refuses it.
  EXPECT_EQ(encode(message).error().message, "field present where its selector excludes it");
  message.membership_tag.reset();
  auto round_trip = decode<PublicMessage>(encode(message).value());
  ASSERT_TRUE(round_trip.ok());
  EXPECT_EQ(round_trip.value(), message);
  message.content.content = Proposal{Remove{1}};
  // Proposal content excludes the confirmation tag, which is still set.
  EXPECT_FALSE(encode(message).ok());
  message.auth.confirmation_tag.reset();
  EXPECT_TRUE(decode<PublicMessage>(encode(message).value()).ok());
}

TEST(Structures, PrivateMessageContentTakesItsTypeFromOutsideAndAcceptsZeroPadding) {
  PrivateMessageContent content{ApplicationData{hex("686921")}, {hex("5151"), std::nullopt}};
  // The second argument is the padding length: 03686921 is the length-prefixed application data,
  // 025151 the signature, and 000000 the three zero bytes of padding. Application content has no
  // confirmation tag.
  auto plaintext = encode_private_message_content(content, 3).value();
  EXPECT_EQ(to_hex(plaintext), "03686921025151000000");
  EXPECT_EQ(decode_private_message_content(plaintext, ContentType::application).value(), content);
  // Turns the final padding byte to 1, so the padding is no longer all zero.
  plaintext.back() = 1;
  EXPECT_EQ(decode_private_message_content(plaintext, ContentType::application).error().message,
            "padding of a private message content is not all zero");
  // The same bytes read as a commit body: no confirmation tag present, so decoding fails.
  EXPECT_FALSE(decode_private_message_content(hex("0000025151"), ContentType::commit).ok());
}

TEST(Structures, SignedContentExcludesTheSignature) {
  KeyPackage key_package;
  key_package.cipher_suite = CipherSuite::mls_128_dhkemx25519_aes128gcm_sha256_ed25519;
  key_package.init_key = hex("11");
  key_package.leaf_node.credential = X509Credential{{{hex("3082")}, {hex("3083")}}};
  key_package.signature = hex("ee");
  auto whole = encode(key_package).value();
  auto signed_part = encode(key_package.signed_content()).value();
  // The whole key package is the signed bytes followed by the signature, 01 then ee, so it is two
  // bytes longer and begins with the signed part.
  ASSERT_EQ(whole.size(), signed_part.size() + 2);
  EXPECT_TRUE(std::equal(signed_part.begin(), signed_part.end(), whole.begin()));
  EXPECT_EQ(decode<KeyPackage>(whole).value(), key_package);

  // A leaf signed at commit binds its group and position; one from a key package does not.
  LeafNode& leaf = key_package.leaf_node;
  leaf.leaf_node_source = CommitSource{hex("ab")};
  auto plain = encode(leaf.signed_content()).value();
  auto bound = encode(LeafNodeTBS{leaf, LeafNodeGroupPosition{hex("0102"), 5}}).value();
  // The group position adds 020102, the group id with its length, and 00000005, the leaf index in
  // four bytes.
  EXPECT_EQ(to_hex(bound), to_hex(plain) + "02010200000005");
  // A commit-sourced leaf without a group position cannot be encoded.
  EXPECT_FALSE(encode(LeafNodeTBS{leaf, std::nullopt}).ok());
}

TEST(Structures, ExtensionsKeepUnknownTypesAndDecodeKnownPayloads) {
  // 0x0a0a names no extension type, yet it round-trips with its raw data.
  std::vector<Extension> extensions{{ExtensionType{0x0a0a}, hex("ffff")},
                                    {ExtensionType::external_pub, hex("0299aa")}};
  auto decoded = decode<std::vector<Extension>>(encode(extensions).value()).value();
  EXPECT_EQ(decoded, extensions);
  // The data 0299aa decodes as a length-prefixed key whose bytes are 99aa.
  EXPECT_EQ(extension_payload<ExternalPub>(decoded, ExtensionType::external_pub).value()->external_pub,
            hex("99aa"));
  // A type absent from the list yields success holding an empty optional, not an error.
  EXPECT_FALSE(extension_payload<ExternalPub>(decoded, ExtensionType::ratchet_tree).value().has_value());
  decoded[1].extension_data.push_back(0);
  // One extra byte after the payload fails the decoding, and the error is prefixed with the
  // extension's numeric type.
  EXPECT_EQ(extension_payload<ExternalPub>(decoded, ExtensionType::external_pub).error().message,
            "extension 4: trailing data: 1 bytes after the structure");
}

TEST(Structures, MessageEnvelopeRefusesUnknownWireFormat) {
  // 0001 is the version, and 0009 is a wire format that no alternative carries.
  EXPECT_EQ(decode<MLSMessage>(hex("00010009")).error().message, "unknown WireFormat value 9");
  MLSMessage message{ProtocolVersion::mls10, Welcome{}};
  // Version 0001 and wire format 0003 come first, followed by the empty Welcome's own encoding.
  EXPECT_EQ(to_hex(encode(message).value()),
            "00010003"
            "0000"
            "00"
            "00");
  EXPECT_EQ(decode<MLSMessage>(encode(message).value()).value().wire_format(), WireFormat::mls_welcome);
}

}  // namespace
}  // namespace mls
