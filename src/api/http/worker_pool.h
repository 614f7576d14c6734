#pragma once
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "core/util/net.h"

namespace tavrin::api::http {

// Threads for work that may block for a long time. A job never waits for
// another while there is room: when every worker is busy a new one starts,
// up to `max_threads`; beyond that, up to `max_queued` jobs wait for a
// worker. A worker that has had nothing to do for `idle_timeout` ends.
class WorkerPool {
 public:
  WorkerPool(std::string thread_name, std::chrono::milliseconds idle_timeout, std::size_t max_threads,
             std::size_t max_queued);
  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;
  // Waits for the jobs that are running to end; queued ones still run.
  ~WorkerPool();

  // Whether a job is refused when every worker is busy and the queue is
  // full, or queued all the same (it still waits for one of the
  // `max_threads`).
  enum class Admission { bounded, queue_always };

  // Runs `job` on a worker. False, with `job` dropped unrun, when it is
  // refused (see Admission), or when the system refuses a new thread. Any
  // thread. A job must not throw.
  [[nodiscard]] bool submit(std::function<void()> job, Admission admission = Admission::bounded);

  // submit, for a coroutine: resumes it on its own executor once `job` has
  // run, rethrowing the job's failure, or at once with false when the job
  // was refused. The coroutine's executor is kept from running out of work
  // meanwhile.
  net::awaitable<bool> async_run(std::function<void()> job, Admission admission = Admission::bounded);

  std::size_t thread_count() const;

 private:
  // Shared with the workers, which may outlive the pool object by the few
  // instructions it takes them to leave.
  struct State {
    std::mutex mutex;
    std::condition_variable work;
    std::condition_variable all_ended;
    std::deque<std::function<void()>> jobs;
    std::size_t threads = 0;
    std::size_t idle = 0;
    bool stopping = false;
  };
  static void work(std::shared_ptr<State> state, std::chrono::milliseconds idle_timeout);

  std::string thread_name_;
  std::chrono::milliseconds idle_timeout_;
  std::size_t max_threads_;
  std::size_t max_queued_;
  std::shared_ptr<State> state_ = std::make_shared<State>();
};

}  // namespace tavrin::api::http
