// Every structure decodes from its vector and encodes back to the same bytes.
#include "mls/codec/mls_message.hpp"
#include "mls_vectors/kinds.hpp"

namespace mls::vectors {
namespace {

// Decodes the key through a decode and re-encode round trip, then checks the wire format. When
// content_type is given, it also checks the content type of the PublicMessage inside.
Status check_message(const Json& test_case, const std::string& key, WireFormat wire_format,
                     std::optional<ContentType> content_type = std::nullopt) {
  MLS_ASSIGN(auto message, decode_round_trip<MLSMessage>(test_case, key));
  if (message.wire_format() != wire_format) return Error{key + ": wrong wire format"};
  if (content_type) {
    // Callers pass a content type only together with WireFormat::mls_public_message, and the wire
    // format test above has already passed, so the message here holds a PublicMessage.
    const auto* public_message = message.message.get_if<PublicMessage>();
    if (public_message->content.content_type() != *content_type) return Error{key + ": wrong content type"};
  }
  return {};
}

// Only checks the round trip for a bare structure. The decoded value is dropped, and just its
// error is passed on.
template <class T>
Status check(const Json& test_case, const std::string& key) {
  auto value = decode_round_trip<T>(test_case, key);
  if (!value) return value.error();
  return {};
}

}  // namespace

// Checks each key in turn and returns the first failure. private_message gets only a wire format
// check, with no content type.
Status run_messages(const Json& test_case) {
  MLS_TRY(check_message(test_case, "mls_welcome", WireFormat::mls_welcome));
  MLS_TRY(check_message(test_case, "mls_group_info", WireFormat::mls_group_info));
  MLS_TRY(check_message(test_case, "mls_key_package", WireFormat::mls_key_package));
  MLS_TRY(check<RatchetTreeNodes>(test_case, "ratchet_tree"));
  MLS_TRY(check<GroupSecrets>(test_case, "group_secrets"));
  MLS_TRY(check<Add>(test_case, "add_proposal"));
  MLS_TRY(check<Update>(test_case, "update_proposal"));
  MLS_TRY(check<Remove>(test_case, "remove_proposal"));
  MLS_TRY(check<PreSharedKey>(test_case, "pre_shared_key_proposal"));
  MLS_TRY(check<ReInit>(test_case, "re_init_proposal"));
  MLS_TRY(check<ExternalInit>(test_case, "external_init_proposal"));
  MLS_TRY(check<GroupContextExtensions>(test_case, "group_context_extensions_proposal"));
  MLS_TRY(check<Commit>(test_case, "commit"));
  MLS_TRY(check_message(test_case, "public_message_application", WireFormat::mls_public_message,
                        ContentType::application));
  MLS_TRY(check_message(test_case, "public_message_proposal", WireFormat::mls_public_message,
                        ContentType::proposal));
  MLS_TRY(
      check_message(test_case, "public_message_commit", WireFormat::mls_public_message, ContentType::commit));
  return check_message(test_case, "private_message", WireFormat::mls_private_message);
}

}  // namespace mls::vectors
