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
};

// Prints one line per figure for each group size in `sizes`; false when an operation failed.
bool print_group_figures(int repetitions, const Floors& floors, const std::vector<std::uint32_t>& sizes);

}  // namespace mls::bench
