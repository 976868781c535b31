/*
 * Signs, verifies and protects framed group content for the public and private wire forms. Signing
 * and verification encode the same to-be-signed structure, which includes the group context only
 * for member and commit-joining senders. For member senders, public messages add an HMAC
 * membership tag over that structure plus the auth data. Private messages take the sender's next
 * key from the secret tree, mask its nonce with a random reuse guard and encrypt the content. They
 * then encrypt the sender data under a key derived from the start of that ciphertext. Unprotecting
 * reverses the steps in the opposite order and puts the tree key back if content decryption fails.
 */
#include "mls/framing/message_protection.hpp"

#include <algorithm>

#include "mls/codec/codec.hpp"
#include "mls/crypto/labelled.hpp"

namespace mls {
namespace {

// Signing and verification share this one label, so the two sides always build the same labelled
// message.
constexpr std::string_view kSignatureLabel = "FramedContentTBS";

// Members and new members joining by commit bind the group context into what they sign; external
// senders and new members proposing to join do not know it.
FramedContentTBS make_tbs(WireFormat wire_format, const FramedContent& content,
                          const GroupContext& group_context) {
  const SenderType sender = content.sender.tag();
  // Other senders get std::nullopt, so their signature does not depend on the epoch or any other
  // group context field.
  const bool bound = sender == SenderType::member || sender == SenderType::new_member_commit;
  return FramedContentTBS{ProtocolVersion::mls10, wire_format, content,
                          bound ? std::optional<GroupContext>(group_context) : std::nullopt};
}

// sign_content and verify_content_signature both encode through here, so the same inputs give them
// the same bytes.
Result<Bytes> encode_tbs(WireFormat wire_format, const FramedContent& content,
                         const GroupContext& group_context) {
  return encode(make_tbs(wire_format, content, group_context));
}

// AuthenticatedContentTBM: the signed part followed by the authentication data.
struct AuthenticatedContentTBM {
  WireFormat wire_format{};
  // These are references, not copies. The struct lives only for the single encode call in
  // membership_tag, so the referenced objects outlive it.
  const FramedContent& content;
  const GroupContext& group_context;
  const FramedContentAuthData& auth;
  // Encodes the to-be-signed structure first, followed by the auth fields that
  // FramedContentAuthData::fields_after returns for this content.
  auto fields() const {
    return std::tuple_cat(std::make_tuple(make_tbs(wire_format, content, group_context)),
                          FramedContentAuthData::fields_after(auth, content.content));
  }
};

// The tag is HMAC-SHA256 over the encoded structure, keyed with membership_key. A change to the
// content, the group context or the auth data changes the tag.
Result<Bytes> membership_tag(const AuthenticatedContent& content, const GroupContext& group_context,
                             ByteView membership_key) {
  MLS_ASSIGN(const Bytes tbm, encode(AuthenticatedContentTBM{content.wire_format, content.content,
                                                             group_context, content.auth}));
  return crypto::hmac_sha256(membership_key, tbm);
}

// Only application content uses the application ratchet; proposals and commits both use the
// handshake ratchet. Sender and receiver each pick the ratchet from the content type, so they
// agree.
RatchetType ratchet_for(ContentType type) {
  return type == ContentType::application ? RatchetType::kApplication : RatchetType::kHandshake;
}

// XORs the 4-byte guard into the first four bytes of the nonce, so the nonce must be at least 4
// bytes long. Applying the same guard twice restores the original nonce.
void apply_reuse_guard(SecureBytes& nonce, const std::array<std::uint8_t, 4>& reuse_guard) {
  for (std::size_t i = 0; i < reuse_guard.size(); ++i) nonce[i] ^= reuse_guard[i];
}

}  // namespace

Result<AeadKey> sender_data_key(ByteView sender_data_secret, ByteView ciphertext) {
  // At most the first kSecretLength bytes of the ciphertext are used, so a ciphertext shorter than
  // that is used whole. Both protect_private and unprotect_private pass message.ciphertext here,
  // which means the content must be encrypted before the sender data.
  return expand_aead_key(sender_data_secret, ciphertext.first(std::min(ciphertext.size(), kSecretLength)));
}

Result<AuthenticatedContent> sign_content(WireFormat wire_format, FramedContent content,
                                          const GroupContext& group_context,
                                          const crypto::Ed25519Signer& signer) {
  // The content is encoded before it is moved into out, while the argument still holds it.
  MLS_ASSIGN(const Bytes tbs, encode_tbs(wire_format, content, group_context));
  AuthenticatedContent out{wire_format, std::move(content), {}};
  MLS_ASSIGN(out.auth.signature, sign_with_label(signer, kSignatureLabel, tbs));
  return out;
}

bool verify_content_signature(const AuthenticatedContent& content, const GroupContext& group_context,
                              ByteView signature_public_key) {
  auto tbs = encode_tbs(content.wire_format, content.content, group_context);
  // A failure to encode counts as an invalid signature, so callers only ever see true or false.
  return tbs.ok() &&
         verify_with_label(signature_public_key, kSignatureLabel, tbs.value(), content.auth.signature);
}

Result<PublicMessage> protect_public(const AuthenticatedContent& content, const GroupContext& group_context,
                                     ByteView membership_key) {
  // The signature covers the wire format, so content signed for a PrivateMessage is refused here.
  if (content.wire_format != WireFormat::mls_public_message)
    return Error{"content not signed for a PublicMessage"};
  if (content.content.content_type() == ContentType::application) {
    return Error{"application data cannot be sent as a PublicMessage"};
  }
  PublicMessage message{content.content, content.auth, std::nullopt};
  // Only member senders get a tag. For any other sender it stays std::nullopt, which is what
  // unprotect_public expects for such senders.
  if (content.content.sender.tag() == SenderType::member) {
    MLS_ASSIGN(message.membership_tag, membership_tag(content, group_context, membership_key));
  }
  return message;
}

Result<AuthenticatedContent> unprotect_public(const PublicMessage& message, const GroupContext& group_context,
                                              ByteView membership_key) {
  // This check comes first, so application data is refused whatever the sender type.
  if (message.content.content_type() == ContentType::application) {
    return Error{"application data received as a PublicMessage"};
  }
  // The wire format is fixed to public, so a later verify_content_signature checks the signature
  // against the public framing.
  AuthenticatedContent content{WireFormat::mls_public_message, message.content, message.auth};
  if (message.content.sender.tag() == SenderType::member) {
    if (!message.membership_tag) return Error{"PublicMessage from a member without a membership tag"};
    MLS_ASSIGN(const Bytes expected, membership_tag(content, group_context, membership_key));
    // The tags are compared in constant time. Senders that are not members skip this check,
    // leaving only the signature to be verified.
    if (!equal_constant_time(expected, *message.membership_tag)) return Error{"invalid membership tag"};
  }
  return content;
}

Result<PrivateMessage> protect_private(const AuthenticatedContent& content, PrivateMessageKeys keys,
                                       std::size_t padding) {
  if (content.wire_format != WireFormat::mls_private_message) {
    return Error{"content not signed for a PrivateMessage"};
  }
  // Only a MemberSender has a leaf index that can select keys in the secret tree, so any other
  // sender is refused.
  const auto* member = content.content.sender.get_if<MemberSender>();
  if (member == nullptr) return Error{"only members send PrivateMessages"};
  const FramedContent& framed = content.content;
  const ContentType type = framed.content_type();

  // next_key advances the sender's ratchet for this content type. The returned generation travels
  // in the sender data so that the receiver can find the same key.
  MLS_ASSIGN(RatchetKey ratchet_key, keys.secret_tree.next_key(member->leaf_index, ratchet_for(type)));
  SenderData sender_data{member->leaf_index, ratchet_key.generation, {}};
  // A fresh random guard, as long as the guard array, is copied into the sender data and XORed
  // into the nonce. The receiver reads it back from the decrypted sender data and repeats the XOR.
  MLS_ASSIGN(const SecureBytes reuse_guard, crypto::random_bytes(sender_data.reuse_guard.size()));
  std::copy(reuse_guard.begin(), reuse_guard.end(), sender_data.reuse_guard.begin());
  apply_reuse_guard(ratchet_key.nonce, sender_data.reuse_guard);

  MLS_ASSIGN(const Bytes plaintext,
             encode_private_message_content(PrivateMessageContent{framed.content, content.auth}, padding));
  // The content AAD binds the group id, epoch, content type and authenticated data, so changing
  // any of them in transit makes decryption fail.
  MLS_ASSIGN(const Bytes content_aad,
             encode(PrivateContentAAD{framed.group_id, framed.epoch, type, framed.authenticated_data}));
  PrivateMessage message{framed.group_id, framed.epoch, type, framed.authenticated_data, {}, {}};
  MLS_ASSIGN(message.ciphertext,
             crypto::aead_seal(kSuiteAead, ratchet_key.key, ratchet_key.nonce, content_aad, plaintext));

  MLS_ASSIGN(const Bytes sender_data_plain, encode(sender_data));
  MLS_ASSIGN(const Bytes sender_data_aad, encode(SenderDataAAD{framed.group_id, framed.epoch, type}));
  // The sender-data key is derived from the content ciphertext just produced, which is why the
  // content is sealed first.
  MLS_ASSIGN(const AeadKey sender_key, sender_data_key(keys.sender_data_secret, message.ciphertext));
  MLS_ASSIGN(message.encrypted_sender_data, crypto::aead_seal(kSuiteAead, sender_key.key, sender_key.nonce,
                                                              sender_data_aad, sender_data_plain));
  return message;
}

Result<AuthenticatedContent> unprotect_private(const PrivateMessage& message, PrivateMessageKeys keys) {
  // The sender data is decrypted first because its leaf index and generation select the content
  // key. Its key is derived from the ciphertext, just as on the sending side.
  MLS_ASSIGN(const AeadKey sender_key, sender_data_key(keys.sender_data_secret, message.ciphertext));
  MLS_ASSIGN(const Bytes sender_data_aad,
             encode(SenderDataAAD{message.group_id, message.epoch, message.content_type}));
  MLS_ASSIGN(const SecureBytes sender_data_plain,
             crypto::aead_open(kSuiteAead, sender_key.key, sender_key.nonce, sender_data_aad,
                               message.encrypted_sender_data));
  MLS_ASSIGN(const SenderData sender_data, decode<SenderData>(sender_data_plain));

  const RatchetType ratchet_type = ratchet_for(message.content_type);
  MLS_ASSIGN(RatchetKey ratchet_key,
             keys.secret_tree.key_for(sender_data.leaf_index, ratchet_type, sender_data.generation));
  SecureBytes nonce = ratchet_key.nonce;
  // Only the copy is masked. ratchet_key.nonce stays unmasked, so restore receives the key exactly
  // as the tree gave it.
  apply_reuse_guard(nonce, sender_data.reuse_guard);
  MLS_ASSIGN(const Bytes content_aad,
             encode(PrivateContentAAD{message.group_id, message.epoch, message.content_type,
                                      message.authenticated_data}));
  auto plaintext = crypto::aead_open(kSuiteAead, ratchet_key.key, nonce, content_aad, message.ciphertext);
  // An altered or forged message must not use up the key of the genuine one. The key is therefore
  // returned to the tree before the error is passed on.
  if (!plaintext) {
    keys.secret_tree.restore(sender_data.leaf_index, ratchet_type, std::move(ratchet_key));
    return plaintext.error();
  }
  // The header's content type tells the decoder which content to expect. The same type is bound
  // into both AADs, so it cannot be swapped in transit.
  MLS_ASSIGN(PrivateMessageContent inner,
             decode_private_message_content(plaintext.value(), message.content_type));

  // The sender is rebuilt from the decrypted leaf index. The group id, epoch and authenticated
  // data come from the header, and the content AAD authenticates all of them.
  FramedContent framed{message.group_id, message.epoch, MemberSender{sender_data.leaf_index},
                       message.authenticated_data, std::move(inner.content)};
  return AuthenticatedContent{WireFormat::mls_private_message, std::move(framed), std::move(inner.auth)};
}

}  // namespace mls
