// Welcome: opened with the key package's init key, the GroupInfo signed by the given key, and its
// confirmation tag matching the key schedule the joiner derives.
#include "mls/codec/mls_message.hpp"
#include "mls/group/group.hpp"
#include "mls/key_schedule/transcript_hash.hpp"
#include "mls_vectors/kinds.hpp"
#include "mls_vectors/kinds/joining.hpp"

namespace mls::vectors {

// Runs one Welcome case, stopping at the first failure and returning its Error. The joiner's key
// package is validated first. open_welcome then decrypts the Welcome, asking the lookup for a
// bundle. Last, the GroupInfo's signature is checked and then its confirmation tag.
Status run_welcome(const Json& test_case) {
  MLS_TRY(check_cipher_suite(test_case));
  MLS_ASSIGN(auto joining, join_messages(test_case));
  MLS_ASSIGN(auto init_private_key, hex_field(test_case, "init_priv"));
  MLS_ASSIGN(auto signer_public_key, hex_field(test_case, "signer_pub"));
  MLS_TRY(validate_key_package(joining.key_package));

  // The bundle, holding the test case's init private key, is offered only when the requested
  // reference equals the test case's key package reference. Any other reference gets nullopt.
  auto lookup = [&](ByteView wanted) -> std::optional<KeyPackageBundle> {
    if (to_bytes(wanted) != joining.key_package_ref) return std::nullopt;
    return KeyPackageBundle{joining.key_package, to_secure(init_private_key), {}};
  };
  MLS_ASSIGN(auto opened, open_welcome(joining.welcome, lookup));
  if (!verify_group_info_signature(opened.group_info, signer_public_key))
    return Error{"the GroupInfo's signature does not verify"};
  const auto& context = opened.group_info.group_context;
  MLS_ASSIGN(auto encoded_context, encode(context));
  // The confirmation key comes from the joiner secret, the PSK secret and the encoded group
  // context. The tag check therefore passes only if all three agree with what the sender used.
  MLS_ASSIGN(auto secrets, derive_epoch_secrets_from_joiner(opened.secrets.joiner_secret, opened.psk_secret,
                                                            encoded_context));
  if (!verify_confirmation_tag(secrets.confirmation_key, context.confirmed_transcript_hash,
                               opened.group_info.confirmation_tag))
    return Error{"the GroupInfo's confirmation tag does not match"};
  return {};
}

}  // namespace mls::vectors
