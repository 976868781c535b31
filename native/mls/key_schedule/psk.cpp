/*
 * Chains the psk_secret, starting from the zero secret: each PSK is extracted under the zero
 * secret, expanded with a PSKLabel carrying its id, index and the total count, and folded into the
 * running secret.
 */
#include "mls/key_schedule/psk.hpp"

#include <limits>

#include "mls/codec/codec.hpp"
#include "mls/crypto/crypto.hpp"
#include "mls/crypto/labelled.hpp"
#include "mls/key_schedule/key_schedule.hpp"

namespace mls {

Result<SecureBytes> derive_psk_secret(std::span<const PskWithSecret> psks) {
  // The count goes into 16-bit PSKLabel fields, so it is checked before the cast to keep it from
  // wrapping.
  if (psks.size() > std::numeric_limits<std::uint16_t>::max()) return Error{"too many pre-shared keys"};
  const auto count = static_cast<std::uint16_t>(psks.size());
  SecureBytes psk_secret = zero_secret();
  for (std::uint16_t index = 0; index < count; ++index) {
    const SecureBytes extracted = crypto::hkdf_extract(zero_secret(), psks[index].psk);
    MLS_ASSIGN(const Bytes label, encode(PSKLabel{psks[index].id, index, count}));
    MLS_ASSIGN(const SecureBytes input, expand_with_label(extracted, "derived psk", label, kSecretLength));
    psk_secret = crypto::hkdf_extract(input, psk_secret);
  }
  return psk_secret;
}

}  // namespace mls
