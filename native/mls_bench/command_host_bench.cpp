// command-host-bench [--command-host PATH] [--size N] [--repetitions R]: what the command surface costs
// beside the MLS work. zelquin-command-host (the program's command bodies over standard input and output)
// adds one member to a blank tree of N members (default 1,000) and joins such a group by its Welcome, each
// timed from the request's first byte written to the answer's last byte read; beside each, the library's
// own figure for the same operation measured in the same run (as mls-bench does), and their ratio.
//
// The host's engine keeps a state file, as the program's does: every operation saves it.
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "base/base64.hpp"
#include "mls/codec/codec.hpp"
#include "mls/codec/mls_message.hpp"
#include "mls/group/group.hpp"
#include "mls_bench/group_bench.hpp"

namespace {

using json = nlohmann::json;
using Clock = std::chrono::steady_clock;
// KeyPackages are made now: the host's engine checks their lifetimes against its clock.
std::uint64_t now() { return static_cast<std::uint64_t>(std::time(nullptr)); }

constexpr int kPipeBytes = 1 << 20;

// One command-host process in a profile folder of its own, spoken to line by line.
class CommandHost {
 public:
  static std::optional<CommandHost> start(const std::string& program, const std::filesystem::path& home) {
    int to_host[2];
    int from_host[2];
    if (::pipe(to_host) != 0) return std::nullopt;
    if (::pipe(from_host) != 0) return std::nullopt;
    const pid_t pid = ::fork();
    if (pid < 0) return std::nullopt;
    if (pid == 0) {
      ::dup2(to_host[0], 0);
      ::dup2(from_host[1], 1);
      for (int fd : {to_host[0], to_host[1], from_host[0], from_host[1]}) ::close(fd);
      const std::string home_variable = "HOME=" + home.string();
      const std::string data_variable = "XDG_DATA_HOME=" + (home / "data").string();
      char* const arguments[] = {const_cast<char*>(program.c_str()), nullptr};
      char* const environment[] = {const_cast<char*>(home_variable.c_str()),
                                   const_cast<char*>(data_variable.c_str()), nullptr};
      ::execve(program.c_str(), arguments, environment);
      ::_exit(127);
    }
    ::close(to_host[0]);
    ::close(from_host[1]);
    // A request or answer of a large group crosses in a few large writes and reads, not the pipe's and
    // stdio's default 64 and 4 KiB at a time: what is timed is the host, not this end of its pipes.
    for (int fd : {to_host[1], from_host[0]}) ::fcntl(fd, F_SETPIPE_SZ, kPipeBytes);
    std::FILE* in = ::fdopen(to_host[1], "w");
    std::FILE* out = ::fdopen(from_host[0], "r");
    if (in == nullptr || out == nullptr) return std::nullopt;
    std::setvbuf(in, nullptr, _IOFBF, kPipeBytes);
    std::setvbuf(out, nullptr, _IOFBF, kPipeBytes);
    return CommandHost(pid, in, out);
  }
  CommandHost(CommandHost&& other) noexcept
      : pid_(std::exchange(other.pid_, -1)),
        in_(std::exchange(other.in_, nullptr)),
        out_(std::exchange(other.out_, nullptr)),
        line_(std::exchange(other.line_, nullptr)),
        capacity_(std::exchange(other.capacity_, 0)) {}
  CommandHost& operator=(CommandHost&&) = delete;
  ~CommandHost() {
    if (in_ != nullptr) std::fclose(in_);
    if (out_ != nullptr) std::fclose(out_);
    if (pid_ > 0) ::waitpid(pid_, nullptr, 0);
    std::free(line_);
  }

