/*
 * Builds the Storage keys under which a group's parts are kept, and removes them by prefix.
 * group_entry_prefix writes the length-prefixed id, group_entry and past_epoch_entry extend that
 * prefix, and both remove functions hand one of these keys to Storage::remove_prefix.
 */
#include "mls/storage/group_entries.hpp"

#include <algorithm>

namespace mls {
namespace {

// Writes the low `width` bytes of value and drops any higher bits, least significant byte first
// when little_endian. For example, width 4 little-endian of 3 gives 03 00 00 00, and big-endian
// gives 00 00 00 03.
void append_uint(Bytes& out, std::uint64_t value, int width, bool little_endian) {
  for (int i = 0; i < width; ++i) {
    const int shift = 8 * (little_endian ? i : width - 1 - i);
    out.push_back(static_cast<std::uint8_t>(value >> shift));
  }
}

}  // namespace

Bytes group_entry_prefix(ByteView group_id) {
  Bytes key = to_bytes(view("mls/group/"));
  append_uint(key, group_id.size(), 4, true);
  key.insert(key.end(), group_id.begin(), group_id.end());
  key.push_back('/');
  return key;
}

Bytes group_entry(ByteView group_id, std::string_view part) {
  Bytes key = group_entry_prefix(group_id);
  key.insert(key.end(), part.begin(), part.end());
  return key;
}

Bytes past_epoch_entry(ByteView group_id, std::uint64_t epoch) {
  Bytes key = group_entry(group_id, kPastEpochsPart);
  // The epoch is fixed width and big-endian, so the byte order of these keys follows numeric epoch
  // order.
  append_uint(key, epoch, 8, false);
  return key;
}

Status remove_group_part(Storage& storage, ByteView group_id, std::string_view part) {
  return storage.remove_prefix(group_entry(group_id, part));
}

Status remove_group(Storage& storage, ByteView group_id) {
  return storage.remove_prefix(group_entry_prefix(group_id));
}

}  // namespace mls
