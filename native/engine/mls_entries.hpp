#pragma once

#include <optional>

#include "engine/bytes.hpp"
#include "engine/engine_error.hpp"
#include "engine/store.hpp"
#include "mls/codec/error.hpp"
#include "mls/storage/storage.hpp"

namespace zelquin::engine {

// The MLS library keeps every group, signature key and key-package key in the engine's store through
// this adapter, so the state file holds all of it. The library owns the key layout (every key starts
// "mls/"); the engine's own identity entries start "zq/".
class StoreStorage final : public mls::Storage {
 public:
  explicit StoreStorage(KeyValueStore& store) : store_(store) {}

  mls::Result<std::optional<mls::Bytes>> get(mls::ByteView key) const override;
  mls::Status put(mls::ByteView key, mls::ByteView value) override;
  mls::Status remove_prefix(mls::ByteView prefix) override;

 private:
  KeyValueStore& store_;
};

EngineError mls_error(const mls::Error& error, ErrorKind kind);

}  // namespace zelquin::engine
