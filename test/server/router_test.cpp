/*
 * Checks how a path is matched to a handler. A pattern ending in a slash covers the paths below
 * it, any other pattern only the path equal to it, and the longest fitting pattern wins. The
 * handlers are never called; the tests only compare what match returns.
 */
#include "server/router.hpp"

#include <gtest/gtest.h>

namespace {

using boost::asio::awaitable;
using server::Handler;
using server::Request;
using server::ResponseWriter;
using server::Router;

awaitable<void> index(ResponseWriter&, Request&) { co_return; }
awaitable<void> upload(ResponseWriter&, Request&) { co_return; }
awaitable<void> other(ResponseWriter&, Request&) { co_return; }

// Matching respects letter case, and "/upload" has no trailing slash, so "/Upload", "/upload/" and
// "/upload/x" all fall to "/".
TEST(Router, ProgramRoutes) {
  Router r;
  r.handle("/", index);
  r.handle("/upload", upload);
  struct Case {
    const char* path;
    Handler want;
  } cases[] = {
      {"/upload", upload},   {"/", index},          {"/upload/", index},
      {"/upload/x", index},  {"/Upload", index},    {"/UPLOAD", index},
      {"/uploads", index},   {"/index.html", index}, {"/favicon.ico", index},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(r.match(c.path), c.want);
  }
}

TEST(Router, LongestPatternWinsWhateverTheOrder) {
  Router a, b;
  a.handle("/", index);
  a.handle("/a/", upload);
  a.handle("/a/b/", other);
  b.handle("/a/b/", other);
  b.handle("/a/", upload);
  b.handle("/", index);
  for (const Router* r : {&a, &b}) {
    EXPECT_EQ(r->match("/a/b/c"), other);
    EXPECT_EQ(r->match("/a/b/"), other);
    // Without its last slash the path does not fit "/a/b/", so "/a/" is the longest left; in the
    // same way "/a" on the next line falls back to "/".
    EXPECT_EQ(r->match("/a/b"), upload);
    EXPECT_EQ(r->match("/a"), index);
  }
}

TEST(Router, NoMatchGivesNull) {
  Router empty;
  EXPECT_EQ(empty.match("/"), nullptr);

  Router exact;
  exact.handle("/upload", upload);
  EXPECT_EQ(exact.match("/upload"), upload);
  // With no "/" pattern registered there is nothing to fall back on, so a path that is shorter or
  // longer than the pattern gives null.
  EXPECT_EQ(exact.match("/"), nullptr);
  EXPECT_EQ(exact.match("/upload/"), nullptr);
  EXPECT_EQ(exact.match("/uploa"), nullptr);
}

TEST(Router, RegisteringAPatternAgainReplacesItsHandler) {
  Router r;
  r.handle("/upload", upload);
  r.handle("/upload", other);
  EXPECT_EQ(r.match("/upload"), other);
}

TEST(Router, DefaultRouterIsOneInstance) { EXPECT_EQ(&server::defaultRouter(), &server::defaultRouter()); }

}  // namespace
