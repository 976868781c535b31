// The labelled helpers against known answers: RefHash, ExpandWithLabel, DeriveSecret, DeriveTreeSecret,
// Sign/VerifyWithLabel and Encrypt/DecryptWithLabel.
#include "mls/crypto/labelled.hpp"
#include "mls_vectors/kinds.hpp"

namespace mls::vectors {
namespace {

// .at throws when the key is absent, so a case missing its label ends in an exception rather than
// an Error.
std::string text(const Json& object, const std::string& key) { return object.at(key).get<std::string>(); }

Status check_ref_hash(const Json& c) {
  MLS_ASSIGN(auto value, hex_field(c, "value"));
  MLS_ASSIGN(auto out, hex_field(c, "out"));
  MLS_ASSIGN(auto actual, ref_hash(text(c, "label"), value));
  return expect_bytes("ref_hash", out, actual);
}

Status check_expand_with_label(const Json& c) {
  MLS_ASSIGN(auto secret, hex_field(c, "secret"));
  MLS_ASSIGN(auto context, hex_field(c, "context"));
  MLS_ASSIGN(auto length, number_field(c, "length"));
  MLS_ASSIGN(auto out, hex_field(c, "out"));
  MLS_ASSIGN(auto actual, expand_with_label(secret, text(c, "label"), context, length));
  return expect_bytes("expand_with_label", out, actual);
}

Status check_derive_secret(const Json& c) {
  MLS_ASSIGN(auto secret, hex_field(c, "secret"));
  MLS_ASSIGN(auto out, hex_field(c, "out"));
  MLS_ASSIGN(auto actual, derive_secret(secret, text(c, "label")));
  return expect_bytes("derive_secret", out, actual);
}

Status check_derive_tree_secret(const Json& c) {
  MLS_ASSIGN(auto secret, hex_field(c, "secret"));
  MLS_ASSIGN(auto generation, number_field(c, "generation"));
  MLS_ASSIGN(auto length, number_field(c, "length"));
  MLS_ASSIGN(auto out, hex_field(c, "out"));
  // generation is passed as 32 bits, the width derive_tree_secret takes.
  MLS_ASSIGN(auto actual,
             derive_tree_secret(secret, text(c, "label"), static_cast<std::uint32_t>(generation), length));
  return expect_bytes("derive_tree_secret", out, actual);
}

// The given signature must verify first. A fresh signature from priv must then verify under pub;
// it is checked by verification, not compared with the given bytes.
Status check_sign_with_label(const Json& c) {
  MLS_ASSIGN(auto private_key, hex_field(c, "priv"));
  MLS_ASSIGN(auto public_key, hex_field(c, "pub"));
  MLS_ASSIGN(auto content, hex_field(c, "content"));
  MLS_ASSIGN(auto signature, hex_field(c, "signature"));
  const std::string label = text(c, "label");
  if (!verify_with_label(public_key, label, content, signature))
    return Error{"sign_with_label: signature invalid"};
  MLS_ASSIGN(auto own, sign_with_label(private_key, label, content));
  if (!verify_with_label(public_key, label, content, own))
    return Error{"sign_with_label: own signature invalid"};
  return {};
}

// The given kem_output and ciphertext must decrypt to plaintext. Because HPKE uses a fresh
// ephemeral key, this code's own encryption cannot match the given bytes, so it is checked only by
// decrypting it back.
Status check_encrypt_with_label(const Json& c) {
  MLS_ASSIGN(auto private_key, hex_field(c, "priv"));
  MLS_ASSIGN(auto public_key, hex_field(c, "pub"));
  MLS_ASSIGN(auto context, hex_field(c, "context"));
  MLS_ASSIGN(auto plaintext, hex_field(c, "plaintext"));
  MLS_ASSIGN(auto kem_output, hex_field(c, "kem_output"));
  MLS_ASSIGN(auto ciphertext, hex_field(c, "ciphertext"));
  const std::string label = text(c, "label");
  MLS_ASSIGN(auto opened, decrypt_with_label(private_key, label, context, kem_output, ciphertext));
  MLS_TRY(expect_bytes("encrypt_with_label decrypted", plaintext, opened));
  MLS_ASSIGN(auto own, encrypt_with_label(public_key, label, context, plaintext));
  MLS_ASSIGN(auto own_opened,
             decrypt_with_label(private_key, label, context, own.kem_output, own.ciphertext));
  return expect_bytes("encrypt_with_label round trip", plaintext, own_opened);
}

}  // namespace

// Checks the sections in a fixed order after the cipher suite and stops at the first failure.
Status run_crypto_basics(const Json& test_case) {
  MLS_TRY(check_cipher_suite(test_case));
  MLS_TRY(check_ref_hash(test_case.at("ref_hash")));
  MLS_TRY(check_expand_with_label(test_case.at("expand_with_label")));
  MLS_TRY(check_derive_secret(test_case.at("derive_secret")));
  MLS_TRY(check_derive_tree_secret(test_case.at("derive_tree_secret")));
  MLS_TRY(check_sign_with_label(test_case.at("sign_with_label")));
  return check_encrypt_with_label(test_case.at("encrypt_with_label"));
}

}  // namespace mls::vectors
