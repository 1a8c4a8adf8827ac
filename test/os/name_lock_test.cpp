/*
 * Checks that a lock taken by name shuts out other holders of the same name and leaves other names
 * free. The lock lasts as long as its object, so scopes decide when a waiting thread may go on.
 */
#include "os/name_lock.hpp"

#include <atomic>
#include <chrono>
#include <future>
#include <optional>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace {

using namespace std::chrono_literals;

TEST(NameLock, SecondHolderOfOneNameWaits) {
  std::promise<void> release;
  std::atomic<bool> entered{false};
  std::thread second;
  {
    os::NameLock held("a.txt");
    second = std::thread([&] {
      os::NameLock lock("a.txt");
      entered = true;
    });
    // A slow second thread can at worst hide a failure here, not cause one.
    std::this_thread::sleep_for(100ms);
    EXPECT_FALSE(entered);
  }
  // Joined after held is gone; inside the block this would wait forever.
  second.join();
  EXPECT_TRUE(entered);
}

TEST(NameLock, OtherNamesDontWait) {
  // Optional, so that it can be released before the future's destructor waits for its thread.
  std::optional<os::NameLock> held;
  held.emplace("a.txt");
  auto other = std::async(std::launch::async, [] { os::NameLock lock("b.txt"); });
  EXPECT_EQ(other.wait_for(5s), std::future_status::ready);
  held.reset();  // frees a waiting thread even when the test failed
}

TEST(NameLock, ManyThreadsOneNameAreSerialised) {
  constexpr int threads = 8, rounds = 2000;
  std::atomic<int> inside{0};
  std::atomic<bool> overlap{false};
  long counter = 0;  // guarded only by the name lock
  std::vector<std::thread> ts;
  for (int t = 0; t < threads; ++t)
    ts.emplace_back([&] {
      for (int i = 0; i < rounds; ++i) {
        os::NameLock lock("same");
        // fetch_add gives the earlier value, so anything but 0 means another thread is inside.
        if (inside.fetch_add(1) != 0) overlap = true;
        ++counter;
        inside.fetch_sub(1);
      }
    });
  for (auto& t : ts) t.join();
  EXPECT_FALSE(overlap);
  EXPECT_EQ(counter, long{threads} * rounds);
}

}  // namespace
