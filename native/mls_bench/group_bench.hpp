#pragma once
// Group figures of mls-bench: a commit adding one member, a member processing it and a joiner opening its
// Welcome, at several group sizes and two tree shapes, each beside the bound the machine's own public-key
// rates set for it.
#include <cstdint>
#include <vector>

namespace mls::bench {

// OpenSSL's single-core rates (operations per second), measured in the same run.
struct Floors {
  double ed25519_sign = 0;
  double ed25519_verify = 0;
  double x25519_keygen = 0;
  double x25519_derive = 0;
  // Bytes per second.
  double aes128gcm = 0;
  double sha512 = 0;
  double sha256 = 0;
};

// Prints one line per figure for each group size in `sizes`; false when an operation failed.
bool print_group_figures(int repetitions, const Floors& floors, const std::vector<std::uint32_t>& sizes);

// The library's own figures for a blank tree of `size` members, as print_group_figures measures them: a
// commit adding one member on all threads, and joining by its Welcome (median milliseconds; negative when
// an operation failed).
struct AddAndJoin {
  double add = -1;
  double join = -1;
};
AddAndJoin library_add_and_join(std::uint32_t size, int repetitions);

}  // namespace mls::bench
