#pragma once
// Group figures of mls-bench: a commit adding one member, a member processing it and a joiner opening its
// Welcome, at several group sizes and two tree shapes, each beside the bound the machine's own public-key
// rates set for it.
namespace mls::bench {

// OpenSSL's single-core rates (operations per second), measured in the same run.
struct Floors {
  double ed25519_sign = 0;
  double ed25519_verify = 0;
  double x25519_keygen = 0;
  double x25519_derive = 0;
};

// Prints one line per figure; false when an operation failed.
bool print_group_figures(int repetitions, const Floors& floors);

}  // namespace mls::bench
