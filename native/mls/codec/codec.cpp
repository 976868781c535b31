/*
 * Writer and Reader carry out the primitive wire steps: big-endian fixed integers, the 1, 2 or 4
 * byte variable-length integers, raw byte runs and length prefixes. Writer keeps only its first
 * error. Once a Reader fails, every later read yields zero or an empty view. Readers made by
 * read_sub report errors into, and draw decoded-size budget from, the reader that made them.
 */
#include "mls/codec/codec.hpp"

namespace mls {

void Writer::write_uint(std::uint64_t value, int width) {
  for (int shift = (width - 1) * 8; shift >= 0; shift -= 8)
    bytes_.push_back(static_cast<std::uint8_t>(value >> shift));
}

void Writer::write_varint(std::uint64_t value) {
  // The top two bits give the width (00 one byte, 01 two, 10 four); e.g. 300 is at least 64 and
  // below 16384, so it is written as 0x4000|300 = 0x412C.
  if (value < (1u << 6)) return write_uint(value, 1);
  if (value < (1u << 14)) return write_uint(value | 0x4000u, 2);
  if (value <= kMaxVarint) return write_uint(value | 0x80000000u, 4);
  fail("length does not fit a variable-length integer");
}

void Writer::write_raw(ByteView bytes) { bytes_.insert(bytes_.end(), bytes.begin(), bytes.end()); }

void Writer::write_prefixed_raw(ByteView bytes) {
  if (bytes.size() > kMaxVarint) return fail("vector longer than 2^30-1 bytes");
  write_varint(bytes.size());
  write_raw(bytes);
}

void Writer::put_length(std::size_t start, std::size_t length) {
  if (length > kMaxVarint) return fail("vector longer than 2^30-1 bytes");
  const auto at = bytes_.begin() + static_cast<std::ptrdiff_t>(start);
  // Below 64 the reserved octet suffices; longer lengths insert width-1 zero bytes after it,
  // shifting the body, then overwrite all width bytes.
  if (length < (1u << 6)) {
    *at = static_cast<std::uint8_t>(length);
    return;
  }
  const int width = length < (1u << 14) ? 2 : 4;
  const std::uint64_t value = length | (width == 2 ? 0x4000u : 0x80000000u);
  bytes_.insert(at + 1, static_cast<std::size_t>(width - 1), 0);
  for (int i = 0; i < width; ++i)
    bytes_[start + static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(value >> (8 * (width - 1 - i)));
}

void Writer::fail(std::string message) {
  if (!error_) error_ = Error{std::move(message)};
}

std::uint64_t Reader::read_uint(int width) {
  auto bytes = read_raw(static_cast<std::size_t>(width));
  std::uint64_t value = 0;
  for (auto byte : bytes) value = value << 8 | byte;
  return value;
}

std::uint64_t Reader::read_varint() {
  if (failed()) return 0;
  if (empty()) {
    fail("truncated: variable-length integer expected, no bytes left");
    return 0;
  }
  auto prefix = data_[position_] >> 6;
  if (prefix == 3) {
    fail("invalid variable-length integer prefix 0b11");
    return 0;
  }
  int width = 1 << prefix;
  // The mask drops the two prefix bits: width 2 keeps 8*2-2 = 14 value bits.
  auto value = read_uint(width) & ((std::uint64_t{1} << (8 * width - 2)) - 1);
  if (failed()) return 0;
  // A value that fits the next smaller width is refused; e.g. width 2 needs at least 1 << 6 = 64.
  if (width > 1 && value < (std::uint64_t{1} << (8 * (width / 2) - 2))) {
    fail("non-minimal variable-length integer");
    return 0;
  }
  return value;
}

ByteView Reader::read_raw(std::size_t size) {
  if (failed()) return {};
  if (size > remaining()) {
    fail("truncated: " + std::to_string(size) + " bytes expected, " + std::to_string(remaining()) + " left");
    return {};
  }
  auto bytes = data_.subspan(position_, size);
  position_ += size;
  return bytes;
}

Reader Reader::read_sub(std::size_t size) {
  auto bytes = read_raw(size);
  // Because the sub-reader shares this reader's error, a truncated size yields a sub-reader that
  // is already failed.
  return Reader(bytes, error_, budget_);
}

bool Reader::charge(std::size_t size) {
  if (failed()) return false;
  // The budget is shared by every sub-reader, so the limit covers the whole input rather than one
  // vector.
  if (size > *budget_) {
    fail("decoded size out of proportion to the input");
    return false;
  }
  *budget_ -= size;
  return true;
}

void Reader::fail(std::string message) {
  if (!failed()) *error_ = Error{std::move(message)};
}

}  // namespace mls
