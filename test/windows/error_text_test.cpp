/*
 * Checks the text os::errorText gives for an error code: a system sentence for Windows numbers,
 * "winapi error #N" where the system has none, and the category's own message otherwise. win32()
 * puts raw numbers into std::system_category. System wording differs between machines, so the
 * tests look at its shape or compare two errorText results instead of fixed sentences.
 */
#include "os/error_text.hpp"

#include <windows.h>

#include <boost/system/error_code.hpp>
#include <gtest/gtest.h>

namespace {

std::error_code win32(DWORD code) { return {static_cast<int>(code), std::system_category()}; }

TEST(ErrorText, SystemSentenceWithFullStopWithoutLineBreak) {
  for (DWORD code : {DWORD{ERROR_FILE_NOT_FOUND}, DWORD{ERROR_SHARING_VIOLATION}, DWORD{ERROR_ACCESS_DENIED}}) {
    SCOPED_TRACE(code);
    const std::string text = os::errorText(win32(code));
    ASSERT_FALSE(text.empty());
    EXPECT_EQ(text.find_first_of("\r\n"), std::string::npos) << text;
    EXPECT_EQ(text.back(), '.') << text;
    EXPECT_EQ(text.find("winapi error"), std::string::npos) << text;
  }
}

TEST(ErrorText, WinsockNumbersAreSystemNumbers) {
  // What a taken port gives; Wine has no sentences for Winsock numbers.
  const std::string text = os::errorText(win32(WSAEADDRINUSE));
  // WSAEADDRINUSE is 10048, so a system without that sentence must give exactly this numbered
  // text.
  EXPECT_TRUE(text == "winapi error #10048" || (text.back() == '.' && text.find('\n') == std::string::npos)) << text;
}

TEST(ErrorText, NumberWithoutMessage) {
  // The number is printed in decimal: 0x3FFFFFF0 is 1073741808.
  EXPECT_EQ(os::errorText(win32(0x3FFFFFF0)), "winapi error #1073741808");
}

TEST(ErrorText, BoostSystemErrorsAreSystemNumbers) {
  const boost::system::error_code boostEc(ERROR_FILE_NOT_FOUND, boost::system::system_category());
  EXPECT_EQ(os::errorText(boostEc), os::errorText(win32(ERROR_FILE_NOT_FOUND)));
}

TEST(ErrorText, OtherCategoriesSpeakForThemselves) {
  const auto ec = std::make_error_code(std::errc::invalid_argument);
  EXPECT_EQ(os::errorText(ec), ec.message());
}

TEST(PathError, OpenLine) {
  os::PathError e{"open", "C:\\t\\multipart-1", win32(ERROR_FILE_NOT_FOUND)};
  EXPECT_EQ(e.text(), "open C:\\t\\multipart-1: " + os::errorText(win32(ERROR_FILE_NOT_FOUND)));
}

}  // namespace
