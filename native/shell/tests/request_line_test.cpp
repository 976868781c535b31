// Request lines as the command host reads them: whole lines of any length up to the bound, read in runs;
// and the bounds of the request parsed from one, at their edges.
#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <utility>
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

// The request object is the first level; `levels` more arrays nest inside its "x".
std::string nested(std::size_t levels) {
  return R"({"cmd":"c","x":)" + std::string(levels, '[') + std::string(levels, ']') + "}";
}

// The request with an object of `count` keys under "x".
std::string keyed(std::size_t count) {
  std::string text = R"({"cmd":"c","x":{)";
  for (std::size_t key = 0; key < count; ++key) text += (key ? ",\"" : "\"") + std::to_string(key) + "\":0";
  return text + "}}";
}

// `count` sibling objects of a few keys each, as a batch of records is.
std::string siblings(std::size_t count) {
  std::string text = R"({"cmd":"c","x":[)";
  for (std::size_t item = 0; item < count; ++item)
    text += item ? R"(,{"a":{"b":0},"c":0})" : R"({"a":{"b":0},"c":0})";
  return text + "]}";
}

TEST(RequestBounds, PassAtTheEdgeAndRefuseOnePast) {
  const RequestRules rules{"host: ", "malformed"};
  const std::pair<std::string, std::string> cases[] = {
      {nested(kMaxRequestDepth - 1), ""},
      {nested(kMaxRequestDepth), "host: request nested deeper than 64 levels"},
      {keyed(kMaxRequestObjectKeys), ""},
      {keyed(kMaxRequestObjectKeys + 1), "host: request has an object of more than 1000 keys"},
      // Each sibling is entered and left: depth and key counts are per object, not summed.
      {siblings(20'000), ""},
  };
  for (const auto& [text, refusal] : cases) {
    SCOPED_TRACE(text.substr(0, 60));
    const auto parsed = parse_request(text, rules);
    if (refusal.empty()) {
      EXPECT_TRUE(parsed);
    } else {
      ASSERT_FALSE(parsed);
      EXPECT_EQ(parsed.error(), refusal);
    }
  }
}

}  // namespace
}  // namespace zelquin::shell
