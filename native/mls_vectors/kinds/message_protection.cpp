// PublicMessage and PrivateMessage for a proposal, a commit and application data sent by leaf 1 of a
// two-member group: the given messages unprotect to the given content, and our own protection of that
// content unprotects again.
#include "mls/framing/message_protection.hpp"

#include "mls/codec/mls_message.hpp"
#include "mls/crypto/labelled.hpp"
#include "mls_vectors/kinds.hpp"

namespace mls::vectors {
namespace {

// The leaf that every checked message must name as its member sender, and the leaf that our own
// content is framed from.
constexpr std::uint32_t kSenderLeaf = 1;
// Size of every SecretTree built here from the encryption secret: two leaves, so leaf 1 is the
// last one in range.
constexpr std::uint32_t kLeafCount = 2;

// Values read once from the case and shared by the public and private checks. The signer comes
// from signature_priv and the verifying key from signature_pub, read separately, so the two are
// tied together only when our own signed content verifies in check_content.
struct Setup {
  GroupContext group_context;
  crypto::Ed25519Signer signer;
  Bytes signature_public_key;
  Bytes encryption_secret;
  Bytes sender_data_secret;
  Bytes membership_key;
};

Result<Setup> read_setup(const Json& c) {
  GroupContext group_context;
  group_context.cipher_suite = CipherSuite::mls_128_dhkemx25519_aes128gcm_sha256_ed25519;
  MLS_ASSIGN(group_context.group_id, hex_field(c, "group_id"));
  MLS_ASSIGN(group_context.epoch, number_field(c, "epoch"));
  MLS_ASSIGN(group_context.tree_hash, hex_field(c, "tree_hash"));
  MLS_ASSIGN(group_context.confirmed_transcript_hash, hex_field(c, "confirmed_transcript_hash"));
  MLS_ASSIGN(auto signature_private_key, hex_field(c, "signature_priv"));
  MLS_ASSIGN(auto signer, crypto::Ed25519Signer::from_seed(signature_private_key));
  MLS_ASSIGN(auto signature_public_key, hex_field(c, "signature_pub"));
  MLS_ASSIGN(auto encryption_secret, hex_field(c, "encryption_secret"));
  MLS_ASSIGN(auto sender_data_secret, hex_field(c, "sender_data_secret"));
  MLS_ASSIGN(auto membership_key, hex_field(c, "membership_key"));
  return Setup{std::move(group_context),        std::move(signer),
               std::move(signature_public_key), std::move(encryption_secret),
               std::move(sender_data_secret),   std::move(membership_key)};
}

// Decodes the hex field as a whole MLSMessage and returns a copy of the inner message only if it
// is a Message. Any other wire format under this key, for example a PublicMessage under
// "proposal_priv", becomes an error naming the key.
template <class Message>
Result<Message> decode_message(const Json& c, const std::string& key) {
  MLS_ASSIGN(auto wire, hex_field(c, key));
  MLS_ASSIGN(auto message, decode<MLSMessage>(wire));
  const auto* inner = message.message.get_if<Message>();
  if (inner == nullptr) return Error{key + ": not of the expected wire format"};
  return *inner;
}

// Runs three checks in a fixed order: the signature against the group context and the case's
// public key, then that the sender is member leaf 1, then equality with the expected content. An
// external or new-member sender fails the second check.
Status check_content(const std::string& what, const Setup& setup, const AuthenticatedContent& content,
                     const Content& expected) {
  if (!verify_content_signature(content, setup.group_context, setup.signature_public_key)) {
    return Error{what + ": signature invalid"};
  }
  const auto* sender = content.content.sender.get_if<MemberSender>();
  if (sender == nullptr || sender->leaf_index != kSenderLeaf) return Error{what + ": not sent by leaf 1"};
  if (!(content.content.content == expected)) return Error{what + ": content differs"};
  return {};
}

// Frames `content` as sent by leaf 1 at the group's id and epoch, with empty authenticated data,
// then signs it. The wire format is passed into signing, so the public and private checks each
// build their own signed content.
Result<AuthenticatedContent> own_content(const Setup& setup, WireFormat wire_format, const Content& content) {
  FramedContent framed{
      setup.group_context.group_id, setup.group_context.epoch, MemberSender{kSenderLeaf}, {}, content};
  MLS_ASSIGN(auto signed_content,
             sign_content(wire_format, std::move(framed), setup.group_context, setup.signer));
  // A commit always travels with its confirmation tag; its value does not matter here.
  if (content.tag() == ContentType::commit) signed_content.auth.confirmation_tag = Bytes(kSecretLength, 0);
  return signed_content;
}

// Checks the case's message first: decode it, unprotect it with the membership key, then check it.
// Next it checks a round trip of our own: sign the expected content, protect it, unprotect it and
// check it again, with " (own)" added to the label in any error.
Status check_public(const Json& c, const Setup& setup, const std::string& key, const Content& expected) {
  MLS_ASSIGN(auto message, decode_message<PublicMessage>(c, key));
  MLS_ASSIGN(auto content, unprotect_public(message, setup.group_context, setup.membership_key));
  MLS_TRY(check_content(key, setup, content, expected));

  MLS_ASSIGN(auto own, own_content(setup, WireFormat::mls_public_message, expected));
  MLS_ASSIGN(auto protected_message, protect_public(own, setup.group_context, setup.membership_key));
  MLS_ASSIGN(auto own_unprotected,
             unprotect_public(protected_message, setup.group_context, setup.membership_key));
  return check_content(key + " (own)", setup, own_unprotected, expected);
}

// Does the same two passes as check_public, but for PrivateMessage, keyed by a SecretTree and the
// sender data secret instead of the membership key.
Status check_private(const Json& c, const Setup& setup, const std::string& key, const Content& expected) {
  MLS_ASSIGN(auto message, decode_message<PrivateMessage>(c, key));
  SecretTree tree(setup.encryption_secret, kLeafCount);
  MLS_ASSIGN(auto content, unprotect_private(message, {tree, setup.sender_data_secret}));
  MLS_TRY(check_content(key, setup, content, expected));

  MLS_ASSIGN(auto own, own_content(setup, WireFormat::mls_private_message, expected));
  // The sender and the receiver each get their own tree built from the same secret, as two
  // separate members would. Nothing the protecting side does to its tree is seen by the
  // unprotecting side.
  SecretTree sender_tree(setup.encryption_secret, kLeafCount);
  MLS_ASSIGN(auto protected_message, protect_private(own, {sender_tree, setup.sender_data_secret}));
  SecretTree receiver_tree(setup.encryption_secret, kLeafCount);
  MLS_ASSIGN(auto own_unprotected,
             unprotect_private(protected_message, {receiver_tree, setup.sender_data_secret}));
  return check_content(key + " (own)", setup, own_unprotected, expected);
}

}  // namespace

// Checks the proposal, then the commit, each as a public and then as a private message.
// Application data comes last and stops at the first failure.
Status run_message_protection(const Json& test_case) {
  MLS_TRY(check_cipher_suite(test_case));
  MLS_ASSIGN(auto setup, read_setup(test_case));

  MLS_ASSIGN(auto proposal_wire, hex_field(test_case, "proposal"));
  MLS_ASSIGN(auto proposal, decode<Proposal>(proposal_wire));
  MLS_TRY(check_public(test_case, setup, "proposal_pub", Content{proposal}));
  MLS_TRY(check_private(test_case, setup, "proposal_priv", Content{proposal}));

  MLS_ASSIGN(auto commit_wire, hex_field(test_case, "commit"));
  MLS_ASSIGN(auto commit, decode<Commit>(commit_wire));
  MLS_TRY(check_public(test_case, setup, "commit_pub", Content{commit}));
  MLS_TRY(check_private(test_case, setup, "commit_priv", Content{commit}));

  MLS_ASSIGN(auto application, hex_field(test_case, "application"));
  const Content application_content{application};
  // The content is signed for a PublicMessage, so the only thing that differs from the proposal
  // and commit cases is the application content type.
  MLS_ASSIGN(auto own, own_content(setup, WireFormat::mls_public_message, application_content));
  // Protecting application data as a PublicMessage has to fail. A successful result is the error
  // here, and application data is then checked only as a PrivateMessage.
  if (protect_public(own, setup.group_context, setup.membership_key)) {
    return Error{"application data was protected as a PublicMessage"};
  }
  return check_private(test_case, setup, "application_priv", application_content);
}

}  // namespace mls::vectors