  // The answer's value; none (and the error on standard error) when the command failed. `elapsed_ms`, when
  // given, is the time from the request's first byte written to the answer's last byte read.
  std::optional<json> call(const std::string& command, const json& args, double* elapsed_ms = nullptr) {
    const std::string request = json{{"cmd", command}, {"args", args}}.dump() + "\n";
    const auto start = Clock::now();
    if (std::fwrite(request.data(), 1, request.size(), in_) != request.size() || std::fflush(in_) != 0)
      return std::nullopt;
    const ssize_t length = ::getline(&line_, &capacity_, out_);
    if (elapsed_ms != nullptr)
      *elapsed_ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
    if (length <= 0) return std::nullopt;
    const std::string_view line(line_, static_cast<std::size_t>(length));
    const json answer = json::parse(line, nullptr, false);
    if (answer.is_discarded() || !answer.value("ok", false)) {
      std::fprintf(stderr, "%s: %.*s", command.c_str(), static_cast<int>(line.size()), line.data());
      return std::nullopt;
    }
    return answer["value"];
  }

 private:
  CommandHost(pid_t pid, std::FILE* in, std::FILE* out) : pid_(pid), in_(in), out_(out) {}
  pid_t pid_;
  std::FILE* in_;
  std::FILE* out_;
  char* line_ = nullptr;  // the last answer, as getline(3) keeps it
  std::size_t capacity_ = 0;
};

std::string base64(mls::ByteView bytes) { return zelquin::encode_base64(bytes); }

// A KeyPackage the host answered with.
std::optional<mls::KeyPackage> decode_key_package(const json& value) {
  if (!value.is_string()) return std::nullopt;
  auto bytes = zelquin::decode_base64(value.get<std::string>());
  if (!bytes) return std::nullopt;
  auto key_package = mls::decode<mls::KeyPackage>(bytes.value());
  if (!key_package) return std::nullopt;
  return std::move(key_package).value();
}

// Another device's KeyPackage, its private keys dropped: it is only ever added.
std::optional<mls::KeyPackage> key_package_of(const std::string& name) {
  auto signer = mls::crypto::Ed25519Signer::generate();
  if (!signer) return std::nullopt;
  auto bundle =
      mls::create_key_package(mls::BasicCredential{mls::to_bytes(mls::view(name))}, signer.value(), now());
  if (!bundle) return std::nullopt;
  return std::move(bundle.value().key_package);
}

std::optional<std::string> key_package_text(const std::string& name) {
  auto key_package = key_package_of(name);
  if (!key_package) return std::nullopt;
  auto encoded = mls::encode(*key_package);
  if (!encoded) return std::nullopt;
  return base64(encoded.value());
}

double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

// The host's engine creates a blank tree of `size` members, then adds one member per run.
double host_add(CommandHost& host, std::uint32_t size, int repetitions) {
  const json group_id = base64(mls::view("bench add"));
  if (!host.call("e2ee_new", {{"storagePath", "bench-add"}}) ||
      !host.call("e2ee_create_credential", {{"userId", "creator"}, {"deviceId", "bench"}}))
    return -1;
  json members = json::array();
  for (std::uint32_t i = 1; i < size; ++i) {
    auto key_package = key_package_text("member " + std::to_string(i));
    if (!key_package) return -1;
    members.push_back(*key_package);
  }
  if (!host.call("e2ee_group_create", {{"groupId", group_id}, {"keyPackages", members}})) return -1;
  std::vector<double> times;
  for (int i = 0; i < repetitions; ++i) {
    auto key_package = key_package_text("joiner " + std::to_string(i));
    double elapsed = 0;
    if (!key_package ||
        !host.call("e2ee_group_add", {{"groupId", group_id}, {"keyPackages", {*key_package}}}, &elapsed))
      return -1;
    times.push_back(elapsed);
  }
  return median(std::move(times));
}

// The host's engine joins, by its Welcome, a blank tree of `size` members made here with the library.
double host_join(CommandHost& host, std::uint32_t size, int repetitions) {
  if (!host.call("e2ee_new", {{"storagePath", "bench-join"}}) ||
      !host.call("e2ee_create_credential", {{"userId", "joiner"}, {"deviceId", "bench"}}))
    return -1;
  auto own_packages = host.call("e2ee_generate_key_packages", {{"n", repetitions}});
  if (!own_packages) return -1;

  auto signer = mls::crypto::Ed25519Signer::generate();
  if (!signer) return -1;
  auto group =
      mls::Group::create(mls::to_bytes(mls::view("bench join")),
                         mls::BasicCredential{mls::to_bytes(mls::view("creator"))}, signer.value(), now());
  if (!group) return -1;
  std::vector<mls::KeyPackage> members;
  for (std::uint32_t i = 1; i < size; ++i) {
    auto key_package = key_package_of("member " + std::to_string(i));
    if (!key_package) return -1;
    members.push_back(std::move(*key_package));
  }
  if (!group->commit({}, members, signer.value()) || !group->merge_pending_commit()) return -1;

  std::vector<double> times;
  for (const auto& own : *own_packages) {
    auto key_package = decode_key_package(own);
    if (!key_package) return -1;
    mls::Group copy = *group;
    auto messages = copy.commit({}, {*key_package}, signer.value());
    if (!messages || !messages.value().welcome) return -1;
    auto welcome = mls::encode(*messages.value().welcome);
    if (!welcome) return -1;
    double elapsed = 0;
    if (!host.call("e2ee_group_from_welcome", {{"welcome", base64(welcome.value())}}, &elapsed) ||
        !host.call("e2ee_delete_group", {{"groupId", base64(copy.group_id())}}))
      return -1;
    times.push_back(elapsed);
  }
  return median(std::move(times));
}

void print(const std::string& what, double figure, double library) {
  if (figure < 0 || library < 0) {
    std::printf("%-52s %10s\n", what.c_str(), "FAILED");
  } else {
    std::printf("%-52s %10.2f %10.2f %7.2fx\n", what.c_str(), figure, library, figure / library);
  }
}

}  // namespace

