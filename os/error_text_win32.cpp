#include "os/error_text.hpp"

#include <windows.h>

#include <string_view>

#include "os/utf16_win32.hpp"

namespace os {
namespace {

// The system's sentence for a Win32 error number in one language; empty when it has none.
std::wstring systemMessage(DWORD code, DWORD language) {
  wchar_t* buf = nullptr;
  const DWORD n = FormatMessageW(
      FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr, code,
      language, reinterpret_cast<wchar_t*>(&buf), 0, nullptr);
  std::wstring text;
  if (n > 0 && buf != nullptr) text.assign(buf, n);
  if (buf != nullptr) LocalFree(buf);
  return text;
}

}  // namespace

// Win32 and Winsock numbers share the system category; other categories speak for
// themselves. Boost's system errors arrive in a category of Boost's own under MinGW, named
// like the standard one.
std::string errorText(const std::error_code& ec) {
  if (ec.category() != std::system_category() && std::string_view(ec.category().name()) != "system")
    return ec.message();
  const auto code = static_cast<DWORD>(ec.value());
  std::wstring text = systemMessage(code, MAKELANGID(LANG_ENGLISH, SUBLANG_ENGLISH_US));
  // No US-English text: the system's own choice of language.
  if (text.empty()) text = systemMessage(code, 0);
  while (!text.empty() && (text.back() == L'\n' || text.back() == L'\r')) text.pop_back();
  if (text.empty()) return "winapi error #" + std::to_string(code);
  return detail::narrow(text);
}

}  // namespace os
