// engine-bench [--runs N]: how long saving the whole store takes (plain and sealed, including the flushes
// to disk) for stores holding 1, 10 and 100 groups' worth of entries beside the identity and 100 key
// packages, each beside its floors measured in the same run: one write of as many bytes to a new file and
// its fsync, and the same bytes replacing a file so that a crash leaves the old or the new one (written to
// a sibling, flushed, renamed over, the folder flushed), which a save must also do. Each save replaces the
// file, as every changing operation does.
//
// A group's worth is modelled on a 10-member group: its current epoch (ratchet tree, secrets, transcript
// hashes: 4 KiB), a pending commit (2 KiB) and 12 past epochs kept for late messages (1 KiB each).
//
// Then the rate of encrypt + process of a 100-byte message between two engines, without a state file and
// with a sealed one (every encrypt and process saves the whole store).
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <random>
#include <string>
#include <tuple>
#include <vector>

#include "engine/mls_engine.hpp"
#include "engine/mls_entries.hpp"
#include "mls/storage/group_entries.hpp"
#include "platform/files.hpp"

namespace {

using namespace zelquin::engine;
using Clock = std::chrono::steady_clock;

constexpr int kKeyPackages = 100;
constexpr std::size_t kKeyPackageEntry = 330;
constexpr std::size_t kEpochEntry = 4096;
constexpr std::size_t kPendingEntry = 2048;
constexpr int kPastEpochs = 12;
constexpr std::size_t kPastEpochEntry = 1024;

Bytes random_bytes(std::mt19937_64& generator, std::size_t size) {
  Bytes bytes(size);
  for (auto& byte : bytes) byte = static_cast<std::uint8_t>(generator());
  return bytes;
}

void fill(KeyValueStore& store, int groups) {
  std::mt19937_64 generator(7);
  store.write(to_bytes(kIdentityIdEntry), to_bytes("user:device"));
  store.write(to_bytes(kIdentityPublicEntry), random_bytes(generator, 80));
  store.write(to_bytes(kIdentitySignatureKeyEntry), random_bytes(generator, 32));
  store.write(to_bytes(kIdentityCredentialEntry), random_bytes(generator, 16));
  for (int i = 0; i < kKeyPackages; ++i)
    store.write(mls::key_package_entry(random_bytes(generator, 32)),
                random_bytes(generator, kKeyPackageEntry));
  for (int group = 0; group < groups; ++group) {
    const Bytes id = to_bytes("si_user_peer" + std::to_string(group) + "#1");
    store.write(mls::group_entry(id, "epoch"), random_bytes(generator, kEpochEntry));
    store.write(mls::group_entry(id, "pending"), random_bytes(generator, kPendingEntry));
    for (int past = 0; past < kPastEpochs; ++past)
      store.write(mls::group_entry(id, "past/" + std::to_string(past)),
                  random_bytes(generator, kPastEpochEntry));
  }
}

struct Figures {
  double median_ms = 0;
  double best_ms = 0;
  bool ok = true;
};

double median(std::vector<double> times) {
  std::sort(times.begin(), times.end());
  return times[times.size() / 2];
}

Figures time_saves(const std::filesystem::path& path, const KeyValueStore& store,
                   const std::optional<StateKey>& key, int runs) {
  std::vector<double> times;
  for (int run = 0; run < runs; ++run) {
    const auto start = Clock::now();
    if (auto saved = save_state(path, store, key); !saved) {
      std::fprintf(stderr, "save failed: %s\n", saved.error().message.c_str());
      return {0, 0, false};
    }
    times.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
  }
  return {median(times), *std::min_element(times.begin(), times.end()), true};
}

// The floor of a save: `size` bytes written to a new file in one call and flushed.
Figures time_raw_writes(const std::filesystem::path& path, std::size_t size, int runs) {
  const Bytes content(size, 0x5a);
  std::vector<double> times;
  for (int run = 0; run < runs; ++run) {
    const auto start = Clock::now();
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    const bool ok = fd >= 0 && ::write(fd, content.data(), content.size()) == static_cast<ssize_t>(size) &&
                    ::fsync(fd) == 0;
    if (fd >= 0) ::close(fd);
    if (!ok) return {0, 0, false};
    times.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
  }
  return {median(times), *std::min_element(times.begin(), times.end()), true};
}

// The floor of a crash-safe save: `size` bytes replacing the file through a flushed sibling and a rename
// whose folder is flushed too.
double time_raw_replace(const std::filesystem::path& path, std::size_t size) {
  const std::string content(size, 'Z');
  const auto start = Clock::now();
  if (zelquin::platform::replace_file(path, content, 0600, "bench")) return -1;
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

// Encrypt on one engine, process on the other: pairs per second, or a negative number on failure.
double message_rate(const std::filesystem::path& folder, std::optional<StateKey> key, int messages) {
  auto open = [&](const char* name) {
    return MlsEngine::open(key ? std::optional(folder / name) : std::nullopt, key);
  };
  auto alice = open("alice.mls");
  auto bob = open("bob.mls");
  if (!alice.ok() || !bob.ok()) return -1;
  auto& a = *alice.value();
  auto& b = *bob.value();
  if (!a.create_credential("alice", "desk").ok() || !b.create_credential("bob", "desk").ok()) return -1;
  auto packages = b.generate_key_packages(1);
  if (!packages.ok()) return -1;
  const Bytes group = to_bytes("si_alice_bob#1");
  auto founded = a.group_create(group, packages.value());
  if (!founded.ok() || !b.group_from_welcome(founded.value().welcome).ok()) return -1;
  const Bytes plaintext(100, 0x61);
  const auto start = Clock::now();
  for (int i = 0; i < messages; ++i) {
    auto sealed = a.encrypt(group, plaintext);
    if (!sealed.ok() || !b.process(sealed.value()).ok()) return -1;
  }
  const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  return messages / seconds;
}

}  // namespace

int main(int argc, char** argv) {
  int runs = 20;
  if (argc == 3 && std::strcmp(argv[1], "--runs") == 0) runs = std::max(1, std::atoi(argv[2]));
  const auto folder = std::filesystem::temp_directory_path() / ("engine-bench-" + std::to_string(getpid()));
  std::filesystem::create_directories(folder);
  StateKey key{};
  key.fill(0x5a);

  std::printf(
      "engine state file save (%d runs each; medians, flushes to disk included; floor: one write\n"
      "of the same bytes to a new file and its fsync; replace: the same bytes replacing a file\n"
      "crash-safely, through a flushed sibling, a rename and a flush of the folder)\n",
      runs);
  std::printf("%7s %8s %11s %9s %9s %6s %9s %6s %9s %9s %6s %9s %6s\n", "groups", "entries", "file bytes",
              "plain ms", "floor ms", "ratio", "replace", "ratio", "sealed ms", "floor ms", "ratio",
              "replace", "ratio");
  bool ok = true;
  for (int groups : {1, 10, 100}) {
    KeyValueStore store;
    fill(store, groups);
    std::size_t entries = 0;
    (void)store.visit([&](const KeyValueStore::Map& map) { entries = map.size(); });
    const auto path = folder / ("groups-" + std::to_string(groups) + ".mls");
    const auto raw_path = folder / ("raw-" + std::to_string(groups));
    // Alternating them, so that a burst of load elsewhere does not favour one of them.
    std::vector<double> plain, sealed, plain_floor, sealed_floor, plain_replace, sealed_replace;
    std::uintmax_t size = 0;
    std::uintmax_t sealed_size = 0;
    for (int run = 0; run < runs && ok; ++run) {
      const auto p = time_saves(path, store, std::nullopt, 1);
      size = std::filesystem::file_size(path);
      const auto pf = time_raw_writes(raw_path, size, 1);
      plain_replace.push_back(time_raw_replace(raw_path, size));
      const auto s = time_saves(path, store, key, 1);
      sealed_size = std::filesystem::file_size(path);
      const auto sf = time_raw_writes(raw_path, sealed_size, 1);
      sealed_replace.push_back(time_raw_replace(raw_path, sealed_size));
      ok = p.ok && pf.ok && s.ok && sf.ok && plain_replace.back() >= 0 && sealed_replace.back() >= 0;
      plain.push_back(p.median_ms);
      plain_floor.push_back(pf.median_ms);
      sealed.push_back(s.median_ms);
      sealed_floor.push_back(sf.median_ms);
    }
    if (!ok) break;
    const double plain_ms = median(plain), plain_floor_ms = median(plain_floor);
    const double sealed_ms = median(sealed), sealed_floor_ms = median(sealed_floor);
    const double plain_replace_ms = median(plain_replace), sealed_replace_ms = median(sealed_replace);
    std::printf("%7d %8zu %11ju %9.3f %9.3f %5.2fx %9.3f %5.2fx %9.3f %9.3f %5.2fx %9.3f %5.2fx\n", groups,
                entries, static_cast<uintmax_t>(size), plain_ms, plain_floor_ms, plain_ms / plain_floor_ms,
                plain_replace_ms, plain_ms / plain_replace_ms, sealed_ms, sealed_floor_ms,
                sealed_ms / sealed_floor_ms, sealed_replace_ms, sealed_ms / sealed_replace_ms);
  }

  std::printf("\nencrypt + process of a 100-byte message between two engines\n");
  for (const auto& [label, state_key, messages] :
       {std::tuple{"no state file", std::optional<StateKey>(), 2000},
        std::tuple{"sealed state file", std::optional(key), 200}}) {
    const double rate = message_rate(folder, state_key, messages);
    ok = ok && rate > 0;
    std::printf("%-18s %10.0f pairs/s (%d messages)\n", label, rate, messages);
  }
  std::filesystem::remove_all(folder);
  return ok ? 0 : 1;
}
