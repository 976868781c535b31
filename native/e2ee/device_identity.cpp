/*
 * Finds or creates this installation's device id. The credential store is tried first. Only when
 * its entry cannot be opened, read or written does the id move to a private file in the e2ee
 * folder, and the custody is warned. A new id is 16 random bytes from the custody, written as hex.
 * adopt_device_id trims an id supplied from outside and then follows the same order: store first,
 * then file.
 */
#include "e2ee/device_identity.hpp"

#include "platform/files.hpp"

namespace zelquin::e2ee {

namespace {

// Sixteen bytes become a 32-character hex id. A failure of the custody's random source is returned
// as text, so no id is made from unfilled bytes.
Result<std::string, std::string> new_device_id(const Custody& custody) {
  std::uint8_t bytes[16];
  using Made = Result<std::string, std::string>;
  if (auto failed = custody.random(bytes)) return Made::failure("e2ee: random: " + *failed);
  return Made::success(to_hex(bytes));
}

// The error from write_private_file is prefixed with the path, so the warning or error the caller
// sees names the file that could not be written.
Result<void, std::string> write_device_id_file(const std::filesystem::path& path,
                                               std::string_view device_id) {
  if (auto failed = platform::write_private_file(path, device_id)) {
    return "e2ee: write " + path.string() + ": " + *failed;
  }
  return {};
}

// The credential store's part of device_identity: the id, or why the store cannot be used.
Result<DeviceIdentity, std::string> device_id_from_store(const Custody& custody) {
  // Any error from opening the entry is returned as this function's error, which sends
  // device_identity to the file fallback.
  auto opened = custody.credentials->open_entry(kCredentialService, kDeviceIdEntry);
  if (auto* failed = std::get_if<std::string>(&opened)) return *failed;
  auto& entry = std::get<std::unique_ptr<platform::CredentialEntry>>(opened);
  const auto read = entry->read_password();
  using Outcome = platform::PasswordRead::Outcome;
  if (read.outcome == Outcome::failed) return read.text;
  // Only an empty value counts as missing; anything else is returned as stored.
  if (read.outcome == Outcome::found && !read.text.empty()) return DeviceIdentity{read.text, "keystore"};
  // When the id is not found or is empty, a fresh id goes into the store. If storing it fails, the
  // whole store path fails: the id just made is discarded, and device_identity makes another one
  // for the file.
  auto made = new_device_id(custody);
  if (!made) return made.error();
  if (auto failed = entry->write_password(made.value())) return *failed;
  return DeviceIdentity{made.value(), "keystore"};
}

}  // namespace

Result<DeviceIdentity, std::string> device_identity(const Custody& custody) {
  // The store's error text is kept only for the warning. After it, the file path decides the
  // answer on its own.
  auto stored = device_id_from_store(custody);
  if (stored) return std::move(stored).value();
  custody.warn("e2ee: keystore unavailable (" + stored.error() + "); device id falls back to a file");

  auto folder = e2ee_folder(custody);
  if (!folder) return folder.error();
  const auto path = folder.value() / kDeviceIdFile;
  const auto file = platform::read_file(path);
  // A file that is missing, unreadable, not UTF-8, or blank after trimming counts as first use and
  // is overwritten with a new id. A file holding "abc\n" answers "abc".
  if (file.status == platform::FileRead::Status::ok && platform::is_valid_utf8(file.content)) {
    const auto trimmed = platform::trim(file.content);
    if (!trimmed.empty()) return DeviceIdentity{std::string(trimmed), "file"};
  }
  auto made = new_device_id(custody);
  if (!made) return made.error();
  if (auto written = write_device_id_file(path, made.value()); !written) return written.error();
  return DeviceIdentity{made.value(), "file"};
}

Result<void, std::string> adopt_device_id(const Custody& custody, std::string_view device_id) {
  const auto trimmed = platform::trim(device_id);
  // This check comes before the store is opened, so an all-blank id such as "  " reaches neither
  // the store nor the file.
  if (trimmed.empty()) return std::string("e2ee: empty device id");

  auto opened = custody.credentials->open_entry(kCredentialService, kDeviceIdEntry);
  // An open failure and a write failure both land in this one reason, so they share one warning
  // and one fallback. The trimmed id, not the raw argument, is what gets stored.
  std::string reason;
  if (auto* failed = std::get_if<std::string>(&opened)) {
    reason = *failed;
  } else if (auto failed_write =
                 std::get<std::unique_ptr<platform::CredentialEntry>>(opened)->write_password(trimmed)) {
    reason = *failed_write;
  } else {
    return {};
  }
  custody.warn("e2ee: keystore unavailable (" + reason + "); device id goes to a file");
  auto folder = e2ee_folder(custody);
  if (!folder) return folder.error();
  return write_device_id_file(folder.value() / kDeviceIdFile, trimmed);
}

}  // namespace zelquin::e2ee
