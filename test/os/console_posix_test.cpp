/*
 * Checks the console writers by putting a pipe in place of standard output or standard error and
 * comparing the bytes that arrive. A helper swaps the descriptor, drains the pipe on its own
 * thread and hands over the text once the descriptor is restored. Death tests cover the calls that
 * end the process, because those need a child process to die in.
 */
#ifndef _WIN32
#include "os/console.hpp"

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <set>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

namespace {

using namespace std::string_literals;

// Whether s has the stamp's shape: '9' in shape stands for any digit, the rest for itself.
bool shaped(const std::string& s, std::string_view shape) {
  // Equal lengths keep shape[i] in range below.
  if (s.size() != shape.size()) return false;
  for (std::size_t i = 0; i < s.size(); ++i)
    if (shape[i] == '9' ? !(s[i] >= '0' && s[i] <= '9') : s[i] != shape[i]) return false;
  return true;
}

// Points fd 1 or 2 at a pipe and collects what arrives until finish().
class Capture {
 public:
  explicit Capture(int fd, bool nonBlocking = false, bool slowReader = false) : fd_(fd) {
    // Text still held by stdio goes to the old target before the descriptor changes, so it can't
    // turn up in the capture.
    std::fflush(nullptr);
    int p[2];
    if (pipe2(p, O_CLOEXEC) != 0) std::abort();
    read_ = p[0];
    saved_ = dup(fd);
    // Once p[1] is closed, fd is this process's one write end, so putting the old descriptor back
    // is enough to give the reader its end of file.
    dup2(p[1], fd);
    ::close(p[1]);
    // The flag goes on the write end alone; the reader's end still blocks.
    if (nonBlocking) fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
    reader_ = std::thread([this, slowReader] {
      char buf[65536];
      for (;;) {
        // The pause lets the pipe fill up, so a non-blocking writer runs into a full pipe.
        if (slowReader) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        ssize_t n = ::read(read_, buf, sizeof buf);
        if (n > 0)
          data_.append(buf, static_cast<std::size_t>(n));
        else if (n == 0 || errno != EINTR)
          break;
      }
    });
  }
  // A joinable thread means finish() hasn't run; running it twice would close the same descriptors
  // again.
  ~Capture() {
    if (reader_.joinable()) finish();
  }
  // The order matters: restoring fd closes the write end, which ends the reader's loop, and only
  // then can join return. Joining first would wait forever. Call it once.
  std::string finish() {
    dup2(saved_, fd_);
    ::close(saved_);
    reader_.join();
    ::close(read_);
    return data_;
  }

 private:
  int fd_;
  int read_ = -1;
  int saved_ = -1;
  std::thread reader_;
  // Filled by the reader thread and read after join, so it needs no lock.
  std::string data_;
};

TEST(Console, WritesExactBytes) {
  const std::string utf8 = "总文件数：2 个文件";
  {
    Capture c(STDOUT_FILENO);
    os::out("abc");
    os::println("Listening Port: 9999");
    os::println("");
    os::out(utf8);
    // The s suffix keeps the text after the zero byte, so three bytes are expected.
    os::out("a\0b"s);
    EXPECT_EQ(c.finish(), "abcListening Port: 9999\n\n" + utf8 + "a\0b"s);
  }
  {
    Capture c(STDERR_FILENO);
    os::err("Oops:route ip+net: getifaddrs: x");
    EXPECT_EQ(c.finish(), "Oops:route ip+net: getifaddrs: x");
  }
}

TEST(Console, LogLineHasDateTimeAndOneLf) {
  Capture c(STDERR_FILENO);
  os::logLine("ListenAndServe: listen tcp :9999: bind: address already in use");
  std::string got = c.finish();
  EXPECT_TRUE(shaped(got, "9999/99/99 99:99:99 ListenAndServe: listen tcp :9999: bind: address already in use\n"))
      << got;
}

TEST(Console, NonBlockingStreamGetsWholeText) {
  std::string big(4 << 20, 'x');
  // A letter at the start of each 4096-byte block makes a lost or repeated block visible: offset 0
  // holds 'a', 4096 holds 'b', and after 26 blocks the letters start again.
  for (std::size_t i = 0; i < big.size(); i += 4096) big[i] = static_cast<char>('a' + i / 4096 % 26);
  Capture c(STDOUT_FILENO, /*nonBlocking=*/true, /*slowReader=*/true);
  os::out(big);
  std::string got = c.finish();
  EXPECT_EQ(got.size(), big.size());
  EXPECT_TRUE(got == big);
}

TEST(Console, ConcurrentTextsNeverMix) {
  // Texts beyond the pipe's atomic size, so only the lock keeps them whole.
  constexpr int threads = 8, perThread = 40;
  Capture c(STDOUT_FILENO);
  std::vector<std::thread> ts;
  for (int t = 0; t < threads; ++t)
    ts.emplace_back([t] {
      // Each thread writes its own letter, so a line with two letters or a wrong length shows two
      // texts mixed.
      for (int i = 0; i < perThread; ++i) os::println(std::string(20000, static_cast<char>('A' + t)));
    });
  for (auto& t : ts) t.join();
  std::istringstream lines(c.finish());
  int count = 0;
  for (std::string line; std::getline(lines, line); ++count) {
    ASSERT_EQ(line.size(), 20000u);
    ASSERT_EQ(line.find_first_not_of(line[0]), std::string::npos);
  }
  EXPECT_EQ(count, threads * perThread);
}

// The write must kill the process although SIGPIPE is ignored and blocked; if os::out returned,
// the child would exit with 0 and the test would fail.
TEST(ConsoleDeathTest, ClosedPipeEndsProcessBySigpipe) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // As a parent may leave it: SIGPIPE ignored and blocked.
  EXPECT_EXIT(
      {
        int p[2];
        if (pipe(p) != 0) std::exit(3);
        ::close(p[0]);
        dup2(p[1], STDOUT_FILENO);
        std::signal(SIGPIPE, SIG_IGN);
        sigset_t set;
        sigemptyset(&set);
        sigaddset(&set, SIGPIPE);
        sigprocmask(SIG_BLOCK, &set, nullptr);
        os::out("x");
        std::exit(0);
      },
      ::testing::KilledBySignal(SIGPIPE), "");
}

TEST(ConsoleDeathTest, LogFatalExitsWithStatusOne) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(os::logFatal("ListenAndServe: boom"), ::testing::ExitedWithCode(1),
              "^[0-9]{4}/[0-9]{2}/[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2} ListenAndServe: boom\n$");
  // The status must come through unchanged.
  EXPECT_EXIT(os::exitProcess(7), ::testing::ExitedWithCode(7), "");
}

}  // namespace
#endif
