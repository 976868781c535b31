/*
 * Runs submitted tasks on a fixed set of worker threads that share one locked queue; submit wakes
 * one worker, and destruction sets the stop flag, wakes every worker and joins them.
 */
#include "shell/task_pool.hpp"

namespace zelquin::shell {

TaskPool::TaskPool(size_t threads) {
  threads_.reserve(threads);
  for (size_t i = 0; i < threads; ++i) threads_.emplace_back([this] { work(); });
}

TaskPool::~TaskPool() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  wake_.notify_all();
  for (auto& thread : threads_) thread.join();
}

void TaskPool::submit(std::function<void()> task) {
  {
    std::lock_guard lock(mutex_);
    queue_.push_back(std::move(task));
  }
  wake_.notify_one();
}

void TaskPool::work() {
  for (;;) {
    std::function<void()> task;
    {
      std::unique_lock lock(mutex_);
      wake_.wait(lock, [this] { return stopping_ || !queue_.empty(); });
      // Stopping alone does not end a worker: it first drains the queue, so every task already
      // queued still runs.
      if (queue_.empty()) return;  // stopping, and nothing left to run
      task = std::move(queue_.front());
      queue_.pop_front();
    }
    // Run after the lock is released, so submit and the other workers are not held up by a long
    // task.
    task();
  }
}

}  // namespace zelquin::shell
