/*
 * Checks the download naming rules. A suggested name is cut to its last part after either kind of
 * slash, loses control characters and leading dots, and falls back to "file" when nothing remains.
 * A taken path gets the lowest free " (n)" before the extension, found through an injected
 * existence check.
 */
#include "platform/downloads.hpp"

#include <gtest/gtest.h>

#include <set>

namespace zelquin::platform {
namespace {

TEST(DownloadsTest, TheNameIsABaseNameWithoutControlCharactersOrLeadingDots) {
  const struct {
    const char* suggested;
    const char* name;
  } cases[] = {
      {"report.pdf", "report.pdf"},
      {"../../x", "x"},
      {"..\\..\\evil.exe", "evil.exe"},
      {".bashrc", "bashrc"},
      {"a\nb\x7f.txt", "ab.txt"},
      {"...", "file"},
      {"dir/", "file"},
      {"", "file"},
  };
  for (const auto& c : cases) EXPECT_EQ(safe_download_name(c.suggested), c.name) << c.suggested;
}

TEST(DownloadsTest, AnExistingFileIsNeverOverwritten) {
  const std::set<std::string> taken = {"/d/photo.png", "/d/photo (1).png", "/d/notes"};
  const auto exists = [&](const std::filesystem::path& path) { return taken.count(path.string()) > 0; };
  EXPECT_EQ(unique_download_path("/d", "photo.png", exists), "/d/photo (2).png");
  EXPECT_EQ(unique_download_path("/d", "notes", exists), "/d/notes (1)");
  EXPECT_EQ(unique_download_path("/d", "new.txt", exists), "/d/new.txt");
}

}  // namespace
}  // namespace zelquin::platform
