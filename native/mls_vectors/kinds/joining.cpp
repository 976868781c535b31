/*
 * Reads what the joining kinds start from. It decodes the case's key package and Welcome, each of
 * which must round-trip through decode_round_trip. It checks that each MLSMessage holds the
 * expected body, then computes the key package reference from the decoded key package.
 */
#include "mls_vectors/kinds/joining.hpp"

#include "mls/codec/mls_message.hpp"
#include "mls/group/key_package.hpp"

namespace mls::vectors {

Result<JoinMessages> join_messages(const Json& test_case) {
  MLS_ASSIGN(auto key_package_message, decode_round_trip<MLSMessage>(test_case, "key_package"));
  MLS_ASSIGN(auto welcome_message, decode_round_trip<MLSMessage>(test_case, "welcome"));
  const auto* key_package = key_package_message.message.get_if<KeyPackage>();
  const auto* welcome = welcome_message.message.get_if<Welcome>();
  // Both bodies are checked before any is used, so a case with the two messages swapped fails here
  // instead of later.
  if (key_package == nullptr || welcome == nullptr) return Error{"expected a key package and a Welcome"};
  MLS_ASSIGN(auto ref, key_package_ref(*key_package));
  return JoinMessages{*key_package, *welcome, std::move(ref)};
}

}  // namespace mls::vectors
