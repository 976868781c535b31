// The psk_secret chained over external PSKs with their ids and nonces.
#include "mls/key_schedule/psk.hpp"
#include "mls_vectors/kinds.hpp"

namespace mls::vectors {

// Builds one external PskWithSecret per entry, in the case's order, each with its own nonce.
// derive_psk_secret chains over this list, so the order of entries changes the result.
Status run_psk_secret(const Json& test_case) {
  MLS_TRY(check_cipher_suite(test_case));
  std::vector<PskWithSecret> psks;
  for (const Json& entry : test_case.at("psks")) {
    PskWithSecret psk;
    MLS_ASSIGN(auto psk_id, hex_field(entry, "psk_id"));
    psk.id.psk = ExternalPsk{std::move(psk_id)};
    MLS_ASSIGN(psk.id.psk_nonce, hex_field(entry, "psk_nonce"));
    MLS_ASSIGN(auto value, hex_field(entry, "psk"));
    psk.psk = to_secure(value);
    psks.push_back(std::move(psk));
  }
  MLS_ASSIGN(auto expected, hex_field(test_case, "psk_secret"));
  MLS_ASSIGN(auto actual, derive_psk_secret(psks));
  return expect_bytes("psk_secret", expected, actual);
}

}  // namespace mls::vectors
