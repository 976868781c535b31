#pragma once

#include <atomic>
#include <functional>
#include <optional>
#include <shared_mutex>
#include <string_view>
#include <unordered_map>

#include "engine/bytes.hpp"
#include "engine/engine_error.hpp"

namespace zelquin::engine {

struct BytesHash {
  std::size_t operator()(const Bytes& bytes) const { return std::hash<std::string_view>{}(as_text(bytes)); }
};

inline constexpr std::string_view kStoreLockPoisoned = "storage lock poisoned";

// The engine's key/value store: byte strings to byte strings behind a read/write lock. The MLS library
// keeps all of its state here, the engine its identity entries; the state file holds the whole map.
// A fault that escapes a change made under the write lock poisons the store for good: raw reads then
// find nothing, raw writes are dropped and every checked access fails.
class KeyValueStore {
 public:
  using Map = std::unordered_map<Bytes, Bytes, BytesHash>;

  // Raw access (the engine's identity entries): never fails.
  std::optional<Bytes> read(const Bytes& key) const;
  void write(Bytes key, Bytes value);

  // Checked access (the MLS library's storage).
  EngineResult<std::optional<Bytes>> get(const Bytes& key) const;
  EngineResult<void> put(Bytes key, Bytes value);
  EngineResult<void> remove(const Bytes& key);

  // Runs `change` under the write lock. A fault escaping it poisons the store and is reported as a
  // storage error.
  EngineResult<void> update(const std::function<void(Map&)>& change);
  // Runs `look` under the read lock.
  EngineResult<void> visit(const std::function<void(const Map&)>& look) const;
  // Replaces the whole map (loading a state file).
  EngineResult<void> replace(Map map);

  bool poisoned() const { return poisoned_.load(); }

 private:
  mutable std::shared_mutex lock_;
  std::atomic<bool> poisoned_{false};
  Map map_;
};

}  // namespace zelquin::engine
