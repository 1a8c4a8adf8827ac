/*
 * Checks how a client's file name is cut down to the name it is stored under, or to nothing when
 * no usable one is left. The rules are an argument, so both sets are tested on either platform.
 */
#include "vantrel/stored_name.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace {

using vantrel::storedName;

struct Case {
  std::string client;
  std::optional<std::string> posix;
  std::optional<std::string> windows;
};

// Only Windows rules split at a backslash and drop a drive prefix, so "C:x.txt" stays whole under
// POSIX. They also refuse a remaining colon and device names in any letter case, even with an
// extension.
TEST(StoredName, LastPathElementUnderBothBuildsRules) {
  const Case cases[] = {
      {"a.txt", "a.txt", "a.txt"},
      {"dir/x.txt", "x.txt", "x.txt"},
      {"/abs/path/x.txt", "x.txt", "x.txt"},
      {"..\\x.txt", "..\\x.txt", "x.txt"},
      {"C:x.txt", "C:x.txt", "x.txt"},
      {"C:\\dir\\a.txt", "C:\\dir\\a.txt", "a.txt"},
      {"C:dira.txt", "C:dira.txt", "dira.txt"},
      {"中文.txt", "中文.txt", "中文.txt"},
      {"100%.txt", "100%.txt", "100%.txt"},
      {"", std::nullopt, std::nullopt},
      {".", std::nullopt, std::nullopt},
      {"..", std::nullopt, std::nullopt},
      {"dir/", std::nullopt, std::nullopt},
      {"dir/..", std::nullopt, std::nullopt},
      {std::string("a\0b", 3), std::nullopt, std::nullopt},
      {"a.txt:x", "a.txt:x", std::nullopt},
      {"CON", "CON", std::nullopt},
      {"nul.txt", "nul.txt", std::nullopt},
      {"Lpt9", "Lpt9", std::nullopt},
      {"COM0", "COM0", "COM0"},
      {"console", "console", "console"},
      {"x\\", "x\\", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.client);
    EXPECT_EQ(storedName(c.client, os::posixRules), c.posix);
    EXPECT_EQ(storedName(c.client, os::windowsRules), c.windows);
  }
}

}  // namespace
