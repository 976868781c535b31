/*
 * Derives an MLS epoch's secrets. A committing member starts from the previous init secret and the
 * commit secret and reaches a joiner secret; a Welcome joiner starts from the joiner secret
 * itself. From there both paths share secrets_from_joiner, which mixes in the PSK secret to get a
 * member secret, then an epoch secret, then each named epoch secret. Helpers also derive exporter
 * output, the external-commit init secret through an HPKE exporter on both sides, and AEAD key and
 * nonce pairs.
 */
#include "mls/key_schedule/key_schedule.hpp"

#include "mls/crypto/crypto.hpp"
#include "mls/crypto/labelled.hpp"

namespace mls {
namespace {

constexpr std::string_view kExternalInitLabel = "MLS 1.0 external init secret";

Result<EpochSecrets> secrets_from_joiner(SecureBytes joiner_secret, ByteView psk_secret,
                                         ByteView group_context) {
  const SecureBytes zeros = zero_secret();
  // With no PSKs the PSK secret is empty, and kSecretLength zero bytes are used in its place.
  const ByteView psk = psk_secret.empty() ? ByteView(zeros) : psk_secret;
  const SecureBytes member_secret = crypto::hkdf_extract(joiner_secret, psk);
  EpochSecrets secrets;
  secrets.joiner_secret = std::move(joiner_secret);
  // The welcome secret comes from the member secret without the group context, so a joiner can
  // derive it and decrypt the GroupInfo before it knows that context.
  MLS_ASSIGN(secrets.welcome_secret, derive_secret(member_secret, "welcome"));
  MLS_ASSIGN(const SecureBytes epoch_secret,
             expand_with_label(member_secret, "epoch", group_context, kSecretLength));
  struct Derived {
    SecureBytes EpochSecrets::*field;
    std::string_view label;
  };
  // Each named secret is derived from the epoch secret with its own label; adding a secret takes a
  // new EpochSecrets field and a row here.
  static constexpr Derived kDerived[] = {
      {&EpochSecrets::sender_data_secret, "sender data"},
      {&EpochSecrets::encryption_secret, "encryption"},
      {&EpochSecrets::exporter_secret, "exporter"},
      {&EpochSecrets::epoch_authenticator, "authentication"},
      {&EpochSecrets::external_secret, "external"},
      {&EpochSecrets::confirmation_key, "confirm"},
      {&EpochSecrets::membership_key, "membership"},
      {&EpochSecrets::resumption_psk, "resumption"},
      {&EpochSecrets::init_secret, "init"},
  };
  for (const Derived& derived : kDerived) {
    MLS_ASSIGN(secrets.*derived.field, derive_secret(epoch_secret, derived.label));
  }
  return secrets;
}

}  // namespace

SecureBytes zero_secret() { return SecureBytes(kSecretLength, 0); }

Result<EpochSecrets> derive_epoch_secrets(ByteView init_secret, ByteView commit_secret, ByteView psk_secret,
                                          ByteView group_context) {
  const SecureBytes extracted = crypto::hkdf_extract(init_secret, commit_secret);
  MLS_ASSIGN(SecureBytes joiner_secret, expand_with_label(extracted, "joiner", group_context, kSecretLength));
  return secrets_from_joiner(std::move(joiner_secret), psk_secret, group_context);
}

Result<EpochSecrets> derive_epoch_secrets_from_joiner(ByteView joiner_secret, ByteView psk_secret,
                                                      ByteView group_context) {
  return secrets_from_joiner(to_secure(joiner_secret), psk_secret, group_context);
}

Result<SecureBytes> mls_export(ByteView exporter_secret, std::string_view label, ByteView context,
                               std::size_t length) {
  MLS_ASSIGN(const SecureBytes labelled_secret, derive_secret(exporter_secret, label));
  // The context is hashed first, so a context of any length enters the expansion as a fixed-size
  // SHA-256 digest.
  return expand_with_label(labelled_secret, "exported", crypto::sha256(context), length);
}

Result<hpke::KeyPair> external_key_pair(ByteView external_secret) {
  return hpke::derive_key_pair(external_secret);
}

Result<ExternalInitSecret> make_external_init(ByteView external_pub) {
  // The sender encapsulates to the group's external public key with empty info; the enc it
  // produces is the kem_output the members later open.
  MLS_ASSIGN(hpke::SenderContext sender, hpke::setup_base_sender(external_pub, {}));
  MLS_ASSIGN(SecureBytes init_secret, sender.context.export_secret(view(kExternalInitLabel), kSecretLength));
  return ExternalInitSecret{std::move(sender.enc), std::move(init_secret)};
}

Result<SecureBytes> open_external_init(ByteView external_secret, ByteView kem_output) {
  // Members regenerate the same key pair from the external secret, then export with the same label
  // and length, so both sides reach the same init secret.
  MLS_ASSIGN(const hpke::KeyPair keys, external_key_pair(external_secret));
  MLS_ASSIGN(const hpke::Context context, hpke::setup_base_receiver(kem_output, keys.private_key, {}));
  return context.export_secret(view(kExternalInitLabel), kSecretLength);
}

// The welcome secret is expanded with an empty context into the key and nonce that protect the
// Welcome's encrypted GroupInfo.
Result<AeadKey> welcome_key(ByteView welcome_secret) { return expand_aead_key(welcome_secret, {}); }

Result<AeadKey> expand_aead_key(ByteView secret, ByteView context) {
  AeadKey out;
  MLS_ASSIGN(out.key, expand_with_label(secret, "key", context, kAeadKeyLength));
  MLS_ASSIGN(out.nonce, expand_with_label(secret, "nonce", context, kAeadNonceLength));
  return out;
}

}  // namespace mls
