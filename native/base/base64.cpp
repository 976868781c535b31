#include "base/base64.hpp"

#include <array>

namespace zelquin {

namespace {

constexpr std::string_view kAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr std::uint8_t kInvalid = 0xFF;
constexpr char kPad = '=';

constexpr std::array<std::uint8_t, 256> make_decode_table() {
  std::array<std::uint8_t, 256> table{};
  table.fill(kInvalid);
  for (std::size_t i = 0; i < kAlphabet.size(); ++i) table[static_cast<unsigned char>(kAlphabet[i])] = i;
  return table;
}
constexpr auto kDecode = make_decode_table();

bool is_symbol(char c) { return kDecode[static_cast<unsigned char>(c)] != kInvalid; }

Base64Error at(Base64Error::Kind kind, std::size_t offset, char c) {
  return {kind, offset, static_cast<unsigned char>(c), 0};
}

Base64Error invalid_symbol(std::size_t offset, char c) {
  return at(Base64Error::Kind::invalid_symbol, offset, c);
}

}  // namespace

std::string encode_base64(std::span<const std::uint8_t> bytes) {
  std::string out;
  out.reserve((bytes.size() + 2) / 3 * 4);
  std::size_t i = 0;
  for (; i + 3 <= bytes.size(); i += 3) {
    const std::uint32_t group = (bytes[i] << 16) | (bytes[i + 1] << 8) | bytes[i + 2];
    for (int shift = 18; shift >= 0; shift -= 6) out.push_back(kAlphabet[(group >> shift) & 0x3F]);
  }
  const std::size_t rest = bytes.size() - i;
  if (rest > 0) {
    std::uint32_t group = bytes[i] << 16;
    if (rest == 2) group |= bytes[i + 1] << 8;
    out.push_back(kAlphabet[(group >> 18) & 0x3F]);
    out.push_back(kAlphabet[(group >> 12) & 0x3F]);
    out.push_back(rest == 2 ? kAlphabet[(group >> 6) & 0x3F] : kPad);
    out.push_back(kPad);
  }
  return out;
}

// The order of the checks decides which error a malformed text reports, so it is fixed: a stray last
// symbol of a text one longer than whole quads first, then every quad but the last from the start, then
// the last quad with its padding, the length, the padding and finally the unused bits.
Result<std::vector<std::uint8_t>, Base64Error> decode_base64(std::string_view text) {
  const std::size_t length = text.size();
  const std::size_t remainder = length % 4;
  if (remainder == 1 && text.back() != kPad && !is_symbol(text.back())) {
    return invalid_symbol(length - 1, text.back());
  }
  // Every whole quad except the last one, which may carry padding.
  std::size_t body = length - remainder;
  if (remainder == 0) body = body >= 4 ? body - 4 : 0;

  std::vector<std::uint8_t> out;
  out.reserve(length / 4 * 3 + 3);
  for (std::size_t quad = 0; quad < body; quad += 4) {
    std::uint32_t group = 0;
    for (std::size_t k = 0; k < 4; ++k) {
      const char c = text[quad + k];
      if (!is_symbol(c)) return invalid_symbol(quad + k, c);
      group = (group << 6) | kDecode[static_cast<unsigned char>(c)];
    }
    out.push_back(static_cast<std::uint8_t>(group >> 16));
    out.push_back(static_cast<std::uint8_t>(group >> 8));
    out.push_back(static_cast<std::uint8_t>(group));
  }

  std::size_t symbols = 0;
  std::size_t padding = 0;
  std::size_t first_padding = 0;
  std::uint32_t morsels[4] = {};
  char last_symbol = 0;
  for (std::size_t k = 0; body + k < length; ++k) {
    const char c = text[body + k];
    if (c == kPad) {
      // Padding may only follow two or three symbols.
      if (k < 2) return invalid_symbol(body + k, c);
      if (padding == 0) first_padding = k;
      ++padding;
      continue;
    }
    if (padding > 0) return invalid_symbol(body + first_padding, kPad);
    if (!is_symbol(c)) return invalid_symbol(body + k, c);
    last_symbol = c;
    morsels[symbols++] = kDecode[static_cast<unsigned char>(c)];
  }
  if (length > 0 && symbols < 2) return Base64Error{Base64Error::Kind::invalid_length, 0, 0, body + symbols};
  if ((symbols + padding) % 4 != 0) return Base64Error{Base64Error::Kind::invalid_padding};

  const std::size_t tail_bytes = symbols * 6 / 8;
  const std::uint32_t packed =
      (morsels[0] << 26) | (morsels[1] << 20) | (morsels[2] << 14) | (morsels[3] << 8);
  const std::uint32_t unused = tail_bytes == 0 ? ~0u : ~0u >> (tail_bytes * 8);
  if ((packed & unused) != 0) {
    return at(Base64Error::Kind::invalid_last_symbol, body + symbols - 1, last_symbol);
  }
  for (std::size_t b = 0; b < tail_bytes; ++b)
    out.push_back(static_cast<std::uint8_t>(packed >> (24 - 8 * b)));
  return out;
}

}  // namespace zelquin
