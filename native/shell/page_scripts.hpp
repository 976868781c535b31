#pragma once

#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "platform/desktop.hpp"

namespace zelquin::shell {

// The name of the webview message handler the page's invoke function posts to.
inline constexpr const char* kIpcHandler = "zelquinIpc";
// The attribute that marks the page's own title bar as a handle for moving the window.
inline constexpr const char* kDragRegionAttribute = "data-zelquin-drag-region";

// The script that runs in every document before the page's own: the internal invoke function with its
// callback registry, window dragging, link interception, notifications, alerts and the OS facts. A
// development server address (`make run` sets one) becomes the page's built-in server; none keeps its own.
std::string document_start_script(const std::string& invoke_key, const platform::OsFacts& facts,
                                  const std::optional<std::string>& dev_server = std::nullopt);

// A script that runs one page callback (an event listener) with the given JSON argument.
std::string run_callback_script(long long callback, const std::string& json_argument);

// A command's stream of messages to the page (a download's progress) travels over a channel: the page
// registers a callback and passes its id in the command's arguments after this prefix.
inline constexpr std::string_view kChannelPrefix = "__CHANNEL__:";

// The callback id of a channel argument; none when the value is not a channel reference.
std::optional<long long> channel_callback(const nlohmann::ordered_json& argument);

}  // namespace zelquin::shell
