/*
 * Runs an index range either serially on the caller or spread over detached helper threads that
 * are started on demand. A caller that wins batch_mutex_ publishes a Batch under mutex_, bumps
 * generation_ and wakes the helpers. Each helper that claims a slot in helpers_wanted_ pulls
 * indices from the shared counter alongside the caller, until the indices run out or pass the
 * lowest failure. The caller then closes the slots and waits until busy_ is 0 before its
 * stack-held Batch goes away.
 */
#include "mls/parallel/worker_pool.hpp"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <limits>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

namespace mls::parallel {
namespace {

// Below this many items the hand-over to other threads costs more than it saves.
constexpr std::size_t kMinimumBatch = 4;
// Marks that no failure has been seen yet; every real index compares below it, so work() keeps
// going.
constexpr std::size_t kNone = std::numeric_limits<std::size_t>::max();

// One batch in flight: items are handed out in increasing order, so when the lowest failure is known,
// every item below it has been taken and will finish.
struct Batch {
  std::size_t count = 0;
  const std::function<Status(std::size_t)>* body = nullptr;
  std::atomic<std::size_t> next{0};
  std::atomic<std::size_t> lowest_failure{kNone};
  std::mutex error_mutex;
  std::optional<Error> error;

  void work() {
    for (;;) {
      const std::size_t index = next.fetch_add(1);
      // Stopping only above the lowest failure still runs every lower item, so a lower failure
      // found later can replace the current one.
      if (index >= count || index > lowest_failure.load()) return;
      Status status = (*body)(index);
      if (status) continue;
      std::lock_guard lock(error_mutex);
      // Rechecked under the lock because another thread may have stored a lower failure meanwhile.
      // If items 137 and 400 fail together, 137 is always what remains.
      if (index < lowest_failure.load()) {
        lowest_failure.store(index);
        error = status.error();
      }
    }
  }
};

class Pool {
 public:
  // Never destroyed: its workers wait on it until the process ends.
  static Pool& instance() {
    static Pool* pool = new Pool;
    return *pool;
  }

  unsigned threads() const { return threads_.load(); }
  std::chrono::nanoseconds shared_time() const {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(
        std::chrono::steady_clock::duration(shared_time_.load()));
  }
  void set_threads(unsigned threads) { threads_.store(std::max(1u, threads)); }

  Status run(std::size_t count, const std::function<Status(std::size_t)>& body) {
    const unsigned wanted = threads();
    // One batch at a time: a second caller (or a batch started from inside an item) runs its own serially.
    std::unique_lock batch_lock(batch_mutex_, std::try_to_lock);
    if (wanted <= 1 || count < kMinimumBatch || !batch_lock.owns_lock()) return run_serially(count, body);
    const auto start = std::chrono::steady_clock::now();
    Batch batch;
    batch.count = count;
    batch.body = &body;
    // The caller counts as one thread, so helpers number at most threads − 1 and never more than
    // count − 1. For example, 8 threads and 5 items give 4 helpers.
    const unsigned helpers = static_cast<unsigned>(std::min<std::size_t>(wanted - 1, count - 1));
    {
      std::lock_guard lock(mutex_);
      // started_ only grows, so threads started for one batch stay and serve later ones.
      for (; started_ < helpers; ++started_) std::thread([this] { serve(); }).detach();
      batch_ = &batch;
      helpers_wanted_ = helpers;
      busy_ = 0;
      ++generation_;
    }
    wake_.notify_all();
    batch.work();
    {
      std::unique_lock lock(mutex_);
      // Closing the slots first stops a helper that wakes late from joining after the wait below.
      // Helpers already working are counted in busy_.
      helpers_wanted_ = 0;
      // batch lives in this stack frame, so run must not return while any helper is still inside
      // work().
      done_.wait(lock, [this] { return busy_ == 0; });
      batch_ = nullptr;
    }
    // Only shared batches add time, measured from before the helpers are woken to the end of the
    // last one.
    shared_time_.fetch_add((std::chrono::steady_clock::now() - start).count());
    if (batch.error) return *batch.error;
    return {};
  }

 private:
  static Status run_serially(std::size_t count, const std::function<Status(std::size_t)>& body) {
    for (std::size_t i = 0; i < count; ++i) MLS_TRY(body(i));
    return {};
  }

  void serve() {
    std::uint64_t seen = 0;
    std::unique_lock lock(mutex_);
    for (;;) {
      // Waiting for a new generation, rather than for a non-null batch_, means a helper joins each
      // batch at most once.
      wake_.wait(lock, [&] { return generation_ != seen; });
      seen = generation_;
      if (helpers_wanted_ == 0) continue;
      --helpers_wanted_;
      ++busy_;
      Batch* batch = batch_;
      lock.unlock();
      batch->work();
      lock.lock();
      // The last helper to finish wakes the caller waiting in run().
      if (--busy_ == 0) done_.notify_all();
    }
  }

  // hardware_concurrency may return 0, hence the floor of 1.
  Pool() : threads_(std::max(1u, std::thread::hardware_concurrency())) {}

  std::atomic<unsigned> threads_;
  std::atomic<std::chrono::steady_clock::rep> shared_time_{0};
  std::mutex batch_mutex_;
  std::mutex mutex_;
  std::condition_variable wake_;
  std::condition_variable done_;
  unsigned started_ = 0;
  Batch* batch_ = nullptr;
  unsigned helpers_wanted_ = 0;
  unsigned busy_ = 0;
  std::uint64_t generation_ = 0;
};

}  // namespace

unsigned thread_count() { return Pool::instance().threads(); }
void set_thread_count(unsigned threads) { Pool::instance().set_threads(threads); }

Status for_each_index(std::size_t count, const std::function<Status(std::size_t)>& body) {
  return Pool::instance().run(count, body);
}

std::chrono::nanoseconds time_in_shared_batches() { return Pool::instance().shared_time(); }

}  // namespace mls::parallel
