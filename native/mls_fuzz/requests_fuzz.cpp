// libFuzzer target for the command surface's JSON requests, as the command host reads them: the one request
// parser, then name matching and argument extraction of every command. The engine stays closed and the
// bodies that reach the network, files or the desktop answer null, so each input is self-contained.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "shell/commands.hpp"
#include "shell/request.hpp"

namespace {

namespace shell = zelquin::shell;
using json = nlohmann::ordered_json;

std::size_t depth(const json& value) {
  std::size_t deepest = 0;
  if (value.is_structured())
    for (const auto& item : value) deepest = std::max(deepest, depth(item));
  return value.is_structured() ? deepest + 1 : 0;
}

shell::CommandBodies quiet_bodies() {
  auto bodies = shell::standard_bodies();
  const auto null = [](auto&&...) { return shell::Answer(json()); };
  bodies.e2ee_new = null;
  bodies.e2ee_device_identity = null;
  bodies.e2ee_adopt_device_id = null;
  bodies.zelquin_log_line = null;
  bodies.set_unread_badge = null;
  bodies.zelquin_account_login = null;
  bodies.zelquin_search_users = null;
  bodies.zelquin_api_post = null;
  bodies.zelquin_qr_create = null;
  bodies.zelquin_qr_poll = null;
  bodies.desktop_login_create = null;
  bodies.desktop_login_poll = null;
  return bodies;
}

struct Surface {
  shell::AppHandle app{[](const char*) -> std::optional<std::string> { return std::nullopt; }, nullptr,
                       std::nullopt};
  shell::EngineHost host;
  shell::AuthConfig state;
  shell::TaskPool pool{1};
  shell::CommandSurface surface{quiet_bodies(), {app, host, state}, pool};
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static Surface* const fixture = new Surface;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto parsed = shell::parse_request(text, {"fuzz: ", "malformed", 1 << 20});
  if (!parsed) return 0;
  const json& request = parsed.value();
  if (depth(request) > shell::kMaxRequestDepth) std::abort();
  shell::Payload payload = request.value("args", json::object());
  if (const auto bytes = request.find("bytes"); bytes != request.end() && bytes->is_string())
    payload = shell::BytesPayload{bytes->get<std::string>()};
  fixture->surface.handle({request["cmd"].get<std::string>(), std::move(payload), [](shell::Answer) {}});
  return 0;
}
