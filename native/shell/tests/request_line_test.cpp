// Request lines as the command host reads them: whole lines of any length up to the bound, read in runs.
#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include "shell/request.hpp"

namespace zelquin::shell {
namespace {

struct Read {
  LineRead outcome;
  std::string line;
  bool operator==(const Read&) const = default;
};

std::vector<Read> read_all(const std::string& input, std::size_t max_bytes) {
  std::istringstream in(input);
  std::vector<Read> reads;
  std::string line;
  for (LineRead outcome; (outcome = read_request_line(in, line, max_bytes)) != LineRead::end;)
    reads.push_back({outcome, line});
  return reads;
}

TEST(RequestLine, WholeLinesUpToTheBound) {
  // Longer than one run of the reader (64 KiB), to the byte and one past it.
  const std::size_t bound = 200'000;
  const std::string at_bound(bound, 'a');
  const std::string past_bound(bound + 1, 'b');
  const std::string run(64 * 1024 - 1, 'c');  // fills a run exactly, its newline just after
  struct Case {
    std::string name;
    std::string input;
    std::vector<Read> reads;
  };
  const std::vector<Case> cases{
      {"empty input", "", {}},
      {"empty lines", "\n\n", {{LineRead::line, ""}, {LineRead::line, ""}}},
      {"no newline at the end", "one\ntwo", {{LineRead::line, "one"}, {LineRead::line, "two"}}},
      {"a line at the bound", at_bound + "\nnext\n", {{LineRead::line, at_bound}, {LineRead::line, "next"}}},
      {"a line past the bound",
       past_bound + "\nnext\n",
       {{LineRead::too_long, ""}, {LineRead::line, "next"}}},
      {"past the bound without a newline", past_bound, {{LineRead::too_long, ""}}},
      {"a run's length", run + "\n" + run, {{LineRead::line, run}, {LineRead::line, run}}},
  };
  for (const auto& entry : cases) {
    SCOPED_TRACE(entry.name);
    EXPECT_EQ(read_all(entry.input, bound), entry.reads);
  }
}

}  // namespace
}  // namespace zelquin::shell
