#include "os/files.hpp"

#include <windows.h>

#include <algorithm>
#include <atomic>
#include <memory>
#include <random>

#include "limits.hpp"
#include "os/utf16_win32.hpp"

namespace os {
namespace {

std::error_code lastError() { return {static_cast<int>(GetLastError()), std::system_category()}; }

std::error_code win32Error(DWORD code) { return {static_cast<int>(code), std::system_category()}; }

bool holdsNul(std::string_view s) { return s.find('\0') != std::string_view::npos; }

// Names that the system reads as a device rather than a file, in any letter case, alone or
// with an extension, trailing blanks and dots dropped as the system drops them.
bool deviceName(std::wstring_view name) {
  std::wstring stem(name.substr(0, name.find(L'.')));
  while (!stem.empty() && (stem.back() == L' ' || stem.back() == L'.')) stem.pop_back();
  for (auto& c : stem)
    if (c >= L'a' && c <= L'z') c = static_cast<wchar_t>(c - L'a' + L'A');
  static constexpr std::wstring_view plain[] = {L"NUL", L"CON", L"PRN", L"AUX", L"CONIN$", L"CONOUT$"};
  for (auto p : plain)
    if (stem == p) return true;
  if (stem.size() == 4 && (stem.starts_with(L"COM") || stem.starts_with(L"LPT"))) {
    const wchar_t d = stem[3];
    // The system counts the superscript digits too.
    return (d >= L'0' && d <= L'9') || d == L'\u00B9' || d == L'\u00B2' || d == L'\u00B3';
  }
  return false;
}

// Whether the system takes name for exactly one entry of the working directory: no
// separator, stream or drive, no device, and nothing that its path rules would change
// (trailing dots and blanks).
bool plainEntryName(const std::wstring& name) {
  if (name.empty() || name == L"." || name == L"..") return false;
  if (name.find_first_of(L"/\\:") != std::wstring::npos || deviceName(name)) return false;
  if (name.back() == L'.' || name.back() == L' ') return false;

  DWORD n = GetCurrentDirectoryW(0, nullptr);
  if (n == 0) return false;
  std::wstring dir(n, L'\0');
  n = GetCurrentDirectoryW(n, dir.data());
  if (n == 0 || n >= dir.size()) return false;
  dir.resize(n);
  if (dir.back() != L'\\') dir.push_back(L'\\');

  n = GetFullPathNameW(name.c_str(), 0, nullptr, nullptr);
  if (n == 0) return false;
  std::wstring full(n, L'\0');
  n = GetFullPathNameW(name.c_str(), n, full.data(), nullptr);
  if (n == 0 || n >= full.size()) return false;
  full.resize(n);
  return full == dir + name;
}

HANDLE openHandle(const std::wstring& name, DWORD access, DWORD share, DWORD disposition, DWORD flags) {
  // No security attributes: the handle is not inherited by child processes.
  return CreateFileW(name.c_str(), access, share, nullptr, disposition, flags, nullptr);
}

std::uint32_t randomNumber() {
  static std::atomic<std::uint64_t> counter{[] {
    std::random_device rd;
    return (static_cast<std::uint64_t>(rd()) << 32) ^ rd() ^ GetTickCount64();
  }()};
  // splitmix64 over a shared counter: distinct per call, hard to guess.
  std::uint64_t z = counter.fetch_add(0x9E3779B97F4A7C15ULL) + 0x9E3779B97F4A7C15ULL;
  z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ULL;
  z = (z ^ (z >> 27)) * 0x94D049BB133111EBULL;
  return static_cast<std::uint32_t>(z ^ (z >> 31));
}

}  // namespace

void File::close() {
  if (h_ != invalid) {
    CloseHandle(h_);
    h_ = invalid;
  }
}

std::string tempDirectory() {
  wchar_t buf[MAX_PATH + 2];
  DWORD n = GetTempPathW(MAX_PATH + 2, buf);
  if (n == 0 || n > MAX_PATH + 1) return ".";
  std::wstring_view dir(buf, n);
  // The system's answer ends with a backslash; a drive's root keeps it.
  if (dir.size() > 3 && dir.back() == L'\\') dir.remove_suffix(1);
  return detail::narrow(dir);
}

File createTemp(const std::string& dir, std::string& path, std::error_code& ec) {
  ec.clear();
  if (holdsNul(dir)) {
    ec = win32Error(ERROR_INVALID_NAME);
    return File{};
  }
  const bool endsWithSeparator = !dir.empty() && (dir.back() == '\\' || dir.back() == '/');
  // A name that is taken is passed over; the system never opens an existing file here.
  for (int attempt = 0; attempt < 10000; ++attempt) {
    std::string name = dir + (endsWithSeparator ? "" : "\\") + "multipart-" + std::to_string(randomNumber());
    HANDLE h = openHandle(detail::widen(name), GENERIC_READ | GENERIC_WRITE,
                          FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, CREATE_NEW, FILE_ATTRIBUTE_NORMAL);
    if (h != INVALID_HANDLE_VALUE) {
      path = std::move(name);
      return File{h};
    }
    const DWORD code = GetLastError();
    if (code != ERROR_FILE_EXISTS && code != ERROR_ALREADY_EXISTS) {
      ec = win32Error(code);
      return File{};
    }
  }
  ec = win32Error(ERROR_FILE_EXISTS);
  return File{};
}

File openRead(const std::string& path, std::error_code& ec) {
  ec.clear();
  if (holdsNul(path)) {
    ec = win32Error(ERROR_INVALID_NAME);
    return File{};
  }
  // Delete sharing: the form removes its temporary files even while a stream is still open.
  HANDLE h = openHandle(detail::widen(path), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                        OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL);
  if (h == INVALID_HANDLE_VALUE) ec = lastError();
  return File{h};
}

File createTarget(std::string_view storedName, std::error_code& ec) {
  ec.clear();
  const std::wstring name = detail::widen(storedName);
  if (holdsNul(storedName) || !plainEntryName(name)) {
    ec = win32Error(ERROR_INVALID_NAME);
    return File{};
  }
  // Look first, so that what stands under the name isn't opened when it is no plain file.
  const DWORD attrs = GetFileAttributesW(name.c_str());
  if (attrs != INVALID_FILE_ATTRIBUTES) {
    if (attrs & FILE_ATTRIBUTE_DIRECTORY) {
      ec = win32Error(ERROR_ACCESS_DENIED);  // what the system answers when a directory is opened as a file
      return File{};
    }
    if (attrs & FILE_ATTRIBUTE_REPARSE_POINT) {
      ec = win32Error(ERROR_CANT_ACCESS_FILE);
      return File{};
    }
  }
  // What was looked at may be replaced before the open: a reparse point is opened as itself,
  // and the status of what was opened decides. No delete sharing: the file can't be removed or
  // renamed while the handler holds it.
  File f{openHandle(name, GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, OPEN_ALWAYS,
                    FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT)};
  if (!f.isOpen()) {
    ec = lastError();
    return File{};
  }
  if (GetFileType(f.native()) != FILE_TYPE_DISK) {
    ec = win32Error(ERROR_INVALID_NAME);
    return File{};
  }
  BY_HANDLE_FILE_INFORMATION info{};
  if (!GetFileInformationByHandle(f.native(), &info)) {
    ec = lastError();
    return File{};
  }
  if (info.dwFileAttributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT)) {
    ec = win32Error(ERROR_CANT_ACCESS_FILE);
    return File{};
  }
  LARGE_INTEGER zero{};
  if (!SetFilePointerEx(f.native(), zero, nullptr, FILE_BEGIN) || !SetEndOfFile(f.native())) {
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
    DWORD w = 0;
    const DWORD ask = static_cast<DWORD>(std::min<std::size_t>(n - done, 1u << 30));
    if (!WriteFile(f.native(), p + done, ask, &w, nullptr)) {
      ec = lastError();
      break;
    }
    if (w == 0) {
      ec = win32Error(ERROR_WRITE_FAULT);
      break;
    }
    done += w;
  }
  return done;
}

