/*
 * Finds, fetches and checks application updates. check_for_update tries each configured endpoint
 * in turn through the injected HttpGet and parses the first usable JSON manifest. It returns
 * metadata only when the offered version ranks above the running one and a platform entry matches.
 * metadata_json turns that metadata into a JSON object, and download_verified_update fetches the
 * file while emitting Started, Progress and Finished events, then checks its minisign signature
 * and the version named in the signed comment. replace_program_file writes the verified bytes in
 * place of the program, and failures travel as message strings inside Result.
 */
#include "app/updater.hpp"

#include <array>
#include <cctype>
#include <cstring>

#include "app/minisign.hpp"
#include "app/semver.hpp"
#include "platform/files.hpp"

namespace zelquin::app {
namespace {

using Error = std::string;
using json = nlohmann::json;

// Absent keys and non-string values both count as unset, so a numeric version falls back to the
// name field.
std::optional<std::string> text_field(const json& document, const char* key) {
  const auto it = document.find(key);
  if (it == document.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

// url is checked before signature, so an entry lacking both reports the missing url.
Result<UpdatePlatform, std::string> read_platform(const json& value, const std::string& key) {
  if (!value.is_object()) return Error("invalid value for `platforms." + key + "`: expected an object");
  auto url = text_field(value, "url");
  auto signature = text_field(value, "signature");
  if (!url) return Error("the `url` field was not set on the updater response");
  if (!signature) return Error("the `signature` field was not set on the updater response");
  return UpdatePlatform{*url, *signature};
}

// False when the span runs past the end, so callers can probe offsets without checking the length
// first.
bool digits(std::string_view text, size_t at, size_t count) {
  if (at + count > text.size()) return false;
  for (size_t i = at; i < at + count; ++i)
    if (!std::isdigit(static_cast<unsigned char>(text[i]))) return false;
  return true;
}

// Assumes digits already vouched for the span; it does no checking of its own.
int number_at(std::string_view text, size_t at, size_t count) {
  int value = 0;
  for (size_t i = at; i < at + count; ++i) value = value * 10 + (text[i] - '0');
  return value;
}

// ASCII case-insensitive name comparison, so user-agent and User-Agent match.
bool header_is(const HttpHeader& header, std::string_view name) {
  if (header.name.size() != name.size()) return false;
  for (size_t i = 0; i < name.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(header.name[i])) !=
        std::tolower(static_cast<unsigned char>(name[i])))
      return false;
  }
  return true;
}

// Accept and User-Agent always come first and carry the updater's own values.
std::vector<HttpHeader> request_headers(const UpdaterConfig& config, std::string accept,
                                        const std::vector<HttpHeader>& extra) {
  std::vector<HttpHeader> headers{{"Accept", std::move(accept)},
                                  {"User-Agent", "zelquin-updater/" + config.current_version}};
  // The page's headers come on top, but never replace what identifies the request.
  for (const auto& header : extra) {
    if (!header_is(header, "Accept") && !header_is(header, "User-Agent")) headers.push_back(header);
  }
  return headers;
}

// The version a signed file names in its trusted comment ("version:X.Y.Z" among tab or space separated
// fields), if any.
std::optional<std::string> signed_version(const std::string& trusted_comment) {
  // Fields are split on single spaces or tabs, and the first field starting with version: wins.
  // For example, timestamp:1<TAB>version:v0.2.27 gives v0.2.27, leaving semver parsing to the
  // caller.
  size_t start = 0;
  while (start < trusted_comment.size()) {
    size_t end = trusted_comment.find_first_of(" \t", start);
    if (end == std::string::npos) end = trusted_comment.size();
    const std::string_view field(trusted_comment.data() + start, end - start);
    if (field.starts_with("version:")) return std::string(field.substr(8));
    // Adjacent separators yield empty fields, which the prefix check skips.
    start = end + 1;
  }
  return std::nullopt;
}

}  // namespace

// Returns nothing for a valid RFC 3339 timestamp, otherwise one of four problem texts that
// parse_update_manifest places after "invalid value for `pub_date`: ".
std::optional<std::string> rfc3339_problem(std::string_view text) {
  // date "T" time: YYYY-MM-DDTHH:MM:SS[.frac](Z|+HH:MM|-HH:MM)
  if (text.size() < 20) return "premature end of input";
  // The fixed prefix is checked character by character; the date-time separator may be T, t or a
  // space.
  if (!digits(text, 0, 4) || text[4] != '-' || !digits(text, 5, 2) || text[7] != '-' || !digits(text, 8, 2) ||
      (text[10] != 'T' && text[10] != 't' && text[10] != ' ') || !digits(text, 11, 2) || text[13] != ':' ||
      !digits(text, 14, 2) || text[16] != ':' || !digits(text, 17, 2)) {
    return "input contains invalid characters";
  }
  const int year = number_at(text, 0, 4), month = number_at(text, 5, 2), day = number_at(text, 8, 2);
  // Gregorian leap rule: 2000 is a leap year and 1900 is not, so day 29 of month 2 is out of range
  // in 1900.
  const bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
  static constexpr std::array<int, 12> kDays{31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  // Seconds may reach 60 to allow a leap second; month 13 fails here with the out-of-range text.
  if (month < 1 || month > 12 || day < 1 ||
      day > kDays[static_cast<size_t>(month - 1)] + (month == 2 && leap ? 1 : 0) ||
      number_at(text, 11, 2) > 23 || number_at(text, 14, 2) > 59 || number_at(text, 17, 2) > 60) {
    return "input is out of range";
  }
  size_t at = 19;
  // A fraction needs at least one digit after the dot.
  if (text[at] == '.') {
    const size_t first = ++at;
    while (at < text.size() && std::isdigit(static_cast<unsigned char>(text[at]))) ++at;
    if (at == first) return "input contains invalid characters";
  }
  if (at < text.size() && (text[at] == 'Z' || text[at] == 'z')) {
    ++at;
  } else if (at < text.size() && (text[at] == '+' || text[at] == '-')) {
    // An offset must be exactly +HH:MM or -HH:MM.
    if (!digits(text, at + 1, 2) || at + 3 >= text.size() || text[at + 3] != ':' ||
        !digits(text, at + 4, 2)) {
      return "input contains invalid characters";
    }
    if (number_at(text, at + 1, 2) > 23 || number_at(text, at + 4, 2) > 59) return "input is out of range";
    at += 6;
  } else {
    // Reaching the end means the zone is missing; any other character is invalid.
    return at >= text.size() ? "premature end of input" : "input contains invalid characters";
  }
  // Anything after the zone, such as a second Z, is rejected.
  if (at != text.size()) return "trailing input";
  return std::nullopt;
}

// Reads the version from version or else name and normalises it through parse_semver and
// to_string, so a leading v disappears; it also checks pub_date. A non-null platforms value must
// be an object, and every entry in it must carry url and signature. Without platforms, url and
// signature are read from the top level as the single platform.
Result<UpdateManifest, std::string> parse_update_manifest(const json& document) {
  if (!document.is_object()) return Error("the updater response is not a JSON object");
  UpdateManifest manifest;
  auto version = text_field(document, "version");
  if (!version) version = text_field(document, "name");
  if (!version) return Error("the `version` field was not set on the updater response");
  const auto parsed = parse_semver(*version);
  if (!parsed) return Error("invalid value for `version`: " + *version + " is not a semantic version");
  manifest.version = to_string(*parsed);
  manifest.notes = text_field(document, "notes");
  if (const auto date = text_field(document, "pub_date")) {
    if (const auto problem = rfc3339_problem(*date))
      return Error("invalid value for `pub_date`: " + *problem);
    manifest.pub_date = date;
  }
  if (const auto platforms = document.find("platforms");
      platforms != document.end() && !platforms->is_null()) {
    if (!platforms->is_object()) return Error("invalid value for `platforms`: expected an object");
    // Emplaced before the loop, so an empty platforms object still counts as present, and then no
    // key can match.
    manifest.platforms.emplace();
    for (const auto& [key, value] : platforms->items()) {
      auto platform = read_platform(value, key);
      if (!platform) return platform.error();
      manifest.platforms->emplace_back(key, std::move(platform).value());
    }
  } else {
    auto single = read_platform(document, "");
    if (!single) return single.error();
    manifest.single = std::move(single).value();
  }
  return manifest;
}

std::string substitute_update_variables(std::string url, const UpdaterConfig& config) {
  const std::pair<std::string, std::string> variables[] = {{"current_version", config.current_version},
                                                           {"target", config.target},
                                                           {"arch", config.arch},
                                                           {"bundle_type", config.bundle_type}};
  for (const auto& [name, value] : variables) {
    for (const auto& pattern : {"{{" + name + "}}", "%7B%7B" + name + "%7D%7D", "%7b%7b" + name + "%7d%7d"}) {
      for (size_t at = url.find(pattern); at != std::string::npos;
           at = url.find(pattern, at + value.size())) {
        url.replace(at, pattern.size(), value);
      }
    }
  }
  return url;
}

// Endpoints are tried in order. A transport error or an invalid manifest is remembered and the
// next endpoint tried, and a non-2xx status is skipped silently. A 204 means no update at once,
// and a body that is not JSON ends the check with an error. The last remembered error is reported
// only when no endpoint yields a manifest.
Result<std::optional<UpdateMetadata>, std::string> check_for_update(
    const UpdaterConfig& config, const std::vector<HttpHeader>& extra_headers, const HttpGet& get) {
  std::optional<std::string> remembered;
  std::optional<std::pair<UpdateManifest, json>> found;
  for (const auto& endpoint : config.endpoints) {
    const std::string url = substitute_update_variables(endpoint, config);
    // The scheme is checked after substitution, and one insecure endpoint ends the whole check
    // rather than being skipped.
    if (!url.starts_with("https://"))
      return Error("The updater endpoint must use a secure protocol like `https`");
    std::string body;
    // The start callback ignores the length; pieces are appended to body in arrival order.
    auto status = get({url, request_headers(config, "application/json", extra_headers)},
                      {[](std::optional<uint64_t>) {}, [&body](std::string_view piece) { body += piece; }});
    if (!status) {
      remembered = status.error();
      continue;
    }
    if (status.value() == 204) return std::optional<UpdateMetadata>();
    if (status.value() < 200 || status.value() > 299) continue;
    // Parsing without exceptions; a failed parse leaves a discarded value.
    json document = json::parse(body, nullptr, false);
    if (document.is_discarded()) return Error("the updater response is not valid JSON");
    auto manifest = parse_update_manifest(document);
    if (!manifest) {
      remembered = manifest.error();
      continue;
    }
    found.emplace(std::move(manifest).value(), std::move(document));
    break;
  }
  if (!found) return Error(remembered.value_or("Could not fetch a valid release JSON from the remote"));

  auto& [manifest, document] = *found;
  const auto current = parse_semver(config.current_version);
  const auto offered = parse_semver(manifest.version);
  // An unparsable running or offered version, or one that does not rank above the running one,
  // means no update rather than an error.
  if (!current || !offered || compare_semver(*offered, *current) <= 0) return std::optional<UpdateMetadata>();

  UpdatePlatform platform;
  if (manifest.platforms) {
    const UpdatePlatform* chosen = nullptr;
    // Platform keys are tried in configured order, and the first key with a match wins; within one
    // key, a later duplicate name would replace an earlier match.
    for (const auto& key : config.platform_keys) {
      for (const auto& [name, candidate] : *manifest.platforms) {
        if (name == key) chosen = &candidate;
      }
      if (chosen) break;
    }
    if (!chosen) {
      // The error names the last configured key, e.g. linux-x86_64 for the keys linux-x86_64-bin
      // and linux-x86_64.
      const std::string key = config.platform_keys.empty() ? std::string() : config.platform_keys.back();
      return Error("the platform `" + key + "` was not found in the response `platforms` object");
    }
    platform = *chosen;
  } else {
    // Without platforms the manifest parser has filled single, so this dereference has a value.
    platform = *manifest.single;
  }
  return std::optional<UpdateMetadata>(UpdateMetadata{config.current_version, manifest.version,
                                                      manifest.pub_date, manifest.notes, std::move(document),
                                                      std::move(platform)});
}

// Missing date and notes become JSON null; rid is copied as given.
json metadata_json(const UpdateMetadata& metadata, uint64_t rid) {
  return json{{"rid", rid},
              {"currentVersion", metadata.current_version},
              {"version", metadata.version},
              {"date", metadata.date ? json(*metadata.date) : json(nullptr)},
              {"body", metadata.body ? json(*metadata.body) : json(nullptr)},
              {"rawJson", metadata.raw_json}};
}

Result<VerifiedUpdate, std::string> download_verified_update(const UpdaterConfig& config,
                                                             const UpdateMetadata& metadata,
                                                             const HttpGet& get,
                                                             const UpdateEventSink& on_event) {
  // Parse the key and the signature first: a broken configuration fails before anything is fetched.
  auto key = parse_minisign_public_key(config.pubkey);
  if (!key) return key.error();
  // The signature comes base64-encoded from the manifest entry chosen by check_for_update.
  auto signature = parse_minisign_signature(metadata.platform.signature);
  if (!signature) return signature.error();

  std::string file;
  // The start handler reports a null contentLength when the length is unknown. Each piece is
  // appended and reported by its size, so the chunk lengths add up to the file size.
  auto status = get({metadata.platform.url, request_headers(config, "application/octet-stream", {})},
                    {[&on_event](std::optional<uint64_t> length) {
                       on_event({{"event", "Started"},
                                 {"data", {{"contentLength", length ? json(*length) : json(nullptr)}}}});
                     },
                     [&](std::string_view piece) {
                       file += piece;
                       on_event({{"event", "Progress"}, {"data", {{"chunkLength", piece.size()}}}});
                     }});
  if (!status) return status.error();
  // A non-2xx answer fails before Finished is sent, so listeners see Started and Progress without
  // Finished.
  if (status.value() < 200 || status.value() > 299) {
    return Error("updater: download failed with status " + std::to_string(status.value()));
  }
  on_event({{"event", "Finished"}});

  // The version in the trusted comment is relied on only after the signature, which covers that
  // comment, has verified.
  if (auto verified = verify_minisign(file, signature.value(), key.value()); !verified)
    return verified.error();
  const auto named = signed_version(signature.value().trusted_comment);
  const auto named_version = named ? parse_semver(*named) : std::nullopt;
  const auto announced = parse_semver(metadata.version);
  // The signed version must rank equal to the announced one, so v0.2.27 matches 0.2.27 and build
  // metadata is ignored; a comment without a version fails too.
  if (!named_version || !announced || compare_semver(*named_version, *announced) != 0) {
    return Error("updater: the signed file is not version " + metadata.version);
  }
  return VerifiedUpdate{std::move(file)};
}

Result<void, std::string> replace_program_file(const std::filesystem::path& program,
                                               std::string_view contents) {
  // platform::replace_file is asked for mode 0755; each failure step is turned into its own
  // message, followed by the platform error text.
  const auto failure = platform::replace_file(program, contents, 0755, "update");
  if (!failure) return {};
  const char* what = "";
  switch (failure->step) {
    case platform::ReplaceStep::create:
      what = "cannot create the new program file";
      break;
    case platform::ReplaceStep::write:
      what = "cannot write the new program file";
      break;
    case platform::ReplaceStep::mode:
      what = "cannot make the new program file executable";
      break;
    case platform::ReplaceStep::flush:
      what = "cannot flush the new program file";
      break;
    case platform::ReplaceStep::close:
      what = "cannot close the new program file";
      break;
    case platform::ReplaceStep::rename:
      what = "cannot put the new program in place";
      break;
  }
  return Error("updater: " + std::string(what) + ": " + failure->error);
}

}  // namespace zelquin::app
