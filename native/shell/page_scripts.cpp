/*
 * Builds the scripts the shell runs in the page and reads channel references from command
 * arguments. The start script gives the page an invoke function. It posts {cmd, key, headers,
 * payload or bytes} as JSON text to the webview message handler and resolves or rejects on the
 * {ok, value | error} answer. Calls made before that handler exists are queued and retried. The
 * same script also routes drag-region presses, external links, notifications and alerts into
 * plugin commands. Later events come back through run_callback_script, which calls a callback id
 * the page registered with transformCallback.
 */
#include "shell/page_scripts.hpp"

#include <nlohmann/json.hpp>

#include "platform/paths.hpp"

namespace zelquin::shell {

namespace {

// The page's side of the shell. `__ZELQUIN_INTERNALS__` is the shell's internal object, not an API for the
// page's own code: the page's `ipc` and `shell` modules call its `invoke` and `transformCallback`.
constexpr const char* kScript = R"JS((function () {
  "use strict";
  if (window.__ZELQUIN_INTERNALS__) return;
  const config = __CONFIG__;
  const callbacks = new Map();
  let nextCallback = 1;

  function transformCallback(callback, once) {
    const id = nextCallback++;
    callbacks.set(id, { callback, once: !!once });
    return id;
  }
  function unregisterCallback(id) {
    callbacks.delete(id);
  }
  function runCallback(id, data) {
    const entry = callbacks.get(id);
    if (!entry) return;
    if (entry.once) callbacks.delete(id);
    try {
      entry.callback(data);
    } catch (error) {
      console.error(error);
    }
  }

  // Calls made before the message channel exists wait in order and are retried every 50 ms.
  const queued = [];
  function channel() {
    const handlers = window.webkit && window.webkit.messageHandlers;
    return (handlers && handlers[config.handler]) || null;
  }
  function flush() {
    if (!channel()) {
      setTimeout(flush, 50);
      return;
    }
    for (const call of queued.splice(0)) send(call);
  }
  function send(call) {
    const target = channel();
    if (!target) {
      if (queued.push(call) === 1) setTimeout(flush, 50);
      return;
    }
    target.postMessage(JSON.stringify(call.message)).then(
      (text) => {
        let answer;
        try {
          answer = JSON.parse(text);
        } catch (error) {
          call.reject(String(text));
          return;
        }
        if (answer.ok) call.resolve(answer.value);
        else call.reject(answer.error);
      },
      (error) => call.reject(error && error.message ? error.message : String(error)),
    );
  }

  function invoke(cmd, args, options) {
    return new Promise((resolve, reject) => {
      const message = { cmd, key: config.key, headers: (options && options.headers) || {} };
      if (args instanceof ArrayBuffer || ArrayBuffer.isView(args)) {
        const view = args instanceof ArrayBuffer ? new Uint8Array(args) : new Uint8Array(args.buffer, args.byteOffset, args.byteLength);
        message.bytes = Array.from(view);
      } else {
        message.payload = args === undefined ? {} : args;
      }
      send({ message, resolve, reject });
    });
  }

  Object.defineProperty(window, "__ZELQUIN_INTERNALS__", {
    value: Object.freeze({
      invoke,
      transformCallback,
      unregisterCallback,
      runCallback,
      os: Object.freeze(config.os),
      devServer: config.devServer || null,
      metadata: Object.freeze({ currentWindow: Object.freeze({ label: "main" }) }),
    }),
  });

  // Window dragging by the drag-region attribute: without a value for presses on that element itself,
  // "deep" for its whole subtree, "false" to block; interactive elements block unless marked themselves.
  const dragAttribute = config.dragAttribute;
  const interactiveTags = new Set(["A", "BUTTON", "INPUT", "SELECT", "TEXTAREA", "LABEL", "OPTION", "SUMMARY", "VIDEO", "AUDIO"]);
  const interactiveRoles = new Set(["button", "link", "checkbox", "radio", "switch", "tab", "menuitem", "menuitemcheckbox", "menuitemradio", "option", "slider", "spinbutton", "textbox", "combobox", "searchbox", "treeitem", "gridcell"]);
  function interactive(element) {
    if (interactiveTags.has(element.tagName) || element.isContentEditable) return true;
    const role = element.getAttribute("role");
    if (role && interactiveRoles.has(role)) return true;
    const tabindex = element.getAttribute("tabindex");
    return tabindex !== null && Number(tabindex) >= 0;
  }
  function dragAllowed(event) {
    for (let element = event.target instanceof Element ? event.target : null; element; element = element.parentElement) {
      const value = element.getAttribute(dragAttribute);
      if (value !== null) {
        if (value === "false") return false;
        return element === event.target || value === "deep";
      }
      if (interactive(element)) return false;
    }
    return false;
  }
  document.addEventListener("mousedown", (event) => {
    if (event.button !== 0 || !dragAllowed(event)) return;
    event.preventDefault();
    event.stopImmediatePropagation();
    invoke(event.detail === 2 ? "plugin:window|internal_toggle_maximize" : "plugin:window|start_dragging").catch(() => {});
  });

