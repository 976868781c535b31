#include "shell/commands.hpp"

#include <algorithm>
#include <array>
#include <mutex>
#include <utility>

#include "e2ee/commands.hpp"
#include "shell/log_sink.hpp"

namespace zelquin::shell {

using json = nlohmann::ordered_json;

// Whether a command runs on the caller's thread or as a task on the pool. Outside the anonymous namespace
// since the surface's entries (a type of the header's) hold it.
enum class Runs { sync, task };

using Run = std::function<Answer(ManagedState&, const Payload&)>;

namespace {

// Extracts the arguments one by one in order; the first that fails ends the call with its text, and
// neither the later arguments nor the body are looked at.
template <typename Kind, typename... Rest, typename Body, typename... Done>
Answer extract_then(const Payload& payload, std::string_view command, const std::string_view* keys,
                    Body& body, const Done&... done) {
  auto value = extract_arg<Kind>(payload, command, *keys);
  if (!value.ok()) return Failure{value.error()};
  if constexpr (sizeof...(Rest) == 0) {
    return body(done..., value.value());
  } else {
    return extract_then<Rest...>(payload, command, keys + 1, body, done..., value.value());
  }
}

}  // namespace

struct CommandSurface::Entry {
  std::string_view name;
  Runs runs;
  Run run;
};

namespace {

using Entry = CommandSurface::Entry;

// One table row: the argument kinds and keys in extraction order, and how the body is called with the
// managed state it needs and the extracted values.
template <typename... Kinds, typename Call>
Entry row(std::string_view name, Runs runs, std::array<std::string_view, sizeof...(Kinds)> keys, Call call) {
  return Entry{name, runs, [name, keys, call](ManagedState& managed, const Payload& payload) -> Answer {
                 auto body = [&](const auto&... values) { return call(managed, values...); };
                 if constexpr (sizeof...(Kinds) == 0) {
                   (void)name;  // read only where there are arguments to extract
                   (void)keys;
                   return body();
                 } else {
                   return extract_then<Kinds...>(payload, name, keys.data(), body);
                 }
               }};
}

template <typename... Kinds, typename Call>
Entry sync(std::string_view name, std::array<std::string_view, sizeof...(Kinds)> keys, Call call) {
  return row<Kinds...>(name, Runs::sync, keys, std::move(call));
}

template <typename... Kinds, typename Call>
Entry task(std::string_view name, std::array<std::string_view, sizeof...(Kinds)> keys, Call call) {
  return row<Kinds...>(name, Runs::task, keys, std::move(call));
}

// Bodies of the engine host: every one gets the managed `EngineHost` first.
template <typename Body>
auto on_host(Body body) {
  return [body](ManagedState& managed, const auto&... values) { return body(managed.host, values...); };
}
template <typename Body>
auto on_app(Body body) {
  return [body](ManagedState& managed, const auto&... values) { return body(managed.app, values...); };
}
template <typename Body>
auto on_state(Body body) {
  return [body](ManagedState& managed, const auto&... values) { return body(managed.state, values...); };
}

std::vector<Entry> command_table(const CommandBodies& b) {
  return {
      // Opening the engine stays on the caller's thread: every engine command after it needs the engine
      // in place, in the order the requests came.
      sync<arg::Text>("e2ee_new", {"storagePath"},
                      [body = b.e2ee_new](ManagedState& managed, const std::string& storagePath) {
                        return body(managed.app, managed.host, storagePath);
                      }),
      sync<>("e2ee_free", {}, on_host(b.e2ee_free)),
      sync<arg::Text, arg::Text>("e2ee_create_credential", {"userId", "deviceId"},
                                 on_host(b.e2ee_create_credential)),
      sync<arg::U32>("e2ee_generate_key_packages", {"n"}, on_host(b.e2ee_generate_key_packages)),
      sync<arg::Text, arg::TextList>("e2ee_group_create", {"groupId", "keyPackages"},
                                     on_host(b.e2ee_group_create)),
      sync<arg::Text, arg::TextList>("e2ee_group_add", {"groupId", "keyPackages"}, on_host(b.e2ee_group_add)),
      sync<arg::Text, arg::U32List>("e2ee_group_remove", {"groupId", "leafIndexes"},
                                    on_host(b.e2ee_group_remove)),
      sync<arg::Text, arg::OptionalText>("e2ee_group_from_welcome", {"welcome", "groupId"},
                                         on_host(b.e2ee_group_from_welcome)),
      sync<arg::Text, arg::Text>("e2ee_stage_join", {"groupId", "groupInfo"}, on_host(b.e2ee_stage_join)),
      sync<arg::Text, arg::TextList, arg::U32List>(
          "e2ee_stage_change", {"groupId", "keyPackages", "leafIndexes"}, on_host(b.e2ee_stage_change)),
      sync<arg::Text, arg::TextList>("e2ee_stage_found", {"groupId", "keyPackages"},
                                     on_host(b.e2ee_stage_found)),
      sync<arg::Text>("e2ee_has_staged", {"groupId"}, on_host(b.e2ee_has_staged)),
      sync<arg::Text>("e2ee_merge_staged", {"groupId"}, on_host(b.e2ee_merge_staged)),
      sync<arg::Text>("e2ee_discard_staged", {"groupId"}, on_host(b.e2ee_discard_staged)),
      sync<arg::Text>("e2ee_delete_group", {"groupId"}, on_host(b.e2ee_delete_group)),
      sync<arg::Text, arg::Text>("e2ee_encrypt", {"groupId", "plaintext"}, on_host(b.e2ee_encrypt)),
      sync<arg::Text>("e2ee_process", {"message"}, on_host(b.e2ee_process)),
      sync<arg::Text, arg::TextList>("e2ee_process_batch", {"groupId", "messages"},
                                     on_host(b.e2ee_process_batch)),
      sync<arg::Text, arg::Text, arg::U32>("e2ee_export", {"groupId", "label", "length"},
                                           on_host(b.e2ee_export)),
      sync<arg::Text>("e2ee_group_members", {"groupId"}, on_host(b.e2ee_group_members)),
      sync<arg::Text>("e2ee_group_epoch", {"groupId"}, on_host(b.e2ee_group_epoch)),
      sync<arg::Text>("e2ee_fingerprint", {"groupId"}, on_host(b.e2ee_fingerprint)),
      // The device-id commands reach the credential store on the pool: a locked keyring's prompt would
      // otherwise hold the main thread, and with it the window's drawing, until it is answered.
      task<>("e2ee_device_identity", {}, on_app(b.e2ee_device_identity)),
      task<arg::Text>("e2ee_adopt_device_id", {"deviceId"}, on_app(b.e2ee_adopt_device_id)),
      sync<arg::Text>("zelquin_set_device_id", {"deviceId"}, on_state(b.zelquin_set_device_id)),
      sync<>("zelquin_auth_info", {}, on_state(b.zelquin_auth_info)),
      sync<arg::Text>("zelquin_log_line", {"line"}, on_app(b.zelquin_log_line)),
      sync<arg::U32>("set_unread_badge", {"count"}, on_app(b.set_unread_badge)),
      task<arg::OptionalText, arg::LoginRequest>("zelquin_account_login", {"apiBaseUrl", "req"},
                                                 on_state(b.zelquin_account_login)),
      task<arg::OptionalText, arg::Text, arg::Text, arg::OptionalI64>(
          "zelquin_search_users", {"apiBaseUrl", "token", "keyword", "page"},
          on_state(b.zelquin_search_users)),
      task<arg::OptionalText, arg::Text, arg::Text, arg::Json>(
          "zelquin_api_post", {"apiBaseUrl", "token", "path", "body"}, on_state(b.zelquin_api_post)),
      task<arg::OptionalI64>("zelquin_qr_create", {"expireSeconds"}, on_state(b.zelquin_qr_create)),
      task<arg::Text>("zelquin_qr_poll", {"sessionToken"}, on_state(b.zelquin_qr_poll)),
      task<arg::OptionalText, arg::I64, arg::OptionalText, arg::OptionalText, arg::OptionalText>(
          "desktop_login_create", {"apiBaseUrl", "platformId", "deviceId", "deviceModel", "appVersion"},
          on_state(b.desktop_login_create)),
      task<arg::OptionalText, arg::Text, arg::Text>(
          "desktop_login_poll", {"apiBaseUrl", "uuid", "pollSecret"}, on_state(b.desktop_login_poll)),
  };
}

// The system's credential store and randomness, with the application's environment (which selects the
// profile folder).
e2ee::Custody custody_of(const AppHandle& app) {
  auto custody = e2ee::system_custody();
  custody.env = app.env;
  return custody;
}

// The keyring commands run one at a time (two of them on the pool): two first uses at once would each make a
// device id or a state key, and the one written last would win over what the other already used.
std::mutex& keyring_mutex() {
  static std::mutex keyring;
  return keyring;
}

template <typename Body>
auto one_at_a_time(Body body) {
  return [body](auto&... values) {
    std::lock_guard guard(keyring_mutex());
    return body(values...);
  };
}

}  // namespace

CommandBodies standard_bodies() {
  CommandBodies b;
  b.e2ee_new = one_at_a_time([](AppHandle& app, EngineHost& host, const Text& storagePath) {
    return e2ee::e2ee_new(host, custody_of(app), storagePath);
  });
  b.e2ee_free = e2ee::e2ee_free<engine::MlsEngine>;
  b.e2ee_create_credential = e2ee::e2ee_create_credential<engine::MlsEngine>;
  b.e2ee_generate_key_packages = e2ee::e2ee_generate_key_packages<engine::MlsEngine>;
  b.e2ee_group_create = e2ee::e2ee_group_create<engine::MlsEngine>;
  b.e2ee_group_add = e2ee::e2ee_group_add<engine::MlsEngine>;
  b.e2ee_group_remove = e2ee::e2ee_group_remove<engine::MlsEngine>;
  b.e2ee_group_from_welcome = [](EngineHost& host, const Text& welcome, const OptionalText& groupId) {
    return e2ee::e2ee_group_from_welcome(host, welcome, groupId);
  };
  b.e2ee_stage_join = e2ee::e2ee_stage_join<engine::MlsEngine>;
  b.e2ee_stage_change = e2ee::e2ee_stage_change<engine::MlsEngine>;
  b.e2ee_stage_found = e2ee::e2ee_stage_found<engine::MlsEngine>;
  b.e2ee_has_staged = e2ee::e2ee_has_staged<engine::MlsEngine>;
  b.e2ee_merge_staged = e2ee::e2ee_merge_staged<engine::MlsEngine>;
  b.e2ee_discard_staged = e2ee::e2ee_discard_staged<engine::MlsEngine>;
  b.e2ee_delete_group = e2ee::e2ee_delete_group<engine::MlsEngine>;
  b.e2ee_encrypt = e2ee::e2ee_encrypt<engine::MlsEngine>;
  b.e2ee_process = e2ee::e2ee_process<engine::MlsEngine>;
  b.e2ee_process_batch = e2ee::e2ee_process_batch<engine::MlsEngine>;
  b.e2ee_export = e2ee::e2ee_export<engine::MlsEngine>;
  b.e2ee_group_members = e2ee::e2ee_group_members<engine::MlsEngine>;
  b.e2ee_group_epoch = e2ee::e2ee_group_epoch<engine::MlsEngine>;
  b.e2ee_fingerprint = e2ee::e2ee_fingerprint<engine::MlsEngine>;
  b.e2ee_device_identity =
      one_at_a_time([](AppHandle& app) { return e2ee::e2ee_device_identity(custody_of(app)); });
  b.e2ee_adopt_device_id = one_at_a_time([](AppHandle& app, const Text& deviceId) {
    return e2ee::e2ee_adopt_device_id(custody_of(app), deviceId);
  });
  b.zelquin_set_device_id = auth::zelquin_set_device_id;
  b.zelquin_auth_info = auth::zelquin_auth_info;
  b.zelquin_log_line = [](AppHandle& app, const Text& line) -> Answer {
    append_log_line(app.data_dir(), line);
    return json(nullptr);
  };
  b.set_unread_badge = set_unread_badge;
  b.zelquin_account_login = auth::zelquin_account_login;
  b.zelquin_search_users = auth::zelquin_search_users;
  b.zelquin_api_post = auth::zelquin_api_post;
  b.zelquin_qr_create = auth::zelquin_qr_create;
  b.zelquin_qr_poll = auth::zelquin_qr_poll;
  b.desktop_login_create = auth::desktop_login_create;
  b.desktop_login_poll = auth::desktop_login_poll;
  return b;
}

CommandSurface::CommandSurface(CommandBodies bodies, ManagedState managed, TaskPool& pool)
    : entries_(command_table(bodies)), managed_(managed), pool_(pool) {
  std::sort(entries_.begin(), entries_.end(), [](const Entry& a, const Entry& b) { return a.name < b.name; });
}

CommandSurface::~CommandSurface() = default;

bool CommandSurface::dispatch_command(CommandCall& call) {
  const auto found =
      std::lower_bound(entries_.begin(), entries_.end(), call.name,
                       [](const Entry& entry, const std::string& name) { return entry.name < name; });
  if (found == entries_.end() || found->name != call.name) return false;
  if (found->runs == Runs::sync) {
    call.resolve(found->run(managed_, call.payload));
  } else {
    // The task is let go at once: never joined, never cancelled; it answers from the pool's thread.
    pool_.submit([run = found->run, managed = managed_, payload = std::move(call.payload),
                  resolve = std::move(call.resolve)]() mutable { resolve(run(managed, payload)); });
  }
  return true;
}

void CommandSurface::handle(CommandCall call) {
  if (!dispatch_command(call)) call.resolve(Failure{command_not_found_text(call.name)});
}

}  // namespace zelquin::shell
