#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <stdexcept>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include "server/offload.hpp"

namespace {

namespace asio = boost::asio;

// Runs a coroutine to its end on a one-threaded context and rethrows what escaped it.
template <class F>
void runOn(asio::io_context& ctx, F coroutine) {
  std::exception_ptr escaped;
  asio::co_spawn(ctx, coroutine(), [&](std::exception_ptr e) { escaped = e; });
  ctx.run();
  ctx.restart();
  if (escaped) std::rethrow_exception(escaped);
}

TEST(Offload, WorkRunsOffTheIoThreadAndTheCoroutineResumesOnIt) {
  asio::io_context ctx(1);
  const auto ioThread = std::this_thread::get_id();
  std::thread::id workThread, resumedOn;
  runOn(ctx, [&]() -> asio::awaitable<void> {
    co_await server::offload([&] { workThread = std::this_thread::get_id(); });
    resumedOn = std::this_thread::get_id();
  });
  EXPECT_NE(workThread, std::thread::id());
  EXPECT_NE(workThread, ioThread);
  EXPECT_EQ(resumedOn, ioThread);
}

TEST(Offload, ExceptionOfTheWorkReachesTheAwaitingCoroutine) {
  asio::io_context ctx(1);
  bool caught = false;
  runOn(ctx, [&]() -> asio::awaitable<void> {
    try {
      co_await server::offload([] { throw std::runtime_error("disk gone"); });
    } catch (const std::runtime_error& e) {
      caught = std::string(e.what()) == "disk gone";
    }
  });
  EXPECT_TRUE(caught);
}

// A blocked piece of work holds neither the I/O thread nor the other pieces: the first one
// can only finish once the second has run.
TEST(Offload, BlockedWorkLeavesRoomForOtherWork) {
  asio::io_context ctx(1);
  std::promise<void> released;
  auto gate = released.get_future().share();
  std::atomic<int> finished{0};
  auto waiter = [&]() -> asio::awaitable<void> {
    co_await server::offload([&] {
      ASSERT_EQ(gate.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    });
    ++finished;
  };
  auto releaser = [&]() -> asio::awaitable<void> {
    co_await server::offload([&] { released.set_value(); });
    ++finished;
  };
  asio::co_spawn(ctx, waiter(), asio::detached);
  asio::co_spawn(ctx, releaser(), asio::detached);
  ctx.run();
  EXPECT_EQ(finished.load(), 2);
}

}  // namespace
