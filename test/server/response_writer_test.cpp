/*
 * Checks how a handler's answer comes together from fields, a status and body bytes. The first
 * writeHeader, write or writeStatic fixes the status, and fields added to header() after that do
 * not show up in sentHeader(); finish supplies 200 when no status was set. The body is either
 * static text referred to in place or text gathered in the writer's own string, and bodyView gives
 * the right one in both cases.
 */
#include "server/response_writer.hpp"

#include <gtest/gtest.h>

#include <string>

namespace {

using server::Header;
using server::ResponseWriter;

// Letters become upper case at the start and after a hyphen and lower case elsewhere, so
// "CONTENT-LENGTH" gives "Content-Length". One byte that a token may not hold, such as a space, a
// colon or a non-ASCII byte, leaves the whole name unchanged.
TEST(Header, CanonicalName) {
  struct Case {
    const char* in;
    const char* want;
  } cases[] = {
      {"content-type", "Content-Type"},
      {"CONTENT-LENGTH", "Content-Length"},
      {"Content-Type", "Content-Type"},
      {"x-a-b", "X-A-B"},
      {"-x", "-X"},
      {"www-authenticate", "Www-Authenticate"},
      {"date", "Date"},
      {"", ""},
      // Not a token: left exactly as given.
      {"content type", "content type"},
      {"x:y", "x:y"},
      {"caf\xC3\xA9", "caf\xC3\xA9"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(Header::canonicalName(c.in), c.want);
  }
}

// Adding never replaces: both values stay in order under the same canonical name, and get returns
// the earlier one.
TEST(Header, AddKeepsEarlierValuesAndLooksUpWithoutCase) {
  Header h;
  h.add("content-type", "text/html");
  h.add("CONTENT-TYPE", "text/plain");
  ASSERT_EQ(h.fields().size(), 2u);
  EXPECT_EQ(h.fields()[0].first, "Content-Type");
  EXPECT_EQ(h.fields()[1].first, "Content-Type");
  EXPECT_EQ(h.get("Content-type"), "text/html");
  EXPECT_TRUE(h.has("content-TYPE"));
  EXPECT_FALSE(h.has("Content-Length"));
  EXPECT_EQ(h.get("Content-Length"), "");
}

TEST(ResponseWriter, FieldsAfterTheStatusAreNotSent) {
  ResponseWriter w;
  w.header().add("Content-Type", "text/html");
  w.writeHeader(200);
  w.header().add("X-Late", "1");
  w.writeHeader(404);  // ignored: the status is already set
  w.write("x");
  EXPECT_EQ(w.status(), 200);
  EXPECT_EQ(w.sentHeader().get("Content-Type"), "text/html");
  EXPECT_FALSE(w.sentHeader().has("X-Late"));
}

TEST(ResponseWriter, FirstWriteSetsStatus200) {
  ResponseWriter w;
  EXPECT_EQ(w.write("ab"), 2u);
  w.header().add("Content-Type", "text/html");
  w.writeHeader(500);
  EXPECT_EQ(w.write("cd"), 2u);
  EXPECT_EQ(w.status(), 200);
  // The first write had already fixed the fields, so the later writeHeader(500) changes neither
  // them nor the status.
  EXPECT_FALSE(w.sentHeader().has("Content-Type"));
  EXPECT_EQ(w.body(), "abcd");
  EXPECT_EQ(w.bodyView(), "abcd");
}

// Zero bytes still count as a write, so X-Late comes too late, and finish must not pick it up
// either.
TEST(ResponseWriter, EmptyWriteStillSetsTheStatus) {
  ResponseWriter w;
  w.write("");
  w.header().add("X-Late", "1");
  w.finish();
  EXPECT_EQ(w.status(), 200);
  EXPECT_FALSE(w.sentHeader().has("X-Late"));
}

TEST(ResponseWriter, FinishKeepsAStatusTheHandlerSet) {
  ResponseWriter a;
  a.finish();
  EXPECT_EQ(a.status(), 200);
  EXPECT_EQ(a.bodyView(), "");

  ResponseWriter b;
  b.header().add("Location", "/upload");
  b.writeHeader(301);
  b.finish();
  EXPECT_EQ(b.status(), 301);
  EXPECT_EQ(b.sentHeader().get("Location"), "/upload");
}

TEST(ResponseWriter, StaticBodyIsNotCopied) {
  // Static, because the writer keeps a pointer to these bytes instead of a copy, so they must
  // outlive it.
  static const std::string page = "<form>page</form>";
  ResponseWriter w;
  server::writeStatic(w, page);
  EXPECT_EQ(w.status(), 200);
  // Compares addresses, since equal text alone would not rule out a copy.
  EXPECT_EQ(w.bodyView().data(), page.data());
  EXPECT_EQ(w.bodyView(), page);
  EXPECT_TRUE(w.body().empty());
}

TEST(ResponseWriter, WritesAfterAStaticBodyKeepItsBytes) {
  static const std::string page = "page";
  ResponseWriter w;
  server::writeStatic(w, page);
  // This write must first bring the 4 static bytes into the writer's own string, or "page" would
  // be lost. The writeStatic after it finds text there and appends, so both views end as
  // "page+1+2".
  w.write("+1");
  server::writeStatic(w, "+2");
  EXPECT_EQ(w.bodyView(), "page+1+2");
  EXPECT_EQ(w.body(), "page+1+2");
}

TEST(ResponseWriter, StaticBodyAfterAWriteIsAppended) {
  ResponseWriter w;
  w.write("a");
  server::writeStatic(w, "b");
  EXPECT_EQ(w.bodyView(), "ab");
}

TEST(ResponseWriter, ResetStartsAFreshAnswer) {
  ResponseWriter w;
  w.header().add("Content-Type", "text/html");
  w.writeHeader(404);
  server::writeStatic(w, "page");
  w.write("more");
  w.reset();

  // Status 0 means that none has been set, so the next write can fix one again.
  EXPECT_EQ(w.status(), 0);
  EXPECT_TRUE(w.header().fields().empty());
  EXPECT_TRUE(w.sentHeader().fields().empty());
  EXPECT_EQ(w.bodyView(), "");

  // A static body after reset must not pick up the earlier text.
  server::writeStatic(w, "next");
  EXPECT_EQ(w.bodyView(), "next");
  EXPECT_EQ(w.status(), 200);
}

}  // namespace
