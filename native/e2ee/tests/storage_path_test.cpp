/*
 * Checks that state_file_name keeps only the last component of a storage path. Both slash kinds
 * and drive prefixes count as separators. It must return an error text for empty, dot or dot-dot
 * results and for names reserved by the folder's own files.
 */
#include "e2ee/storage_path.hpp"

#include <gtest/gtest.h>

namespace zelquin::e2ee {
namespace {

TEST(StoragePathTest, OnlyTheLastComponentNamesTheStateFile) {
  struct Case {
    std::string storage_path;
    std::string expected;  // the file name, or the error text
  };
  // The error texts come from the header's constants, so the cases compare them as plain strings.
  const std::string empty(kEmptyStoragePath);
  const std::string reserved(kReservedStorageName);
  const Case cases[] = {
      {"acct.db", "acct.db"},
      {"/home/u/some/where/acct.db", "acct.db"},
      {"..\\..\\Windows\\acct.db", "acct.db"},
      {"C:\\Users\\u\\acct.db", "acct.db"},
      {"a/b/", "b"},
      {"a/./b/.", "b"},
      {"../../etc/passwd", "passwd"},
      {"", empty},
      {"/", empty},
      {"\\", empty},
      {"C:", empty},
      {"C:\\", empty},
      {".", empty},
      {"./", empty},
      {"..", empty},
      {"a/..", empty},
      {"a/../", empty},
      // Names of the folder's other files.
      {"device-id", reserved},
      {"x/device-id", reserved},
      {"acct.mls-tmp", reserved},
      {".mls-tmp", reserved},
      {std::string("device-id\0.db", 13), reserved},
      {"device-id.db", "device-id.db"},
      {"mls-tmp", "mls-tmp"},
  };
  for (const auto& c : cases) {
    const auto name = state_file_name(c.storage_path);
    // Success and error are both strings, so one comparison covers each case.
    EXPECT_EQ(name ? name.value() : name.error(), c.expected) << "[" << c.storage_path << "]";
  }
}

}  // namespace
}  // namespace zelquin::e2ee
