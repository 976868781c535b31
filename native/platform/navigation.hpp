#pragma once

#include <string>

namespace zelquin::platform {

// What the main window does with a top-level navigation or a new-window request.
enum class NavigationVerdict {
  allow,         // the page's own origin: load it
  open_outside,  // a web or mail address: hand it to the system's handler, load nothing
  download,      // an object address the page made ("blob:" + its origin): save it, never show it
  refuse,        // anything else: load nothing
};

// The window never leaves the page's origin (the given URI scheme); "about:blank" is the webview's own.
NavigationVerdict navigation_verdict(const std::string& uri, const std::string& page_scheme);

}  // namespace zelquin::platform
