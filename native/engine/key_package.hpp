#pragma once

#include <cstdint>

#include "engine/engine_error.hpp"
#include "engine/group_configuration.hpp"
#include "engine/mls_entries.hpp"
#include "mls/codec/leaf_node.hpp"
#include "mls/crypto/crypto.hpp"
#include "mls/storage/key_store.hpp"

namespace zelquin::engine {

// A freshly signed key package (RFC 9420 section 10) with what must be kept to join through it.
struct BuiltKeyPackage {
  mls::KeyPackage key_package;
  Bytes encoded;  // the bare KeyPackage, not wrapped in an MLSMessage
  Bytes ref;      // its KeyPackageRef
  mls::KeyPackagePrivateKeys private_keys;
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

// A key package given by a caller: decoded as a bare KeyPackage consuming every byte (kind Codec), then
// validated as RFC 9420 section 10.1 asks for MLS 1.0 and this ciphersuite at `now` (kind Mls): both
// signatures, a key-package leaf whose lifetime covers `now`, capabilities that cover the version, the
// ciphersuite, its own credential and its extensions, and an init key distinct from the leaf's key.
EngineResult<mls::KeyPackage> parse_key_package(BytesView encoded, std::uint64_t now);

}  // namespace zelquin::engine
