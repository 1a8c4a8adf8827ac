#include "os/files.hpp"

#include <cerrno>
#include <cstdlib>
#include <memory>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "limits.hpp"

namespace os {
namespace {

std::error_code lastError() { return {errno, std::system_category()}; }

bool holdsNul(std::string_view s) { return s.find('\0') != std::string_view::npos; }

// A name the system would read as something else than one entry of the working directory.
bool unusableName(std::string_view name) {
  return name.empty() || name == "." || name == ".." || name.find('/') != std::string_view::npos ||
         holdsNul(name);
}

// Anything but a plain file: a directory, a link, a FIFO, a device or a socket.
std::error_code refusal(mode_t mode) {
  if (S_ISDIR(mode)) return std::make_error_code(std::errc::is_a_directory);
  if (S_ISLNK(mode)) return std::make_error_code(std::errc::too_many_symbolic_link_levels);
  return std::make_error_code(std::errc::invalid_argument);
}

}  // namespace

void File::close() {
  if (h_ != invalid) {
    // Linux releases the descriptor even when close is interrupted: never retry.
    ::close(h_);
    h_ = invalid;
  }
}

std::string tempDirectory() {
  const char* dir = std::getenv("TMPDIR");
  return dir != nullptr && *dir != '\0' ? dir : "/tmp";
}

File createTemp(const std::string& dir, std::string& path, std::error_code& ec) {
  ec.clear();
  if (holdsNul(dir)) {
    ec = std::make_error_code(std::errc::invalid_argument);
    return File{};
  }
  std::string name = dir + "/multipart-XXXXXX";
  int fd = mkostemp(name.data(), O_CLOEXEC);  // O_EXCL, mode 0600
  if (fd < 0) {
    ec = lastError();
    return File{};
  }
  path = std::move(name);
  return File{fd};
}

File openRead(const std::string& path, std::error_code& ec) {
  ec.clear();
  if (holdsNul(path)) {
    ec = std::make_error_code(std::errc::invalid_argument);
    return File{};
  }
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) ec = lastError();
  return File{fd};
}

File createTarget(std::string_view storedName, std::error_code& ec) {
  ec.clear();
  if (unusableName(storedName)) {
    ec = std::make_error_code(std::errc::invalid_argument);
    return File{};
  }
  const std::string name(storedName);
  // Look first, so a device of that name is never opened at all.
  struct stat st{};
  if (::fstatat(AT_FDCWD, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && !S_ISREG(st.st_mode)) {
    ec = refusal(st.st_mode);
    return File{};
  }
  // What was looked at may be replaced before the open: no link is followed, a FIFO doesn't
  // block the open, and the status of what was opened decides.
  File f{::open(name.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC, 0666)};
  if (!f.isOpen()) {
    ec = lastError();
    return f;
  }
  if (::fstat(f.native(), &st) != 0) {
    ec = lastError();
    return File{};
  }
  if (!S_ISREG(st.st_mode)) {
    ec = refusal(st.st_mode);
    return File{};
  }
  // Truncating a file that is already empty is not free: ext4 then writes the new content out
  // at close, which would hold the closing thread for as long as the disk takes.
  int flags = ::fcntl(f.native(), F_GETFL);
  if ((st.st_size != 0 && ::ftruncate(f.native(), 0) != 0) || flags < 0 ||
      ::fcntl(f.native(), F_SETFL, flags & ~O_NONBLOCK) != 0) {
    ec = lastError();
    return File{};
  }
  return f;
}

std::size_t writeAll(File& f, const void* data, std::size_t n, std::error_code& ec) {
  ec.clear();
  const char* p = static_cast<const char*>(data);
  std::size_t done = 0;
  while (done < n) {
    ssize_t w = ::write(f.native(), p + done, n - done);
    if (w > 0) {
      done += static_cast<std::size_t>(w);
    } else if (w < 0 && errno == EINTR) {
      continue;
    } else {
      ec = w < 0 ? lastError() : std::make_error_code(std::errc::io_error);
      break;
    }
  }
  return done;
}

std::size_t readSome(File& f, void* data, std::size_t n, std::error_code& ec) {
  ec.clear();
  for (;;) {
    ssize_t r = ::read(f.native(), data, n);
    if (r >= 0) return static_cast<std::size_t>(r);
    if (errno == EINTR) continue;
    ec = lastError();
    return 0;
  }
}

namespace {

std::int64_t copyThroughBuffer(File& from, File& to, std::error_code& ec) {
  std::unique_ptr<char[]> buf(new char[limits::ioBufferSize]);
  std::int64_t total = 0;
  for (;;) {
    std::size_t n = readSome(from, buf.get(), limits::ioBufferSize, ec);
    if (ec || n == 0) return total;
    total += static_cast<std::int64_t>(writeAll(to, buf.get(), n, ec));
    if (ec) return total;
  }
}

}  // namespace

std::int64_t copyAll(File& from, File& to, std::error_code& ec) {
  ec.clear();
  constexpr std::size_t request = std::size_t{1} << 30;
  std::int64_t total = 0;
  for (;;) {
    ssize_t n = ::copy_file_range(from.native(), nullptr, to.native(), nullptr, request, 0);
    if (n > 0) {
      total += n;
      continue;
    }
    if (n == 0 && total > 0) return total;
    if (n < 0 && errno == EINTR) continue;
    // The kernel can't copy between these two (a pipe, another file system, an old kernel),
    // or it saw nothing at once, which some file systems say of files that do have content.
    if (total == 0 && (n == 0 || errno == EXDEV || errno == ENOSYS || errno == EINVAL || errno == EOPNOTSUPP))
      return copyThroughBuffer(from, to, ec);
    ec = lastError();
    return total;
  }
}

bool fileSize(const File& f, std::int64_t& size, std::error_code& ec) {
  ec.clear();
  struct stat st{};
  if (::fstat(f.native(), &st) != 0) {
    ec = lastError();
    return false;
  }
  size = st.st_size;
  return true;
}

void removeFile(const std::string& path) noexcept {
  if (!holdsNul(path)) ::unlink(path.c_str());
}

}  // namespace os
