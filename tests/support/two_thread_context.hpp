// TwoThreadContext: the run time shape the library uses (one io_context, two worker threads), for
// tests. `run` executes a coroutine on it and blocks the test thread until it finishes; a coroutine
// that does not finish in time ends the test program with a message instead of hanging it. The
// default limits only catch hangs and are stretched by time_scale() for slow builds and busy
// machines; a limit a caller passes is used as given.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <chrono>
#include <concepts>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <optional>
#include <thread>
#include <vector>

#include "runtime/transport.hpp"
#include "support/time_scale.hpp"

namespace qorv::test {

class TwoThreadContext {
 public:
  TwoThreadContext() : work_(boost::asio::make_work_guard(context_)) {
    for (int i = 0; i < 2; ++i) threads_.emplace_back([this] { context_.run(); });
  }
  // Lets pending work finish (up to a grace period), then stops and joins the workers.
  ~TwoThreadContext() {
    work_.reset();
    const auto deadline = std::chrono::steady_clock::now() + scaled(std::chrono::seconds(2));
    while (!context_.stopped() && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    context_.stop();
    for (auto& t : threads_) t.join();
  }
  TwoThreadContext(const TwoThreadContext&) = delete;
  TwoThreadContext& operator=(const TwoThreadContext&) = delete;

  boost::asio::io_context& context() { return context_; }
  boost::asio::any_io_executor executor() { return context_.get_executor(); }

  // Starts `task` as a coroutine of its own; the returned future yields its value.
  template <class T>
  std::future<T> spawn(runtime::Task<T> task) {
    return boost::asio::co_spawn(context_, std::move(task), boost::asio::use_future);
  }

  // Starts the coroutine that `make()` returns; `make` (with its captures) lives as long as it
  // runs, so lambdas with captures are safe here (unlike a lambda coroutine called in place).
  template <class F>
  requires std::invocable<F&>
  auto spawn(F make) {
    return boost::asio::co_spawn(context_, std::move(make), boost::asio::use_future);
  }

  // Runs `task` to its end and returns its value.
  template <class T>
  T run(runtime::Task<T> task, std::chrono::milliseconds limit = default_limit()) {
    return wait(spawn(std::move(task)), limit);
  }

  // Ten seconds, stretched by time_scale().
  static std::chrono::milliseconds default_limit() {
    return scaled(std::chrono::milliseconds(10'000));
  }

  template <class T>
  static T wait(std::future<T> future, std::chrono::milliseconds limit = default_limit()) {
    if (future.wait_for(limit) != std::future_status::ready) {
      std::fprintf(stderr, "a coroutine under test did not finish in time\n");
      std::abort();
    }
    return future.get();
  }

 private:
  boost::asio::io_context context_;
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work_;
  std::vector<std::thread> threads_;
};

}  // namespace qorv::test
