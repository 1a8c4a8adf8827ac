#include "server/offload.hpp"

#include <algorithm>
#include <exception>
#include <thread>
#include <utility>

#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace server {
namespace {

namespace asio = boost::asio;

// Created on first use and never destroyed: joining it at exit could wait for a blocked copy.
asio::thread_pool& blockingPool() {
  static asio::thread_pool* pool =
      new asio::thread_pool(std::max(16u, 4 * std::thread::hardware_concurrency()));
  return *pool;
}

// Runs work on the pool, then completes on the caller's own executor with the work's
// exception, if any.
template <class Token>
auto runBlocking(std::function<void()> work, Token&& token) {
  return asio::async_initiate<Token, void(std::exception_ptr)>(
      [](auto handler, std::function<void()> work) {
        auto guard = asio::make_work_guard(asio::get_associated_executor(handler));
        asio::post(blockingPool(), [handler = std::move(handler), work = std::move(work),
                                    guard = std::move(guard)]() mutable {
          std::exception_ptr failure;
          try {
            work();
          } catch (...) {
            failure = std::current_exception();
          }
          auto home = guard.get_executor();
          asio::post(home, [handler = std::move(handler), failure, guard = std::move(guard)]() mutable {
            std::move(handler)(failure);
          });
        });
      },
      token, std::move(work));
}

}  // namespace

asio::awaitable<void> offload(std::function<void()> work) {
  co_await runBlocking(std::move(work), asio::use_awaitable);
}

}  // namespace server
