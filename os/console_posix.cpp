#include "os/console.hpp"

#include <cerrno>
#include <csignal>
#include <mutex>
#include <string>

#include <poll.h>
#include <unistd.h>


namespace os {
namespace {

std::mutex outMutex;
std::mutex errMutex;

// A closed reading end ends the process as an unhandled SIGPIPE would, even when the parent
// left the signal ignored or blocked.
[[noreturn]] void dieOfBrokenPipe() {
  std::signal(SIGPIPE, SIG_DFL);
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGPIPE);
  pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
  raise(SIGPIPE);
  _exit(128 + SIGPIPE);
}

void writeWhole(int fd, std::mutex& m, std::string_view text) {
  std::lock_guard lock(m);
  const char* p = text.data();
  std::size_t left = text.size();
  while (left > 0) {
    ssize_t n = ::write(fd, p, left);
    if (n > 0) {
      p += n;
      left -= static_cast<std::size_t>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    // A stream that a parent made non-blocking: wait for room rather than lose the rest.
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      pollfd pfd{fd, POLLOUT, 0};
      if (::poll(&pfd, 1, -1) >= 0 || errno == EINTR) continue;
      return;
    }
    if (n < 0 && errno == EPIPE) dieOfBrokenPipe();
    return;
  }
}

}  // namespace

void out(std::string_view text) { writeWhole(STDOUT_FILENO, outMutex, text); }

void err(std::string_view text) { writeWhole(STDERR_FILENO, errMutex, text); }

// Nothing is buffered by this program, so nothing is lost by skipping the exit handlers.
void exitProcess(int status) { _exit(status); }

}  // namespace os
