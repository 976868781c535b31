#pragma once

#include <nlohmann/json.hpp>
#include <string>

#include "base/result.hpp"
#include "e2ee/device_identity.hpp"
#include "engine/engine_error.hpp"
#include "engine/group_results.hpp"

namespace zelquin::e2ee {

// Command results keep their keys in the documented order, hence the ordered JSON type.
using Json = nlohmann::ordered_json;

// What every e2ee command answers: a JSON value, or the error text the page's call rejects with.
// Careful: a std::string is the error; a JSON string result is built as Json(...).
using CommandResult = Result<Json, std::string>;

// "e2ee: zelquin-mls error {kind}: {message}"
std::string engine_error_text(const engine::EngineError& error);

// CommitBundle: {"welcome", "commit"}, both base64.
Json commit_bundle_json(const engine::CommitAndWelcome& bundle);
// StagedChange: one base64 string of the byte-string list [commit, welcome, group info].
Json staged_change_json(const engine::StagedChange& change);
// ProcessResult: {"kind", "epoch", "groupID", "sender", "plaintext"}.
Json process_result_json(const engine::ProcessOutcome& outcome);
// DeviceIdentity: {"deviceId", "custody"}.
Json device_identity_json(const DeviceIdentity& identity);

}  // namespace zelquin::e2ee
