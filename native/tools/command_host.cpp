// zelquin-command-host: the program's command surface without its window, for tests and the IM core's
// integration tests. One JSON request per line on standard input, {"cmd":…,"args":{…}}, one answer per
// line on standard output, {"ok":true,"value":…} or {"ok":false,"error":"…"}, through the same
// dispatch_command as the program, with the profile folder and environment as for the program.
//
// Network commands answer when their task ends, so answers may come out of order; a request that carries
// an "id" gets it back in its answer. A request with "bytes" (a string) instead of "args" sends those bytes
// as a raw payload. Standard input ending waits for every task still running.
//
// Usage: zelquin-command-host [--max-request-bytes N] (default 16 MiB): a longer line is answered with an
// error and skipped.

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <ext/stdio_filebuf.h>
#include <iostream>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>

#include "shell/commands.hpp"
#include "shell/ipc.hpp"
#include "shell/json_text.hpp"
#include "shell/request.hpp"

namespace {

using json = nlohmann::ordered_json;
using zelquin::shell::Answer;

class AnswerWriter {
 public:
  void write(const json& id, const Answer& answer) {
    auto object = zelquin::shell::answer_object(answer);
    if (!id.is_null()) object["id"] = id;
    const std::string line = zelquin::shell::json_text(object) + '\n';
    // Through C's stream, not std::cout: std::cerr is tied to std::cout, so a warning printed from a task's
    // thread flushed the answers' buffer outside this lock while another answer was being written into it,
    // and the line went out twice.
    std::lock_guard lock(mutex_);
    std::fwrite(line.data(), 1, line.size(), stdout);
    std::fflush(stdout);
  }

 private:
  std::mutex mutex_;
};

}  // namespace

int main(int argc, char** argv) {
  namespace shell = zelquin::shell;
  shell::RequestRules rules{"command host: ", "a request is one JSON object with a string \"cmd\""};
  if (argc == 3 && std::string_view(argv[1]) == "--max-request-bytes") {
    rules.max_bytes = std::strtoull(argv[2], nullptr, 10);
  } else if (argc != 1) {
    std::cerr << "usage: zelquin-command-host [--max-request-bytes N]\n";
    return 2;
  }
  // Standard input read through a buffer of its own, in large steps (a Welcome into a large group is a
  // request of several hundred kilobytes), not a character at a time, and tied to no output.
  std::ios::sync_with_stdio(false);
  __gnu_cxx::stdio_filebuf<char> input_buffer(STDIN_FILENO, std::ios::in, std::size_t{1} << 20);
  std::istream input(&input_buffer);
  AnswerWriter writer;
  shell::AppHandle app;
  shell::EngineHost host;
  shell::AuthConfig state = shell::AuthConfig::from_env(app.env);
  shell::TaskPool pool;
  shell::CommandSurface surface(shell::standard_bodies(), {app, host, state}, pool);

  std::string line;
  for (shell::LineRead read;
       (read = shell::read_request_line(input, line, rules.max_bytes)) != shell::LineRead::end;) {
    if (read == shell::LineRead::too_long) {
      writer.write(nullptr, shell::Failure{shell::request_too_long_text(rules)});
      continue;
    }
    if (line.find_first_not_of(" \t\r") == std::string::npos) continue;
    auto parsed = shell::parse_request(line, rules);
    if (!parsed) {
      writer.write(nullptr, shell::Failure{parsed.error()});
      continue;
    }
    const auto& request = parsed.value();
    const json id = request.value("id", json(nullptr));
    shell::Payload payload = request.value("args", json::object());
    if (const auto bytes = request.find("bytes"); bytes != request.end() && bytes->is_string()) {
      payload = shell::BytesPayload{bytes->get<std::string>()};
    }
    surface.handle({request["cmd"].get<std::string>(), std::move(payload),
                    [&writer, id](Answer answer) { writer.write(id, answer); }});
  }
  return 0;
}
