/*
 * Runs a table of URIs against the page scheme "zelquin". It covers case folding of schemes,
 * matching of the whole scheme, the one allowed about page, and blob addresses that are accepted
 * only when they wrap the page's own scheme.
 */
#include "platform/navigation.hpp"

#include <gtest/gtest.h>

namespace zelquin::platform {
namespace {

TEST(NavigationTest, TheWindowStaysOnThePageOrigin) {
  const struct {
    const char* uri;
    NavigationVerdict verdict;
  } cases[] = {
      {"zelquin://localhost/index.html#/chat", NavigationVerdict::allow},
      {"ZELQUIN://localhost/", NavigationVerdict::allow},
      {"about:blank", NavigationVerdict::allow},
      {"https://example.com/a", NavigationVerdict::open_outside},
      {"HTTP://example.com", NavigationVerdict::open_outside},
      {"mailto:someone@example.com", NavigationVerdict::open_outside},
      {"file:///etc/passwd", NavigationVerdict::refuse},
      {"javascript:alert(1)", NavigationVerdict::refuse},
      {"data:text/html,<b>x</b>", NavigationVerdict::refuse},
      {"about:srcdoc", NavigationVerdict::refuse},
      {"zelquin-evil://x", NavigationVerdict::refuse},
      {"blob:zelquin://localhost/5f0c", NavigationVerdict::download},
      {"blob:https://example.com/5f0c", NavigationVerdict::refuse},
      {"blob:null/5f0c", NavigationVerdict::refuse},
      {"no scheme", NavigationVerdict::refuse},
      {"", NavigationVerdict::refuse},
  };
  // "zelquin-evil" starts with the page scheme but is refused, since the scheme is compared whole.
  for (const auto& c : cases) EXPECT_EQ(navigation_verdict(c.uri, "zelquin"), c.verdict) << c.uri;
}

}  // namespace
}  // namespace zelquin::platform
