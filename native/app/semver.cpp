/*
 * Parses, orders and prints semantic version strings. parse_semver drops an optional leading "v",
 * then takes build metadata after "+" and the pre-release after "-". It then requires exactly
 * three numeric core parts. compare_semver orders by core numbers, then pre-release parts, and
 * ignores build metadata. to_string prints without the "v".
 */
#include "app/semver.hpp"

#include <algorithm>
#include <charconv>

namespace zelquin::app {
namespace {

std::vector<std::string_view> split(std::string_view text, char separator) {
  std::vector<std::string_view> parts;
  size_t start = 0;
  for (;;) {
    const size_t at = text.find(separator, start);
    // Empty parts are kept; for example, "1..2" splits into "1", "", "2". This lets the callers'
    // checks see and reject them.
    parts.push_back(text.substr(start, at == std::string_view::npos ? std::string_view::npos : at - start));
    if (at == std::string_view::npos) return parts;
    start = at + 1;
  }
}

bool all_digits(std::string_view text) {
  return !text.empty() && std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// A numeric part: digits without a leading zero.
std::optional<uint64_t> number(std::string_view text) {
  // Leading zeros such as "07" are refused. from_chars reports values beyond 64 bits as an error,
  // so overflow also gives none.
  if (!all_digits(text) || (text.size() > 1 && text.front() == '0')) return std::nullopt;
  uint64_t value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

bool identifier_chars(std::string_view text) {
  return !text.empty() && std::all_of(text.begin(), text.end(), [](char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-';
  });
}

}  // namespace

std::optional<SemVer> parse_semver(std::string_view text) {
  if (!text.empty() && text.front() == 'v') text.remove_prefix(1);
  SemVer version;
  // "+" is cut first, so a "-" inside build metadata, as in "1.0.0+a-b", is not taken for a
  // pre-release.
  if (const size_t plus = text.find('+'); plus != std::string_view::npos) {
    const auto build = text.substr(plus + 1);
    for (auto part : split(build, '.'))
      if (!identifier_chars(part)) return std::nullopt;
    version.build = std::string(build);
    text = text.substr(0, plus);
  }
  if (const size_t dash = text.find('-'); dash != std::string_view::npos) {
    for (auto part : split(text.substr(dash + 1), '.')) {
      // Numeric pre-release parts must follow the no-leading-zero rule. So "1.0.0-01" fails, while
      // "1.0.0-0a" passes as alphanumeric.
      if (!identifier_chars(part) || (all_digits(part) && !number(part))) return std::nullopt;
      version.pre_release.emplace_back(part);
    }
    // For example, "v1.2.3-rc.1+b.5" leaves core "1.2.3", pre-release {"rc", "1"} and build "b.5".
    text = text.substr(0, dash);
  }
  const auto core = split(text, '.');
  if (core.size() != 3) return std::nullopt;
  const auto major = number(core[0]), minor = number(core[1]), patch = number(core[2]);
  if (!major || !minor || !patch) return std::nullopt;
  version.major = *major;
  version.minor = *minor;
  version.patch = *patch;
  return version;
}

int compare_semver(const SemVer& a, const SemVer& b) {
  for (auto [x, y] : {std::pair{a.major, b.major}, {a.minor, b.minor}, {a.patch, b.patch}}) {
    if (x != y) return x < y ? -1 : 1;
  }
  // A pre-release sorts before its release.
  if (a.pre_release.empty() || b.pre_release.empty()) {
    // Both empty compare equal. Otherwise the empty side is the release: 1 when that is a, -1 when
    // it is b.
    return a.pre_release.empty() == b.pre_release.empty() ? 0 : (a.pre_release.empty() ? 1 : -1);
  }
  const size_t common = std::min(a.pre_release.size(), b.pre_release.size());
  for (size_t i = 0; i < common; ++i) {
    const auto& x = a.pre_release[i];
    const auto& y = b.pre_release[i];
    const bool x_numeric = all_digits(x), y_numeric = all_digits(y);
    if (x_numeric && y_numeric) {
      // For example, in "rc.2" against "rc.10" the lengths 1 and 2 decide, although "2" sorts
      // after "10" as text.
      if (x.size() != y.size()) return x.size() < y.size() ? -1 : 1;  // no leading zeros: longer is larger
      if (x != y) return x < y ? -1 : 1;
    } else if (x_numeric != y_numeric) {
      return x_numeric ? -1 : 1;  // numeric identifiers sort before alphanumeric ones
    } else if (x != y) {
      return x < y ? -1 : 1;
    }
  }
  // When all shared parts are equal, the version with more parts is larger, e.g. "rc" < "rc.1".
  if (a.pre_release.size() == b.pre_release.size()) return 0;
  return a.pre_release.size() < b.pre_release.size() ? -1 : 1;
}

std::string to_string(const SemVer& version) {
  std::string text = std::to_string(version.major) + "." + std::to_string(version.minor) + "." +
                     std::to_string(version.patch);
  // The first pre-release part is preceded by "-", each later one by ".".
  for (size_t i = 0; i < version.pre_release.size(); ++i)
    text += (i == 0 ? "-" : ".") + version.pre_release[i];
  if (!version.build.empty()) text += "+" + version.build;
  return text;
}

}  // namespace zelquin::app
