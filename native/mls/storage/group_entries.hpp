#pragma once
// A group in Storage: one entry per part, so that sending or receiving a message rewrites only the part
// it changed.
//   "mls/group/" + u32 LE group id length + group id + "/" + part -> that part
// The length in front of the id keeps one group's keys from being a prefix of another's, so that
// remove_group deletes exactly one group. Parts:
//   "epoch"                    the current epoch (the group layer's record, written by it)
//   "pending"                  the staged commit made by this device, absent when none
//   "past/" + u64 BE epoch     one retained past epoch (fixed width, so exact keys)
#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "mls/storage/key_store.hpp"

namespace mls {

inline constexpr std::string_view kEpochPart = "epoch";
inline constexpr std::string_view kPendingCommitPart = "pending";
inline constexpr std::string_view kPastEpochsPart = "past/";

Bytes group_entry_prefix(ByteView group_id);
Bytes group_entry(ByteView group_id, std::string_view part);
Bytes past_epoch_entry(ByteView group_id, std::uint64_t epoch);

template <class T>
Status save_group_part(Storage& storage, ByteView group_id, std::string_view part, const T& value) {
  return write_entry(storage, group_entry(group_id, part), value);
}
template <class T>
Result<std::optional<T>> load_group_part(const Storage& storage, ByteView group_id, std::string_view part) {
  return read_entry<T>(storage, group_entry(group_id, part), "group part \"" + std::string(part) + "\"");
}
Status remove_group_part(Storage& storage, ByteView group_id, std::string_view part);

// Removes every entry of the group; other groups' entries stay.
Status remove_group(Storage& storage, ByteView group_id);

}  // namespace mls
