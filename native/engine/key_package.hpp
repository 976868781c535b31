#pragma once

#include <cstdint>

#include "engine/engine_error.hpp"
#include "engine/group_configuration.hpp"
#include "engine/mls_entries.hpp"
#include "mls/codec/leaf_node.hpp"
#include "mls/crypto/crypto.hpp"

namespace zelquin::engine {

// A freshly signed key package (RFC 9420 section 10) with what must be kept to join through it.
struct BuiltKeyPackage {
  mls::KeyPackage key_package;
  Bytes encoded;  // the bare KeyPackage, not wrapped in an MLSMessage
  Bytes ref;      // its KeyPackageRef
  KeyPackagePrivateKeys private_keys;
};

// What this device's leaves support: MLS 1.0, the one ciphersuite, Basic credentials (default
// extensions and proposals need no listing).
mls::Capabilities default_capabilities();

// The leaf lifetime of kLeafLifetime around `now` (seconds since the Unix epoch).
mls::Lifetime leaf_lifetime(std::uint64_t now);

// Builds and signs one key package with fresh init and leaf encryption key pairs. Crypto failures are
// kind Mls, encoding failures kind Codec.
EngineResult<BuiltKeyPackage> build_key_package(const mls::crypto::Ed25519Signer& signer,
                                                const mls::Credential& credential, std::uint64_t now);

}  // namespace zelquin::engine