int main(int argc, char** argv) {
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  std::string program = COMMAND_HOST;
  std::uint32_t size = 1000;
  int repetitions = 5;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--command-host") == 0 && i + 1 < argc) {
      program = argv[++i];
    } else if (std::strcmp(argv[i], "--size") == 0 && i + 1 < argc) {
      size = static_cast<std::uint32_t>(std::max(2l, std::atol(argv[++i])));
    } else if (std::strcmp(argv[i], "--repetitions") == 0 && i + 1 < argc) {
      repetitions = std::max(1, std::atoi(argv[++i]));
    } else {
      std::fprintf(
          stderr,
          "usage: command-host-bench [--command-host PATH] [--size N] [--repetitions R]   (N: members\n"
          "       of the blank tree, default 1000; R: runs per figure, median printed, default 5)\n");
      return 2;
    }
  }
  ::signal(SIGPIPE, SIG_IGN);
  const auto home =
      std::filesystem::temp_directory_path() / ("command-host-bench-" + std::to_string(::getpid()));
  std::filesystem::create_directories(home);
  double add = -1;
  double join = -1;
  {
    auto host = CommandHost::start(program, home);
    if (host) {
      join = host_join(*host, size, repetitions);
      add = host_add(*host, size, repetitions);
    }
  }
  std::filesystem::remove_all(home);
  const auto library = mls::bench::library_add_and_join(size, repetitions);

  std::printf("command surface, blank tree of %u (median of %d runs)   %10s %10s %8s\n", size, repetitions,
              "host ms", "library ms", "ratio");
  std::printf(
      "  host: zelquin-command-host from request written to answer read (JSON, base64, the engine's\n"
      "  loads and saves of the group and its state file); library: the same operation on a group in\n"
      "  memory, all threads, as mls-bench measures it\n");
  print("commit adding 1 member (e2ee_group_add)", add, library.add);
  print("joining by its Welcome (e2ee_group_from_welcome)", join, library.join);
  return add >= 0 && join >= 0 && library.add >= 0 && library.join >= 0 ? 0 : 1;
}
