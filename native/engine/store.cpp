/*
 * Every checked access to the map goes through update, under the exclusive lock, or visit, under
 * the shared lock, and both refuse once the store is poisoned. The raw read and write wrap get and
 * put, turning any failure into nothing found or a dropped write.
 */
#include "engine/store.hpp"

#include <mutex>

namespace zelquin::engine {

namespace {

EngineError poisoned_error() { return storage_error(std::string(kStoreLockPoisoned)); }

}  // namespace

EngineResult<void> KeyValueStore::update(const std::function<void(Map&)>& change) {
  std::unique_lock guard(lock_);
  if (poisoned_) return poisoned_error();
  try {
    change(map_);
  } catch (...) {
    // The map may be half changed; nobody may trust it again.
    poisoned_ = true;
    return poisoned_error();
  }
  return {};
}

EngineResult<void> KeyValueStore::visit(const std::function<void(const Map&)>& look) const {
  std::shared_lock guard(lock_);
  if (poisoned_) return poisoned_error();
  try {
    look(map_);
  } catch (...) {
    // A fault while only looking leaves the map whole, so it is reported here but does not poison
    // the store.
    return poisoned_error();
  }
  return {};
}

EngineResult<std::optional<Bytes>> KeyValueStore::get(const Bytes& key) const {
  std::optional<Bytes> found;
  auto looked = visit([&](const Map& map) {
    if (auto it = map.find(key); it != map.end()) found = it->second;
  });
  if (!looked) return looked.error();
  return found;
}

EngineResult<void> KeyValueStore::put(Bytes key, Bytes value) {
  return update([&](Map& map) { map.insert_or_assign(std::move(key), std::move(value)); });
}

EngineResult<void> KeyValueStore::remove(const Bytes& key) {
  return update([&](Map& map) { map.erase(key); });
}

EngineResult<void> KeyValueStore::replace(Map map) {
  return update([&](Map& current) { current = std::move(map); });
}

std::optional<Bytes> KeyValueStore::read(const Bytes& key) const {
  auto found = get(key);
  if (!found) return std::nullopt;
  return std::move(found).value();
}

// The put result is discarded, so on a poisoned store the write is lost without a sign.
void KeyValueStore::write(Bytes key, Bytes value) { (void)put(std::move(key), std::move(value)); }

}  // namespace zelquin::engine
