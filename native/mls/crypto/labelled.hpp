#pragma once
// The labelled helpers of RFC 9420 section 5 (ExpandWithLabel, DeriveSecret, DeriveTreeSecret, RefHash,
// SignWithLabel / VerifyWithLabel, EncryptWithLabel / DecryptWithLabel) for ciphersuite 0x0001.

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "mls/codec/bytes.hpp"
#include "mls/codec/proposals.hpp"
#include "mls/crypto/crypto.hpp"
#include "mls/crypto/hpke.hpp"

namespace mls {

// Sizes of ciphersuite 0x0001: KDF.Nh, AEAD.Nk and AEAD.Nn.
inline constexpr std::size_t kSecretLength = crypto::kHashLength;
inline constexpr crypto::Aead kSuiteAead = crypto::Aead::kAes128Gcm;
inline constexpr std::size_t kAeadKeyLength = 16;
inline constexpr std::size_t kAeadNonceLength = crypto::kAeadNonceLength;

// The "MLS 1.0 " prefix is added here; callers pass the bare label.
Result<SecureBytes> expand_with_label(ByteView secret, std::string_view label, ByteView context,
                                      std::size_t length);
Result<SecureBytes> derive_secret(ByteView secret, std::string_view label);
Result<SecureBytes> derive_tree_secret(ByteView secret, std::string_view label, std::uint32_t generation,
                                       std::size_t length);

// RefHash takes the full label, e.g. "MLS 1.0 KeyPackage Reference".
Result<Bytes> ref_hash(std::string_view label, ByteView value);
Result<Bytes> make_key_package_ref(ByteView encoded_key_package);
Result<Bytes> make_proposal_ref(ByteView encoded_authenticated_content);

Result<Bytes> sign_with_label(const crypto::Ed25519Signer& signer, std::string_view label, ByteView content);
Result<Bytes> sign_with_label(ByteView signature_private_key, std::string_view label, ByteView content);
bool verify_with_label(ByteView signature_public_key, std::string_view label, ByteView content,
                       ByteView signature);

Result<HPKECiphertext> encrypt_with_label(ByteView public_key, std::string_view label, ByteView context,
                                          ByteView plaintext);
// With the ephemeral HPKE key given by its private key (see hpke::setup_base_sender).
Result<HPKECiphertext> encrypt_with_label(ByteView public_key, std::string_view label, ByteView context,
                                          ByteView plaintext, ByteView ephemeral_private_key);
// EncryptWithLabel under one label and context to any number of public keys (a commit's path secrets go to
// every member of the copath): the EncryptContext, and what HPKE derives from it alone, are made once.
class LabelledEncryptor {
 public:
  static Result<LabelledEncryptor> make(std::string_view label, ByteView context);
  Result<HPKECiphertext> encrypt(ByteView public_key, ByteView plaintext,
                                 ByteView ephemeral_private_key) const;

 private:
  explicit LabelledEncryptor(hpke::BaseSealer sealer) : sealer_(std::move(sealer)) {}
  hpke::BaseSealer sealer_;
};
Result<SecureBytes> decrypt_with_label(ByteView private_key, std::string_view label, ByteView context,
                                       ByteView kem_output, ByteView ciphertext);

}  // namespace mls
