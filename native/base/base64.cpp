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
  // Written into its final size, not appended a symbol at a time: answers carry Welcomes of large groups.
  std::string out((bytes.size() + 2) / 3 * 4, kPad);
  char* symbol = out.data();
  const std::uint8_t* in = bytes.data();
  std::size_t i = 0;
  for (; i + 3 <= bytes.size(); i += 3, symbol += 4) {
    const std::uint32_t group = (in[i] << 16) | (in[i + 1] << 8) | in[i + 2];
    symbol[0] = kAlphabet[group >> 18];
    symbol[1] = kAlphabet[(group >> 12) & 0x3F];
    symbol[2] = kAlphabet[(group >> 6) & 0x3F];
    symbol[3] = kAlphabet[group & 0x3F];
  }
  const std::size_t rest = bytes.size() - i;
  if (rest > 0) {
    std::uint32_t group = in[i] << 16;
    if (rest == 2) group |= in[i + 1] << 8;
    symbol[0] = kAlphabet[(group >> 18) & 0x3F];
    symbol[1] = kAlphabet[(group >> 12) & 0x3F];
    if (rest == 2) symbol[2] = kAlphabet[(group >> 6) & 0x3F];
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

  // The whole quads are written into their final size; a bad symbol among them is looked for only once
  // one is known to be there (an invalid symbol's table entry has its top bits set).
  std::vector<std::uint8_t> out(body / 4 * 3);
  std::uint8_t* byte = out.data();
  const auto* symbols_in = reinterpret_cast<const unsigned char*>(text.data());
  std::uint32_t invalid = 0;
  for (std::size_t quad = 0; quad < body; quad += 4, byte += 3) {
    const std::uint32_t a = kDecode[symbols_in[quad]], b = kDecode[symbols_in[quad + 1]],
                        c = kDecode[symbols_in[quad + 2]], d = kDecode[symbols_in[quad + 3]];
    invalid |= a | b | c | d;
    const std::uint32_t group = (a << 18) | (b << 12) | (c << 6) | d;
    byte[0] = static_cast<std::uint8_t>(group >> 16);
    byte[1] = static_cast<std::uint8_t>(group >> 8);
    byte[2] = static_cast<std::uint8_t>(group);
  }
  if (invalid >= 64) {
    for (std::size_t k = 0; k < body; ++k)
      if (!is_symbol(text[k])) return invalid_symbol(k, text[k]);
  }
  out.reserve(out.size() + 3);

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
