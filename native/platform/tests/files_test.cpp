#include "platform/files.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstring>
#include <random>

#include "platform/random.hpp"

namespace zelquin::platform {
namespace {

namespace fs = std::filesystem;

unsigned mode_of(const fs::path& path) {
  struct stat info {};
  EXPECT_EQ(::stat(path.c_str(), &info), 0);
  return info.st_mode & 0777;
}

TEST(FilesTest, PrivateFilesAndFoldersAreOwnerOnly) {
  const auto root = fs::temp_directory_path() / ("files-test-" + std::to_string(std::random_device{}()));
  const auto folder = root / "a" / "e2ee";
  ASSERT_EQ(create_private_folder(folder), std::nullopt);
  EXPECT_EQ(mode_of(folder), 0700u);
  fs::permissions(folder, fs::perms::all);
  ASSERT_EQ(create_private_folder(folder), std::nullopt);  // an existing folder is tightened
  EXPECT_EQ(mode_of(folder), 0700u);

  const auto file = folder / "device-id";
  {
    FILE* loose = std::fopen(file.c_str(), "w");
    ASSERT_NE(loose, nullptr);
    std::fclose(loose);
  }
  fs::permissions(file, fs::perms::all);
  ASSERT_EQ(write_private_file(file, "abc"), std::nullopt);
  EXPECT_EQ(mode_of(file), 0600u);
  auto read = read_file(file);
  EXPECT_EQ(read.status, FileRead::Status::ok);
  EXPECT_EQ(read.content, "abc");

  EXPECT_EQ(read_file(folder / "absent").status, FileRead::Status::missing);
  auto failed = read_file(folder);
  EXPECT_EQ(failed.status, FileRead::Status::failed);
  EXPECT_EQ(failed.error, "Is a directory");
  fs::remove_all(root);
}

TEST(FilesTest, OsRandomFillsTheWholeBuffer) {
  std::uint8_t first[64] = {}, second[64] = {};
  ASSERT_EQ(os_random(first), std::nullopt);
  ASSERT_EQ(os_random(second), std::nullopt);
  EXPECT_NE(std::memcmp(first, second, sizeof first), 0);
}

}  // namespace
}  // namespace zelquin::platform
