#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

// Small text helpers shared by the sign-in calls.
namespace zelquin::auth {

// Removes Unicode white space (the White_Space property) at both ends of UTF-8 text. Bytes that are not
// well-formed UTF-8 at an end are kept.
std::string_view trim(std::string_view text);

// Removes every trailing "/".
std::string_view trim_trailing_slashes(std::string_view text);

// A base address as the calls use it: trimmed, without trailing slashes.
std::string normalize_base(std::string_view base);

// A signed 64-bit decimal: an optional "+" or "-", then one or more ASCII digits, within range.
std::optional<int64_t> parse_i64(std::string_view text);

// Lower-case hexadecimal digits of the bytes.
std::string lower_hex(std::string_view bytes);

// Keeps ASCII letters, digits and - . _ ~; every other byte becomes "%" and two upper-case hex digits.
std::string percent_encode(std::string_view text);

// Replaces every ill-formed UTF-8 sequence with U+FFFD, so the text can travel inside JSON.
std::string utf8_lossy(std::string_view bytes);

// The first `count` Unicode scalar values of well-formed UTF-8 text (never cut inside one).
std::string_view first_chars(std::string_view text, size_t count);

}  // namespace zelquin::auth
