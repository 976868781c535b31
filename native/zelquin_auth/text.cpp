/*
 * Implements the text helpers on top of platform::decode_utf8, which reports a code point and its
 * byte length at an offset. trim scans forward and then backward over whole UTF-8 sequences and
 * stops at the first that is ill-formed or not white space, so broken bytes at either end stay.
 * utf8_lossy and first_chars also step by decoded length. parse_i64, percent_encode and lower_hex
 * work byte by byte.
 */
#include "zelquin_auth/text.hpp"

#include <charconv>

#include "base/hex.hpp"
#include "platform/paths.hpp"

namespace zelquin::auth {
namespace {

using platform::decode_utf8;

// These 25 code points make up the Unicode White_Space property, among them the ASCII controls
// 0x09 to 0x0D.
bool is_white_space(char32_t code) {
  return (code >= 0x09 && code <= 0x0D) || code == 0x20 || code == 0x85 || code == 0xA0 || code == 0x1680 ||
         (code >= 0x2000 && code <= 0x200A) || code == 0x2028 || code == 0x2029 || code == 0x202F ||
         code == 0x205F || code == 0x3000;
}

// Length of the white space character that ends at `end`, or 0.
size_t white_space_ending_at(std::string_view text, size_t end) {
  // The scan looks back 1 to 4 bytes, never past the start of the text. A length decides only when
  // a sequence starting there decodes to exactly that many bytes. For the bytes C2 A0 ending at
  // `end`, the lone A0 does not decode, while C2 A0 decodes to U+00A0 with length 2, so 2 is
  // returned.
  for (size_t length = 1; length <= 4 && length <= end; ++length) {
    size_t decoded = 0;
    auto code = decode_utf8(text, end - length, decoded);
    if (code && decoded == length) return is_white_space(*code) ? length : 0;
  }
  return 0;
}

}  // namespace

std::string_view trim(std::string_view text) {
  size_t begin = 0;
  while (begin < text.size()) {
    size_t length = 0;
    auto code = decode_utf8(text, begin, length);
    if (!code || !is_white_space(*code)) break;
    begin += length;
  }
  size_t end = text.size();
  // The backward scan stops at `begin`, so text made only of white space becomes empty without
  // being read twice.
  while (end > begin) {
    const size_t length = white_space_ending_at(text, end);
    if (length == 0) break;
    end -= length;
  }
  return text.substr(begin, end - begin);
}

std::string_view trim_trailing_slashes(std::string_view text) {
  while (!text.empty() && text.back() == '/') text.remove_suffix(1);
  return text;
}

std::string normalize_base(std::string_view base) { return std::string(trim_trailing_slashes(trim(base))); }

std::optional<int64_t> parse_i64(std::string_view text) {
  // from_chars takes no "+", so it is dropped here; only one sign is allowed.
  const bool plus = !text.empty() && text.front() == '+';
  if (plus) text.remove_prefix(1);
  // The "-" is looked for only when there was no "+". For "+-5", `digits` is "-5", which fails the
  // digit check.
  const std::string_view digits = !plus && !text.empty() && text.front() == '-' ? text.substr(1) : text;
  if (digits.empty()) return std::nullopt;
  for (char c : digits) {
    if (c < '0' || c > '9') return std::nullopt;
  }
  int64_t value = 0;
  // `text` still holds any "-", so "-9223372036854775808" reaches INT64_MIN. Out-of-range digits
  // give result_out_of_range and nothing is returned.
  auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

std::string lower_hex(std::string_view bytes) {
  return to_hex({reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()});
}

std::string percent_encode(std::string_view text) {
  static constexpr char kDigits[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char byte : text) {
    const bool keep = (byte >= 'A' && byte <= 'Z') || (byte >= 'a' && byte <= 'z') ||
                      (byte >= '0' && byte <= '9') || byte == '-' || byte == '.' || byte == '_' ||
                      byte == '~';
    if (keep) {
      out += static_cast<char>(byte);
    } else {
      out += '%';
      // The high and low four bits each pick a digit: the space 0x20 becomes "%20", and "é" (C3
      // A9) becomes "%C3%A9".
      out += kDigits[byte >> 4];
      out += kDigits[byte & 0x0F];
    }
  }
  return out;
}

std::string utf8_lossy(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  size_t at = 0;
  while (at < bytes.size()) {
    size_t length = 0;
    if (decode_utf8(bytes, at, length)) {
      out.append(bytes.substr(at, length));
      at += length;
    } else {
      // These three bytes encode U+FFFD. Each byte that does not start a decodable sequence gets
      // its own replacement, and the scan moves on by one byte.
      out += "\xEF\xBF\xBD";
      ++at;
    }
  }
  return out;
}

std::string_view first_chars(std::string_view text, size_t count) {
  size_t at = 0;
  for (size_t taken = 0; taken < count && at < text.size(); ++taken) {
    // Only the length the decoder reports moves `at`. The start value of 1 keeps the loop
    // advancing when no length is written. For "aé李b" with count 3, `at` grows by 1, 2 and 3 bytes
    // to 6, giving "aé李".
    size_t length = 1;
    decode_utf8(text, at, length);
    at += length;
  }
  return text.substr(0, at);
}

}  // namespace zelquin::auth
