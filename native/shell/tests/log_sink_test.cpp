/*
 * Tests append_log_line against a fresh temporary folder for each test. Each case seeds files with
 * write, calls append_log_line on a folder, and then reads back events.log and events.log.1 or
 * checks file modes. The fixture removes its folder both before and after every test, so leftovers
 * from an earlier run cannot change a result.
 */
#include "shell/log_sink.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <sstream>

namespace zelquin::shell {
namespace {

namespace fs = std::filesystem;

class LogSink : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id and test name keep concurrent test processes and tests from sharing a folder.
    folder_ = fs::temp_directory_path() / ("log-sink-" + std::to_string(::getpid()) + "-" +
                                           ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(folder_);
  }
  void TearDown() override { fs::remove_all(folder_); }

  static std::string read(const fs::path& file) {
    std::ifstream in(file, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
  }
  // Creates missing parent folders so a test can seed files in a folder that does not exist yet.
  static void write(const fs::path& file, std::string bytes) {
    fs::create_directories(file.parent_path());
    std::ofstream(file, std::ios::binary) << bytes;
  }

  fs::path folder_;
};

TEST_F(LogSink, RotatesOnlyAboveTwoMebibytes) {
  // The two sizes straddle the bound: exactly kLogRotateAbove bytes is appended to, and one byte
  // more is rotated.
  for (const uintmax_t size : {kLogRotateAbove, kLogRotateAbove + 1}) {
    fs::remove_all(folder_);
    write(folder_ / "events.log", std::string(size, 'x'));
    write(folder_ / "events.log.1", "older");
    append_log_line(folder_, "next");
    if (size == kLogRotateAbove) {
      // "next" plus its newline adds 5 bytes, so the file grows from kLogRotateAbove to
      // kLogRotateAbove + 5.
      EXPECT_EQ(fs::file_size(folder_ / "events.log"), size + 5);
      EXPECT_EQ(read(folder_ / "events.log.1"), "older");
    } else {
      EXPECT_EQ(read(folder_ / "events.log"), "next\n");
      EXPECT_EQ(fs::file_size(folder_ / "events.log.1"), size);  // the older generation was replaced
    }
    // Rotation keeps a single older generation and never shifts it to a second one.
    EXPECT_FALSE(fs::exists(folder_ / "events.log.2"));
  }
}

TEST_F(LogSink, AppendsLinesUnchangedIntoAPrivateFile) {
  const auto nested = folder_ / "profile-new";
  append_log_line(nested, "2026-01-01T00:00:00Z first");
  append_log_line(nested, "");
  // An empty line becomes a blank line and an embedded newline is written as it is, with no
  // escaping.
  append_log_line(nested, "a\nb");
  EXPECT_EQ(read(nested / "events.log"), "2026-01-01T00:00:00Z first\n\na\nb\n");
  struct stat info {};
  ASSERT_EQ(::stat((nested / "events.log").c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat(nested.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0700u);
}

TEST_F(LogSink, FailuresAreSilent) {
  append_log_line(std::nullopt, "dropped");
  // A file where the folder should be: nothing can be written, and nothing throws.
  write(folder_ / "blocked", "");
  // "blocked" is a plain file, so no events.log can be created under it; its content stays empty.
  append_log_line(folder_ / "blocked", "line");
  EXPECT_EQ(read(folder_ / "blocked"), "");
}

}  // namespace
}  // namespace zelquin::shell
