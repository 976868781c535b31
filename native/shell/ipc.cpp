/*
 * Routes one raw IPC message from the page either to a plugin or to the command surface, and turns
 * each answer into reply text shaped as {"ok":true,"value":...} or {"ok":false,"error":...}.
 * on_message parses the message, checks its invoke key and builds the payload. Names beginning
 * "plugin:" then pass the permission grant and go to the plugin runner, and every other name goes
 * to CommandSurface::handle. Refusals are replied at once; otherwise the reply callback is handed
 * on, wrapped in answer_json.
 */
#include "shell/ipc.hpp"

#include "app/asset_table.hpp"
#include "shell/json_text.hpp"
#include "shell/request.hpp"

namespace zelquin::shell {

using json = nlohmann::ordered_json;
using nlohmann::ordered_json;

ordered_json answer_object(const Answer& answer) {
  ordered_json out;
  out["ok"] = answer.ok();
  if (answer.ok()) {
    out["value"] = answer.value();
  } else {
    out["error"] = answer.error();
  }
  return out;
}

std::string answer_json(const Answer& answer) { return json_text(answer_object(answer)); }

IpcRouter::IpcRouter(std::string invoke_key, CommandSurface& surface, PluginRunner& plugins,
                     const app::PermissionGrant& grant, std::function<std::string()> page_uri)
    : invoke_key_(std::move(invoke_key)),
      surface_(surface),
      plugins_(plugins),
      grant_(grant),
      page_uri_(std::move(page_uri)) {}

void IpcRouter::on_message(const std::string& message, std::function<void(std::string)> reply) {
  auto parsed = parse_request(message, {"IPC call refused: ", "malformed message"});
  if (!parsed) {
    reply(answer_json(Failure{parsed.error()}));
    return;
  }
  const auto& call = parsed.value();
  // A message without "key" compares as null, so it fails unless it carries the exact invoke key
  // string.
  if (call.value("key", json()) != json(invoke_key_)) {
    reply(answer_json(Failure{std::string(kBadInvokeKey)}));
    return;
  }
  const auto name = call["cmd"].get<std::string>();
  Payload payload = call.value("payload", json::object());
  // A "bytes" array replaces any "payload". Each element is narrowed to one char, and elements
  // that aren't unsigned numbers become 0.
  if (const auto bytes = call.find("bytes"); bytes != call.end() && bytes->is_array()) {
    std::string raw;
    for (const auto& byte : *bytes)
      raw.push_back(static_cast<char>(byte.is_number_unsigned() ? byte.get<unsigned>() : 0));
    payload = BytesPayload{std::move(raw)};
  }

  if (name.rfind("plugin:", 0) == 0) {
    // The grant covers the main window and local content only.
    const auto uri = page_uri_();
    // Local means the URI is the app origin itself or begins with it followed by "/", so a longer
    // origin that merely shares the prefix does not count.
    const bool local = uri.rfind(std::string(app::kAppOrigin) + "/", 0) == 0 || uri == app::kAppOrigin;
    if (const auto refusal = grant_.refusal("main", local, name)) {
      reply(answer_json(Failure{*refusal}));
      return;
    }
    const auto* args = std::get_if<json>(&payload);
    // A bytes payload reaches the plugin as an empty object.
    plugins_.call(*app::parse_plugin_command(name), args != nullptr ? *args : json::object(),
                  [reply](Answer answer) { reply(answer_json(answer)); });
    return;
  }
  surface_.handle({name, std::move(payload), [reply](Answer answer) { reply(answer_json(answer)); }});
}

}  // namespace zelquin::shell
