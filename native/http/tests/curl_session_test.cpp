// Long downloads are bounded by a stall limit, not a total one: a slow transfer that keeps delivering
// finishes, one that stops delivering ends.
#include "http/curl_session.hpp"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <thread>

#include "http/tests/loopback_listener.hpp"

namespace zelquin::http {
namespace {

using std::chrono::milliseconds;

// A one-connection HTTP server on loopback that announces `length` bytes, then sends `sent` of them one
// at a time, `gap` apart, and keeps the connection open until the client leaves.
class TrickleServer {
 public:
  TrickleServer(size_t length, size_t sent, milliseconds gap) {
    thread_ = std::thread([this, length, sent, gap] {
      const int client = ::accept(listener_.socket(), nullptr, nullptr);
      if (client < 0) return;
      char request[4096];
      (void)::recv(client, request, sizeof request, 0);
      const std::string head =
          "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(length) + "\r\nConnection: close\r\n\r\n";
      (void)::send(client, head.data(), head.size(), MSG_NOSIGNAL);
      for (size_t i = 0; i < sent; ++i) {
        std::this_thread::sleep_for(gap);
        if (::send(client, "x", 1, MSG_NOSIGNAL) != 1) break;
      }
      (void)::recv(client, request, sizeof request, 0);  // until the client closes
      ::close(client);
    });
  }
  ~TrickleServer() { thread_.join(); }
  std::string url() const { return listener_.origin() + "/file"; }

 private:
  testing::LoopbackListener listener_;
  std::thread thread_;
};

TEST(CurlSessionTest, TheStallLimitEndsOnlyATransferThatStopsDelivering) {
  struct Case {
    const char* name;
    size_t sent;  // of 8 announced bytes
    bool finishes;
  };
  const Case cases[] = {{"slow but steady, longer than the limit", 8, true},
                        {"stops after 2 bytes", 2, false}};
  for (const auto& c : cases) {
    TrickleServer server(8, c.sent, milliseconds(150));
    // The total limit only keeps a broken stall limit from hanging the test.
    CurlSession session({{milliseconds(10'000), milliseconds(1'000)}, std::nullopt, false});
    std::optional<uint64_t> announced;
    std::string body;
    const auto status = session.perform({server.url(), {}, std::nullopt},
                                        {[&](long, std::optional<uint64_t> length) { announced = length; },
                                         [&](std::string_view piece) { body += piece; }});
    EXPECT_EQ(announced, 8u) << c.name;
    if (c.finishes) {
      ASSERT_TRUE(status) << c.name << ": " << status.error();
      EXPECT_EQ(status.value(), 200) << c.name;
      EXPECT_EQ(body, "xxxxxxxx") << c.name;
    } else {
      ASSERT_FALSE(status) << c.name;
      EXPECT_NE(status.error().find("too slow"), std::string::npos) << c.name << ": " << status.error();
    }
  }
}

}  // namespace
}  // namespace zelquin::http
