#pragma once

#include <array>
#include <filesystem>
#include <optional>
#include <string_view>

#include "engine/bytes.hpp"
#include "engine/engine_error.hpp"
#include "engine/store.hpp"
#include "platform/random.hpp"

namespace zelquin::engine {

// The whole key/value store on disk, plain or sealed with AES-256-GCM:
//   plain:  "ZQMLS1", u32 LE count, then per entry u32 LE key length, u32 LE value length, key, value
//   sealed: "ZQMLS1S", 12-byte nonce, the plain image encrypted (associated data: the 7 magic bytes),
//           16-byte tag
// The file is always replaced whole through a temporary sibling and a rename.

using StateKey = std::array<std::uint8_t, 32>;

inline constexpr std::string_view kPlainMagic = "ZQMLS1";
inline constexpr std::string_view kSealedMagic = "ZQMLS1S";
inline constexpr std::string_view kTemporaryExtension = "mls-tmp";

// Error texts a caller may want to recognise.
inline constexpr std::string_view kSealedWithoutKey = "state file is sealed but no key was given";
inline constexpr std::string_view kSealedDoesNotOpen = "sealed state file does not open with this key";

Bytes encode_plain_image(const KeyValueStore::Map& entries);
EngineResult<KeyValueStore::Map> parse_plain_image(BytesView image);

// Seals a plain image under the key with a fresh nonce from `random`.
EngineResult<Bytes> seal_image(BytesView plain, const StateKey& key, const platform::RandomSource& random);

// Reads a file's content, sealed or plain, into a map; nothing is changed anywhere.
EngineResult<KeyValueStore::Map> read_state_image(BytesView content, const std::optional<StateKey>& key);

// True when the content could only be opened with a key: it starts with the sealed magic and is not a
// complete plain image.
bool needs_state_key(BytesView content);

// The sibling through which the state file is replaced: its extension becomes "mls-tmp".
std::filesystem::path temporary_path(const std::filesystem::path& state_path);

// Loads the state file into the store (replacing all it held). A missing file is no error and leaves the
// store alone; any failure leaves the store as it was.
EngineResult<void> load_state(const std::filesystem::path& path, KeyValueStore& store,
                              const std::optional<StateKey>& key);

// Writes the whole store to the state file: sealed with a key, plain without. The previous file stays
// intact until the new one is complete on disk.
EngineResult<void> save_state(const std::filesystem::path& path, const KeyValueStore& store,
                              const std::optional<StateKey>& key,
                              const platform::RandomSource& random = platform::os_random);

}  // namespace zelquin::engine
