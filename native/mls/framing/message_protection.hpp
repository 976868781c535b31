#pragma once
// Message framing and protection (RFC 9420 section 6): signing content, PublicMessage with its membership
// tag, and PrivateMessage with sender-data and content encryption from the secret tree.
//
// Unprotecting checks what the keys of the epoch can check (membership tag, decryption); the signature is
// checked separately with verify_content_signature, because the signer's key comes from the ratchet tree,
// which the caller holds.

#include <cstddef>

#include "mls/codec/content.hpp"
#include "mls/codec/group_info.hpp"
#include "mls/crypto/crypto.hpp"
#include "mls/key_schedule/key_schedule.hpp"
#include "mls/key_schedule/secret_tree.hpp"

namespace mls {

// Signs `content` as it will travel in `wire_format` (SignWithLabel over FramedContentTBS). A commit's
// confirmation tag is added by the caller once the new epoch is known.
Result<AuthenticatedContent> sign_content(WireFormat wire_format, FramedContent content,
                                          const GroupContext& group_context,
                                          const crypto::Ed25519Signer& signer);
bool verify_content_signature(const AuthenticatedContent& content, const GroupContext& group_context,
                              ByteView signature_public_key);

// Application data never travels as a PublicMessage.
Result<PublicMessage> protect_public(const AuthenticatedContent& content, const GroupContext& group_context,
                                     ByteView membership_key);
Result<AuthenticatedContent> unprotect_public(const PublicMessage& message, const GroupContext& group_context,
                                              ByteView membership_key);

// The sender-data key and nonce: derived from the start of the content ciphertext, so each message has its
// own.
Result<AeadKey> sender_data_key(ByteView sender_data_secret, ByteView ciphertext);

struct PrivateMessageKeys {
  SecretTree& secret_tree;
  ByteView sender_data_secret;
};

// Encrypts with the sender's next key of the handshake or application ratchet; `padding` zero bytes are
// appended to the plaintext before encryption.
Result<PrivateMessage> protect_private(const AuthenticatedContent& content, PrivateMessageKeys keys,
                                       std::size_t padding = 0);
Result<AuthenticatedContent> unprotect_private(const PrivateMessage& message, PrivateMessageKeys keys);

}  // namespace mls
