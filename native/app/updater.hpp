#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.hpp"

namespace zelquin::app {

struct UpdaterConfig {
  std::vector<std::string> endpoints;
  std::string pubkey;  // base64 of the minisign public-key file
  std::string current_version;
  std::string target;                      // "{{target}}"
  std::string arch;                        // "{{arch}}"
  std::string bundle_type;                 // "{{bundle_type}}"
  std::vector<std::string> platform_keys;  // tried in order
};

struct UpdatePlatform {
  std::string url;
  std::string signature;
};

struct UpdateManifest {
  std::string version;  // without the leading "v"
  std::optional<std::string> notes;
  std::optional<std::string> pub_date;
  std::optional<std::vector<std::pair<std::string, UpdatePlatform>>> platforms;
  std::optional<UpdatePlatform> single;  // top-level url and signature, used without `platforms`
};

// What a check answers when an update is available.
struct UpdateMetadata {
  std::string current_version;
  std::string version;
  std::optional<std::string> date;
  std::optional<std::string> body;
  nlohmann::json raw_json;
  UpdatePlatform platform;
};

struct HttpHeader {
  std::string name;
  std::string value;
};

struct HttpGetRequest {
  std::string url;
  std::vector<HttpHeader> headers;
};

struct HttpGetHandlers {
  std::function<void(std::optional<uint64_t> content_length)> on_start;
  std::function<void(std::string_view piece)> on_piece;
};

// One GET; answers the status once the whole body has gone through the handlers, or a transport error.
using HttpGet = std::function<Result<long, std::string>(const HttpGetRequest&, const HttpGetHandlers&)>;

Result<UpdateManifest, std::string> parse_update_manifest(const nlohmann::json& document);

// Checks whether an RFC 3339 date-time is well formed; the reason when it is not.
std::optional<std::string> rfc3339_problem(std::string_view text);

// Replaces the URL variables (plain and percent-encoded) with the running build's values.
std::string substitute_update_variables(std::string url, const UpdaterConfig& config);

// Asks the endpoints in order; none when there is no newer version.
Result<std::optional<UpdateMetadata>, std::string> check_for_update(
    const UpdaterConfig& config, const std::vector<HttpHeader>& extra_headers, const HttpGet& get);

nlohmann::json metadata_json(const UpdateMetadata& metadata, uint64_t rid);

// Progress events for the page: {"event": "Started"|"Progress"|"Finished", "data": ...}.
using UpdateEventSink = std::function<void(const nlohmann::json& event)>;

// The bytes of a downloaded and verified update file.
struct VerifiedUpdate {
  std::string bytes;
};

// Downloads the update file with progress events and verifies it; the verified bytes, or why not.
// The trusted comment must name the announced version ("version:X.Y.Z"), so an older signed file
// cannot be served as a newer one.
Result<VerifiedUpdate, std::string> download_verified_update(const UpdaterConfig& config,
                                                             const UpdateMetadata& metadata,
                                                             const HttpGet& get,
                                                             const UpdateEventSink& on_event);

// Puts a verified program file in place of `program` atomically: a temporary sibling, flushed, made
// executable, renamed over the old one, and the folder flushed. Never leaves a half-written program.
Result<void, std::string> replace_program_file(const std::filesystem::path& program,
                                               std::string_view contents);

}  // namespace zelquin::app
