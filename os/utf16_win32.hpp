#pragma once
// Internal to the Windows side of the OS seam: texts are UTF-8 inside the program and UTF-16
// at the system's interfaces.
#include <string>
#include <string_view>

namespace os::detail {

// UTF-8 to UTF-16; each byte that is no part of a valid UTF-8 sequence (a stray continuation
// byte, a cut-off or overlong sequence, an encoded surrogate, a value beyond U+10FFFF)
// becomes U+FFFD, so every input has an answer.
std::wstring widen(std::string_view utf8);

// UTF-16 to UTF-8; an unpaired surrogate becomes U+FFFD.
std::string narrow(std::wstring_view utf16);

}  // namespace os::detail
