#pragma once

#include <optional>
#include <string_view>

#include "engine/bytes.hpp"
#include "engine/engine_error.hpp"
#include "engine/store.hpp"
#include "mls/codec/error.hpp"
#include "mls/storage/storage.hpp"

namespace zelquin::engine {

// Where a staged external join keeps the copy of the group it replaced, until the join is merged (the
// copy goes) or discarded (the copy comes back).
inline constexpr std::string_view kAsideEntryPrefix = "zq/aside/";

// The MLS library keeps every group, signature key and key-package key in the engine's store through
// this adapter, so the state file holds all of it. The library owns the key layout (every key starts
// "mls/"); the engine's own identity entries start "zq/". With a prefix, every key is kept behind it: the
// same layout in a place of its own (a group copy set aside, kAsideEntryPrefix).
class StoreStorage final : public mls::Storage {
 public:
  explicit StoreStorage(KeyValueStore& store, std::string_view prefix = {})
      : store_(store), prefix_(prefix.begin(), prefix.end()) {}

  mls::Result<std::optional<mls::Bytes>> get(mls::ByteView key) const override;
  mls::Status put(mls::ByteView key, mls::ByteView value) override;
  mls::Status remove_prefix(mls::ByteView prefix) override;

 private:
  Bytes keyed(mls::ByteView key) const;

  KeyValueStore& store_;
  Bytes prefix_;
};

EngineError mls_error(const mls::Error& error, ErrorKind kind);

}  // namespace zelquin::engine
