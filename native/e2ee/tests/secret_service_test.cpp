// Device identity and the state key against a real Secret Service (run by with_secret_service.sh), and
// against none at all: the warning lines then reach standard error.

#include <gtest/gtest.h>

#include <cstdio>
#include <random>
#include <regex>

#include "e2ee/commands.hpp"
#include "e2ee/custody.hpp"
#include "e2ee/device_identity.hpp"

namespace zelquin::e2ee {
namespace {

namespace fs = std::filesystem;

// An independent client of the same store, to see what really landed there.
std::string secret_tool(const std::string& arguments, const std::string& input = "") {
  // printf %s passes the input with no trailing newline, so the stored secret is exactly the
  // input.
  const std::string command = "printf %s '" + input + "' | secret-tool " + arguments;
  FILE* pipe = ::popen(command.c_str(), "r");
  std::string output;
  char buffer[256];
  while (std::size_t got = std::fread(buffer, 1, sizeof buffer, pipe)) output.append(buffer, got);
  ::pclose(pipe);
  // Output is returned untouched; the lookups below compare it with ids that have no trailing
  // newline.
  return output;
}

// Reads one entry of the app's service, keyed by account name, the way device_identity and
// state_key store it.
std::string lookup(std::string_view entry) {
  return secret_tool("lookup service im.zelquin.desktop account " + std::string(entry));
}

class RealStoreTest : public ::testing::Test {
 protected:
  // Only XDG_DATA_HOME is overridden, to the fixture's own root; the credential store and the
  // stderr warnings stay those of system_custody.
  RealStoreTest() {
    custody_ = system_custody();
    custody_.env = [this](const char* name) -> std::optional<std::string> {
      if (std::string_view(name) == "XDG_DATA_HOME") return root_.string();
      return std::nullopt;
    };
  }
  ~RealStoreTest() override { fs::remove_all(root_); }

  fs::path root_ =
      fs::temp_directory_path() / ("secret-service-test-" + std::to_string(std::random_device{}()));
  Custody custody_;
};

using SecretServiceTest = RealStoreTest;
using NoSecretServiceTest = RealStoreTest;

// Captured stderr must stay empty, so with a working keyring neither the lookup nor the adoption
// warns.
TEST_F(SecretServiceTest, DeviceIdLivesInTheKeyring) {
  ::testing::internal::CaptureStderr();
  auto first = device_identity(custody_);
  ASSERT_TRUE(first) << first.error();
  EXPECT_TRUE(std::regex_match(first.value().device_id, std::regex("[0-9a-f]{32}")));
  EXPECT_EQ(first.value().custody, "keystore");
  EXPECT_EQ(lookup("e2ee-device-id"), first.value().device_id);
  EXPECT_EQ(device_identity(custody_).value(), first.value());
  EXPECT_FALSE(fs::exists(root_ / "im.zelquin.desktop" / "e2ee" / "device-id"));

  ASSERT_TRUE(adopt_device_id(custody_, "  server-id  "));
  EXPECT_EQ(lookup("e2ee-device-id"), "server-id");
  // The JSON command reports the adopted id under deviceId with custody keystore.
  EXPECT_EQ(e2ee_device_identity(custody_).value().dump(),
            R"({"deviceId":"server-id","custody":"keystore"})");
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
}

TEST_F(SecretServiceTest, StateKeyIsMadeOnceAndSealsAcrossRestart) {
  auto folder = e2ee_folder(custody_);
  ASSERT_TRUE(folder);
  const auto key = state_key(custody_, folder.value());
  ASSERT_TRUE(key);
  EXPECT_EQ(lookup("e2ee-state-key"), to_hex(*key));

  engine::KeyValueStore store;
  store.write(engine::to_bytes("k"), engine::to_bytes("v"));
  ASSERT_TRUE(engine::save_state(folder.value() / "acct.db", store, key));

  // A later start finds the same key and opens the sealed file.
  const auto again = state_key(system_custody(), folder.value());
  ASSERT_EQ(again, key);
  engine::KeyValueStore reopened;
  ASSERT_TRUE(engine::load_state(folder.value() / "acct.db", reopened, again));
  EXPECT_EQ(reopened.read(engine::to_bytes("k")), engine::to_bytes("v"));

  // A damaged stored key is kept while a sealed file depends on it.
  secret_tool("store --label=damaged service im.zelquin.desktop account e2ee-state-key", "abc");
  ::testing::internal::CaptureStderr();
  // The malformed value is kept while acct.db is sealed, and the warning reaches stderr ending in
  // a newline.
  EXPECT_EQ(state_key(custody_, folder.value()), std::nullopt);
  EXPECT_EQ(::testing::internal::GetCapturedStderr(),
            "e2ee: state key missing or malformed while sealed state files exist; keeping them unchanged\n");
  EXPECT_EQ(lookup("e2ee-state-key"), "abc");
}

// Without a Secret Service the keystore's error text varies, so only the shape of each warning is
// matched.
TEST_F(NoSecretServiceTest, WarningsGoToStandardErrorAndTheIdToAFile) {
  ::testing::internal::CaptureStderr();
  auto identity = device_identity(custody_);
  const auto warnings = ::testing::internal::GetCapturedStderr();
  ASSERT_TRUE(identity) << identity.error();
  EXPECT_EQ(identity.value().custody, "file");
  EXPECT_TRUE(
      std::regex_match(warnings, std::regex("e2ee: keystore unavailable \\(.+\\); device id falls back to "
                                            "a file\n")))
      << warnings;

  auto folder = e2ee_folder(custody_);
  ASSERT_TRUE(folder);
  ::testing::internal::CaptureStderr();
  // The state key is also unavailable, with the plaintext warning on stderr.
  EXPECT_EQ(state_key(custody_, folder.value()), std::nullopt);
  const auto key_warning = ::testing::internal::GetCapturedStderr();
  EXPECT_TRUE(std::regex_match(
      key_warning, std::regex("e2ee: state key unavailable \\(.+\\); state file stays plaintext\n")))
      << key_warning;
}

}  // namespace
}  // namespace zelquin::e2ee
