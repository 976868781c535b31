#include "engine/mls_entries.hpp"

#include <algorithm>

namespace zelquin::engine {

namespace {

Bytes prefixed(std::string_view prefix, BytesView rest) {
  Bytes key = to_bytes(prefix);
  key.insert(key.end(), rest.begin(), rest.end());
  return key;
}

}  // namespace

Bytes signature_key_entry(BytesView public_key) { return prefixed("mls/signature_key/", public_key); }

Bytes key_package_entry(BytesView key_package_ref) { return prefixed("mls/key_package/", key_package_ref); }

Bytes group_entry_prefix(BytesView group_id) {
  Bytes length;
  append_u32_le(length, static_cast<std::uint32_t>(group_id.size()));
  Bytes key = prefixed("mls/group/", length);
  key.insert(key.end(), group_id.begin(), group_id.end());
  key.push_back('/');
  return key;
}

Bytes group_entry(BytesView group_id, std::string_view part) {
  Bytes key = group_entry_prefix(group_id);
  key.insert(key.end(), part.begin(), part.end());
  return key;
}

EngineError mls_error(const mls::Error& error, ErrorKind kind) { return {error.message, kind}; }

EngineResult<void> store_signature_key(KeyValueStore& store, const mls::crypto::Ed25519Signer& signer) {
  auto encoded = mls::encode(SignatureKeyPair{signer.seed(), signer.public_key()});
  if (!encoded) return mls_error(encoded.error(), ErrorKind::Codec);
  return store.put(signature_key_entry(signer.public_key()), std::move(encoded).value());
}

std::optional<mls::crypto::Ed25519Signer> read_signature_key(const KeyValueStore& store,
                                                             BytesView public_key) {
  auto value = store.get(signature_key_entry(public_key));
  if (!value || !value.value()) return std::nullopt;
  auto pair = mls::decode<SignatureKeyPair>(*value.value());
  if (!pair) return std::nullopt;
  auto signer = mls::crypto::Ed25519Signer::from_seed(pair->private_key);
  if (!signer || !std::ranges::equal(signer->public_key(), public_key)) return std::nullopt;
  return std::move(signer).value();
}

EngineResult<void> store_key_package(KeyValueStore& store, BytesView key_package_ref,
                                     const KeyPackagePrivateKeys& keys) {
  auto encoded = mls::encode(keys);
  if (!encoded) return mls_error(encoded.error(), ErrorKind::Codec);
  return store.put(key_package_entry(key_package_ref), std::move(encoded).value());
}

EngineResult<std::optional<KeyPackagePrivateKeys>> find_key_package(const KeyValueStore& store,
                                                                    BytesView key_package_ref) {
  auto value = store.get(key_package_entry(key_package_ref));
  if (!value) return value.error();
  if (!value.value()) return std::optional<KeyPackagePrivateKeys>();
  auto keys = mls::decode<KeyPackagePrivateKeys>(*value.value());
  if (!keys) return storage_error("key package entry damaged: " + keys.error().message);
  return std::optional<KeyPackagePrivateKeys>(std::move(keys).value());
}

EngineResult<void> remove_group_entries(KeyValueStore& store, BytesView group_id) {
  const Bytes prefix = group_entry_prefix(group_id);
  return store.update([&](KeyValueStore::Map& map) {
    std::erase_if(map, [&](const auto& entry) {
      const auto& key = entry.first;
      return key.size() >= prefix.size() && std::equal(prefix.begin(), prefix.end(), key.begin());
    });
  });
}

}  // namespace zelquin::engine
