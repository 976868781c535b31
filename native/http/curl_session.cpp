// libcurl is a portable library (the same calls on every OS), not a GUI or OS interface, so it lives
// here rather than in native/platform.
#include "http/curl_session.hpp"

#include <curl/curl.h>

namespace zelquin::http {
namespace {

struct ListDeleter {
  void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};
struct UrlDeleter {
  void operator()(CURLU* url) const { curl_url_cleanup(url); }
};

// What the write callback needs while one transfer runs.
struct Transfer {
  CURL* handle;
  const ResponseSink& sink;
  bool started = false;

  void start() {
    if (started) return;
    started = true;
    long status = 0;
    curl_easy_getinfo(handle, CURLINFO_RESPONSE_CODE, &status);
    curl_off_t length = -1;
    curl_easy_getinfo(handle, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length);
    if (sink.on_start)
      sink.on_start(status,
                    length >= 0 ? std::optional<uint64_t>(static_cast<uint64_t>(length)) : std::nullopt);
  }
};

size_t receive(char* data, size_t size, size_t count, void* target) {
  auto& transfer = *static_cast<Transfer*>(target);
  transfer.start();
  if (transfer.sink.on_piece) transfer.sink.on_piece(std::string_view(data, size * count));
  return size * count;
}

}  // namespace

struct CurlSession::Handle {
  CURL* curl = curl_easy_init();
  ~Handle() {
    if (curl != nullptr) curl_easy_cleanup(curl);
  }
};

CurlSession::CurlSession(SessionOptions options) : options_(std::move(options)) {
  static std::once_flag global_init;
  std::call_once(global_init, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

CurlSession::~CurlSession() = default;

std::unique_ptr<CurlSession::Handle> CurlSession::take_handle() {
  {
    std::lock_guard lock(mutex_);
    if (!idle_.empty()) {
      auto handle = std::move(idle_.back());
      idle_.pop_back();
      return handle;
    }
  }
  return std::make_unique<Handle>();
}

void CurlSession::give_back(std::unique_ptr<Handle> handle) {
  std::lock_guard lock(mutex_);
  idle_.push_back(std::move(handle));
}

Result<long, std::string> CurlSession::perform(const Request& request, const ResponseSink& sink) {
  if (auto problem = header_problem(request.headers)) return *problem;
  auto owned = take_handle();
  CURL* handle = owned->curl;
  if (handle == nullptr) return std::string("could not create an HTTP handle");
  curl_easy_reset(handle);

  // Parsed without CURLU_GUESS_SCHEME or a default scheme: an address without "http://" or "https://" is
  // refused instead of guessed at.
  std::unique_ptr<CURLU, UrlDeleter> url(curl_url());
  if (!url) return std::string("could not create a URL handle");
  if (CURLUcode parsed = curl_url_set(url.get(), CURLUPART_URL, request.url.c_str(), 0);
      parsed != CURLUE_OK) {
    give_back(std::move(owned));
    return std::string("invalid URL: ") + curl_url_strerror(parsed);
  }
  std::unique_ptr<curl_slist, ListDeleter> headers;
  auto add_header = [&headers](const std::string& line) {
    // curl_slist_append answers the same list head, or null (the list untouched) when out of memory.
    curl_slist* grown = curl_slist_append(headers.get(), line.c_str());
    if (grown == nullptr) return false;
    headers.release();
    headers.reset(grown);
    return true;
  };
  for (const auto& [name, value] : request.headers) {
    // "Name;" is libcurl's way of sending a header with an empty value.
    if (!add_header(value.empty() ? name + ";" : name + ": " + value)) return std::string("out of memory");
  }
  // Keep libcurl from adding "Expect: 100-continue" and waiting on it.
  if (!add_header("Expect:")) return std::string("out of memory");

  Transfer transfer{handle, sink};
  char error_text[CURL_ERROR_SIZE] = {};
  curl_easy_setopt(handle, CURLOPT_CURLU, url.get());
  curl_easy_setopt(handle, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(handle, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(handle, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(handle, CURLOPT_NOSIGNAL, 1L);
  const auto& limits = options_.limits;
  if (limits.total.count() > 0)
    curl_easy_setopt(handle, CURLOPT_TIMEOUT_MS, static_cast<long>(limits.total.count()));
  if (limits.stall.count() > 0) {
    // The connection phase counts as a stall too.
    curl_easy_setopt(handle, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(limits.stall.count()));
    curl_easy_setopt(handle, CURLOPT_LOW_SPEED_LIMIT, 1L);
    curl_easy_setopt(handle, CURLOPT_LOW_SPEED_TIME, static_cast<long>((limits.stall.count() + 999) / 1000));
  }
  if (options_.ca_file) {
    curl_easy_setopt(handle, CURLOPT_CAINFO, options_.ca_file->c_str());
    curl_easy_setopt(handle, CURLOPT_CAPATH, nullptr);
  }
  if (request.post_body) {
    curl_easy_setopt(handle, CURLOPT_POST, 1L);
    curl_easy_setopt(handle, CURLOPT_POSTFIELDS, request.post_body->data());
    curl_easy_setopt(handle, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.post_body->size()));
  } else {
    curl_easy_setopt(handle, CURLOPT_HTTPGET, 1L);
  }
  curl_easy_setopt(handle, CURLOPT_HTTPHEADER, headers.get());
  curl_easy_setopt(handle, CURLOPT_WRITEFUNCTION, receive);
  curl_easy_setopt(handle, CURLOPT_WRITEDATA, &transfer);
  curl_easy_setopt(handle, CURLOPT_ERRORBUFFER, error_text);
  if (options_.accept_compressed) curl_easy_setopt(handle, CURLOPT_ACCEPT_ENCODING, "");

  const CURLcode code = curl_easy_perform(handle);
  // The handle goes back to the pool: it must not keep pointers into this call's buffers.
  curl_easy_setopt(handle, CURLOPT_ERRORBUFFER, nullptr);
  curl_easy_setopt(handle, CURLOPT_HTTPHEADER, nullptr);
  curl_easy_setopt(handle, CURLOPT_CURLU, nullptr);
  curl_easy_setopt(handle, CURLOPT_WRITEDATA, nullptr);
  if (code != CURLE_OK) {
    give_back(std::move(owned));
    return std::string(error_text[0] != '\0' ? error_text : curl_easy_strerror(code));
  }
  transfer.start();  // a response without a body still has a start
  long status = 0;
  curl_easy_getinfo(handle, CURLINFO_RESPONSE_CODE, &status);
  give_back(std::move(owned));
  return status;
}

}  // namespace zelquin::http
