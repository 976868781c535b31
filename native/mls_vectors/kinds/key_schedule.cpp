// Epoch after epoch from the initial init_secret: the GroupContext, every epoch secret, external_pub and
// one exporter value.
#include "mls/key_schedule/key_schedule.hpp"

#include "mls/codec/group_info.hpp"
#include "mls_vectors/kinds.hpp"

namespace mls::vectors {
namespace {

// init_secret is in-out. It enters as the previous epoch's init_secret and, once every check
// passes, leaves as this epoch's for the next call.
Status check_epoch(const Json& epoch, const GroupContext& group_context, SecureBytes& init_secret) {
  MLS_ASSIGN(auto encoded_context, encode(group_context));
  MLS_ASSIGN(auto expected_context, hex_field(epoch, "group_context"));
  MLS_TRY(expect_bytes("group_context", expected_context, encoded_context));
  MLS_ASSIGN(auto commit_secret, hex_field(epoch, "commit_secret"));
  MLS_ASSIGN(auto psk_secret, hex_field(epoch, "psk_secret"));
  // The secrets are derived from the encoded GroupContext checked above, so a context mismatch is
  // reported before any secret.
  MLS_ASSIGN(auto secrets, derive_epoch_secrets(init_secret, commit_secret, psk_secret, encoded_context));
  const std::pair<const char*, const SecureBytes*> outputs[] = {
      {"joiner_secret", &secrets.joiner_secret},
      {"welcome_secret", &secrets.welcome_secret},
      {"init_secret", &secrets.init_secret},
      {"sender_data_secret", &secrets.sender_data_secret},
      {"encryption_secret", &secrets.encryption_secret},
      {"exporter_secret", &secrets.exporter_secret},
      {"epoch_authenticator", &secrets.epoch_authenticator},
      {"external_secret", &secrets.external_secret},
      {"confirmation_key", &secrets.confirmation_key},
      {"membership_key", &secrets.membership_key},
      {"resumption_psk", &secrets.resumption_psk},
  };
  // Each named secret is compared in table order, and the first mismatch is reported under its
  // name.
  for (const auto& [name, value] : outputs) {
    MLS_ASSIGN(auto expected, hex_field(epoch, name));
    MLS_TRY(expect_bytes(name, expected, *value));
  }
  // The public key derived from external_secret must equal the case's external_pub.
  MLS_ASSIGN(auto external, external_key_pair(secrets.external_secret));
  MLS_ASSIGN(auto external_pub, hex_field(epoch, "external_pub"));
  MLS_TRY(expect_bytes("external_pub", external_pub, external.public_key));

  // One exporter value per epoch, made from that epoch's exporter_secret with the case's label,
  // context and length.
  const Json& exporter = epoch.at("exporter");
  MLS_ASSIGN(auto context, hex_field(exporter, "context"));
  MLS_ASSIGN(auto length, number_field(exporter, "length"));
  MLS_ASSIGN(auto expected_export, hex_field(exporter, "secret"));
  MLS_ASSIGN(auto exported,
             mls_export(secrets.exporter_secret, exporter.at("label").get<std::string>(), context, length));
  MLS_TRY(expect_bytes("exporter", expected_export, exported));

  // Reached only when every check passed, so a failed epoch never advances init_secret.
  init_secret = std::move(secrets.init_secret);
  return {};
}

}  // namespace

Status run_key_schedule(const Json& test_case) {
  MLS_TRY(check_cipher_suite(test_case));
  MLS_ASSIGN(auto group_id, hex_field(test_case, "group_id"));
  MLS_ASSIGN(auto initial_init_secret, hex_field(test_case, "initial_init_secret"));
  SecureBytes init_secret = to_secure(initial_init_secret);
  const Json& epochs = test_case.at("epochs");
  for (std::size_t i = 0; i < epochs.size(); ++i) {
    GroupContext group_context;
    // check_cipher_suite has already run, and the GroupContext is always built with this suite.
    group_context.cipher_suite = CipherSuite::mls_128_dhkemx25519_aes128gcm_sha256_ed25519;
    group_context.group_id = group_id;
    // Epoch numbers follow list positions, so the i-th entry is checked as epoch i.
    group_context.epoch = i;
    MLS_ASSIGN(group_context.tree_hash, hex_field(epochs[i], "tree_hash"));
    MLS_ASSIGN(group_context.confirmed_transcript_hash, hex_field(epochs[i], "confirmed_transcript_hash"));
    auto status = check_epoch(epochs[i], group_context, init_secret);
    // The failure is prefixed with its index. For example, a bad exporter in the third entry reads
    // "epoch 2: " followed by the exporter error.
    if (!status) return Error{"epoch " + std::to_string(i) + ": " + status.error().message};
  }
  return {};
}

}  // namespace mls::vectors
