/*
 * Checks the key schedule where the known-answer vectors do not reach: a joiner starting from
 * joiner_secret reaches the members' epoch, an empty psk_secret acts as the zero secret, both
 * sides of ExternalInit agree, and the exporter separates labels and contexts and bounds its
 * length.
 */
#include "mls/key_schedule/key_schedule.hpp"

#include <gtest/gtest.h>

namespace mls {
namespace {

// Known answers come from the key-schedule vectors (run by mls-vectors); these cases check the paths
// that the vectors do not cover.
TEST(KeyScheduleTest, JoinerDerivesTheSameEpochAsMembers) {
  const Bytes init_secret(32, 1), commit_secret(32, 2), group_context = {0, 1, 2, 3};
  // Passing {} as psk_secret gives the empty case, which the later comparison with an explicit
  // zero_secret() must match.
  const EpochSecrets member = derive_epoch_secrets(init_secret, commit_secret, {}, group_context).value();
  const EpochSecrets joiner =
      derive_epoch_secrets_from_joiner(member.joiner_secret, {}, group_context).value();
  EXPECT_EQ(joiner.epoch_authenticator, member.epoch_authenticator);
  EXPECT_EQ(joiner.init_secret, member.init_secret);
  // an empty psk_secret is the zero secret
  EXPECT_EQ(derive_epoch_secrets(init_secret, commit_secret, zero_secret(), group_context)
                .value()
                .encryption_secret,
            member.encryption_secret);
  // A nonzero psk_secret must change the derived secrets, so the PSK input is not ignored.
  EXPECT_NE(
      derive_epoch_secrets(init_secret, commit_secret, Bytes(32, 9), group_context).value().encryption_secret,
      member.encryption_secret);
}

TEST(KeyScheduleTest, ExternalInitSecretAgreesBetweenJoinerAndMembers) {
  const Bytes external_secret(32, 7);
  const auto keys = external_key_pair(external_secret).value();
  const ExternalInitSecret joiner = make_external_init(keys.public_key).value();
  EXPECT_EQ(open_external_init(external_secret, joiner.kem_output).value(), joiner.init_secret);
  // A different external secret must still decapsulate, since value() is taken, but must yield a
  // different init_secret.
  EXPECT_NE(open_external_init(Bytes(32, 8), joiner.kem_output).value(), joiner.init_secret);
}

TEST(KeyScheduleTest, ExporterSeparatesLabelsContextsAndLengths) {
  const Bytes exporter_secret(32, 3);
  const SecureBytes base = mls_export(exporter_secret, "call key", {}, 32).value();
  EXPECT_NE(mls_export(exporter_secret, "other", {}, 32).value(), base);
  EXPECT_NE(mls_export(exporter_secret, "call key", Bytes{1}, 32).value(), base);
  EXPECT_EQ(mls_export(exporter_secret, "call key", {}, 0).value().size(), 0u);
  // A length of 0 is accepted and gives empty output, while 65536 is refused because it does not
  // fit the 16-bit length of the expand label.
  EXPECT_FALSE(mls_export(exporter_secret, "call key", {}, 65536).ok());
}

}  // namespace
}  // namespace mls
