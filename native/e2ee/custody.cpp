/*
 * Builds the production Custody, finds or creates the private e2ee folder, and fetches or makes
 * the state key in the credential store. state_key decodes a stored 64-character hex key. When the
 * key is missing or malformed, it makes a new one only if holds_sealed_state finds no file in the
 * folder that needs the key. A new key is returned only after it has been written back. Any
 * trouble ends in no key, with a warning only for a failed read or when sealed files block a
 * replacement.
 */
#include "e2ee/custody.hpp"

#include <iostream>

#include "platform/files.hpp"

namespace zelquin::e2ee {

Custody system_custody() {
  // warn writes each line to standard error and ends it with endl, so every warning is flushed at
  // once.
  return Custody{
      .credentials = platform::secret_service_store(),
      .env = platform::process_env(),
      .random = platform::os_random,
      .warn = [](std::string_view line) { std::cerr << line << std::endl; },
  };
}

Result<std::filesystem::path, std::string> e2ee_folder(const Custody& custody) {
  const auto base = platform::data_dir(custody.env);
  if (!base) return std::string("e2ee: no app data dir");
  auto folder = *base / "e2ee";
  // A set result from create_private_folder is its error text; an empty one means the folder is
  // ready.
  if (auto failed = platform::create_private_folder(folder)) {
    return "e2ee: create " + folder.string() + ": " + *failed;
  }
  return folder;
}

namespace {

std::optional<engine::StateKey> decode_hex_key(std::string_view text) {
  engine::StateKey key;
  // The text needs exactly two hex digits per key byte, so a 32-byte key needs 64 characters. Any
  // other length, or any non-hex character, gives no key.
  if (text.size() != key.size() * 2) return std::nullopt;
  for (std::size_t i = 0; i < key.size(); ++i) {
    const int high = hex_digit_value(text[2 * i]);
    const int low = hex_digit_value(text[2 * i + 1]);
    if (high < 0 || low < 0) return std::nullopt;
    // The high digit comes first: "a7" gives 0xA7.
    key[i] = static_cast<std::uint8_t>(high << 4 | low);
  }
  return key;
}

// True when some file of the folder can only be opened with the state key.
bool holds_sealed_state(const std::filesystem::path& folder) {
  std::error_code error;
  // Listing errors are kept in the error code instead of thrown; any error ends the loop, and the
  // folder then counts as holding no sealed state.
  for (std::filesystem::directory_iterator it(folder, error), end; !error && it != end; it.increment(error)) {
    // The device-id file is skipped, and so is every entry that is not a regular file.
    if (it->path().filename() == kDeviceIdFile || !it->is_regular_file(error)) continue;
    const auto file = platform::read_file(it->path());
    if (file.status != platform::FileRead::Status::ok) continue;
    const engine::BytesView content(reinterpret_cast<const std::uint8_t*>(file.content.data()),
                                    file.content.size());
    // needs_state_key judges from the file's content alone; the first file that needs the key ends
    // the scan.
    if (engine::needs_state_key(content)) return true;
  }
  return false;
}

}  // namespace

std::optional<engine::StateKey> state_key(const Custody& custody, const std::filesystem::path& folder) {
  // When the store cannot open the entry, the variant holds no entry pointer and the answer is no
  // key, with no warning.
  auto opened = custody.credentials->open_entry(kCredentialService, kStateKeyEntry);
  auto* entry = std::get_if<std::unique_ptr<platform::CredentialEntry>>(&opened);
  if (entry == nullptr) return std::nullopt;

  const auto read = (*entry)->read_password();
  using Outcome = platform::PasswordRead::Outcome;
  if (read.outcome == Outcome::failed) {
    custody.warn("e2ee: state key unavailable (" + read.text + "); state file stays plaintext");
    return std::nullopt;
  }
  // A found text of exactly 64 characters is returned as decode_hex_key gives it. Even when the
  // decode yields no key because of a non-hex character, the code does not fall through to make a
  // new key.
  if (read.outcome == Outcome::found && read.text.size() == 64) return decode_hex_key(read.text);

  // Missing or malformed. A new key would leave sealed files unreadable for good if the old one is only
  // out of reach for now, so it is made only while nothing is sealed yet.
  if (holds_sealed_state(folder)) {
    custody.warn(
        "e2ee: state key missing or malformed while sealed state files exist; keeping them unchanged");
    return std::nullopt;
  }
  engine::StateKey key;
  // A truthy answer from the random source means failure, so a failed draw gives no key.
  if (custody.random(key)) return std::nullopt;
  // The new key is returned only after it has been stored, so a key that could not be written is
  // never used to seal a file.
  if ((*entry)->write_password(to_hex(key))) return std::nullopt;
  return key;
}

}  // namespace zelquin::e2ee
