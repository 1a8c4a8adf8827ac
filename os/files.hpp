#pragma once
// Files as the upload road needs them. UTF-8 names at this interface; the Windows build
// converts at its edge.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <system_error>

namespace os {

// An owning file handle; closed by close() or when destroyed.
class File {
 public:
#ifdef _WIN32
  using Native = void*;
  static inline const Native invalid = reinterpret_cast<void*>(static_cast<std::intptr_t>(-1));
#else
  using Native = int;
  static constexpr Native invalid = -1;
#endif
  File() = default;
  explicit File(Native h) : h_(h) {}
  File(File&& o) noexcept : h_(o.h_) { o.h_ = invalid; }
  File& operator=(File&& o) noexcept;
  File(const File&) = delete;
  File& operator=(const File&) = delete;
  ~File() { close(); }

  bool isOpen() const { return h_ != invalid; }
  Native native() const { return h_; }
  void close();

 private:
  Native h_ = invalid;
};

// $TMPDIR, else /tmp (the Windows build: the user's temporary directory).
std::string tempDirectory();

// Creates a new temporary file in dir (never an existing one), private to the user and not
// inherited by child processes; path receives its full path.
File createTemp(const std::string& dir, std::string& path, std::error_code& ec);

// Opens an existing file for reading.
File openRead(const std::string& path, std::error_code& ec);

// Creates, or empties, the plain file storedName in the working directory, open for reading
// and writing. A symbolic link, directory, FIFO or device of that name is refused, and so is
// a name holding a NUL byte.
File createTarget(std::string_view storedName, std::error_code& ec);

// Writes all of data unless a write fails; gives the count written.
std::size_t writeAll(File& f, const void* data, std::size_t n, std::error_code& ec);

// Reads up to n bytes; 0 at the end of the file.
std::size_t readSome(File& f, void* data, std::size_t n, std::error_code& ec);

// Copies from the current offset of `from` to its end into `to`, by the kernel where it can,
// else through one fixed buffer; gives the count copied.
std::int64_t copyAll(File& from, File& to, std::error_code& ec);

// The file's length from its status; false when the status can't be had.
bool fileSize(const File& f, std::int64_t& size, std::error_code& ec);

// Removes a file; failures are ignored.
void removeFile(const std::string& path) noexcept;

}  // namespace os
