#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.hpp"
#include "http/headers.hpp"

namespace zelquin::http {

struct TransferLimits {
  // The whole request (connect, send, read); zero for none.
  std::chrono::milliseconds total{0};
  // Ends a transfer that has received nothing for this long; zero for none. Long downloads use this
  // instead of a total limit.
  std::chrono::milliseconds stall{0};
};

struct SessionOptions {
  TransferLimits limits;
  // Trust only the certificate authorities in this file instead of the system store. A setting of the
  // program (and of tests, which serve HTTPS with their own authority), never of what a server sends.
  std::optional<std::filesystem::path> ca_file;
  // Ask for compressed bodies (decoded on arrival). Off where the received pieces must add up to the
  // announced length, as a download's progress does.
  bool accept_compressed = true;
};

struct Request {
  std::string url;
  Headers headers;
  // A POST with this body; a GET without one.
  std::optional<std::string> post_body;
};

// Where a response goes while it arrives: `on_start` once the status and headers are in (before any
// piece), then `on_piece` for each received piece of the body in order.
struct ResponseSink {
  std::function<void(long status, std::optional<uint64_t> content_length)> on_start;
  std::function<void(std::string_view piece)> on_piece;
};

// libcurl with the house rules: proxies from the environment, the system certificate store (or the
// configured file), only http and https, no scheme guessing, no redirects followed, the session's time
// limits, header values checked. Idle handles are kept, so concurrent callers of one session share
// their connections. Callable from any thread.
class CurlSession {
 public:
  explicit CurlSession(SessionOptions options);
  ~CurlSession();
  CurlSession(const CurlSession&) = delete;
  CurlSession& operator=(const CurlSession&) = delete;

  // Sends the request and streams the response into the sink; answers the status once the whole body
  // has gone through it, or the transport's error text.
  Result<long, std::string> perform(const Request& request, const ResponseSink& sink);

 private:
  struct Handle;
  std::unique_ptr<Handle> take_handle();
  void give_back(std::unique_ptr<Handle> handle);

  SessionOptions options_;
  std::mutex mutex_;
  std::vector<std::unique_ptr<Handle>> idle_;
};

}  // namespace zelquin::http
