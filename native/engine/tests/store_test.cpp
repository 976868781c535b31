/*
 * Checks that KeyValueStore's raw calls (read, write) and checked calls (get, put, remove, update,
 * replace) act on one map. It also checks that an exception inside update poisons the store, so
 * later calls fail or find nothing.
 */
#include "engine/store.hpp"

#include <gtest/gtest.h>

#include <stdexcept>

namespace zelquin::engine {
namespace {

TEST(KeyValueStoreTest, RawAndCheckedAccessShareOneMap) {
  KeyValueStore store;
  // A raw read of a missing key gives nullopt rather than an error.
  EXPECT_EQ(store.read(to_bytes("k")), std::nullopt);
  store.write(to_bytes("k"), to_bytes("v1"));
  ASSERT_TRUE(store.put(to_bytes("k"), to_bytes("v2")));
  EXPECT_EQ(store.read(to_bytes("k")), to_bytes("v2"));
  auto got = store.get(to_bytes("k"));
  ASSERT_TRUE(got);
  EXPECT_EQ(got.value(), to_bytes("v2"));
  ASSERT_TRUE(store.remove(to_bytes("k")));
  EXPECT_EQ(store.read(to_bytes("k")), std::nullopt);
}

TEST(KeyValueStoreTest, FaultUnderWriteLockPoisonsForGood) {
  KeyValueStore store;
  store.write(to_bytes("kept"), to_bytes("v"));
  // The map is cleared before the throw, so the fault strikes with the change half done.
  auto faulted = store.update([](KeyValueStore::Map& map) {
    map.clear();
    throw std::runtime_error("fault mid-change");
  });
  ASSERT_FALSE(faulted);
  EXPECT_EQ(faulted.error(), storage_error("storage lock poisoned"));
  EXPECT_TRUE(store.poisoned());

  // Raw access quietly finds nothing and drops writes; checked access fails.
  store.write(to_bytes("new"), to_bytes("v"));
  EXPECT_EQ(store.read(to_bytes("new")), std::nullopt);
  EXPECT_EQ(store.read(to_bytes("kept")), std::nullopt);
  EXPECT_EQ(store.get(to_bytes("kept")).error().message, "storage lock poisoned");
  EXPECT_FALSE(store.put(to_bytes("a"), to_bytes("b")));
  EXPECT_FALSE(store.replace({}));
}

}  // namespace
}  // namespace zelquin::engine
