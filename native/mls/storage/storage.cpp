/*
 * Keeps Storage in an ordered std::map. get returns a copy of the value, put overwrites any
 * earlier value, and remove_prefix uses the key ordering to delete one contiguous run.
 */
#include "mls/storage/storage.hpp"

#include <algorithm>

namespace mls {

Result<std::optional<Bytes>> MemoryStorage::get(ByteView key) const {
  auto found = entries_.find(Bytes(key.begin(), key.end()));
  if (found == entries_.end()) return std::optional<Bytes>{};
  return std::optional<Bytes>{found->second};
}

Status MemoryStorage::put(ByteView key, ByteView value) {
  entries_[Bytes(key.begin(), key.end())] = Bytes(value.begin(), value.end());
  return {};
}

Status MemoryStorage::remove_prefix(ByteView prefix) {
  // Every key that starts with prefix sorts at or after it and before any key that does not. The
  // loop therefore begins at lower_bound and ends at the first key that fails the match. The size
  // check keeps std::equal within shorter keys.
  auto entry = entries_.lower_bound(Bytes(prefix.begin(), prefix.end()));
  while (entry != entries_.end() && entry->first.size() >= prefix.size() &&
         std::equal(prefix.begin(), prefix.end(), entry->first.begin())) {
    // erase returns the next entry, so the walk continues without a separate increment.
    entry = entries_.erase(entry);
  }
  return {};
}

}  // namespace mls
