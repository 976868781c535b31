#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/hex.hpp"
#include "base/result.hpp"
#include "engine/state_file.hpp"
#include "platform/credential_store.hpp"
#include "platform/paths.hpp"
#include "platform/random.hpp"

namespace zelquin::e2ee {

// Everything the device identity and the state key rely on outside the process, injected so tests can
// make each part fail: the credential store, the environment (which selects the data folder), the random
// source and the warning lines on standard error.
struct Custody {
  std::shared_ptr<platform::CredentialStore> credentials;
  platform::EnvReader env;
  platform::RandomSource random;
  std::function<void(std::string_view line)> warn;
};

// The Secret Service, the process environment, the OS random source and standard error.
Custody system_custody();

inline constexpr std::string_view kCredentialService = "im.zelquin.desktop";
inline constexpr std::string_view kDeviceIdEntry = "e2ee-device-id";
inline constexpr std::string_view kStateKeyEntry = "e2ee-state-key";
inline constexpr std::string_view kDeviceIdFile = "device-id";

// The "e2ee" folder of the profile folder, else of the application-local data folder; created with its
// missing parents and kept accessible to its owner only. Errors: "e2ee: no app data dir",
// "e2ee: create {dir}: {error}".
Result<std::filesystem::path, std::string> e2ee_folder(const Custody& custody);

// The 32-byte key that seals the engine's state files, created in the credential store on first use.
// Never fails: any trouble means no key (the state files stay plain). A missing or malformed stored key
// is only replaced while no sealed state file lies in `folder`; otherwise both are kept and a warning
// says why.
std::optional<engine::StateKey> state_key(const Custody& custody, const std::filesystem::path& folder);

}  // namespace zelquin::e2ee
