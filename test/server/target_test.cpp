/*
 * Checks the functions that turn a request target into a path and a redirect. splitTarget
 * separates the raw path from the raw query without decoding, percentDecode resolves escapes,
 * cleanPath removes dot segments and doubled slashes, and redirectLocation joins an encoded path
 * with the query of the split target.
 */
#include "server/target.hpp"

#include <gtest/gtest.h>

namespace {

using server::cleanPath;
using server::percentDecode;
using server::redirectLocation;
using server::splitTarget;
using server::Target;

// The first question mark ends the path and later ones stay in the query. A scheme and host are
// dropped in any letter case, but "host:9999" has no "://" and so stays a path. hasQuery tells
// "/upload?" from "/upload", whose queries are both empty.
TEST(Target, Split) {
  struct Case {
    const char* target;
    const char* path;
    const char* query;
    bool hasQuery;
  } cases[] = {
      {"/upload", "/upload", "", false},
      {"/upload?a=1", "/upload", "a=1", true},
      {"/upload?", "/upload", "", true},
      {"/a?b?c", "/a", "b?c", true},
      {"/%75pload?x=%zz", "/%75pload", "x=%zz", true},
      {"http://host:9999/upload?a=1", "/upload", "a=1", true},
      {"HTTP://host/a/b", "/a/b", "", false},
      {"http://host:9999", "", "", false},
      {"http://host?q", "", "q", true},
      {"upload", "upload", "", false},
      {"upload?a", "upload", "a", true},
      {"*", "*", "", false},
      {"host:9999", "host:9999", "", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.target);
    Target t = splitTarget(c.target);
    EXPECT_EQ(t.rawPath, c.path);
    EXPECT_EQ(t.rawQuery, c.query);
    EXPECT_EQ(t.hasQuery, c.hasQuery);
  }
}

// A percent sign without two hex digits after it fails the whole input: in "%%41" the first one is
// followed by "%4". A plus sign stays a plus. The wanted NUL is built by count, since a literal
// would give an empty string.
TEST(Target, PercentDecode) {
  struct Case {
    const char* in;
    std::optional<std::string> want;
  } cases[] = {
      {"/upload", "/upload"},
      {"/%75pload", "/upload"},
      {"/%2F%2f", "///"},
      {"/a%20b+c", "/a b+c"},
      {"%e4%B8%8a", "\xE4\xB8\x8A"},
      {"%00", std::string(1, '\0')},
      {"", ""},
      {"%", std::nullopt},
      {"/a%", std::nullopt},
      {"/a%4", std::nullopt},
      {"/a%4g", std::nullopt},
      {"/a%g4", std::nullopt},
      {"%%41", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(percentDecode(c.in), c.want);
  }
}

// The result starts with one slash, and ".." at the root stays there. A trailing slash is kept
// only if the input ends in one, so "/upload/./" gives "/upload/" but "/upload/." gives "/upload".
// Only whole "." and ".." segments are special; "..." and "..b" are ordinary names.
TEST(Target, CleanPath) {
  struct Case {
    const char* in;
    const char* want;
  } cases[] = {
      {"/", "/"},
      {"/upload", "/upload"},
      {"/x/", "/x/"},
      {"", "/"},
      {"upload", "/upload"},
      {"//upload", "/upload"},
      {"/upload//", "/upload/"},
      {"/a/../upload", "/upload"},
      {"/upload/.", "/upload"},
      {"/upload/./", "/upload/"},
      {"/a/../", "/"},
      {"/a/..", "/"},
      {"/.", "/"},
      {"/..", "/"},
      {"/../a", "/a"},
      {"/a/b/../../..", "/"},
      {"/a/./b/.//c/", "/a/b/c/"},
      {"/...", "/..."},
      {"/.a/..b", "/.a/..b"},
      {"./a", "/a"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(cleanPath(c.in), c.want);
  }
}

// The location comes from the path argument, since a client would read "//upload" as a host name.
// Bytes that a path may not hold are escaped, so "/100%" gives "/100%25", while the query is
// passed on untouched, even a malformed "%zz" or an empty one.
TEST(Target, RedirectLocation) {
  struct Case {
    const char* path;
    const char* target;
    const char* want;
  } cases[] = {
      {"/upload", "//upload", "/upload"},
      {"/upload", "//upload?a=1&b=%zz", "/upload?a=1&b=%zz"},
      {"/upload", "//upload?", "/upload?"},
      {"/a b", "//a%20b", "/a%20b"},
      {"/100%", "//100%25", "/100%25"},
      {"/a?b#c", "//a%3Fb%23c", "/a%3Fb%23c"},
      {"/\xE4\xB8\x8A", "//x", "/%E4%B8%8A"},
      {"/-._~!$&'()*+,;=:@/", "//x", "/-._~!$&'()*+,;=:@/"},
      {"/\"<>\\^`{|}", "//x", "/%22%3C%3E%5C%5E%60%7B%7C%7D"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.target);
    EXPECT_EQ(redirectLocation(c.path, splitTarget(c.target)), c.want);
  }
}

}  // namespace
