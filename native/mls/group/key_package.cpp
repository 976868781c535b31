/*
 * Builds this member's KeyPackages and checks received ones. create_key_package makes two fresh
 * HPKE key pairs, one for the init key and one for the leaf's encryption key. It signs the leaf
 * node and then the whole package, and returns the private halves in the bundle.
 * validate_key_package checks the fixed fields first, then the package signature under the leaf's
 * own signature key, then hands the leaf node to validate_leaf_node. key_package_ref derives the
 * reference from the encoded package.
 */
#include "mls/group/key_package.hpp"

#include "mls/crypto/hpke.hpp"
#include "mls/crypto/labelled.hpp"

namespace mls {

namespace {
constexpr std::uint64_t kClockSkewSeconds = 3600;
constexpr std::uint64_t kLifetimeSeconds = 84ULL * 24 * 3600;
}  // namespace

Lifetime default_lifetime(std::uint64_t now) {
  // The lower bound saturates at 0 so that an early clock does not wrap: now = 1000 gives
  // not_before 0, now = 10000 gives 6400. not_after is now plus 84 days (7257600 seconds).
  return Lifetime{now > kClockSkewSeconds ? now - kClockSkewSeconds : 0, now + kLifetimeSeconds};
}

Capabilities default_capabilities() {
  return Capabilities{{ProtocolVersion::mls10}, {kCipherSuite}, {}, {}, {CredentialType::basic}};
}

Result<KeyPackageBundle> create_key_package(const Credential& credential, const crypto::Ed25519Signer& signer,
                                            std::uint64_t now) {
  MLS_ASSIGN(auto init_keys, hpke::generate_key_pair());
  MLS_ASSIGN(auto leaf_keys, hpke::generate_key_pair());
  KeyPackageBundle bundle;
  auto& package = bundle.key_package;
  package.cipher_suite = kCipherSuite;
  package.init_key = init_keys.public_key;
  package.leaf_node = LeafNode{leaf_keys.public_key,
                               signer.public_key(),
                               credential,
                               default_capabilities(),
                               default_lifetime(now),
                               {},
                               {}};
  // The leaf node is signed first because its signature is part of the encoded signed_content, so
  // the package signature below covers it.
  MLS_TRY(sign_leaf_node(package.leaf_node, signer, std::nullopt));
  MLS_ASSIGN(auto to_be_signed, encode(package.signed_content()));
  MLS_ASSIGN(package.signature, sign_with_label(signer, "KeyPackageTBS", to_be_signed));
  bundle.init_private_key = std::move(init_keys.private_key);
  bundle.encryption_private_key = std::move(leaf_keys.private_key);
  return bundle;
}

Status validate_key_package(const KeyPackage& key_package,
                            const std::vector<Extension>& group_context_extensions) {
  if (key_package.version != ProtocolVersion::mls10)
    return Error{"key package: unsupported protocol version"};
  if (key_package.cipher_suite != kCipherSuite) return Error{"key package: unsupported cipher suite"};
  MLS_ASSIGN(auto to_be_signed, encode(key_package.signed_content()));
  if (!verify_with_label(key_package.leaf_node.signature_key, "KeyPackageTBS", to_be_signed,
                         key_package.signature))
    return Error{"key package: bad signature"};
  if (key_package.leaf_node.source() != LeafNodeSource::key_package)
    return Error{"key package: leaf node source is not key_package"};
  // Equal keys would let one private key open both the Welcome's secrets and the path secrets sent
  // to this leaf.
  if (key_package.init_key == key_package.leaf_node.encryption_key)
    return Error{"key package: init key equals the encryption key"};
  // No group position is given: a key_package leaf belongs to no group yet, so it is checked
  // without a group id or leaf index.
  auto leaf = validate_leaf_node(key_package.leaf_node, std::nullopt, group_context_extensions);
  if (!leaf) return Error{"key package: " + leaf.error().message};
  return {};
}

Result<Bytes> key_package_ref(const KeyPackage& key_package) {
  MLS_ASSIGN(auto encoded, encode(key_package));
  return make_key_package_ref(encoded);
}

}  // namespace mls
