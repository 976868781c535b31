// A commit's confirmation tag and the confirmed and interim transcript hashes it leads to.
#include "mls/key_schedule/transcript_hash.hpp"
#include "mls_vectors/kinds.hpp"

namespace mls::vectors {

// Checks that the content is a commit carrying a confirmation tag, and verifies that tag. It then
// derives the confirmed and interim hashes from the interim hash before and the content, and
// compares both.
Status run_transcript_hashes(const Json& test_case) {
  MLS_TRY(check_cipher_suite(test_case));
  MLS_ASSIGN(auto confirmation_key, hex_field(test_case, "confirmation_key"));
  MLS_ASSIGN(auto interim_before, hex_field(test_case, "interim_transcript_hash_before"));
  MLS_ASSIGN(auto confirmed_after, hex_field(test_case, "confirmed_transcript_hash_after"));
  MLS_ASSIGN(auto interim_after, hex_field(test_case, "interim_transcript_hash_after"));
  MLS_ASSIGN(auto content, decode_round_trip<AuthenticatedContent>(test_case, "authenticated_content"));
  if (content.content.content_type() != ContentType::commit || !content.auth.confirmation_tag) {
    return Error{"authenticated_content does not hold a commit"};
  }
  // The tag is verified against the expected confirmed hash before anything is computed, so a bad
  // tag is reported apart from a hash mismatch.
  if (!verify_confirmation_tag(confirmation_key, confirmed_after, *content.auth.confirmation_tag)) {
    return Error{"confirmation tag invalid"};
  }
  MLS_ASSIGN(auto hashes, next_transcript_hashes(interim_before, content));
  MLS_TRY(expect_bytes("confirmed_transcript_hash_after", confirmed_after, hashes.confirmed));
  return expect_bytes("interim_transcript_hash_after", interim_after, hashes.interim);
}

}  // namespace mls::vectors
