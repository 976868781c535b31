// mls-vectors FILE...: runs every case of official MLS test-vector files and reports one line per case.
#include <cstdio>
#include <exception>
#include <fstream>
#include <iostream>

#include "mls_vectors/vector_kind.hpp"

namespace {

using mls::vectors::Json;

// Case counts summed over every file on the command line. A file that cannot be opened, parsed or
// recognised adds one failure under its stem.
struct Tally {
  int passed = 0;
  int failed = 0;
};

void report(Tally& tally, const std::string& name, const std::string& failure) {
  if (failure.empty()) {
    ++tally.passed;
    std::cout << "PASS " << name << "\n";
  } else {
    ++tally.failed;
    std::cout << "FAIL " << name << ": " << failure << "\n";
  }
}

void run_file(Tally& tally, const std::string& path) {
  // The stem is the text after the last '/', cut at the last ".json": "dir/welcome.json" gives
  // "welcome". With no '/', npos + 1 wraps to 0 and the whole path is kept.
  auto stem = path.substr(path.find_last_of('/') + 1);
  if (auto dot = stem.rfind(".json"); dot != std::string::npos) stem.resize(dot);
  std::ifstream input(path);
  if (!input) return report(tally, stem, "can not open " + path);
  // With exceptions off, bad JSON yields a discarded value instead of throwing. One broken file is
  // then a single FAIL line and the remaining files still run.
  Json cases = Json::parse(input, nullptr, /*allow_exceptions=*/false);
  if (cases.is_discarded()) return report(tally, stem, "not valid JSON");
  const auto* kind = mls::vectors::recognise(path, cases);
  if (kind == nullptr) return report(tally, stem, "unknown kind of test-vector file");
  // A file holding one object runs as a one-case array, so its case is named "<stem>#0".
  if (!cases.is_array()) cases = Json::array({cases});
  for (std::size_t i = 0; i < cases.size(); ++i) {
    auto name = stem + "#" + std::to_string(i);
    try {
      auto status = kind->run(cases[i]);
      report(tally, name, status ? "" : status.error().message);
    } catch (const std::exception& error) {  // a malformed case (wrong JSON type) fails that case only
      report(tally, name, std::string("malformed case: ") + error.what());
    }
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::cerr << "usage: mls-vectors FILE...\n";
    return 2;
  }
  Tally tally;
  for (int i = 1; i < argc; ++i) run_file(tally, argv[i]);
  std::cout << tally.passed << " passed, " << tally.failed << " failed\n";
  // Exit code 2 means bad usage, 1 means at least one failure (file-level ones included), and 0
  // means every case passed.
  return tally.failed == 0 ? 0 : 1;
}
