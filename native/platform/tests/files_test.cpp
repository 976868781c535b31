/*
 * Exercises the file helpers against a real temporary folder. Private folders and files end up
 * owner-only even when they already existed with looser modes, and reads tell a missing file from
 * a failed one. A rename replaces whatever stands at the target. The random source is also checked
 * to fill a whole buffer.
 */
#include "platform/files.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstring>
#include <functional>
#include <random>

#include "platform/random.hpp"

namespace zelquin::platform {
namespace {

namespace fs = std::filesystem;

// Keeps only the permission bits. It uses EXPECT rather than ASSERT because gtest's fatal
// assertions need a void function.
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
  // Loosened to every bit, so the next call must change the mode back.
  fs::permissions(folder, fs::perms::all);
  ASSERT_EQ(create_private_folder(folder), std::nullopt);  // an existing folder is tightened
  EXPECT_EQ(mode_of(folder), 0700u);

  const auto file = folder / "device-id";
  {
    FILE* loose = std::fopen(file.c_str(), "w");
    ASSERT_NE(loose, nullptr);
    std::fclose(loose);
  }
  // The file already exists and is open to everyone, so the 0600 mode below shows that writing
  // tightens an existing file.
  fs::permissions(file, fs::perms::all);
  ASSERT_EQ(write_private_file(file, "abc"), std::nullopt);
  EXPECT_EQ(mode_of(file), 0600u);
  auto read = read_file(file);
  EXPECT_EQ(read.status, FileRead::Status::ok);
  EXPECT_EQ(read.content, "abc");

  EXPECT_EQ(read_file(folder / "absent").status, FileRead::Status::missing);
  auto failed = read_file(folder);
  EXPECT_EQ(failed.status, FileRead::Status::failed);
  // The error is the system's message text, compared literally.
  EXPECT_EQ(failed.error, "Is a directory");
  fs::remove_all(root);
}

// The renamed file takes the place of whatever was there, as a rename does; a link or a pipe standing there
// is replaced itself, not followed or waited on.
TEST(FilesTest, RenameOverHeldReplacesWhatStandsThere) {
  const auto root = fs::temp_directory_path() / ("rename-test-" + std::to_string(std::random_device{}()));
  ASSERT_EQ(create_private_folder(root), std::nullopt);
  const auto elsewhere = root / "elsewhere";
  ASSERT_EQ(write_private_file(elsewhere, "untouched"), std::nullopt);
  struct Case {
    std::string what;
    std::function<void(const fs::path&)> place;  // what stands at the target before the rename
  };
  const Case cases[] = {
      {"nothing", [](const fs::path&) {}},
      {"a file",
       [](const fs::path& target) {
         // One MiB of 'o'. Any leftover of the old content would fail the read of "new" below.
         ASSERT_EQ(write_private_file(target, std::string(1 << 20, 'o')), std::nullopt);
       }},
      {"a link", [&](const fs::path& target) { fs::create_symlink(elsewhere, target); }},
      {"a pipe", [](const fs::path& target) { ASSERT_EQ(::mkfifo(target.c_str(), 0600), 0); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const auto target = root / "state";
    const auto written = root / "state.tmp";
    c.place(target);
    ASSERT_EQ(write_private_file(written, "new"), std::nullopt);
    ASSERT_EQ(rename_over_held(written, target), std::nullopt);
    EXPECT_FALSE(fs::is_symlink(target));
    EXPECT_EQ(read_file(target).content, "new");
    EXPECT_FALSE(fs::exists(written));
    // The link's destination is unchanged, so the rename replaced the link rather than writing
    // through it.
    EXPECT_EQ(read_file(elsewhere).content, "untouched");
    fs::remove(target);
  }
  // A missing source fails with the message text and leaves the existing target alone.
  EXPECT_EQ(rename_over_held(root / "absent", root / "elsewhere"), "No such file or directory");
  EXPECT_EQ(read_file(elsewhere).content, "untouched");
  fs::remove_all(root);
}

TEST(FilesTest, OsRandomFillsTheWholeBuffer) {
  std::uint8_t first[64] = {}, second[64] = {};
  ASSERT_EQ(os_random(first), std::nullopt);
  ASSERT_EQ(os_random(second), std::nullopt);
  // Two independent 64-byte fills are very unlikely to match, so equality points to a buffer left
  // unfilled.
  EXPECT_NE(std::memcmp(first, second, sizeof first), 0);
}

}  // namespace
}  // namespace zelquin::platform
