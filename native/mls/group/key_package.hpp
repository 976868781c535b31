#pragma once
// KeyPackages (RFC 9420 section 10): building one with fresh keys, and validating one received.
#include <cstdint>

#include "mls/codec/credential.hpp"
#include "mls/codec/leaf_node.hpp"
#include "mls/crypto/crypto.hpp"
#include "mls/tree/tree_validation.hpp"  // sign_leaf_node

namespace mls {

inline constexpr CipherSuite kCipherSuite = CipherSuite::mls_128_dhkemx25519_aes128gcm_sha256_ed25519;

// A leaf's lifetime as this library gives it: an hour of clock skew before `now`, 84 days after it.
Lifetime default_lifetime(std::uint64_t now);
// What this library supports: mls10, suite 0x0001, basic credentials, the default extensions and proposals.
Capabilities default_capabilities();

// A KeyPackage with the private keys its owner keeps until the Welcome that uses it arrives.
struct KeyPackageBundle {
  KeyPackage key_package;
  SecureBytes init_private_key;
  SecureBytes encryption_private_key;
};

Result<KeyPackageBundle> create_key_package(const Credential& credential, const crypto::Ed25519Signer& signer,
                                            std::uint64_t now);

// Version, suite, signature, and the leaf node (signature, capabilities, source, and the required
// capabilities among `group_context_extensions` of the group it joins); init and encryption keys must
// differ. Lifetimes are left to the caller, who knows the clock.
Status validate_key_package(const KeyPackage& key_package,
                            const std::vector<Extension>& group_context_extensions = {});

Result<Bytes> key_package_ref(const KeyPackage& key_package);

}  // namespace mls
