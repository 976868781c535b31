/*
 * Turns engine results into the JSON records the commands answer with, writing every byte field as
 * base64. It also formats an engine error as one text that carries the error's code and message.
 */
#include "e2ee/records.hpp"

#include "e2ee/base64.hpp"
#include "engine/byte_list.hpp"

namespace zelquin::e2ee {

std::string engine_error_text(const engine::EngineError& error) {
  return "e2ee: zelquin-mls error " + std::to_string(error.code()) + ": " + error.message;
}

Json commit_bundle_json(const engine::CommitAndWelcome& bundle) {
  Json record = Json::object();
  record["welcome"] = encode_base64(bundle.welcome);
  record["commit"] = encode_base64(bundle.commit);
  return record;
}

Json staged_change_json(const engine::StagedChange& change) {
  // The three fields become one byte-string list in the order commit, welcome, group info, and
  // that list's encoding is base64'd. An empty welcome still keeps its slot in the list.
  const engine::Bytes items[] = {change.commit, change.welcome, change.group_info};
  return encode_base64(engine::encode_byte_list(items));
}

Json process_result_json(const engine::ProcessOutcome& outcome) {
  // Every key is written for every kind. A kind without a field leaves it at 0 or an empty string,
  // so a merged commit answers "sender":"" and "plaintext":"".
  std::int32_t kind = 0;
  std::uint64_t epoch = 0;
  const engine::Bytes* group_id = nullptr;
  std::string sender;
  std::string plaintext;
  if (const auto* message = std::get_if<engine::ApplicationMessage>(&outcome)) {
    kind = 1;
    group_id = &message->group_id;
    sender = encode_base64(message->sender);
    plaintext = encode_base64(message->plaintext);
  } else if (const auto* merged = std::get_if<engine::CommitMerged>(&outcome)) {
    kind = 2;
    epoch = merged->epoch;
    group_id = &merged->group_id;
  } else {
    // Any outcome that is neither an application message nor a merged commit is read as
    // ProposalStored. std::get throws if the variant holds anything else.
    kind = 3;
    group_id = &std::get<engine::ProposalStored>(outcome).group_id;
  }
  Json record = Json::object();
  record["kind"] = kind;
  record["epoch"] = epoch;
  record["groupID"] = encode_base64(*group_id);
  record["sender"] = sender;
  record["plaintext"] = plaintext;
  return record;
}

Json device_identity_json(const DeviceIdentity& identity) {
  Json record = Json::object();
  record["deviceId"] = identity.device_id;
  record["custody"] = identity.custody;
  return record;
}

}  // namespace zelquin::e2ee
