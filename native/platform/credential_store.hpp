#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

namespace zelquin::platform {

// The outcome of reading an entry's password: the text, no such entry, or another error.
struct PasswordRead {
  enum class Outcome { found, no_entry, failed };
  Outcome outcome = Outcome::failed;
  std::string text;  // the password when found, the error's description when failed
};

// One entry of the credential store, named by service and user name.
class CredentialEntry {
 public:
  virtual ~CredentialEntry() = default;
  virtual PasswordRead read_password() = 0;
  // Creates or replaces the password; the error's description on failure.
  virtual std::optional<std::string> write_password(std::string_view password) = 0;
};

// The operating system's store of secrets (here the Secret Service). Every failure is a value so the
// callers' fallbacks can be tested with a store that fails on demand.
class CredentialStore {
 public:
  virtual ~CredentialStore() = default;
  // An entry handle, or the error's description.
  virtual std::variant<std::unique_ptr<CredentialEntry>, std::string> open_entry(std::string_view service,
                                                                                 std::string_view user) = 0;
};

// The Secret Service through libsecret: items carry the attributes "service" and "account" (the entry's
// user name) and go to the default collection.
std::unique_ptr<CredentialStore> secret_service_store();

}  // namespace zelquin::platform