std::size_t readSome(File& f, void* data, std::size_t n, std::error_code& ec) {
  ec.clear();
  DWORD r = 0;
  const DWORD ask = static_cast<DWORD>(std::min<std::size_t>(n, 1u << 30));
  if (!ReadFile(f.native(), data, ask, &r, nullptr)) {
    const DWORD code = GetLastError();
    // The writing end of a pipe has closed: its end of file.
    if (code == ERROR_HANDLE_EOF || code == ERROR_BROKEN_PIPE) return 0;
    ec = win32Error(code);
    return 0;
  }
  return r;
}

std::int64_t copyAll(File& from, File& to, std::error_code& ec) {
  ec.clear();
  std::unique_ptr<char[]> buf(new char[limits::ioBufferSize]);
  std::int64_t total = 0;
  for (;;) {
    std::size_t n = readSome(from, buf.get(), limits::ioBufferSize, ec);
    if (ec || n == 0) return total;
    total += static_cast<std::int64_t>(writeAll(to, buf.get(), n, ec));
    if (ec) return total;
  }
}

bool fileSize(const File& f, std::int64_t& size, std::error_code& ec) {
  ec.clear();
  LARGE_INTEGER s{};
  if (!GetFileSizeEx(f.native(), &s)) {
    ec = lastError();
    return false;
  }
  size = s.QuadPart;
  return true;
}

void removeFile(const std::string& path) noexcept {
  if (holdsNul(path)) return;
  try {
    DeleteFileW(detail::widen(path).c_str());
  } catch (...) {
    // Out of memory for the wide name: the removal is skipped, as a failed one would be.
  }
}

}  // namespace os
