/*
 * Serializes an ordered JSON value to compact text by walking objects and arrays recursively. Keys
 * and string values that need no escaping are copied straight between quotes; every other scalar,
 * and any string that needs escaping, goes to the library's dump(). is_plain_json_string decides
 * which strings take the fast path: it scans eight bytes per step and then the remaining bytes one
 * at a time.
 */
#include "shell/json_text.hpp"

#include <cstdint>
#include <cstring>

namespace zelquin::shell {

using json = nlohmann::ordered_json;

namespace {

void append_quoted(std::string& out, std::string_view plain) {
  out += '"';
  out += plain;
  out += '"';
}

// Recurses through containers and writes their commas and brackets itself, so only leaf values and
// escaped keys ever go through dump().
void append(std::string& out, const json& value) {
  switch (value.type()) {
    case json::value_t::object: {
      out += '{';
      for (auto member = value.begin(); member != value.end(); ++member) {
        if (member != value.begin()) out += ',';
        const std::string& key = member.key();
        if (is_plain_json_string(key)) {
          append_quoted(out, key);
        } else {
          // Dumping a one-string value gives the key already quoted and escaped.
          out += json(key).dump();
        }
        out += ':';
        append(out, member.value());
      }
      out += '}';
      return;
    }
    case json::value_t::array: {
      out += '[';
      for (auto item = value.begin(); item != value.end(); ++item) {
        if (item != value.begin()) out += ',';
        append(out, *item);
      }
      out += ']';
      return;
    }
    case json::value_t::string:
      if (const auto& text = value.get_ref<const std::string&>(); is_plain_json_string(text)) {
        append_quoted(out, text);
        return;
      }
      // A string that needs escaping falls through to dump() below, like numbers, booleans and
      // null.
      break;
    default:
      break;
  }
  out += value.dump();
}

}  // namespace

bool is_plain_json_string(std::string_view text) {
  // Eight symbols at a time: a word holds a symbol to escape when one of its bytes is below 0x20, above 0x7e,
  // a quote or a backslash (each test sets a byte's top bit only where some byte of the word matches).
  constexpr std::uint64_t kOnes = ~std::uint64_t{0} / 255;
  constexpr std::uint64_t kTops = kOnes * 0x80;
  const auto any_below = [](std::uint64_t word, std::uint64_t bound) {
    return (word - kOnes * bound) & ~word;
  };
  const auto any_equal = [&](std::uint64_t word, std::uint64_t symbol) {
    return any_below(word ^ (kOnes * symbol), 1);
  };
  std::uint64_t escaped = 0;
  std::size_t at = 0;
  // memcpy reads each eight-byte word without an alignment requirement. For example, a 19-byte
  // text is checked as two words covering 16 bytes, and the tail loop checks the last 3 bytes.
  for (; at + 8 <= text.size(); at += 8) {
    std::uint64_t word;
    std::memcpy(&word, text.data() + at, sizeof word);
    escaped |= any_below(word, 0x20) | ((word + kOnes * (0x7f - 0x7e)) | word) | any_equal(word, '"') |
               any_equal(word, '\\');
  }
  for (; at < text.size(); ++at) {
    const auto c = static_cast<unsigned char>(text[at]);
    // A hit in the tail sets every top bit, so the single final mask below treats it the same as a
    // hit found in a word.
    escaped |= (c < 0x20 || c > 0x7e || c == '"' || c == '\\') ? kTops : 0;
  }
  return (escaped & kTops) == 0;
}

std::string json_text(const json& value) {
  std::string out;
  append(out, value);
  return out;
}

}  // namespace zelquin::shell
