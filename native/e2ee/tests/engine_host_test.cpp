// The host over the real MLS engine: the commands that work end to end today.
#include <gtest/gtest.h>

#include <fstream>

#include "e2ee/commands.hpp"
#include "e2ee/tests/command_outcome.hpp"
#include "e2ee/tests/fake_custody.hpp"
#include "mls/codec/leaf_node.hpp"

namespace zelquin::e2ee {
namespace {

using testing::outcome;

// Runs the command layer end to end: make a credential and key packages, close, then reopen on the
// sealed file and on a fresh one.
TEST(EngineHost, CredentialAndKeyPackagesThroughTheCommandsSurviveARestart) {
  testing::FakeCustody fake;
  const Custody custody = fake.custody();
  EngineHost host;
  ASSERT_EQ(outcome(e2ee_new(host, custody, "acct.db")), "null");

  const auto blob = e2ee_create_credential(host, "alice", "laptop");
  ASSERT_TRUE(blob) << blob.error();
  const auto packages = e2ee_generate_key_packages(host, 2);
  ASSERT_TRUE(packages) << packages.error();
  ASSERT_EQ(packages.value().size(), 2u);
  for (const auto& item : packages.value()) {
    auto bytes = decode_base64(item.get<std::string>());
    ASSERT_TRUE(bytes);
    EXPECT_TRUE(mls::decode<mls::KeyPackage>(bytes.value()));
  }
  // Once a credential exists, a second one under another device name is refused with the engine's
  // error code.
  EXPECT_EQ(outcome(e2ee_create_credential(host, "alice", "phone")),
            "ERR e2ee: zelquin-mls error -1: credential exists for a different identity");
  ASSERT_EQ(outcome(e2ee_free(host)), "null");
  // After e2ee_free the host refuses commands until e2ee_new opens an engine again.
  EXPECT_EQ(outcome(e2ee_generate_key_packages(host, 1)), "ERR e2ee: engine closed");
  std::ifstream file(fake.folder() / "acct.db", std::ios::binary);
  std::string magic(7, '\0');
  file.read(magic.data(), 7);
  // The saved state must start with the sealed marker, so it was written sealed under the state
  // key.
  EXPECT_EQ(magic, engine::kSealedMagic);

  // Reopened on the same (sealed) file: the identity is back.
  ASSERT_EQ(outcome(e2ee_new(host, custody, "acct.db")), "null");
  // The same identity returns the identical blob, which shows the credential came back from the
  // file.
  EXPECT_EQ(outcome(e2ee_create_credential(host, "alice", "laptop")), outcome(blob));
  EXPECT_EQ(e2ee_generate_key_packages(host, 1).value().size(), 1u);

  // A fresh engine on another file has no identity.
  ASSERT_EQ(outcome(e2ee_new(host, custody, "other.db")), "null");
  // other.db starts empty, so key packages fail for lack of a credential.
  EXPECT_EQ(outcome(e2ee_generate_key_packages(host, 1)),
            "ERR e2ee: zelquin-mls error -7: create_credential not called");
  ASSERT_EQ(outcome(e2ee_free(host)), "null");
}

}  // namespace
}  // namespace zelquin::e2ee
