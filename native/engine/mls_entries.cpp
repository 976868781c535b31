/*
 * Adapts the engine's KeyValueStore to the MLS library's Storage interface. Each key the library
 * passes is first placed behind the adapter's prefix by keyed, and each store error comes back as
 * an mls::Error holding the same message.
 */
#include "engine/mls_entries.hpp"

#include <algorithm>

namespace zelquin::engine {

// With an empty prefix, the key is returned unchanged.
Bytes StoreStorage::keyed(mls::ByteView key) const {
  Bytes full = prefix_;
  full.insert(full.end(), key.begin(), key.end());
  return full;
}

mls::Result<std::optional<mls::Bytes>> StoreStorage::get(mls::ByteView key) const {
  auto value = store_.get(keyed(key));
  if (!value) return mls::Error{value.error().message};
  return std::move(value).value();
}

mls::Status StoreStorage::put(mls::ByteView key, mls::ByteView value) {
  auto written = store_.put(keyed(key), Bytes(value.begin(), value.end()));
  if (!written) return mls::Error{written.error().message};
  return {};
}

// All matching entries are erased in one update under the write lock. With no adapter prefix, an
// empty key_prefix matches every key.
mls::Status StoreStorage::remove_prefix(mls::ByteView key_prefix) {
  const Bytes prefix = keyed(key_prefix);
  auto removed = store_.update([&](KeyValueStore::Map& map) {
    std::erase_if(map, [&](const auto& entry) {
      const auto& key = entry.first;
      return key.size() >= prefix.size() && std::equal(prefix.begin(), prefix.end(), key.begin());
    });
  });
  if (!removed) return mls::Error{removed.error().message};
  return {};
}

EngineError mls_error(const mls::Error& error, ErrorKind kind) { return {error.message, kind}; }

}  // namespace zelquin::engine
