// POSIX parts of the desktop seam: system facts, threads with a chosen stack, restart, randomness.

#include <pthread.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "base/hex.hpp"
#include "platform/desktop.hpp"
#include "platform/random.hpp"

namespace zelquin::platform {

// Fixed Linux values plus uname's kernel release, machine and node name. When uname fails, those
// three stay empty.
OsFacts os_facts() {
  OsFacts facts;
  facts.eol = "\n";
  facts.os_type = "linux";
  facts.platform = "linux";
  facts.family = "unix";
  facts.exe_extension = "";
  utsname name{};
  if (::uname(&name) == 0) {
    facts.version = name.release;
    facts.arch = name.machine;
    facts.hostname = name.nodename;
  }
  // The locale as a language tag: "en_US.UTF-8" -> "en-US".
  const char* lang = std::getenv("LC_ALL");
  // An empty variable counts as unset, so the next one in the order LC_ALL, LC_MESSAGES, LANG is
  // tried.
  if (lang == nullptr || *lang == '\0') lang = std::getenv("LC_MESSAGES");
  if (lang == nullptr || *lang == '\0') lang = std::getenv("LANG");
  std::string tag = lang != nullptr ? lang : "";
  // Cuts off the codeset and modifier. With neither present, find_first_of gives npos and the
  // whole value is kept. For example, "sr_RS@latin" becomes "sr-RS".
  tag = tag.substr(0, tag.find_first_of(".@"));
  for (auto& c : tag) {
    if (c == '_') c = '-';
  }
  facts.locale = tag.empty() || tag == "C" || tag == "POSIX" ? "en-US" : tag;
  return facts;
}

// Blocks the caller until the work has finished on a new thread with the given stack size. Returns
// false, without running the work, when the size is refused or the thread cannot start.
bool run_on_thread_with_stack(size_t stack_bytes, const std::function<void()>& work) {
  pthread_attr_t attributes;
  if (pthread_attr_init(&attributes) != 0) return false;
  const bool sized = pthread_attr_setstacksize(&attributes, stack_bytes) == 0;
  pthread_t thread;
  auto entry = [](void* argument) -> void* {
    (*static_cast<const std::function<void()>*>(argument))();
    return nullptr;
  };
  const bool started =
      sized && pthread_create(&thread, &attributes, entry, const_cast<std::function<void()>*>(&work)) == 0;
  pthread_attr_destroy(&attributes);
  if (!started) return false;
  pthread_join(thread, nullptr);
  return true;
}

std::optional<std::filesystem::path> running_program() {
  std::error_code error;
  auto path = std::filesystem::read_symlink("/proc/self/exe", error);
  if (error || path.empty()) return std::nullopt;
  return path;
}

std::string restart_process(const std::filesystem::path& program, const std::vector<std::string>& arguments) {
  std::vector<char*> argv;
  // The pointers point into the caller's strings, which outlive the call. The first argument
  // becomes the new program's argv[0].
  for (const auto& argument : arguments) argv.push_back(const_cast<char*>(argument.c_str()));
  argv.push_back(nullptr);
  ::execv(program.c_str(), argv.data());
  return std::strerror(errno);  // only reached when exec failed
}

std::string random_hex(size_t bytes) {
  std::vector<std::uint8_t> raw(bytes);
  if (os_random(raw)) std::abort();  // no secure randomness: nothing safe to go on with
  return to_hex(raw);
}

}  // namespace zelquin::platform
