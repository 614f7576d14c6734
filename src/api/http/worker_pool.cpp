#include "api/http/worker_pool.h"
#include "core/util/process.h"

#include <algorithm>
#include <system_error>
#include <thread>

namespace tavrin::api::http {

WorkerPool::WorkerPool(std::string thread_name, std::chrono::milliseconds idle_timeout, std::size_t max_threads,
                       std::size_t max_queued)
    : thread_name_(std::move(thread_name)),
      idle_timeout_(idle_timeout),
      max_threads_(max_threads),
      max_queued_(max_queued) {}

WorkerPool::~WorkerPool() {
  std::unique_lock lock(state_->mutex);
  state_->stopping = true;
  state_->work.notify_all();
  state_->all_ended.wait(lock, [&] { return state_->threads == 0; });
}

bool WorkerPool::submit(std::function<void()> job, Admission admission) {
  std::lock_guard lock(state_->mutex);
  // Queued jobs beyond the idle workers are the ones still waiting for one,
  // this one included.
  const std::size_t queued = state_->jobs.size() + 1;
  const std::size_t waiting = queued - std::min(queued, state_->idle);
  const bool may_grow = state_->threads < max_threads_;
  if (!may_grow && waiting > max_queued_ && admission == Admission::bounded) return false;
  state_->jobs.push_back(std::move(job));
  if (state_->idle >= state_->jobs.size()) {
    state_->work.notify_one();
    return true;
  }
  if (!may_grow) return true;
  try {
    // Named by itself, before its first job, so that the job runs under the
    // name. It waits for the lock held here before it takes any job.
    std::thread([state = state_, idle_timeout = idle_timeout_, name = thread_name_.substr(0, 15)] {
      name_this_thread(name);
      work(state, idle_timeout);
    }).detach();
  } catch (const std::system_error&) {
    // Out of threads or memory: the job is refused rather than left for a
    // worker that may never come.
    state_->jobs.pop_back();
    return false;
  }
  ++state_->threads;
  return true;
}

net::awaitable<bool> WorkerPool::async_run(std::function<void()> job, Admission admission) {
  // Named: the co_await rule in core/runtime/settle.h.
  auto initiate = [this, &job, admission](auto handler) {
    auto executor = net::prefer(net::get_associated_executor(handler), net::execution::outstanding_work.tracked);
    auto shared = std::make_shared<decltype(handler)>(std::move(handler));
    auto finish = [shared, executor](std::exception_ptr error, bool ran) {
      net::post(executor, [shared, error, ran]() mutable { std::move(*shared)(error, ran); });
    };
    const bool taken = submit(
        [job = std::move(job), finish]() mutable {
          std::exception_ptr error;
          try {
            job();
          } catch (...) {
            error = std::current_exception();
          }
          job = nullptr;  // its captures go before the coroutine resumes
          finish(error, true);
        },
        admission);
    if (!taken) finish(nullptr, false);
  };
  co_return co_await net::async_initiate<decltype(net::use_awaitable), void(std::exception_ptr, bool)>(
      initiate, net::use_awaitable);
}

std::size_t WorkerPool::thread_count() const {
  std::lock_guard lock(state_->mutex);
  return state_->threads;
}

void WorkerPool::work(std::shared_ptr<State> state, std::chrono::milliseconds idle_timeout) {
  std::unique_lock lock(state->mutex);
  for (;;) {
    if (!state->jobs.empty()) {
      auto job = std::move(state->jobs.front());
      state->jobs.pop_front();
      lock.unlock();
      job();
      job = nullptr;  // its captures go before the pool may be gone
      lock.lock();
      continue;
    }
    if (state->stopping) break;
    ++state->idle;
    const bool woken = state->work.wait_for(lock, idle_timeout, [&] { return !state->jobs.empty() || state->stopping; });
    --state->idle;
    if (!woken) break;
  }
  --state->threads;
  state->all_ended.notify_all();
}

}  // namespace tavrin::api::http
