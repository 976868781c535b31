/*
 * Verifies a signed initData query string and reads its fields. The text is split on "&", and each
 * key and value is form-decoded. The `hash` pair is then removed, and the rest is sorted by key
 * and joined as "key=value" lines. The HMAC-SHA256 of that text, under a key derived from the dapp
 * secret and a key label, must match the hash in lower-case hex. Only then are auth_date checked
 * against the maximum age and the user fields read.
 */
#include "zelquin_auth/initdata.hpp"

#include <algorithm>
#include <optional>
#include <utility>
#include <vector>

#include "base/percent.hpp"
#include "platform/paths.hpp"
#include "zelquin_auth/digest.hpp"
#include "zelquin_auth/json_reader.hpp"
#include "zelquin_auth/settings.hpp"
#include "zelquin_auth/text.hpp"

namespace zelquin::auth {
namespace {

using Pair = std::pair<std::string, std::string>;

// Form decoding: "+" is a blank, "%XX" a byte; a "%" without two hex digits stays. None when the bytes
// are not UTF-8.
std::optional<std::string> form_decode(std::string_view text) {
  std::string out = percent_decode(text, true);
  if (!platform::is_valid_utf8(out)) return std::nullopt;
  return out;
}

// Repeated keys all stay in the pairs; lookups take the first one in the current order.
const std::string* first_value(const std::vector<Pair>& pairs, std::string_view key) {
  for (const auto& [name, value] : pairs) {
    if (name == key) return &value;
  }
  return nullptr;
}

std::optional<InitDataUser> read_user(std::string_view text) {
  auto parsed = parse_strict(text);
  if (!parsed) return std::nullopt;
  InitDataUser user;
  FieldReader reader(parsed.value(), "a user object");
  reader.i64("id", user.id)
      .text("uid", user.uid)
      .text("im_id", user.im_id)
      .text("nickname", user.nickname)
      .text("avatar", user.avatar)
      .text("language_code", user.language_code);
  if (!reader.ok()) return std::nullopt;
  return user;
}

}  // namespace

std::string init_data_error_text(InitDataError error) {
  switch (error) {
    case InitDataError::SecretNotConfigured:
      return "zelquin: dapp secret not configured";
    case InitDataError::Empty:
      return "zelquin: empty initData";
    case InitDataError::MissingHash:
      return "zelquin: missing hash";
    case InitDataError::BadSignature:
      return "zelquin: bad signature";
    case InitDataError::Expired:
      return "zelquin: initData expired";
    case InitDataError::Malformed:
      break;
  }
  return "zelquin: malformed payload";
}

Result<InitData, InitDataError> verify_init_data(std::string_view init_data, std::string_view dapp_secret,
                                                 int64_t max_age, int64_t now) {
  return verify_init_data(init_data, dapp_secret, max_age, now, settings::kInitDataKeyLabel);
}

Result<InitData, InitDataError> verify_init_data(std::string_view init_data, std::string_view dapp_secret,
                                                 int64_t max_age, int64_t now, std::string_view key_label) {
  using E = InitDataError;
  if (trim(dapp_secret).empty()) return E::SecretNotConfigured;
  if (trim(init_data).empty()) return E::Empty;
  if (max_age < 1) max_age = 86'400;

  std::vector<Pair> pairs;
  size_t start = 0;
  // The `<=` test lets a trailing "&" produce a final empty segment, which is skipped; for
  // example, "a=1&&b=2" gives only the pairs a and b.
  while (start <= init_data.size()) {
    size_t end = init_data.find('&', start);
    if (end == std::string_view::npos) end = init_data.size();
    const std::string_view segment = init_data.substr(start, end - start);
    start = end + 1;
    if (segment.empty()) continue;
    const size_t equals = segment.find('=');
    auto key = form_decode(segment.substr(0, equals));
    // A segment without "=" becomes a key with an empty value; for example, "flag" gives ("flag",
    // "").
    auto value =
        form_decode(equals == std::string_view::npos ? std::string_view() : segment.substr(equals + 1));
    if (!key || !value) return E::Malformed;
    pairs.emplace_back(std::move(*key), std::move(*value));
  }

  auto hash_pair =
      std::find_if(pairs.begin(), pairs.end(), [](const Pair& pair) { return pair.first == "hash"; });
  // Only the first `hash` pair is taken as the signature; any later one stays among the pairs and
  // is signed like any other field.
  if (hash_pair == pairs.end() || hash_pair->second.empty()) return E::MissingHash;
  const std::string hash = std::move(hash_pair->second);
  pairs.erase(hash_pair);

  // stable_sort keeps repeated keys in the order they were received, and the signed text depends
  // on that order.
  std::stable_sort(pairs.begin(), pairs.end(),
                   [](const Pair& a, const Pair& b) { return a.first < b.first; });
  std::string check;
  for (size_t i = 0; i < pairs.size(); ++i) {
    if (i > 0) check += '\n';
    check += pairs[i].first + "=" + pairs[i].second;
  }

  // The signing key is HMAC(key = label, message = secret); it then serves as the key over the
  // check text.
  const std::string signing_key = hmac_sha256(key_label, dapp_secret);
  // The received hash is compared as lower-case hex, so an upper-case hash fails as BadSignature.
  if (!equal_constant_time(hash, lower_hex(hmac_sha256(signing_key, check)))) return E::BadSignature;

  const std::string* auth_date_text = first_value(pairs, "auth_date");
  auto auth_date = auth_date_text ? parse_i64(trim(*auth_date_text)) : std::nullopt;
  if (!auth_date) return E::Malformed;
  // now − auth_date > max_age, without overflow for dates far in the past or future.
  if (now > *auth_date &&
      static_cast<uint64_t>(now) - static_cast<uint64_t>(*auth_date) > static_cast<uint64_t>(max_age)) {
    return E::Expired;
  }

  InitData result;
  result.auth_date = *auth_date;
  auto read_number = [&pairs](std::string_view key) -> int64_t {
    const std::string* text = first_value(pairs, key);
    return text ? parse_i64(trim(*text)).value_or(0) : 0;
  };
  result.user_id = read_number("user_id");
  result.dapp_id = read_number("dapp_id");
  if (const std::string* query_id = first_value(pairs, "query_id")) result.query_id = *query_id;
  if (const std::string* user = first_value(pairs, "user"); user && !user->empty()) {
    auto parsed = read_user(*user);
    if (!parsed) return E::Malformed;
    result.user = std::move(*parsed);
  }
  // When user_id is absent or 0, the user object's id is used instead; with neither, the data is
  // Malformed.
  if (result.user_id == 0) result.user_id = result.user.id;
  if (result.user_id == 0) return E::Malformed;
  return result;
}

}  // namespace zelquin::auth
