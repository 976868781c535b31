#pragma once
// The one seam through which the library keeps state: a key/value map of byte strings. The engine puts
// its store behind it, so that the state file holds every group, key and secret and a restart loses
// nothing; tests and tools use MemoryStorage.
#include <map>
#include <optional>

#include "mls/codec/bytes.hpp"
#include "mls/codec/error.hpp"

namespace mls {

class Storage {
 public:
  virtual ~Storage() = default;
  virtual Result<std::optional<Bytes>> get(ByteView key) const = 0;
  virtual Status put(ByteView key, ByteView value) = 0;
  // Removes every entry whose key starts with `prefix` (a whole key removes that entry).
  virtual Status remove_prefix(ByteView prefix) = 0;
};

class MemoryStorage final : public Storage {
 public:
  Result<std::optional<Bytes>> get(ByteView key) const override;
  Status put(ByteView key, ByteView value) override;
  Status remove_prefix(ByteView prefix) override;

  const std::map<Bytes, Bytes>& entries() const { return entries_; }

 private:
  std::map<Bytes, Bytes> entries_;
};

}  // namespace mls
