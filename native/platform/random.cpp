/*
 * Fills a buffer from the kernel's getrandom call. It loops because one call may return fewer
 * bytes than asked, and retries when a signal interrupts it. Any other error returns its text.
 */
#include "platform/random.hpp"

#include <sys/random.h>

#include <cerrno>
#include <cstring>

namespace zelquin::platform {

std::optional<std::string> os_random(std::span<std::uint8_t> out) {
  std::size_t filled = 0;
  while (filled < out.size()) {
    const ssize_t got = getrandom(out.data() + filled, out.size() - filled, 0);
    if (got < 0) {
      if (errno == EINTR) continue;
      return std::string(std::strerror(errno));
    }
    filled += static_cast<std::size_t>(got);
  }
  return std::nullopt;
}

}  // namespace zelquin::platform
