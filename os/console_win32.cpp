#include "os/console.hpp"

#include <algorithm>
#include <mutex>
#include <string>

#include <windows.h>

#include "os/utf16_win32.hpp"

namespace os {
namespace {

// One standard stream. A console window takes UTF-16, so the Chinese texts show whatever its
// code page; a file or pipe gets the UTF-8 bytes as they are.
class Stream {
 public:
  explicit Stream(DWORD which) : which_(which) {}

  void write(std::string_view text) {
    std::lock_guard lock(m_);
    if (!probed_) {
      h_ = GetStdHandle(which_);
      DWORD mode;
      console_ = h_ != nullptr && h_ != INVALID_HANDLE_VALUE && GetConsoleMode(h_, &mode);
      probed_ = true;
    }
    if (h_ == nullptr || h_ == INVALID_HANDLE_VALUE || text.empty()) return;
    if (console_) {
      writeConsole(detail::widen(text));
    } else {
      writeFile(text);
    }
  }

 private:
  // A failed write loses the rest of the text; the program goes on.
  void writeConsole(const std::wstring& w) {
    const wchar_t* p = w.data();
    std::size_t left = w.size();
    while (left > 0) {
      DWORD n = 0;
      const DWORD ask = static_cast<DWORD>(std::min<std::size_t>(left, 1 << 20));
      if (!WriteConsoleW(h_, p, ask, &n, nullptr) || n == 0) return;
      p += n;
      left -= n;
    }
  }

  void writeFile(std::string_view text) {
    const char* p = text.data();
    std::size_t left = text.size();
    while (left > 0) {
      DWORD n = 0;
      const DWORD ask = static_cast<DWORD>(std::min<std::size_t>(left, 1 << 30));
      if (!WriteFile(h_, p, ask, &n, nullptr) || n == 0) return;
      p += n;
      left -= n;
    }
  }

  const DWORD which_;
  std::mutex m_;
  bool probed_ = false;
  bool console_ = false;
  HANDLE h_ = nullptr;
};

Stream& stdOut() {
  static Stream* s = new Stream(STD_OUTPUT_HANDLE);  // never destroyed: threads may write at exit
  return *s;
}

Stream& stdErr() {
  static Stream* s = new Stream(STD_ERROR_HANDLE);
  return *s;
}

}  // namespace

void out(std::string_view text) { stdOut().write(text); }

void err(std::string_view text) { stdErr().write(text); }

// Nothing is buffered by this program; ending at once never waits on a lock held by a thread
// that is cut off.
void exitProcess(int status) {
  TerminateProcess(GetCurrentProcess(), static_cast<UINT>(status));
  ExitProcess(static_cast<UINT>(status));
}

}  // namespace os
