/*
 * Searches users by keyword with one signed POST to "/user/search/full", asking for 20 rows per
 * page. It returns the rows as a list of userID, nickname and faceURL. Dev mode answers locally
 * with a single row echoing the keyword. Failures from post_json come back with the "usersearch: "
 * prefix.
 */
#include "zelquin_auth/commands.hpp"
#include "zelquin_auth/text.hpp"
#include "zelquin_auth/zelquinapi.hpp"

namespace zelquin::auth {
namespace {

constexpr std::string_view kUserSearchPrefix = "usersearch: ";

// The rows of a successful reply, read leniently: any shape that is not a list of rows gives no rows.
OrderedJson read_rows(const Json& data) {
  OrderedJson rows = OrderedJson::array();
  // Missing, non-object or non-list data yields an empty list, not an error.
  if (!data.is_object() || !data.contains("users") || !data["users"].is_array()) return rows;
  for (const Json& element : data["users"]) {
    std::string user_id, nickname, face_url;
    FieldReader reader(element, "a UserRow object");
    reader.text("userID", user_id).text("nickname", nickname).text("faceURL", face_url);
    // One row with a field of the wrong type discards all rows, not just that one.
    if (!reader.ok()) return OrderedJson::array();
    // Rows without a user ID are skipped.
    if (user_id.empty()) continue;
    rows.push_back({{"userID", user_id}, {"nickname", nickname}, {"faceURL", face_url}});
  }
  return rows;
}

}  // namespace

CommandResult zelquin_search_users(const AuthConfig& state, const std::optional<std::string>& apiBaseUrl,
                                   const std::string& token, const std::string& keyword,
                                   std::optional<int64_t> page) {
  // Dev mode is checked first, so it needs neither a token nor a base address and sends nothing.
  if (state.dev_mode) {
    return OrderedJson::array(
        {OrderedJson{{"userID", "dev_user_002"}, {"nickname", keyword}, {"faceURL", ""}}});
  }
  const std::string base = call_base(state, apiBaseUrl);
  const std::string device_id = state.device_id();
  // A token that is only Unicode white space counts as not signed in.
  if (trim(token).empty()) return std::string("usersearch: not signed in with a Zelquin token");
  // The page defaults to 1 when none is given.
  const Json body = {{"keyword", keyword},
                     {"pagination", {{"pageNumber", page.value_or(1)}, {"showNumber", 20}}}};
  auto data = post_json(state.services, base + "/user/search/full", authenticated_headers(token, device_id),
                        to_compact(body), "search failed");
  if (!data) return data.error().text(kUserSearchPrefix);
  return read_rows(data.value());
}

}  // namespace zelquin::auth
