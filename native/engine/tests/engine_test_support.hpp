/*
 * Test helpers that open engines and look at what they store: a folder in the system temp
 * directory that is removed when the object is destroyed, an engine opener that records a failed
 * open as a test failure and returns null, whole-file reads, snapshots of a store's entries, and a
 * splitter for the length-prefixed byte lists the engine returns.
 */
#pragma once
// Helpers shared by the engine's tests.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "engine/mls_engine.hpp"

namespace zelquin::engine::testing {

struct TempFolder {
  // A number from std::random_device gives each instance its own folder name.
  std::filesystem::path path =
      std::filesystem::temp_directory_path() / ("engine-test-" + std::to_string(std::random_device{}()));
  TempFolder() { std::filesystem::create_directories(path); }
  ~TempFolder() { std::filesystem::remove_all(path); }
};

inline std::unique_ptr<MlsEngine> open_engine(std::optional<std::filesystem::path> path = std::nullopt,
                                              std::optional<StateKey> key = std::nullopt) {
  auto opened = MlsEngine::open(std::move(path), key);
  // A failed open is only a non-fatal expectation failure, so callers must check the returned
  // pointer before using it.
  EXPECT_TRUE(opened) << opened.error().message;
  return opened ? std::move(opened).value() : nullptr;
}

// The file's bytes; none when it cannot be read.
inline Bytes read_all(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return Bytes(std::istreambuf_iterator<char>(in), {});
}

// A copy of everything the store holds.
inline KeyValueStore::Map contents(const KeyValueStore& store) {
  KeyValueStore::Map copy;
  EXPECT_TRUE(store.visit([&](const KeyValueStore::Map& map) { copy = map; }));
  return copy;
}

// Splits a byte-string list into its items.
inline std::vector<Bytes> items_of(BytesView list) {
  std::vector<Bytes> items;
  // The layout is a little-endian u32 count at offset 0, then for each item a u32 size and that
  // many bytes; for example, a count of 1 with a 3-byte item spans 4 + 4 + 3 = 11 bytes.
  std::size_t offset = 4;
  for (std::uint32_t i = 0, count = read_u32_le(list, 0); i < count; ++i) {
    const auto size = read_u32_le(list, offset);
    items.emplace_back(list.begin() + static_cast<std::ptrdiff_t>(offset + 4),
                       list.begin() + static_cast<std::ptrdiff_t>(offset + 4 + size));
    offset += 4 + size;
  }
  // Bytes left over after the last item fail the test.
  EXPECT_EQ(offset, list.size());
  return items;
}

}  // namespace zelquin::engine::testing
