/*
 * Pins the conversions between UTF-8 and UTF-16, above all that malformed input gives U+FFFD in
 * place of an error. widen() is driven by a table, narrow() by single calls.
 */
#include "os/utf16_win32.hpp"

#include <gtest/gtest.h>

namespace {

// Every byte of a rejected sequence gets its own U+FFFD: E4 B8 cut by the end gives two, F4 90 80
// 80 gives four.
TEST(Widen, InvalidBytesBecomeReplacementEach) {
  struct Case {
    const char* what;
    std::string in;
    std::wstring out;
  };
  const Case cases[] = {
      {"ASCII", "a.txt", L"a.txt"},
      {"Chinese", "\xE4\xB8\xAD\xE6\x96\x87.txt", L"\u4E2D\u6587.txt"},
      {"four bytes to a surrogate pair", "\xF0\x9F\x98\x80", L"\xD83D\xDE00"},
      {"highest code point", "\xF4\x8F\xBF\xBF", L"\xDBFF\xDFFF"},
      {"stray continuation byte", "a\x80z", L"a\uFFFDz"},
      {"lone high byte", "a\xFF.txt", L"a\uFFFD.txt"},
      {"sequence cut by the end", "x\xE4\xB8", L"x\uFFFD\uFFFD"},
      {"sequence cut by ASCII", "\xE4\xB8z", L"\uFFFD\uFFFDz"},
      {"overlong slash", "\xC0\xAF", L"\uFFFD\uFFFD"},
      {"overlong three bytes", "\xE0\x80\xAF", L"\uFFFD\uFFFD\uFFFD"},
      {"encoded surrogate", "\xED\xA0\x80", L"\uFFFD\uFFFD\uFFFD"},
      {"beyond U+10FFFF", "\xF4\x90\x80\x80", L"\uFFFD\uFFFD\uFFFD\uFFFD"},
      {"NUL kept", std::string("a\0b", 3), std::wstring(L"a\0b", 3)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(os::detail::widen(c.in), c.out);
  }
}

TEST(Narrow, PairsJoinedLoneSurrogatesReplaced) {
  EXPECT_EQ(os::detail::narrow(L"\u4E2D\u6587 \xD83D\xDE00"), "\xE4\xB8\xAD\xE6\x96\x87 \xF0\x9F\x98\x80");
  // EF BF BD is U+FFFD in UTF-8. A lone high surrogate must not swallow the 'z' after it, nor need
  // a following unit at the end.
  EXPECT_EQ(os::detail::narrow(L"a\xD800z"), "a\xEF\xBF\xBDz");
  EXPECT_EQ(os::detail::narrow(L"a\xDC00"), "a\xEF\xBF\xBD");
  EXPECT_EQ(os::detail::narrow(L"\xD83D"), "\xEF\xBF\xBD");
}

}  // namespace
