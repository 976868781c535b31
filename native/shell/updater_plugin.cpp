/*
 * Serves update commands to the page. check fetches the release document on the task pool and
 * files any newer update under a fresh numeric id. download_and_install takes that id, downloads
 * and verifies the file, replaces the program and posts the restart, and close forgets an id. The
 * plugin and its pool tasks share one State through a shared_ptr, whose mutex guards pending and
 * next_rid. Progress events and the restart are posted to the desktop instead of being run on the
 * pool thread.
 */
#include "shell/updater_plugin.hpp"

#include "http/curl_session.hpp"
#include "shell/page_scripts.hpp"

namespace zelquin::shell {

using json = nlohmann::ordered_json;

namespace {

// One session is shared by every call of the returned function, and only 2xx responses reach the
// handlers.
app::HttpGet curl_get(http::SessionOptions options) {
  auto session = std::make_shared<http::CurlSession>(std::move(options));
  return [session](const app::HttpGetRequest& request,
                   const app::HttpGetHandlers& handlers) -> Result<long, std::string> {
    http::Headers headers;
    for (const auto& header : request.headers) headers.emplace_back(header.name, header.value);
    // The body of a failure status is not the document or file asked for: it reaches no handler.
    bool success = false;
    return session->perform({request.url, std::move(headers), std::nullopt},
                            {[&](long status, std::optional<uint64_t> length) {
                               // The status arrives before any piece, so the flag set here decides
                               // whether each later piece is forwarded.
                               success = status >= 200 && status <= 299;
                               if (success) handlers.on_start(length);
                             },
                             [&](std::string_view piece) {
                               if (success) handlers.on_piece(piece);
                             }});
  };
}

std::optional<uint64_t> rid_arg(const json& args) {
  // Missing or non-object args, or a rid that is not an unsigned integer such as -1 or 1.5, give
  // nullopt.
  const auto found = args.is_object() ? args.find("rid") : args.end();
  if (found == args.end() || !found->is_number_unsigned()) return std::nullopt;
  return found->get<uint64_t>();
}

Failure unknown_rid(uint64_t rid) {
  return Failure{"updater: no pending update with id " + std::to_string(rid)};
}

}  // namespace

// The release-document session is bounded by limits.manifest_total and the download session by
// limits.download_stall; both use the optional CA file.
UpdaterTransport curl_updater_transport(const std::optional<std::filesystem::path>& ca_file,
                                        const UpdaterLimits& limits) {
  // Uncompressed, so that the received pieces add up to the announced length.
  return {curl_get({{limits.manifest_total, {}}, ca_file, false}),
          curl_get({{{}, limits.download_stall}, ca_file, false})};
}

UpdaterPlugin::UpdaterPlugin(platform::Desktop& desktop, TaskPool& pool, app::UpdaterConfig config,
                             UpdaterTransport transport, std::optional<std::filesystem::path> program,
                             std::function<void()> restart)
    : desktop_(desktop), pool_(pool), state_(std::make_shared<State>()), restart_(std::move(restart)) {
  state_->config = std::move(config);
  state_->transport = std::move(transport);
  state_->program = std::move(program);
}

void UpdaterPlugin::check(const json& args, Resolve resolve) {
  std::vector<app::HttpHeader> headers;
  if (const auto given = args.is_object() ? args.find("headers") : args.end();
      given != args.end() && !given->is_null()) {
    // A missing or null `headers` sends no extra headers. A non-object, or any value that is not a
    // string, is refused before any request is made.
    if (!given->is_object()) return resolve(Failure{"updater: `headers` must be an object of texts"});
    for (const auto& [name, value] : given->items()) {
      if (!value.is_string()) return resolve(Failure{"updater: `headers` must be an object of texts"});
      headers.push_back({name, value.get<std::string>()});
    }
  }
  // The request runs on the pool, so resolve is called from a pool thread.
  pool_.submit([state = state_, headers = std::move(headers), resolve = std::move(resolve)] {
    auto found = app::check_for_update(state->config, headers, state->transport.manifest);
    if (!found) return resolve(Failure{found.error()});
    // When there is no newer update the answer is null and no id is used.
    if (!found.value()) return resolve(json(nullptr));
    std::lock_guard lock(state->mutex);
    // Ids come from the counter under the lock, so two checks of the same release still get
    // distinct ids.
    const uint64_t rid = state->next_rid++;
    json answer(app::metadata_json(*found.value(), rid));
    state->pending.emplace(rid, std::move(*found.value()));
    resolve(std::move(answer));
  });
}

void UpdaterPlugin::download_and_install(const json& args, Resolve resolve) {
  const auto rid = rid_arg(args);
  if (!rid) return resolve(Failure{"updater: `rid` must be the id of a pending update"});
  const auto channel = channel_callback(args.is_object() ? args.value("onEvent", json()) : json());
  if (!channel) return resolve(Failure{"updater: `onEvent` must be a channel"});
  std::optional<app::UpdateMetadata> update;
  {
    std::lock_guard lock(state_->mutex);
    // The update is copied out under the lock and its entry stays pending, so it can be installed
    // again until close erases it.
    if (const auto found = state_->pending.find(*rid); found != state_->pending.end()) update = found->second;
  }
  if (!update) return resolve(unknown_rid(*rid));
  // Checked before any download, so a missing program file costs no transfer.
  if (!state_->program) return resolve(Failure{"updater: cannot find the running program's file"});

  pool_.submit([state = state_, &desktop = desktop_, restart = restart_, update = std::move(*update),
                channel = *channel, resolve = std::move(resolve)] {
    // Posted one by one, so the page receives them in order.
    auto send = [&desktop, channel](const nlohmann::json& event) {
      desktop.post(
          [&desktop, script = run_callback_script(channel, event.dump())] { desktop.run_script(script); });
    };
    auto verified = app::download_verified_update(state->config, update, state->transport.download, send);
    if (!verified) return resolve(Failure{verified.error()});
    // Only a verified file is written, and it replaces the program in one step.
    if (auto replaced = app::replace_program_file(*state->program, verified.value().bytes); !replaced)
      return resolve(Failure{replaced.error()});
    // The restart is posted only after a successful replace, and resolve is not called on that
    // path.
    desktop.post(restart);
  });
}

Answer UpdaterPlugin::close(const json& args) {
  const auto rid = rid_arg(args);
  if (!rid) return Failure{"resources: `rid` must be a resource id"};
  std::lock_guard lock(state_->mutex);
  // erase returns 0 for an id never issued or already closed.
  if (state_->pending.erase(*rid) == 0) return unknown_rid(*rid);
  return json(nullptr);
}

}  // namespace zelquin::shell