  // Links to the web, mail and telephone open in the system's handlers, not in this window.
  const openedSchemes = new Set(["http:", "https:", "mailto:", "tel:"]);
  document.addEventListener("click", (event) => {
    if (event.defaultPrevented || event.button !== 0 || event.metaKey || event.altKey) return;
    const link = event.composedPath().find((node) => node instanceof HTMLAnchorElement && node.href);
    if (!link) return;
    if (link.target !== "_blank" && !event.ctrlKey && !event.shiftKey) return;
    let url;
    try {
      url = new URL(link.href, document.baseURI);
    } catch (error) {
      return;
    }
    if (!openedSchemes.has(url.protocol)) return;
    event.preventDefault();
    invoke("plugin:opener|open_url", { url: url.href }).catch((error) => console.error(error));
  });

  // Notifications go to the desktop's notifications.
  let permission = "default";
  invoke("plugin:notification|is_permission_granted").then((granted) => {
    if (granted) permission = "granted";
  }, () => {});
  class ShellNotification {
    constructor(title, options) {
      invoke("plugin:notification|notify", { options: Object.assign({}, options || {}, { title: String(title) }) }).catch(() => {});
    }
    static get permission() {
      return permission;
    }
    static requestPermission() {
      return invoke("plugin:notification|request_permission").then((state) => {
        permission = state === "prompt" ? "default" : state;
        return permission;
      });
    }
  }
  Object.defineProperty(window, "Notification", { value: ShellNotification, writable: true, configurable: true });

  // An alert shows a message box and returns at once.
  window.alert = function (message) {
    invoke("plugin:dialog|message", { message: String(message) }).catch(() => {});
  };
})();
)JS";

}  // namespace

// Fills the script's single __CONFIG__ placeholder with this run's invoke key, the handler name,
// the drag attribute and the OS facts. The page's invoke sends that key with every message, and
// the router refuses messages without it.
std::string document_start_script(const std::string& invoke_key, const platform::OsFacts& facts,
                                  const std::optional<std::string>& dev_server) {
  // The OS facts go into the object the script freezes and exposes as os, with the keys named as
  // the page reads them.
  nlohmann::ordered_json config = {
      {"key", invoke_key},
      {"handler", kIpcHandler},
      {"dragAttribute", kDragRegionAttribute},
      {"os",
       {{"eol", facts.eol},
        {"type", facts.os_type},
        {"platform", facts.platform},
        {"family", facts.family},
        {"version", facts.version},
        {"arch", facts.arch},
        {"exeExtension", facts.exe_extension}}},
  };
  // Text that is not UTF-8 cannot travel in the script's JSON; it counts as no setting.
  if (dev_server && !dev_server->empty() && platform::is_valid_utf8(*dev_server)) {
    // Without this key the script's config.devServer is undefined, and the page sees devServer as
    // null.
    config["devServer"] = *dev_server;
  }
  std::string script = kScript;
  const std::string placeholder = "__CONFIG__";
  // The dumped JSON stands in as a JavaScript object literal. kScript holds the placeholder
  // exactly once, so find always succeeds here.
  script.replace(script.find(placeholder), placeholder.size(), config.dump());
  return script;
}

// json_argument is spliced in verbatim, so it must already be valid JSON text. For callback 7 and
// {"a":1} the result is
// window.__ZELQUIN_INTERNALS__&&window.__ZELQUIN_INTERNALS__.runCallback(7,{"a":1});. The guard
// makes the script do nothing in a document where the start script has not run. runCallback
// ignores ids it does not know and drops callbacks registered as once after their first call.
std::string run_callback_script(long long callback, const std::string& json_argument) {
  return "window.__ZELQUIN_INTERNALS__&&window.__ZELQUIN_INTERNALS__.runCallback(" +
         std::to_string(callback) + "," + json_argument + ");";
}

// Accepts only a string of the prefix followed by 1 to 15 decimal digits. The largest such id,
// 999,999,999,999,999, fits in a long long without overflow and stays below JavaScript's largest
// exact integer, 2^53.
std::optional<long long> channel_callback(const nlohmann::ordered_json& argument) {
  if (!argument.is_string()) return std::nullopt;
  const auto& text = argument.get_ref<const std::string&>();
  // An empty id ("__CHANNEL__:") and ids longer than 15 digits are refused before any digit is
  // read.
  if (!text.starts_with(kChannelPrefix) || text.size() == kChannelPrefix.size() ||
      text.size() - kChannelPrefix.size() > 15) {
    return std::nullopt;
  }
  long long id = 0;
  for (size_t i = kChannelPrefix.size(); i < text.size(); ++i) {
    // Any non-digit refuses the whole value, so "__CHANNEL__:4a" gives none. Leading zeros are
    // kept out of the value, so "__CHANNEL__:007" gives 7.
    if (text[i] < '0' || text[i] > '9') return std::nullopt;
    id = id * 10 + (text[i] - '0');
  }
  return id;
}

}  // namespace zelquin::shell
