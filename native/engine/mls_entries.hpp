#pragma once

#include <optional>
#include <string_view>

#include "engine/bytes.hpp"
#include "engine/engine_error.hpp"
#include "engine/store.hpp"
#include "mls/codec/codec.hpp"
#include "mls/crypto/crypto.hpp"

namespace zelquin::engine {

// Where the MLS side of the engine keeps its state in the store, so that the state file holds all of it.
// Every key starts "mls/" (the engine's own identity entries start "zq/"):
//   "mls/signature_key/" + public key            -> SignatureKeyPair
//   "mls/key_package/" + KeyPackageRef           -> KeyPackagePrivateKeys
//   "mls/group/" + u32 LE id length + id + "/" + part -> one part of a group's state (its current epoch,
//                                                    pending commit, past epochs, ...), as the group
//                                                    layer encodes it
// Group ids are arbitrary bytes; the length in front keeps one group's keys from ever being a prefix of
// another's, so a group can be deleted by its prefix.

struct SignatureKeyPair {
  mls::SecureBytes private_key;  // the Ed25519 seed
  mls::Bytes public_key;
  MLS_FIELDS(private_key, public_key)
};

// What joining by a Welcome needs of a key package this device published.
struct KeyPackagePrivateKeys {
  mls::SecureBytes init_private_key;
  mls::SecureBytes encryption_private_key;
  mls::Bytes key_package;  // its wire encoding
  MLS_FIELDS(init_private_key, encryption_private_key, key_package)
  bool operator==(const KeyPackagePrivateKeys&) const = default;
};

Bytes signature_key_entry(BytesView public_key);
Bytes key_package_entry(BytesView key_package_ref);
Bytes group_entry_prefix(BytesView group_id);
Bytes group_entry(BytesView group_id, std::string_view part);

EngineError mls_error(const mls::Error& error, ErrorKind kind);

EngineResult<void> store_signature_key(KeyValueStore& store, const mls::crypto::Ed25519Signer& signer);
// The pair stored under that public key; none when absent, unreadable or not matching the key.
std::optional<mls::crypto::Ed25519Signer> read_signature_key(const KeyValueStore& store,
                                                             BytesView public_key);

EngineResult<void> store_key_package(KeyValueStore& store, BytesView key_package_ref,
                                     const KeyPackagePrivateKeys& keys);
EngineResult<std::optional<KeyPackagePrivateKeys>> find_key_package(const KeyValueStore& store,
                                                                    BytesView key_package_ref);

// Removes every entry of the group; other groups' entries stay.
EngineResult<void> remove_group_entries(KeyValueStore& store, BytesView group_id);

}  // namespace zelquin::engine
