#include "engine/mls_entries.hpp"

#include <algorithm>

namespace zelquin::engine {

mls::Result<std::optional<mls::Bytes>> StoreStorage::get(mls::ByteView key) const {
  auto value = store_.get(Bytes(key.begin(), key.end()));
  if (!value) return mls::Error{value.error().message};
  return std::move(value).value();
}

mls::Status StoreStorage::put(mls::ByteView key, mls::ByteView value) {
  auto written = store_.put(Bytes(key.begin(), key.end()), Bytes(value.begin(), value.end()));
  if (!written) return mls::Error{written.error().message};
  return {};
}

mls::Status StoreStorage::remove_prefix(mls::ByteView prefix) {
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
