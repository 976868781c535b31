/*
 * Tests drive device_identity, adopt_device_id and state_key against a FakeCustody, whose
 * in-memory credential store, random source and environment can each be made to fail. When the
 * store works, the device id is expected in the keystore entry "e2ee-device-id". Otherwise it goes
 * to a device-id file with mode 0600 inside a 0700 folder, with one warning per fallback. The
 * state key lives in "e2ee-state-key" as 64 hex characters. A failing store yields no key, and
 * sealed state files on disk stop a missing or malformed key from being replaced.
 */
#include "e2ee/device_identity.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <regex>

#include "e2ee/tests/fake_custody.hpp"
#include "platform/files.hpp"

namespace zelquin::e2ee {
namespace {

namespace fs = std::filesystem;
using testing::FakeCustody;

// Shape of every freshly made device id: exactly 32 lowercase hex characters.
const std::regex kGeneratedId("[0-9a-f]{32}");
// The single warning each store failure in the fallback tests must produce; the parenthesised part
// is the error text injected into the fake store.
const char kFallbackWarning[] = "e2ee: keystore unavailable (keyring locked); device id falls back to a file";

// Reads the whole file as raw bytes; a missing file gives an empty string because the stream just
// fails.
std::string read_text(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Creates the parent folders first, so tests can plant files before the code under test has made
// its folder.
void write_text(const fs::path& path, std::string_view text) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << text;
}

// Keeps only the permission bits; a failed stat records a test failure and returns 0 from the
// zeroed struct.
unsigned mode_of(const fs::path& path) {
  struct stat info {};
  EXPECT_EQ(::stat(path.c_str(), &info), 0) << path;
  return info.st_mode & 0777;
}

// Two calls but one store write show that the second call reads the stored id instead of
// generating one; no device-id file and no warnings show the file path was never taken.
TEST(DeviceIdentityTest, WorkingStoreMakesTheIdOnceAndKeepsIt) {
  FakeCustody fake;
  auto first = device_identity(fake.custody());
  ASSERT_TRUE(first) << first.error();
  EXPECT_TRUE(std::regex_match(first.value().device_id, kGeneratedId)) << first.value().device_id;
  EXPECT_EQ(first.value().custody, "keystore");
  EXPECT_EQ(fake.store->passwords.at("e2ee-device-id"), first.value().device_id);
  EXPECT_EQ(device_identity(fake.custody()).value(), first.value());
  EXPECT_EQ(fake.store->writes, 1);
  EXPECT_FALSE(fs::exists(fake.folder() / "device-id"));
  EXPECT_TRUE(fake.warnings.empty());
}

// Only an empty stored value counts as absent: a blank value is returned untrimmed, while an empty
// one is overwritten with a new id.
TEST(DeviceIdentityTest, StoredValueIsReturnedAsIsUnlessEmpty) {
  FakeCustody fake;
  fake.store->passwords["e2ee-device-id"] = "  ";
  EXPECT_EQ(device_identity(fake.custody()).value(), (DeviceIdentity{"  ", "keystore"}));
  fake.store->passwords["e2ee-device-id"] = "";
  auto made = device_identity(fake.custody());
  EXPECT_TRUE(std::regex_match(made.value().device_id, kGeneratedId));
  EXPECT_EQ(fake.store->passwords["e2ee-device-id"], made.value().device_id);
}

// Open, read and write failures each end in the file fallback with the same single warning, file
// mode 0600 and folder mode 0700.
TEST(DeviceIdentityTest, EveryStoreFailureFallsBackToTheFileWithAWarning) {
  struct Failure {
    const char* name;
    void (*inject)(testing::FakeCredentialStore&);
  };
  const Failure failures[] = {
      {"open", [](testing::FakeCredentialStore& s) { s.open_error = "keyring locked"; }},
      {"read", [](testing::FakeCredentialStore& s) { s.read_error = "keyring locked"; }},
      {"write", [](testing::FakeCredentialStore& s) { s.write_error = "keyring locked"; }},
  };
  for (const auto& failure : failures) {
    FakeCustody fake;
    // Each pass uses a fresh FakeCustody, so its temporary root and store start empty.
    failure.inject(*fake.store);
    auto first = device_identity(fake.custody());
    ASSERT_TRUE(first) << failure.name << ": " << first.error();
    EXPECT_EQ(first.value().custody, "file") << failure.name;
    EXPECT_TRUE(std::regex_match(first.value().device_id, kGeneratedId));
    EXPECT_EQ(fake.warnings, std::vector<std::string>{kFallbackWarning}) << failure.name;
    const auto file = fake.folder() / "device-id";
    EXPECT_EQ(read_text(file), first.value().device_id);
    EXPECT_EQ(mode_of(file), 0600u);
    EXPECT_EQ(mode_of(fake.folder()), 0700u);

    // The next call reads the file back, white space around it ignored.
    write_text(file, "\n  " + first.value().device_id + " \t\n");
    EXPECT_EQ(device_identity(fake.custody()).value(), (DeviceIdentity{first.value().device_id, "file"}));
  }
}

TEST(DeviceIdentityTest, BlankOrUnreadableFileIsReplaced) {
  // A whitespace-only file and the two raw bytes given here are both treated as holding no id, and
  // the generated id overwrites the file.
  for (const std::string& content : {std::string(" \n\t "), std::string("\xff\xfe", 2)}) {
    FakeCustody fake;
    fake.store->open_error = "keyring locked";
    write_text(fake.folder() / "device-id", content);
    auto made = device_identity(fake.custody());
    ASSERT_TRUE(made);
    EXPECT_TRUE(std::regex_match(made.value().device_id, kGeneratedId));
    EXPECT_EQ(read_text(fake.folder() / "device-id"), made.value().device_id);
  }
}

// Each case sits in its own scope, so every one gets a fresh custody and temporary root.
TEST(DeviceIdentityTest, FileFallbackErrors) {
  {
    FakeCustody fake;  // the random source fails in the store path and again in the file path
    // The random failure first breaks the keystore attempt, so its text becomes the warning's
    // reason; the file attempt then fails with the same text as the result.
    fake.random_error = "no entropy";
    auto failed = device_identity(fake.custody());
    EXPECT_EQ(failed.error(), "e2ee: random: no entropy");
    EXPECT_EQ(fake.warnings,
              std::vector<std::string>{
                  "e2ee: keystore unavailable (e2ee: random: no entropy); device id falls back to a file"});
  }
  {
    FakeCustody fake;
    fake.store->open_error = "keyring locked";
    // With XDG_DATA_HOME gone, the fake environment offers no data folder to fall back to.
    fake.env.clear();
    EXPECT_EQ(device_identity(fake.custody()).error(), "e2ee: no app data dir");
  }
  {
    FakeCustody fake;
    fake.store->open_error = "keyring locked";
    // A regular file where the app folder belongs makes creating the e2ee folder fail with the
    // system's error text.
    write_text(fake.root / "im.zelquin.desktop", "a file where the folder belongs");
    EXPECT_EQ(device_identity(fake.custody()).error(),
              "e2ee: create " + fake.folder().string() + ": Not a directory");
  }
  {
    FakeCustody fake;
    fake.store->open_error = "keyring locked";
    // A directory named device-id makes writing the id file fail.
    fs::create_directories(fake.folder() / "device-id");
    EXPECT_EQ(device_identity(fake.custody()).error(),
              "e2ee: write " + (fake.folder() / "device-id").string() + ": Is a directory");
  }
}

// The profile value is trimmed: " work " selects profile-work inside the app folder instead of the
// default e2ee folder.
TEST(DeviceIdentityTest, ProfileSelectsItsOwnFolder) {
  FakeCustody fake;
  fake.store->open_error = "keyring locked";
  fake.env["ZELQUIN_PROFILE"] = " work ";
  ASSERT_TRUE(device_identity(fake.custody()));
  EXPECT_TRUE(fs::exists(fake.root / "im.zelquin.desktop" / "profile-work" / "e2ee" / "device-id"));
}

// Adopting trims the id and writes it to the keystore only; later device_identity calls return it,
// and a blank id is refused without a warning.
TEST(DeviceIdentityTest, AdoptStoresTheTrimmedId) {
  FakeCustody fake;
  write_text(fake.folder() / "device-id", "old-file-id");
  ASSERT_TRUE(adopt_device_id(fake.custody(), "  server-id \n"));
  EXPECT_EQ(fake.store->passwords.at("e2ee-device-id"), "server-id");
  EXPECT_EQ(read_text(fake.folder() / "device-id"), "old-file-id");  // untouched
  EXPECT_EQ(device_identity(fake.custody()).value(), (DeviceIdentity{"server-id", "keystore"}));
  EXPECT_EQ(adopt_device_id(fake.custody(), " \t ").error(), "e2ee: empty device id");
  EXPECT_TRUE(fake.warnings.empty());
}

// Whether the store fails at open or at write, the adopted id goes to the file with mode 0600, and
// the warning is worded for adoption rather than fallback.
TEST(DeviceIdentityTest, AdoptFallsBackToTheFile) {
  for (bool fail_open : {true, false}) {
    FakeCustody fake;
    (fail_open ? fake.store->open_error : fake.store->write_error) = "keyring locked";
    ASSERT_TRUE(adopt_device_id(fake.custody(), " server-id "));
    EXPECT_EQ(fake.warnings, std::vector<std::string>{
                                 "e2ee: keystore unavailable (keyring locked); device id goes to a file"});
    EXPECT_EQ(read_text(fake.folder() / "device-id"), "server-id");
    EXPECT_EQ(mode_of(fake.folder() / "device-id"), 0600u);
  }
}

// Fixture that resolves the e2ee folder through the same custody before asking for the state key;
// stored() reaches the keystore entry directly and creates it empty if absent.
class StateKeyTest : public ::testing::Test {
 protected:
  std::optional<engine::StateKey> key() {
    auto folder = e2ee_folder(fake_.custody());
    EXPECT_TRUE(folder);
    return state_key(fake_.custody(), folder.value());
  }
  std::string& stored() { return fake_.store->passwords["e2ee-state-key"]; }

