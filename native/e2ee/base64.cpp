/*
 * Adapts the strict base decoder for the e2ee commands: its structured error becomes a text, and
 * that text is prefixed with the argument's name.
 */
#include "e2ee/base64.hpp"

namespace zelquin::e2ee {

namespace {

std::string describe(const Base64Error& error) {
  const auto located = [&error](std::string what) {
    // The symbol is printed as its numeric byte value, so symbol 33 at offset 5 gives "Invalid
    // symbol 33, offset 5.".
    return what + " " + std::to_string(error.symbol) + ", offset " + std::to_string(error.offset) + ".";
  };
  switch (error.kind) {
    case Base64Error::Kind::invalid_symbol:
      return located("Invalid symbol");
    case Base64Error::Kind::invalid_length:
      return "Invalid input length: " + std::to_string(error.length);
    case Base64Error::Kind::invalid_last_symbol:
      return located("Invalid last symbol");
    case Base64Error::Kind::invalid_padding:
      break;
  }
  return "Invalid padding";
}

}  // namespace

Result<engine::Bytes, std::string> decode_base64(std::string_view text) {
  auto decoded = zelquin::decode_base64(text);
  // Both lines rely on Result's implicit constructors, which exist here because the byte type and
  // the string differ.
  if (!decoded) return describe(decoded.error());
  return std::move(decoded).value();
}

Result<engine::Bytes, std::string> decode_argument(std::string_view key, std::string_view text) {
  auto decoded = decode_base64(text);
  // For example, key "welcome" with a padding error gives "e2ee: bad base64 in welcome: Invalid
  // padding".
  if (!decoded) return "e2ee: bad base64 in " + std::string(key) + ": " + decoded.error();
  return decoded;
}

}  // namespace zelquin::e2ee
