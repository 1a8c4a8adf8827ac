/*
 * Checks guarded, which runs a coroutine, releases what was added to its Releases and prints its
 * line on standard output if an exception escaped. Releases are observed through pipes, where a
 * read of 0 bytes means that the write end is closed. Output is observed by pointing descriptor 1
 * at a temporary file until take puts it back.
 */
#include "vantrel/recovery.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <cstdio>
#include <string>
#include <utility>
#include <vector>

namespace {

using boost::asio::awaitable;
using vantrel::Fault;
using vantrel::guarded;
using vantrel::Releases;

// Captures what standard output receives while it lives.
class StdoutCapture {
 public:
  StdoutCapture() {
    std::FILE* f = std::tmpfile();
    // The duplicate keeps the temporary file open after fclose, so only a bare descriptor has to
    // be managed.
    fd_ = dup(fileno(f));
    std::fclose(f);
    saved_ = dup(1);
    dup2(fd_, 1);
  }
  // To be called once, as it restores descriptor 1 and closes both saved descriptors. It sees only
  // what has reached the descriptor, not text still in a stdio buffer.
  std::string take() {
    dup2(saved_, 1);
    close(saved_);
    std::string s;
    char buf[4096];
    // The duplicates share one file offset, which the output has moved to the end.
    lseek(fd_, 0, SEEK_SET);
    for (ssize_t n; (n = read(fd_, buf, sizeof buf)) > 0;) s.append(buf, n);
    close(fd_);
    return s;
  }

 private:
  int fd_ = -1, saved_ = -1;
};

void run(awaitable<void> a) {
  boost::asio::io_context io;
  auto done = boost::asio::co_spawn(io, std::move(a), boost::asio::use_future);
  io.run();
  // Rethrows whatever escaped the coroutine, so a fault that guarded lets through fails the test.
  done.get();
}

// A pipe's write end is a real file whose release can be seen from the read end.
struct Pipe {
  int r = -1;
  os::File w;
  // Leaves -1 behind, so that the moved-from pipe does not close the read end a second time.
  Pipe(Pipe&& o) noexcept : r(std::exchange(o.r, -1)), w(std::move(o.w)) {}
  Pipe() {
    int fds[2];
    EXPECT_EQ(pipe(fds), 0);
    r = fds[0];
    w = os::File(fds[1]);
  }
  ~Pipe() {
    if (r >= 0) close(r);
  }
};

TEST(Recovery, NormalEndReleasesEverythingAndPrintsNothing) {
  std::vector<Pipe> pipes(3);
  StdoutCapture cap;
  run(guarded("X", [&](Releases& rel) -> awaitable<void> {
    for (auto& p : pipes) rel.add(std::move(p.w));
    co_return;
  }));
  EXPECT_EQ(cap.take(), "");
  for (auto& p : pipes) {
    char c;
    // The pipe is empty, so this gives 0 only once the write end is closed; if it were still open,
    // the read would block.
    EXPECT_EQ(read(p.r, &c, 1), 0);
  }
}

TEST(Recovery, FaultReleasesThenPrintsLineOnce) {
  // Each release closes a pipe's write end; the recovery line must come after all of them.
  Pipe a, b;
  int ra = a.r, rb = b.r;
  bool closedBeforeLine = false;
  StdoutCapture cap;
  // The captures live in the closure, not in the coroutine frame; the temporary closure lasts
  // until run returns, which is long enough.
  run([&]() -> awaitable<void> {
    co_await guarded("文件上传异常", [&](Releases& rel) -> awaitable<void> {
      rel.add(std::move(a.w));
      // An empty stream between two files shows that releasing it does not keep the next one from
      // being released.
      rel.add(form::ContentStream{});
      rel.add(std::move(b.w));
      throw Fault{};
      // Never reached, but it makes the lambda a coroutine; without it the throw would happen at
      // the call, before there is anything to await.
      co_return;
    });
    char c;
    closedBeforeLine = read(ra, &c, 1) == 0 && read(rb, &c, 1) == 0;
  }());
  EXPECT_EQ(cap.take(), "文件上传异常\n");
  EXPECT_TRUE(closedBeforeLine);
}

TEST(Recovery, NestedGuardsGiveOnlyTheInnermostLine) {
  StdoutCapture cap;
  run(guarded("outer", [&](Releases&) -> awaitable<void> {
    // The inner guard swallows the exception, so the outer one sees a normal end and prints
    // nothing.
    co_await guarded("inner", [&](Releases&) -> awaitable<void> {
      throw std::runtime_error("boom");
      co_return;
    });
  }));
  EXPECT_EQ(cap.take(), "inner\n");
}

TEST(Recovery, NothingOfTheFaultIsShown) {
  StdoutCapture cap;
  run(guarded("获取页面失败", [&](Releases&) -> awaitable<void> {
    throw std::runtime_error("secret detail");
    co_return;
  }));
  EXPECT_EQ(cap.take(), "获取页面失败\n");
}

}  // namespace
