#pragma once
// This device's own keys in Storage: signature key pairs by public key, and the private keys of each
// published KeyPackage by its KeyPackageRef until the Welcome that uses it arrives.
//   "mls/signature_key/" + public key  -> SignatureKeyPair
//   "mls/key_package/" + KeyPackageRef -> KeyPackagePrivateKeys
#include <optional>

#include "mls/codec/codec.hpp"
#include "mls/crypto/crypto.hpp"
#include "mls/storage/storage.hpp"

namespace mls {

struct SignatureKeyPair {
  SecureBytes private_key;  // the Ed25519 seed
  Bytes public_key;
  MLS_FIELDS(private_key, public_key)
  bool operator==(const SignatureKeyPair&) const = default;
};

struct KeyPackagePrivateKeys {
  SecureBytes init_private_key;
  SecureBytes encryption_private_key;
  Bytes key_package;  // its wire encoding
  MLS_FIELDS(init_private_key, encryption_private_key, key_package)
  bool operator==(const KeyPackagePrivateKeys&) const = default;
};

Bytes signature_key_entry(ByteView public_key);
Bytes key_package_entry(ByteView key_package_ref);

Status store_signature_key(Storage& storage, const crypto::Ed25519Signer& signer);
// The signer stored under that public key; none when absent. A stored pair whose seed does not give that
// public key is an error, never a signer for another key.
Result<std::optional<crypto::Ed25519Signer>> read_signature_key(const Storage& storage, ByteView public_key);

Status store_key_package(Storage& storage, ByteView key_package_ref, const KeyPackagePrivateKeys& keys);
Result<std::optional<KeyPackagePrivateKeys>> find_key_package(const Storage& storage,
                                                              ByteView key_package_ref);
// A key package is used once: joining by its Welcome removes its private keys.
Status remove_key_package(Storage& storage, ByteView key_package_ref);

// Reads and decodes one entry; none when absent, an error naming `what` when it does not decode.
template <class T>
Result<std::optional<T>> read_entry(const Storage& storage, ByteView key, std::string_view what) {
  MLS_ASSIGN(std::optional<Bytes> stored, storage.get(key));
  if (!stored) return std::optional<T>{};
  Result<T> decoded = decode<T>(*stored);
  if (!decoded) return Error{"stored " + std::string(what) + " unreadable: " + decoded.error().message};
  return std::optional<T>{std::move(decoded).value()};
}

template <class T>
Status write_entry(Storage& storage, ByteView key, const T& value) {
  MLS_ASSIGN(const Bytes encoded, encode(value));
  return storage.put(key, encoded);
}

}  // namespace mls
