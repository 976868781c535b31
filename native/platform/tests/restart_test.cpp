/*
 * Checks that restart_process runs whatever file is now at the path with unchanged arguments, and
 * returns the error text when nothing is there.
 */
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <random>

#include "platform/desktop.hpp"

namespace zelquin::platform {
namespace {

namespace fs = std::filesystem;

// The restart after an update: whatever file now stands at the path runs, with the arguments unchanged.
TEST(RestartTest, StartsTheFileAtThePathWithTheSameArguments) {
  const auto folder = fs::temp_directory_path() / ("restart-test-" + std::to_string(std::random_device{}()));
  fs::create_directories(folder);
  const auto program = folder / "program";
  // The first file exits 1. The replacement renamed over it exits 7 only when it gets exactly "a
  // b" and an empty argument, since the first argument is argv[0].
  std::ofstream(program) << "#!/bin/sh\nexit 1\n";
  const auto replacement = folder / "program.new";
  std::ofstream(replacement)
      << "#!/bin/sh\n[ \"$#\" = 2 ] && [ \"$1\" = 'a b' ] && [ \"$2\" = '' ] && exit 7\nexit 2\n";
  fs::permissions(replacement, fs::perms::owner_all);
  fs::rename(replacement, program);

  // Runs in a child because a successful exec replaces the calling process; exit 100 marks a
  // return.
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    restart_process(program, {"zelquin", "a b", ""});
    ::_exit(100);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 7);

  EXPECT_EQ(restart_process(folder / "missing", {"zelquin"}), "No such file or directory");
  fs::remove_all(folder);
}

}  // namespace
}  // namespace zelquin::platform
