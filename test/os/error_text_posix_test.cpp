/*
 * Checks the wording of error codes, and of a path error built on one, against fixed lower-case
 * texts. The same numbers go in under the system and the generic category and must read alike.
 */
#ifndef _WIN32
#include "os/error_text.hpp"

#include <cerrno>
#include <future>

#include <boost/system/error_code.hpp>
#include <gtest/gtest.h>

namespace {

TEST(ErrorText, SystemNumbers) {
  struct Case {
    int number;
    const char* text;
  };
  // The last two rows use numbers without a wording of their own, which fall back to "errno" and
  // the number, sign included.
  const Case cases[] = {
      {EADDRINUSE, "address already in use"}, {ENOENT, "no such file or directory"},
      {EMFILE, "too many open files"},        {EISDIR, "is a directory"},
      {EINVAL, "invalid argument"},           {EIO, "input/output error"},
      {4242, "errno 4242"},                   {-3, "errno -3"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.number);
    EXPECT_EQ(os::errorText({c.number, std::system_category()}), c.text);
    EXPECT_EQ(os::errorText({c.number, std::generic_category()}), c.text);
  }
}

TEST(ErrorText, OtherSources) {
  // The server hands over Boost's codes; their system numbers read the same.
  boost::system::error_code fromBoost(EADDRINUSE, boost::system::system_category());
  EXPECT_EQ(os::errorText(fromBoost), "address already in use");

  // A code from a category that isn't about system numbers keeps its own message.
  auto foreign = std::make_error_code(std::future_errc::broken_promise);
  EXPECT_EQ(os::errorText(foreign), foreign.message());
}

TEST(PathError, Text) {
  // The text is the operation, the path, a colon and the error's wording. A PathError tests true
  // when it holds an error, so a default one is false.
  os::PathError e{"open", "/tmp/x", {ENOENT, std::system_category()}};
  EXPECT_TRUE(e);
  EXPECT_EQ(e.text(), "open /tmp/x: no such file or directory");
  EXPECT_FALSE(os::PathError{});
}

}  // namespace
#endif
