/*
 * Builds and signs this device's key packages, and decodes and validates key packages supplied by
 * callers. build_key_package fills the leaf node first and signs it under "LeafNodeTBS". It then
 * signs the package content under "KeyPackageTBS", which per RFC 9420 includes the already-signed
 * leaf, so the two signatures must be made in that order. Finally it encodes the package and
 * derives its reference from those exact bytes. parse_key_package runs its checks in a fixed order
 * and returns the first failure. Both functions take the ciphersuite from kGroupConfiguration.
 */
#include "engine/key_package.hpp"

#include <algorithm>

#include "mls/crypto/hpke.hpp"
#include "mls/crypto/labelled.hpp"
#include "mls/tree/tree_validation.hpp"

namespace zelquin::engine {

namespace {

// Gives every validation failure the same message prefix and the kind Mls. Decoding and encoding
// failures keep the kind Codec instead.
EngineError invalid_key_package(std::string_view reason) {
  return {"invalid key package: " + std::string(reason), ErrorKind::Mls};
}

// Linear search that is true when the value appears at least once; an empty list always gives
// false.
template <typename T>
bool listed(const std::vector<T>& list, T value) {
  return std::ranges::find(list, value) != list.end();
}

}  // namespace

mls::Capabilities default_capabilities() {
  return {.versions = {mls::ProtocolVersion::mls10},
          .cipher_suites = {kGroupConfiguration.cipher_suite},
          .extensions = {},
          .proposals = {},
          .credentials = {mls::CredentialType::basic}};
}

mls::Lifetime leaf_lifetime(std::uint64_t now) {
  const auto& window = kLeafLifetime;
  // Clamps not_before at zero instead of letting the unsigned subtraction wrap. For example, now =
  // 100 with seconds_before = 3600 gives not_before = 0 and not_after = 100 + seconds_after.
  return {now > window.seconds_before ? now - window.seconds_before : 0, now + window.seconds_after};
}

EngineResult<BuiltKeyPackage> build_key_package(const mls::crypto::Ed25519Signer& signer,
                                                const mls::Credential& credential, std::uint64_t now) {
  // Makes two independent key pairs: the init key is the package's own key, and the encryption key
  // belongs to the leaf. parse_key_package rejects any package in which the two are equal.
  auto init = mls::hpke::generate_key_pair();
  if (!init) return mls_error(init.error(), ErrorKind::Mls);
  auto encryption = mls::hpke::generate_key_pair();
  if (!encryption) return mls_error(encryption.error(), ErrorKind::Mls);

  BuiltKeyPackage built;
  auto& leaf = built.key_package.leaf_node;
  leaf.encryption_key = encryption->public_key;
  leaf.signature_key = signer.public_key();
  leaf.credential = credential;
  leaf.capabilities = default_capabilities();
  leaf.leaf_node_source = leaf_lifetime(now);
  // Encoded while leaf.signature is still unset; std::nullopt is the group-context part of the
  // TBS, which a key-package leaf has none of.
  auto leaf_content = mls::encode(mls::LeafNodeTBS{leaf, std::nullopt});
  if (!leaf_content) return mls_error(leaf_content.error(), ErrorKind::Codec);
  auto leaf_signature = mls::sign_with_label(signer, "LeafNodeTBS", leaf_content.value());
  if (!leaf_signature) return mls_error(leaf_signature.error(), ErrorKind::Mls);
  leaf.signature = std::move(leaf_signature).value();

  auto& package = built.key_package;
  package.version = mls::ProtocolVersion::mls10;
  package.cipher_suite = kGroupConfiguration.cipher_suite;
  package.init_key = init->public_key;
  // Must follow the leaf signature, because the signed package content carries the leaf as it now
  // stands.
  auto content = mls::encode(package.signed_content());
  if (!content) return mls_error(content.error(), ErrorKind::Codec);
  auto signature = mls::sign_with_label(signer, "KeyPackageTBS", content.value());
  if (!signature) return mls_error(signature.error(), ErrorKind::Mls);
  package.signature = std::move(signature).value();

  auto encoded = mls::encode(package);
  if (!encoded) return mls_error(encoded.error(), ErrorKind::Codec);
  built.encoded = std::move(encoded).value();
  // The reference is derived from the same bytes returned in `encoded`, so it names exactly the
  // package that is handed out.
  auto ref = mls::make_key_package_ref(built.encoded);
  if (!ref) return mls_error(ref.error(), ErrorKind::Mls);
  built.ref = std::move(ref).value();
  // Keeps the init and leaf private keys together with the encoded package; generate_key_packages
  // stores them under `ref`.
  built.private_keys = {std::move(init->private_key), std::move(encryption->private_key), built.encoded};
  return built;
}

EngineResult<mls::KeyPackage> parse_key_package(BytesView encoded, std::uint64_t now) {
  auto decoded = mls::decode<mls::KeyPackage>(encoded);
  if (!decoded) return mls_error(decoded.error(), ErrorKind::Codec);
  const auto& package = decoded.value();
  const auto& leaf = package.leaf_node;
  if (package.version != mls::ProtocolVersion::mls10) return invalid_key_package("not MLS 1.0");
  if (package.cipher_suite != kGroupConfiguration.cipher_suite)
    return invalid_key_package("unsupported ciphersuite");
  auto content = mls::encode(package.signed_content());
  if (!content) return mls_error(content.error(), ErrorKind::Codec);
  // Checked with the leaf's signature key, the same key that build_key_package uses for both
  // signatures.
  if (!mls::verify_with_label(leaf.signature_key, "KeyPackageTBS", content.value(), package.signature))
    return invalid_key_package("signature does not verify");
  // Only a leaf whose source is a Lifetime qualifies, which rules out leaves taken from an update
  // or a commit.
  const auto* lifetime = leaf.leaf_node_source.get_if<mls::Lifetime>();
  if (lifetime == nullptr) return invalid_key_package("leaf node does not come from a key package");
  // Both bounds are inclusive: now equal to not_before or not_after still passes.
  if (now < lifetime->not_before || now > lifetime->not_after)
    return invalid_key_package("outside its lifetime");
  // Rules on the leaf itself, which per the header include its own signature, are left to
  // validate_leaf_node; that function's message is appended to the reason.
  if (auto leaf_valid = mls::validate_leaf_node(leaf, std::nullopt, {}); !leaf_valid)
    return invalid_key_package("leaf node " + leaf_valid.error().message);
  if (!listed(leaf.capabilities.versions, mls::ProtocolVersion::mls10) ||
      !listed(leaf.capabilities.cipher_suites, kGroupConfiguration.cipher_suite))
    return invalid_key_package("capabilities lack the version or ciphersuite");
  // Default extensions are accepted without being listed; any other extension must appear in the
  // leaf's capabilities.
  for (const auto& extension : package.extensions)
    if (!mls::is_default_extension(extension.extension_type) &&
        !listed(leaf.capabilities.extensions, extension.extension_type))
      return invalid_key_package("carries an extension missing from its capabilities");
  if (package.init_key == leaf.encryption_key) return invalid_key_package("init key equals the leaf's key");
  return std::move(decoded).value();
}

}  // namespace zelquin::engine
