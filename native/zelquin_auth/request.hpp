#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "zelquin_auth/http_client.hpp"
#include "zelquin_auth/json_reader.hpp"
#include "zelquin_auth/result.hpp"

// What every sign-in call shares: the services it runs on, the operation id, the reply envelope, and the
// request convention that turns one POST into data or an error.
namespace zelquin::auth {

using Clock = std::function<std::chrono::system_clock::time_point()>;

// The outside world of the sign-in calls, injectable so tests use a fake transport and a fake clock.
struct Services {
  HttpClientFactory http_client;
  Clock clock;
  std::chrono::milliseconds time_limit{15'000};  // whole request: connect, send, read
};

// libcurl, the system clock and the 15-second limit.
Services default_services();

// Whole seconds since 1970 of `now`.
int64_t unix_seconds(std::chrono::system_clock::time_point now);

// Nanoseconds since 1970 of `now`, in decimal.
std::string operation_id(std::chrono::system_clock::time_point now);

// The reply of every platform call.
struct Envelope {
  int64_t errCode = 0;
  std::string errMsg;
  std::string errDlt;
  Json data;  // null when absent
};

// Reads the reply text as exactly one Envelope object; the error is the reader's description.
Result<Envelope> read_envelope(std::string_view text);

// The message of a failed Envelope: errDlt, else errMsg, else the call's default.
std::string failure_message(const Envelope& envelope, std::string_view default_message);

// A failed call: the transport's description, or the reply's message.
struct CallError {
  bool transport = false;
  std::string message;

  // "prefix" + ("transport: " for transport failures) + message.
  std::string text(std::string_view prefix) const;
};

// Judges a reply by its text alone (the status code is not consulted): `data` (null when absent), or a
// reply failure.
Result<Json, CallError> judge_reply(std::string_view body, std::string_view default_message);

// The request convention: a new client bounded by the time limit, a POST with "Content-Type" and
// "operationID" then `extra_headers`, the body as given, and the reply judged.
Result<Json, CallError> post_json(const Services& services, const std::string& url,
                                  const Headers& extra_headers, const std::string& body,
                                  std::string_view default_message);

// A reply failure carrying the reader's description of `data` that does not fit its record.
inline CallError reply_failure(std::string message) { return CallError{false, std::move(message)}; }

}  // namespace zelquin::auth
