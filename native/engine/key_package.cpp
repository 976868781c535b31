#include "engine/key_package.hpp"

#include "mls/crypto/hpke.hpp"
#include "mls/crypto/labelled.hpp"

namespace zelquin::engine {

mls::Capabilities default_capabilities() {
  return {.versions = {mls::ProtocolVersion::mls10},
          .cipher_suites = {kGroupConfiguration.cipher_suite},
          .extensions = {},
          .proposals = {},
          .credentials = {mls::CredentialType::basic}};
}

mls::Lifetime leaf_lifetime(std::uint64_t now) {
  const auto& window = kLeafLifetime;
  return {now > window.seconds_before ? now - window.seconds_before : 0, now + window.seconds_after};
}

EngineResult<BuiltKeyPackage> build_key_package(const mls::crypto::Ed25519Signer& signer,
                                                const mls::Credential& credential, std::uint64_t now) {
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
  auto leaf_content = mls::encode(mls::LeafNodeTBS{leaf, std::nullopt});
  if (!leaf_content) return mls_error(leaf_content.error(), ErrorKind::Codec);
  auto leaf_signature = mls::sign_with_label(signer, "LeafNodeTBS", leaf_content.value());
  if (!leaf_signature) return mls_error(leaf_signature.error(), ErrorKind::Mls);
  leaf.signature = std::move(leaf_signature).value();

  auto& package = built.key_package;
  package.version = mls::ProtocolVersion::mls10;
  package.cipher_suite = kGroupConfiguration.cipher_suite;
  package.init_key = init->public_key;
  auto content = mls::encode(package.signed_content());
  if (!content) return mls_error(content.error(), ErrorKind::Codec);
  auto signature = mls::sign_with_label(signer, "KeyPackageTBS", content.value());
  if (!signature) return mls_error(signature.error(), ErrorKind::Mls);
  package.signature = std::move(signature).value();

  auto encoded = mls::encode(package);
  if (!encoded) return mls_error(encoded.error(), ErrorKind::Codec);
  built.encoded = std::move(encoded).value();
  auto ref = mls::make_key_package_ref(built.encoded);
  if (!ref) return mls_error(ref.error(), ErrorKind::Mls);
  built.ref = std::move(ref).value();
  built.private_keys = {std::move(init->private_key), std::move(encryption->private_key), built.encoded};
  return built;
}

}  // namespace zelquin::engine
