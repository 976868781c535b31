#pragma once

#include <atomic>
#include <cstddef>
#include <functional>

#include "app/config.hpp"

namespace zelquin::shell {

// The configuration is built on a thread with this stack.
inline constexpr size_t kConfigThreadStack = 8'388'608;

inline constexpr const char* kBackgroundNoticeTitle = "Zelquin";
inline constexpr const char* kBackgroundNoticeBody = "Zelquin 仍在后台运行，点击系统托盘图标即可打开。";

// Sets the once-per-run flag in one exchange; true only for the call that set it.
inline bool first_background_notice(std::atomic<bool>& flag) { return !flag.exchange(true); }

// Builds and runs the application; returns the process exit code when the event loop ends. Test programs
// change the built configuration through `adjust_config`; the program itself passes none.
int run(int argc, char** argv, const std::function<void(app::AppConfig&)>& adjust_config = {});

}  // namespace zelquin::shell
