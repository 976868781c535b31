/*
 * Provides test doubles for a Custody: an in-memory credential store whose open, read and write
 * can each be forced to fail, and a FakeCustody. FakeCustody owns a unique temporary root, points
 * XDG_DATA_HOME at it and collects warnings. custody() builds callbacks that capture this, so the
 * FakeCustody must outlive every Custody it hands out. The store is shared by pointer, so tests
 * see every write made through it.
 */
#pragma once

#include <filesystem>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "e2ee/custody.hpp"

namespace zelquin::e2ee::testing {

// A credential store held in memory, each operation able to fail on demand.
class FakeCredentialStore final : public platform::CredentialStore {
 public:
  std::map<std::string, std::string> passwords;  // by user name (the service is checked)
  std::optional<std::string> open_error, read_error, write_error;
  // Counts successful writes only; a failing write returns before counting.
  int writes = 0;

  std::variant<std::unique_ptr<platform::CredentialEntry>, std::string> open_entry(
      std::string_view service, std::string_view user) override {
    // Any service other than the app's is refused, so a wrong service name shows up as an error.
    if (service != "im.zelquin.desktop") return std::string("unexpected service");
    if (open_error) return *open_error;
    return std::make_unique<Entry>(*this, std::string(user));
  }

 private:
  class Entry final : public platform::CredentialEntry {
   public:
    Entry(FakeCredentialStore& store, std::string user) : store_(store), user_(std::move(user)) {}
    platform::PasswordRead read_password() override {
      using Outcome = platform::PasswordRead::Outcome;
      // A read error wins over stored data; a missing user is reported as no_entry, distinct from
      // failure.
      if (store_.read_error) return {Outcome::failed, *store_.read_error};
      auto it = store_.passwords.find(user_);
      if (it == store_.passwords.end()) return {Outcome::no_entry, {}};
      return {Outcome::found, it->second};
    }
    std::optional<std::string> write_password(std::string_view password) override {
      if (store_.write_error) return store_.write_error;
      ++store_.writes;
      store_.passwords[user_] = std::string(password);
      return std::nullopt;
    }

   private:
    FakeCredentialStore& store_;
    std::string user_;
  };
};

// A custody over a fresh data folder, the fake store, a random source that can fail and collected
// warnings.
struct FakeCustody {
  // A random suffix gives each fixture its own folder; the destructor removes it.
  std::filesystem::path root =
      std::filesystem::temp_directory_path() / ("e2ee-test-" + std::to_string(std::random_device{}()));
  std::shared_ptr<FakeCredentialStore> store = std::make_shared<FakeCredentialStore>();
  std::map<std::string, std::string> env{{"XDG_DATA_HOME", root.string()}};
  std::optional<std::string> random_error;
  std::vector<std::string> warnings;

  ~FakeCustody() { std::filesystem::remove_all(root); }

  // The default folder, with no profile, that the code under test is expected to use under
  // XDG_DATA_HOME.
  std::filesystem::path folder() const { return root / "im.zelquin.desktop" / "e2ee"; }

  Custody custody() {
    return Custody{
        .credentials = store,
        .env = [this](const char* name) -> std::optional<std::string> {
          auto it = env.find(name);
          if (it == env.end()) return std::nullopt;
          return it->second;
        },
        .random = [this](std::span<std::uint8_t> out) -> std::optional<std::string> {
          // With random_error set, no bytes are produced and the text is returned as the failure.
          if (random_error) return random_error;
          return platform::os_random(out);
        },
        .warn = [this](std::string_view line) { warnings.emplace_back(line); },
    };
  }
};

}  // namespace zelquin::e2ee::testing
