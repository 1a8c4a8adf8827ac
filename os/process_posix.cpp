#include "os/process.hpp"

#include <cstdlib>

#include <fcntl.h>
#include <malloc.h>
#include <sys/resource.h>
#include <unistd.h>

namespace os {
namespace {

// The kernel's ceiling for a finite limit; the soft limit can't be infinite.
rlim_t openFileCeiling() {
  rlim_t ceiling = 1048576;
  int fd = ::open("/proc/sys/fs/nr_open", O_RDONLY | O_CLOEXEC);
  if (fd < 0) return ceiling;
  char buf[32];
  ssize_t n = ::read(fd, buf, sizeof buf - 1);
  ::close(fd);
  if (n > 0) {
    buf[n] = '\0';
    char* end = nullptr;
    unsigned long long v = std::strtoull(buf, &end, 10);
    if (end != buf && v > 0) ceiling = static_cast<rlim_t>(v);
  }
  return ceiling;
}

}  // namespace

void raiseOpenFileLimit() noexcept {
  rlimit lim{};
  if (getrlimit(RLIMIT_NOFILE, &lim) != 0) return;
  rlim_t target = lim.rlim_max == RLIM_INFINITY ? openFileCeiling() : lim.rlim_max;
  if (lim.rlim_cur != RLIM_INFINITY && lim.rlim_cur >= target) return;
  lim.rlim_cur = target;
  setrlimit(RLIMIT_NOFILE, &lim);
}

// glibc raises its threshold for serving blocks by mmap after the first such block is freed,
// and then keeps freed chunks of in-memory parts in its arenas. A fixed threshold turns that off.
void returnLargeBlocksToSystem() noexcept { mallopt(M_MMAP_THRESHOLD, 256 * 1024); }

}  // namespace os
