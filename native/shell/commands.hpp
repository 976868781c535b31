#pragma once

#include <cstdint>
#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "shell/app_handle.hpp"
#include "shell/command_args.hpp"
#include "shell/managed_state.hpp"
#include "shell/outcome.hpp"
#include "shell/task_pool.hpp"

namespace zelquin::shell {

// A body's answer: the result as the page receives it (null for bodies that return nothing) or the error
// text, passed on unchanged.
using Answer = Outcome<nlohmann::ordered_json>;

using Text = std::string;
using OptionalText = std::optional<std::string>;
using OptionalI64 = std::optional<int64_t>;
using TextList = std::vector<std::string>;
using U32List = std::vector<uint32_t>;

// The body of every command, receiving its arguments typed and in the order of extraction. Each member
// starts out as the body of the module that owns it, set in `standard_bodies`.
struct CommandBodies {
  // Engine host.
  std::function<Answer(AppHandle&, EngineHost&, const Text& storagePath)> e2ee_new;
  std::function<Answer(EngineHost&)> e2ee_free;
  std::function<Answer(EngineHost&, const Text& userId, const Text& deviceId)> e2ee_create_credential;
  std::function<Answer(EngineHost&, uint32_t n)> e2ee_generate_key_packages;
  std::function<Answer(EngineHost&, const Text& groupId, const TextList& keyPackages)> e2ee_group_create;
  std::function<Answer(EngineHost&, const Text& groupId, const TextList& keyPackages)> e2ee_group_add;
  std::function<Answer(EngineHost&, const Text& groupId, const U32List& leafIndexes)> e2ee_group_remove;
  std::function<Answer(EngineHost&, const Text& welcome, const OptionalText& groupId)>
      e2ee_group_from_welcome;
  std::function<Answer(EngineHost&, const Text& groupId, const Text& groupInfo)> e2ee_stage_join;
  std::function<Answer(EngineHost&, const Text& groupId, const TextList& keyPackages,
                       const U32List& leafIndexes)>
      e2ee_stage_change;
  std::function<Answer(EngineHost&, const Text& groupId, const TextList& keyPackages)> e2ee_stage_found;
  std::function<Answer(EngineHost&, const Text& groupId)> e2ee_has_staged;
  std::function<Answer(EngineHost&, const Text& groupId)> e2ee_merge_staged;
  std::function<Answer(EngineHost&, const Text& groupId)> e2ee_discard_staged;
  std::function<Answer(EngineHost&, const Text& groupId)> e2ee_delete_group;
  std::function<Answer(EngineHost&, const Text& groupId, const Text& plaintext)> e2ee_encrypt;
  std::function<Answer(EngineHost&, const Text& message)> e2ee_process;
  std::function<Answer(EngineHost&, const Text& groupId, const TextList& messages)> e2ee_process_batch;
  std::function<Answer(EngineHost&, const Text& groupId, const Text& label, uint32_t length)> e2ee_export;
  std::function<Answer(EngineHost&, const Text& groupId)> e2ee_group_members;
  std::function<Answer(EngineHost&, const Text& groupId)> e2ee_group_epoch;
  std::function<Answer(EngineHost&, const Text& groupId)> e2ee_fingerprint;
  // Device identity.
  std::function<Answer(AppHandle&)> e2ee_device_identity;
  std::function<Answer(AppHandle&, const Text& deviceId)> e2ee_adopt_device_id;
  // Sign-in settings.
  std::function<Answer(AuthConfig&, const Text& deviceId)> zelquin_set_device_id;
  std::function<Answer(AuthConfig&)> zelquin_auth_info;
  // Shell.
  std::function<Answer(AppHandle&, const Text& line)> zelquin_log_line;
  std::function<Answer(AppHandle&, uint32_t count)> set_unread_badge;
  // Network commands (tasks).
  std::function<Answer(AuthConfig&, const OptionalText& apiBaseUrl, const AccountLoginReq& req)>
      zelquin_account_login;
  std::function<Answer(AuthConfig&, const OptionalText& apiBaseUrl, const Text& token, const Text& keyword,
                       const OptionalI64& page)>
      zelquin_search_users;
  std::function<Answer(AuthConfig&, const OptionalText& apiBaseUrl, const Text& token, const Text& path,
                       const nlohmann::ordered_json& body)>
      zelquin_api_post;
  std::function<Answer(AuthConfig&, const OptionalI64& expireSeconds)> zelquin_qr_create;
  std::function<Answer(AuthConfig&, const Text& sessionToken)> zelquin_qr_poll;
  std::function<Answer(AuthConfig&, const OptionalText& apiBaseUrl, int64_t platformId,
                       const OptionalText& deviceId, const OptionalText& deviceModel,
                       const OptionalText& appVersion)>
      desktop_login_create;
  std::function<Answer(AuthConfig&, const OptionalText& apiBaseUrl, const Text& uuid, const Text& pollSecret)>
      desktop_login_poll;
};

// The bodies of this build.
CommandBodies standard_bodies();

// Shows the unread count on the tray icon (image and tooltip), the window's icon and its title; every
// failure is ignored and the answer is null.
Answer set_unread_badge(AppHandle& app, uint32_t count);

// One IPC call: the command name, its arguments, and the resolver that answers it exactly once.
struct CommandCall {
  std::string name;
  Payload payload;
  std::function<void(Answer)> resolve;
};

// What the shell itself hands to the commands: never read from the call's JSON.
struct ManagedState {
  AppHandle& app;
  EngineHost& host;
  AuthConfig& state;
};

// The 35 commands of the page. Synchronous commands run inside `dispatch_command`; network commands run
// as one task each on the shared pool, which answers them from its own threads.
class CommandSurface {
 public:
  CommandSurface(CommandBodies bodies, ManagedState managed, TaskPool& pool);
  ~CommandSurface();
  CommandSurface(const CommandSurface&) = delete;
  CommandSurface& operator=(const CommandSurface&) = delete;

  // Runs or starts the call when its name is one of the commands (exactly, byte for byte) and answers
  // it; returns false, leaving the call unanswered, when the name is unknown.
  bool dispatch_command(CommandCall& call);

  // Dispatches the call and rejects it with "Command {} not found" when no command has its name.
  void handle(CommandCall call);

  struct Entry;

 private:
  std::vector<Entry> entries_;
  ManagedState managed_;
  TaskPool& pool_;
};

}  // namespace zelquin::shell
