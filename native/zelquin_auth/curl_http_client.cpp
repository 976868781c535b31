// libcurl lives in the sign-in module rather than in native/platform: it is a portable library (the same
// calls on every OS), not a GUI or OS interface, and the sign-in calls are its only user.
#include <curl/curl.h>

#include <mutex>
#include <vector>

#include "zelquin_auth/http_client.hpp"

namespace zelquin::auth {
namespace {

struct EasyDeleter {
  void operator()(CURL* handle) const { curl_easy_cleanup(handle); }
};
using EasyHandle = std::unique_ptr<CURL, EasyDeleter>;

struct ListDeleter {
  void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};
struct UrlDeleter {
  void operator()(CURLU* url) const { curl_url_cleanup(url); }
};

size_t append_body(char* data, size_t size, size_t count, void* target) {
  static_cast<std::string*>(target)->append(data, size * count);
  return size * count;
}

class CurlHttpClient final : public HttpClient {
 public:
  explicit CurlHttpClient(std::chrono::milliseconds time_limit) : time_limit_(time_limit) {}

 protected:
  Result<HttpResponse> perform(const HttpRequest& request) override {
    EasyHandle handle = take_handle();
    if (!handle) return std::string("could not create an HTTP handle");
    auto outcome = run(handle.get(), request);
    give_back(std::move(handle));
    return outcome;
  }

 private:
  // Idle handles keep their connections open, so concurrent callers of one client share a pool.
  EasyHandle take_handle() {
    {
      std::lock_guard lock(mutex_);
      if (!idle_.empty()) {
        EasyHandle handle = std::move(idle_.back());
        idle_.pop_back();
        return handle;
      }
    }
    return EasyHandle(curl_easy_init());
  }

  void give_back(EasyHandle handle) {
    std::lock_guard lock(mutex_);
    idle_.push_back(std::move(handle));
  }

  Result<HttpResponse> run(CURL* handle, const HttpRequest& request) {
    curl_easy_reset(handle);
    // Parsed without CURLU_GUESS_SCHEME or a default scheme: an address without "http://" or
    // "https://" is refused instead of guessed at.
    std::unique_ptr<CURLU, UrlDeleter> url(curl_url());
    if (!url) return std::string("could not create a URL handle");
    if (CURLUcode parsed = curl_url_set(url.get(), CURLUPART_URL, request.url.c_str(), 0);
        parsed != CURLUE_OK) {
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

    HttpResponse response;
    char error_text[CURL_ERROR_SIZE] = {};
    curl_easy_setopt(handle, CURLOPT_CURLU, url.get());
    curl_easy_setopt(handle, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(handle, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(handle, CURLOPT_FOLLOWLOCATION, 0L);
    curl_easy_setopt(handle, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(handle, CURLOPT_TIMEOUT_MS, static_cast<long>(time_limit_.count()));
    curl_easy_setopt(handle, CURLOPT_POST, 1L);
    curl_easy_setopt(handle, CURLOPT_POSTFIELDS, request.body.data());
    curl_easy_setopt(handle, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body.size()));
    curl_easy_setopt(handle, CURLOPT_HTTPHEADER, headers.get());
    curl_easy_setopt(handle, CURLOPT_WRITEFUNCTION, append_body);
    curl_easy_setopt(handle, CURLOPT_WRITEDATA, &response.body);
    curl_easy_setopt(handle, CURLOPT_ERRORBUFFER, error_text);
    curl_easy_setopt(handle, CURLOPT_ACCEPT_ENCODING, "");

    const CURLcode code = curl_easy_perform(handle);
    // The handle goes back to the pool: it must not keep pointers into this call's buffers.
    curl_easy_setopt(handle, CURLOPT_ERRORBUFFER, nullptr);
    curl_easy_setopt(handle, CURLOPT_HTTPHEADER, nullptr);
    curl_easy_setopt(handle, CURLOPT_CURLU, nullptr);
    if (code != CURLE_OK) {
      return std::string(error_text[0] != '\0' ? error_text : curl_easy_strerror(code));
    }
    long status = 0;
    curl_easy_getinfo(handle, CURLINFO_RESPONSE_CODE, &status);
    response.status = static_cast<uint16_t>(status);
    return response;
  }

  std::chrono::milliseconds time_limit_;
  std::mutex mutex_;
  std::vector<EasyHandle> idle_;
};

}  // namespace

HttpClientFactory curl_client_factory() {
  static std::once_flag global_init;
  std::call_once(global_init, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
  return [](std::chrono::milliseconds time_limit) -> Result<std::shared_ptr<HttpClient>> {
    return std::shared_ptr<HttpClient>(std::make_shared<CurlHttpClient>(time_limit));
  };
}

}  // namespace zelquin::auth
