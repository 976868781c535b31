#pragma once
// Spreads a batch of independent items (one HPKE encryption per copath member, one signature check per
// leaf) over the machine's cores. Each item writes only its own slot of the caller's output, so the result
// does not depend on how the items were shared out; errors are reported as the serial loop would report
// them: the one of the lowest failing item.
#include <chrono>
#include <cstddef>
#include <functional>

#include "mls/codec/error.hpp"

namespace mls::parallel {

// Threads used for a batch, the calling one included. Starts at the number of cores; 1 runs every batch
// on the caller.
unsigned thread_count();
void set_thread_count(unsigned threads);

// Runs body(0) .. body(count - 1). Items above a failed one may be skipped.
Status for_each_index(std::size_t count, const std::function<Status(std::size_t)>& body);

// Wall time spent so far in batches shared with other threads, from hand-out to the last item's end:
// what a benchmark subtracts from an operation's time to see the part that ran on the caller alone.
std::chrono::nanoseconds time_in_shared_batches();

}  // namespace mls::parallel
