/*
 * Stores and reads this device's signature key pairs and KeyPackage private keys. Each entry sits
 * under a fixed text prefix followed by the raw id, and goes through write_entry and read_entry.
 * read_signature_key does not return the decoded pair as it is. It rebuilds the signer from the
 * stored seed and checks the result against the stored key.
 */
#include "mls/storage/key_store.hpp"

namespace mls {
namespace {

// The id is appended raw, with no length or separator after the prefix.
Bytes entry(std::string_view prefix, ByteView id) {
  Bytes key = to_bytes(view(prefix));
  key.insert(key.end(), id.begin(), id.end());
  return key;
}

}  // namespace

Bytes signature_key_entry(ByteView public_key) { return entry("mls/signature_key/", public_key); }
Bytes key_package_entry(ByteView key_package_ref) { return entry("mls/key_package/", key_package_ref); }

Status store_signature_key(Storage& storage, const crypto::Ed25519Signer& signer) {
  return write_entry(storage, signature_key_entry(signer.public_key()),
                     SignatureKeyPair{signer.seed(), signer.public_key()});
}

Result<std::optional<crypto::Ed25519Signer>> read_signature_key(const Storage& storage, ByteView public_key) {
  MLS_ASSIGN(std::optional<SignatureKeyPair> pair,
             read_entry<SignatureKeyPair>(storage, signature_key_entry(public_key), "signature key pair"));
  // An absent entry is an empty optional, not an error.
  if (!pair) return std::optional<crypto::Ed25519Signer>{};
  MLS_ASSIGN(crypto::Ed25519Signer signer, crypto::Ed25519Signer::from_seed(pair->private_key));
  // Two checks are made. The first catches a pair filed under another key's name, where the seed
  // does not derive the key asked for. The second catches a pair whose own public key disagrees
  // with its seed. Either case is an error rather than absence.
  if (signer.public_key() != to_bytes(public_key) || pair->public_key != signer.public_key()) {
    return Error{"stored signature key pair does not match its public key"};
  }
  return std::optional<crypto::Ed25519Signer>{std::move(signer)};
}

Status store_key_package(Storage& storage, ByteView key_package_ref, const KeyPackagePrivateKeys& keys) {
  return write_entry(storage, key_package_entry(key_package_ref), keys);
}

Result<std::optional<KeyPackagePrivateKeys>> find_key_package(const Storage& storage,
                                                              ByteView key_package_ref) {
  return read_entry<KeyPackagePrivateKeys>(storage, key_package_entry(key_package_ref),
                                           "key package private keys");
}

Status remove_key_package(Storage& storage, ByteView key_package_ref) {
  return storage.remove_prefix(key_package_entry(key_package_ref));
}

}  // namespace mls
