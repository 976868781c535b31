/*
 * Implements the request path that the sign-in commands share. post_json builds a fresh client
 * from the services for every call and sends Content-Type and operationID ahead of the caller's
 * headers. It then hands the reply body to judge_reply, which reads the envelope strictly and
 * returns either its data or a message. Failures to build a client or to complete the POST are
 * marked as transport errors. Envelope problems are marked as reply errors, so CallError::text
 * adds "transport: " only to the former.
 */
#include "zelquin_auth/request.hpp"

#include "zelquin_auth/text.hpp"

namespace zelquin::auth {

Services default_services() {
  return Services{curl_client_factory(), [] { return std::chrono::system_clock::now(); },
                  std::chrono::milliseconds(15'000)};
}

// duration_cast truncates, so a time 1.9 seconds after the epoch gives 1.
int64_t unix_seconds(std::chrono::system_clock::time_point now) {
  return std::chrono::duration_cast<std::chrono::seconds>(now.time_since_epoch()).count();
}

std::string operation_id(std::chrono::system_clock::time_point now) {
  // Unsigned 64-bit nanoseconds last until the year 2554; a clock before 1970 is outside our domain.
  const auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(now.time_since_epoch()).count();
  // A clock at 1700000000 seconds yields "1700000000000000000", the operationID the search test
  // expects.
  return std::to_string(static_cast<uint64_t>(nanos));
}

Result<Envelope> read_envelope(std::string_view text) {
  auto parsed = parse_strict(text);
  if (!parsed) return parsed.error();
  Envelope envelope;
  FieldReader reader(parsed.value(), "an Envelope object");
  reader.i64("errCode", envelope.errCode).text("errMsg", envelope.errMsg).text("errDlt", envelope.errDlt);
  if (!reader.ok()) return reader.error();
  // Only a present "data" key is moved in; otherwise the Envelope keeps its default-constructed
  // Json.
  if (auto data = parsed.value().find("data"); data != parsed.value().end()) envelope.data = std::move(*data);
  return envelope;
}

std::string failure_message(const Envelope& envelope, std::string_view default_message) {
  // An empty string counts as absent. errCode 7 with neither errDlt nor errMsg falls back to the
  // caller's default, such as "request failed".
  if (!envelope.errDlt.empty()) return envelope.errDlt;
  if (!envelope.errMsg.empty()) return envelope.errMsg;
  return std::string(default_message);
}

std::string CallError::text(std::string_view prefix) const {
  return std::string(prefix) + (transport ? "transport: " : "") + message;
}

Result<Json, CallError> judge_reply(std::string_view body, std::string_view default_message) {
  // The body travels on inside error texts, which must stay valid UTF-8.
  const std::string text = utf8_lossy(body);
  auto envelope = read_envelope(text);
  // A malformed envelope's error carries the reader's description followed by the whole (lossy
  // UTF-8) body.
  if (!envelope) return reply_failure(envelope.error() + ": " + text);
  // Any non-zero errCode fails, even if data is also present; the HTTP status is never looked at.
  if (envelope.value().errCode != 0) return reply_failure(failure_message(envelope.value(), default_message));
  return std::move(envelope.value().data);
}

Result<Json, CallError> post_json(const Services& services, const std::string& url,
                                  const Headers& extra_headers, const std::string& body,
                                  std::string_view default_message) {
  auto client = services.http_client(services.time_limit);
  // Failing to create a client is reported as a transport failure, just like a failed POST.
  if (!client) return CallError{true, client.error()};
  HttpRequest request{
      url, {{"Content-Type", "application/json"}, {"operationID", operation_id(services.clock())}}, body};
  // Extra headers are appended rather than merged, so they always follow the two fixed ones in the
  // order given.
  request.headers.insert(request.headers.end(), extra_headers.begin(), extra_headers.end());
  auto response = client.value()->post(request);
  if (!response) return CallError{true, response.error()};
  return judge_reply(response.value().body, default_message);
}

}  // namespace zelquin::auth
