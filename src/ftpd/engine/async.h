// Coroutine plumbing shared by the engine's Boost.Asio files.
//
// Owns: the names those files share for Boost.Asio (a session's executor,
// Task, the tuple completion token, the clock), Blocking and PoolCall, which
// run a call on the file pool and resume the caller on its own event loop,
// OnWorkPool, the same for a pool of base's, and Deadline, which bounds a
// wait on a session's event loop.
// Uses: Boost.Asio, base (work_pool.h). Internal to the engine; nothing outside it includes this.
// Thread safety: a Deadline belongs to one event loop; Blocking and PoolCall
// may be started from any event loop and resume on that loop.
#pragma once

#include <atomic>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/error_code.hpp>
#include <chrono>
#include <memory>
#include <optional>
#include <type_traits>
#include <utility>

#include "base/work_pool.h"

namespace varuzozor::ftpd::engine {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using boost::system::error_code;
// A session's executor. Each event loop is run by exactly one thread, so its
// executor already runs a session's steps one at a time; a strand on top
// would only queue each completion once more.
using Strand = asio::io_context::executor_type;
template <typename T>
using Task = asio::awaitable<T>;
constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);
using Clock = std::chrono::steady_clock;

// Runs fn() on the pool and resumes the caller on its own executor. A plain
// function, not a coroutine: the callable is moved into the pool's handler
// directly instead of through coroutine parameters.
template <typename F>
Task<std::invoke_result_t<F&>> Blocking(asio::thread_pool& pool, F fn) {
  using R = std::invoke_result_t<F&>;
  auto job = std::make_shared<F>(std::move(fn));
  return asio::async_initiate<const asio::use_awaitable_t<>&, void(R)>(
      [&pool, job](auto handler) {
        auto ex = asio::get_associated_executor(handler);
        asio::post(pool, [job, handler = std::move(handler), ex,
                          work = asio::make_work_guard(ex)]() mutable {
          R r = (*job)();
          asio::post(ex, [handler = std::move(handler), r = std::move(r)]() mutable {
            std::move(handler)(std::move(r));
          });
        });
      },
      asio::use_awaitable);
}

// Blocking for a base::WorkPool, whose threads outlive the event loops:
// `in_flight` counts the calls not yet handed back, and the owner of the
// loops waits for it to reach 0 before it destroys them. Everything the call
// holds is released before it is handed back, and before the count drops.
template <typename F>
Task<std::invoke_result_t<F&>> OnWorkPool(base::WorkPool& pool, std::atomic<int>& in_flight, F fn) {
  using R = std::invoke_result_t<F&>;
  auto job = std::make_shared<F>(std::move(fn));
  return asio::async_initiate<const asio::use_awaitable_t<>&, void(R)>(
      [&pool, &in_flight, job](auto handler) mutable {
        using Handler = decltype(handler);
        struct State {
          std::shared_ptr<F> job;
          Handler handler;
          asio::associated_executor_t<Handler> ex;
        };
        auto ex = asio::get_associated_executor(handler);
        auto state = std::make_shared<State>(State{std::move(job), std::move(handler), ex});
        in_flight.fetch_add(1);
        pool.Post([state = std::move(state), &in_flight]() mutable {
          std::shared_ptr<State> s = std::move(state);
          R r = (*s->job)();
          s->job.reset();
          asio::post(s->ex, [h = std::move(s->handler), r = std::move(r)]() mutable {
            std::move(h)(std::move(r));
          });
          s.reset();
          in_flight.fetch_sub(1);
        });
      },
      asio::use_awaitable);
}

// A call on the pool that starts at once and is awaited later, so that the
// caller can go on meanwhile. Wait() must be called, once, from the
// executor given to Start, before anything the call uses goes away.
template <typename R>
class PoolCall {
 public:
  template <typename F, typename Executor>
  static std::shared_ptr<PoolCall> Start(asio::thread_pool& pool, const Executor& ex, F fn) {
    auto call = std::make_shared<PoolCall>(ex);
    asio::post(pool, [call, ex, fn = std::move(fn), work = asio::make_work_guard(ex)]() mutable {
      R r = fn();
      asio::post(ex, [call, r = std::move(r)]() mutable {
        call->result_.emplace(std::move(r));
        call->done_.cancel();
      });
    });
    return call;
  }
  template <typename Executor>
  explicit PoolCall(const Executor& ex) : done_(ex, asio::steady_timer::time_point::max()) {}

  Task<R> Wait() {
    while (!result_) co_await done_.async_wait(kTuple);
    co_return std::move(*result_);
  }

 private:
  std::optional<R> result_;
  asio::steady_timer done_;
};

// Calls on_expire on the strand when the time runs out before the object
// goes away; used to bound connects, accepts, handshakes and farewells.
class Deadline {
 public:
  template <typename F>
  Deadline(const Strand& strand, Clock::duration d, F on_expire)
      : alive_(std::make_shared<bool>(true)), timer_(strand, d) {
    timer_.async_wait([alive = alive_, f = std::move(on_expire)](const error_code& ec) mutable {
      if (!ec && *alive) {
        *alive = false;
        f();
      }
    });
  }
  ~Deadline() {
    *alive_ = false;
    timer_.cancel();
  }
  Deadline(const Deadline&) = delete;
  Deadline& operator=(const Deadline&) = delete;

 private:
  std::shared_ptr<bool> alive_;
  asio::steady_timer timer_;
};

}  // namespace varuzozor::ftpd::engine
