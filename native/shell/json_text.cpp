#include "shell/json_text.hpp"

namespace zelquin::shell {

using json = nlohmann::ordered_json;

namespace {

void append_quoted(std::string& out, std::string_view plain) {
  out += '"';
  out += plain;
  out += '"';
}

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
      break;
    default:
      break;
  }
  out += value.dump();
}

}  // namespace

bool is_plain_json_string(std::string_view text) {
  // Branch-free over the whole text, so that the compiler can take it in wide steps.
  bool escaped = false;
  for (const char symbol : text) {
    const auto c = static_cast<unsigned char>(symbol);
    escaped |= (c < 0x20) | (c > 0x7E) | (c == '"') | (c == '\\');
  }
  return !escaped;
}

std::string json_text(const json& value) {
  std::string out;
  append(out, value);
  return out;
}

}  // namespace zelquin::shell
