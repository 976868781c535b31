#pragma once
// Group figures of mls-bench: a commit adding one member to groups of 10, 100 and 1,000, a member
// processing that commit, and a joiner opening its Welcome.
namespace mls::bench {

// Prints one line per figure; false when an operation failed.
bool print_group_figures(int repetitions);

}  // namespace mls::bench
