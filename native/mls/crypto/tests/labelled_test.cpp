#include "mls/crypto/labelled.hpp"

#include <gtest/gtest.h>

#include "mls/codec/tests/hex.hpp"

namespace mls {
namespace {

// Known answers come from the crypto-basics vectors (run by mls-vectors); these cases check that the label
// and context really bind: a value made under one label must not pass under another.
TEST(LabelledTest, SignaturesBindTheLabel) {
  auto signer = crypto::Ed25519Signer::generate().value();
  const Bytes content = hex("0102");
  const Bytes signature = sign_with_label(signer, "FramedContentTBS", content).value();
  EXPECT_TRUE(verify_with_label(signer.public_key(), "FramedContentTBS", content, signature));
  EXPECT_FALSE(verify_with_label(signer.public_key(), "LeafNodeTBS", content, signature));
  EXPECT_FALSE(verify_with_label(signer.public_key(), "FramedContentTBS", hex("0103"), signature));
  // the same signature over the raw content (no label) is a different message
  EXPECT_FALSE(crypto::ed25519_verify(signer.public_key(), content, signature));
}

TEST(LabelledTest, EncryptionBindsLabelAndContext) {
  const auto keys = hpke::generate_key_pair().value();
  const Bytes plaintext = hex("aabbcc");
  const auto sealed = encrypt_with_label(keys.public_key, "UpdatePathNode", hex("01"), plaintext).value();
  EXPECT_EQ(to_bytes(decrypt_with_label(keys.private_key, "UpdatePathNode", hex("01"), sealed.kem_output,
                                        sealed.ciphertext)
                         .value()),
            plaintext);
  EXPECT_FALSE(
      decrypt_with_label(keys.private_key, "Welcome", hex("01"), sealed.kem_output, sealed.ciphertext).ok());
  EXPECT_FALSE(
      decrypt_with_label(keys.private_key, "UpdatePathNode", hex("02"), sealed.kem_output, sealed.ciphertext)
          .ok());
}

TEST(LabelledTest, ExpandWithLabelLengthsAndDistinctLabels) {
  const Bytes secret(kSecretLength, 0x11);
  // HKDF-SHA256 yields at most 255 * 32 bytes; the uint16 length field caps the request at 65535.
  EXPECT_EQ(expand_with_label(secret, "x", {}, 8160).value().size(), 8160u);
  EXPECT_FALSE(expand_with_label(secret, "x", {}, 8161).ok());
  EXPECT_EQ(expand_with_label(secret, "x", {}, 65536).error().message, "ExpandWithLabel length above 65535");
  EXPECT_NE(derive_secret(secret, "a").value(), derive_secret(secret, "b").value());
  EXPECT_NE(derive_tree_secret(secret, "key", 0, 16).value(),
            derive_tree_secret(secret, "key", 1, 16).value());
  EXPECT_NE(make_key_package_ref(hex("00")).value(), make_proposal_ref(hex("00")).value());
}

}  // namespace
}  // namespace mls
