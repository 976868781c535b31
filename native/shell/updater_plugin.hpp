#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>

#include "app/updater.hpp"
#include "platform/desktop.hpp"
#include "shell/commands.hpp"
#include "shell/task_pool.hpp"

namespace zelquin::shell {

// The two GETs of the updater: the release document and the update file.
struct UpdaterTransport {
  app::HttpGet manifest;
  app::HttpGet download;
};

struct UpdaterLimits {
  // The release document is small: the whole request is bounded.
  std::chrono::milliseconds manifest_total{15'000};
  // An update file may take long on a slow line, so only a stalled download is ended.
  std::chrono::milliseconds download_stall{15'000};
};

// The updater's GETs over libcurl; `ca_file` replaces the system's certificate store when given.
UpdaterTransport curl_updater_transport(const std::optional<std::filesystem::path>& ca_file,
                                        const UpdaterLimits& limits = {});

// The updater's commands: `check` hands out a pending update by id, `download_and_install` downloads it
// with progress on the page's channel, verifies it, puts it in place of the running program and asks
// for the restart; `resources|close` drops a pending update. The network work runs on the pool; the
// answers and channel messages go back through the desktop's main thread.
class UpdaterPlugin {
 public:
  // `program` is the file an update replaces (none: installing is refused before anything is fetched);
  // `restart` runs on the main thread once the new program is in place.
  UpdaterPlugin(platform::Desktop& desktop, TaskPool& pool, app::UpdaterConfig config,
                UpdaterTransport transport, std::optional<std::filesystem::path> program,
                std::function<void()> restart);

  using Resolve = std::function<void(Answer)>;

  // Arguments: optional `headers`, an object of texts sent with the request for the release document.
  void check(const nlohmann::ordered_json& args, Resolve resolve);
  // Arguments: `rid` of a pending update and `onEvent`, the page's channel ("__CHANNEL__:<id>"). Resolves
  // only when installing failed; otherwise the process restarts.
  void download_and_install(const nlohmann::ordered_json& args, Resolve resolve);
  // Arguments: `rid`.
  Answer close(const nlohmann::ordered_json& args);

 private:
  // Shared with the pool's tasks, which may outlive this object while the pool drains at exit.
  struct State {
    app::UpdaterConfig config;
    UpdaterTransport transport;
    std::optional<std::filesystem::path> program;
    std::mutex mutex;
    std::map<uint64_t, app::UpdateMetadata> pending;
    uint64_t next_rid = 1;
  };

  platform::Desktop& desktop_;
  TaskPool& pool_;
  std::shared_ptr<State> state_;
  std::function<void()> restart_;
};

}  // namespace zelquin::shell
