#pragma once
// The key schedule of RFC 9420 section 8: from the previous epoch's init_secret, the commit_secret, the
// psk_secret and the new epoch's serialized GroupContext to every secret of the new epoch, plus the
// exporter, the external-init secret and the Welcome key.

#include <cstddef>
#include <string_view>

#include "mls/codec/bytes.hpp"
#include "mls/codec/codec.hpp"
#include "mls/crypto/hpke.hpp"

namespace mls {

struct EpochSecrets {
  SecureBytes joiner_secret;
  SecureBytes welcome_secret;
  SecureBytes sender_data_secret;
  SecureBytes encryption_secret;
  SecureBytes exporter_secret;
  SecureBytes epoch_authenticator;
  SecureBytes external_secret;
  SecureBytes confirmation_key;
  SecureBytes membership_key;
  SecureBytes resumption_psk;
  SecureBytes init_secret;  // the next epoch's init_secret
  MLS_FIELDS(joiner_secret, welcome_secret, sender_data_secret, encryption_secret, exporter_secret,
             epoch_authenticator, external_secret, confirmation_key, membership_key, resumption_psk,
             init_secret)
};

// KDF.Nh zero bytes: the commit_secret of a commit without a path and the psk_secret without PSKs.
SecureBytes zero_secret();

// An empty psk_secret stands for the zero secret.
Result<EpochSecrets> derive_epoch_secrets(ByteView init_secret, ByteView commit_secret, ByteView psk_secret,
                                          ByteView group_context);
// For a joiner, who learns the joiner_secret from the Welcome instead of the init and commit secrets.
Result<EpochSecrets> derive_epoch_secrets_from_joiner(ByteView joiner_secret, ByteView psk_secret,
                                                      ByteView group_context);

// MLS-Exporter(label, context, length).
Result<SecureBytes> mls_export(ByteView exporter_secret, std::string_view label, ByteView context,
                               std::size_t length);

// The key pair whose public half is the GroupInfo's external_pub.
Result<hpke::KeyPair> external_key_pair(ByteView external_secret);

// ExternalInit: the joiner sends kem_output and uses init_secret as the previous epoch's init_secret.
struct ExternalInitSecret {
  Bytes kem_output;
  SecureBytes init_secret;
};
Result<ExternalInitSecret> make_external_init(ByteView external_pub);
// The members' side of the same: recovers init_secret from the kem_output of an ExternalInit proposal.
Result<SecureBytes> open_external_init(ByteView external_secret, ByteView kem_output);

// welcome_key and welcome_nonce, which encrypt the GroupInfo inside a Welcome.
struct AeadKey {
  SecureBytes key;
  SecureBytes nonce;
};
Result<AeadKey> welcome_key(ByteView welcome_secret);
// The AEAD key and nonce expanded from `secret` with the labels "key" and "nonce" over `context`.
Result<AeadKey> expand_aead_key(ByteView secret, ByteView context);

}  // namespace mls