  FakeCustody fake_;
};

// Two calls and one write show the key is generated once, stored as hex, then read back.
TEST_F(StateKeyTest, MadeOnFirstUseThenReused) {
  const auto first = key();
  ASSERT_TRUE(first);
  EXPECT_EQ(stored(), to_hex(*first));
  EXPECT_EQ(key(), first);
  EXPECT_EQ(fake_.store->writes, 1);
}

// Uppercase hex is accepted and comes back lowercase through to_hex; non-hex of the right length
// gives no key and keeps the value, and any other length is replaced.
TEST_F(StateKeyTest, StoredValueRules) {
  const std::string hex = "00112233445566778899AABBCCDDEEFF00112233445566778899aabbccddeeff";
  stored() = hex;
  const auto upper = key();
  ASSERT_TRUE(upper);
  EXPECT_EQ(to_hex(*upper), "00112233445566778899aabbccddeeff00112233445566778899aabbccddeeff");

  // 64 characters that are not hexadecimal: no key, and the value stays.
  stored() = std::string(63, 'a') + "g";
  EXPECT_EQ(key(), std::nullopt);
  EXPECT_EQ(stored(), std::string(63, 'a') + "g");

  // Any other length is replaced by a new key.
  stored() = std::string(63, 'a');
  const auto replaced = key();
  ASSERT_TRUE(replaced);
  EXPECT_EQ(stored(), to_hex(*replaced));
  EXPECT_TRUE(fake_.warnings.empty());
}

// Open, write and random failures give no key silently; only a read failure warns, and no case
// writes to the store.
TEST_F(StateKeyTest, StoreFailuresMeanNoKey) {
  fake_.store->open_error = "no keyring";
  EXPECT_EQ(key(), std::nullopt);
  EXPECT_TRUE(fake_.warnings.empty());
  fake_.store->open_error.reset();

  fake_.store->write_error = "read only";
  EXPECT_EQ(key(), std::nullopt);
  fake_.store->write_error.reset();

  fake_.random_error = "no entropy";
  EXPECT_EQ(key(), std::nullopt);
  fake_.random_error.reset();
  EXPECT_TRUE(fake_.warnings.empty());

  fake_.store->read_error = "keyring locked";
  EXPECT_EQ(key(), std::nullopt);
  EXPECT_EQ(fake_.warnings, std::vector<std::string>{
                                "e2ee: state key unavailable (keyring locked); state file stays plaintext"});
  EXPECT_EQ(fake_.store->writes, 0);
}

TEST_F(StateKeyTest, SealedFilesKeepAMissingOrMalformedKeyFromBeingReplaced) {
  // A sealed state file from an earlier key; a plain one beside it does not matter.
  engine::KeyValueStore store;
  const engine::StateKey old_key{};
  ASSERT_TRUE(engine::save_state(fake_.folder() / "plain.db", store, std::nullopt));
  // acct.db is sealed with an earlier key and plain.db is not; from here a missing entry and a
  // malformed one each give no key, no write and one warning per call.
  ASSERT_TRUE(engine::save_state(fake_.folder() / "acct.db", store, old_key));

  EXPECT_EQ(key(), std::nullopt);  // no entry
  stored() = "abc";                // malformed
  EXPECT_EQ(key(), std::nullopt);
  EXPECT_EQ(stored(), "abc");
  EXPECT_EQ(fake_.store->writes, 0);
  ASSERT_EQ(fake_.warnings.size(), 2u);
  EXPECT_EQ(fake_.warnings[0],
            "e2ee: state key missing or malformed while sealed state files exist; keeping them unchanged");

  // Only plain files: a new key is made.
  fs::remove(fake_.folder() / "acct.db");
  // With the sealed file removed, the malformed "abc" entry is replaced by a new key.
  EXPECT_TRUE(key());
}

}  // namespace
}  // namespace zelquin::e2ee
