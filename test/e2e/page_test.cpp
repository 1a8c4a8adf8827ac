// The form page, routing, the server's own answers and connection handling.
#include <time.h>

#include <ctime>
#include <regex>
#include <thread>

#include "limits.hpp"
#include "test/e2e/harness.hpp"

namespace e2e {
namespace {

// The exact bytes expected from the program. There is no line break between the two inputs and
// none after the closing form tag, and the submit label is two characters of three UTF-8 bytes
// each.
constexpr std::string_view formPage =
    "<!DOCTYPE html><meta charset=\"utf-8\" />\n"
    "<form id=\"uploadForm\" enctype=\"multipart/form-data\" action=\"/upload\" method=\"POST\">\n"
    "<input type=\"file\" id=\"file1\" name=\"userfile\" multiple />"
    "<input type=\"submit\" value=\"\xE4\xB8\x8A\xE4\xBC\xA0\">\n"
    "</form>";
// expectPage compares Content-Length with the literal "225", so a change to the page text must
// change both numbers. This stops the build when the text alone is edited.
static_assert(formPage.size() == 225);

const std::string get = "GET / HTTP/1.1\r\nHost: vantrel\r\n\r\n";

// Builds requests that post() can't, such as a GET with a body. An empty body gives no
// Content-Length line at all, and an empty contentType no Content-Type line.
std::string request(std::string_view method, std::string_view target, std::string_view body = "",
                    std::string_view contentType = "") {
  std::string r = std::string(method) + " " + std::string(target) + " HTTP/1.1\r\nHost: vantrel\r\n";
  if (!contentType.empty()) r += "Content-Type: " + std::string(contentType) + "\r\n";
  if (!body.empty()) r += "Content-Length: " + std::to_string(body.size()) + "\r\n";
  return r + "\r\n" + std::string(body);
}

// Names the same boundary that multipart() frames with, so this header and oneFile together make a
// valid upload. A test that expects nothing stored would therefore find f.txt if the upload
// handler took the request.
const std::string formType = "multipart/form-data; boundary=" + std::string(boundary);
const std::string oneFile = multipart({filePart("userfile", "f.txt", "content")});

// The page as every client gets it, the body left out for HEAD.
void expectPage(const std::optional<Response>& r, bool head = false,
                std::string_view statusLine = "HTTP/1.1 200 OK") {
  // A fatal assertion in a helper ends the helper, not the test. Callers that use the response
  // afterwards must assert it again themselves.
  ASSERT_TRUE(r) << "no answer";
  EXPECT_EQ(r->statusLine, statusLine);
  // Comparing the whole list also fails on a repeated field or an added charset parameter.
  EXPECT_EQ(r->all("Content-Type"), std::vector<std::string>{"text/html"});
  // HEAD must announce the same length as GET, although no body follows.
  EXPECT_EQ(r->get("Content-Length"), "225");
  EXPECT_EQ(r->body, head ? std::string_view() : formPage);
}

// Seconds between an IMF-fixdate and now; a large number when it isn't one.
long dateSkew(const std::string& date) {
  static const std::regex imf(
      R"((Mon|Tue|Wed|Thu|Fri|Sat|Sun), \d\d (Jan|Feb|Mar|Apr|May|Jun|Jul|Aug|Sep|Oct|Nov|Dec) \d{4} \d\d:\d\d:\d\d GMT)");
  // strptime is looser than the format, for instance about digit counts and spaces, so the pattern
  // settles the shape first. The value returned on failure, 1073741824, is far beyond the 5
  // seconds the caller allows.
  if (!std::regex_match(date, imf)) return 1L << 30;
  tm t{};
  if (!strptime(date.c_str(), "%a, %d %b %Y %H:%M:%S GMT", &t)) return 1L << 30;
  // timegm reads the fields as UTC, so the machine's time zone has no effect. The result is
  // positive when the date lies ahead of now, hence the absolute value taken by the caller.
  return static_cast<long>(timegm(&t) - std::time(nullptr));
}

using Page = ServerTest;

TEST_F(Page, GetRootGivesTheFormPage) {
  auto r = exchange(get);
  expectPage(r);
  ASSERT_TRUE(r);
  ASSERT_EQ(r->count("Date"), 1u);
  EXPECT_LE(std::labs(dateSkew(r->get("Date"))), 5) << r->get("Date");
  EXPECT_EQ(r->count("Server"), 0u);
  EXPECT_EQ(r->count("Transfer-Encoding"), 0u);
  EXPECT_NE(r->body.find("value=\"\xE4\xB8\x8A\xE4\xBC\xA0\""), std::string::npos);
  EXPECT_EQ(r->body.substr(r->body.size() - 7), "</form>");
  EXPECT_EQ(r->body.find('\r'), std::string::npos);
  // Serving the page must print nothing after the start-up lines.
  EXPECT_EQ(settledOut(), "");
}

TEST_F(Page, HeadRootHasTheHeadersAndNoBody) {
  Connection c;
  ASSERT_TRUE(c.open());
  // A body after the HEAD answer would show up as garbage before the second answer.
  ASSERT_TRUE(c.send("HEAD / HTTP/1.1\r\nHost: vantrel\r\n\r\n" + get));
  // The true argument tells the parser that no body follows. Without it, Content-Length: 225 would
  // make it take the start of the next answer as this one's body.
  auto head = c.read(true);
  expectPage(head, true);
  ASSERT_TRUE(head);
  EXPECT_EQ(head->count("Date"), 1u);
  expectPage(c.read());
}

TEST_F(Page, EveryOtherPathAndMethodGetsThePage) {
  struct Row {
    std::string method, target, body, contentType;
  };
  // The upload handler needs both the exact path /upload and the method POST in capitals. The rows
  // miss by one of these or by both: letter case, a trailing slash, a longer path, "post" or PUT.
  // A broken escape in the query, as in /?a=%zz, does no harm.
  const Row rows[] = {
      {"GET", "/upload/", "", ""},
      {"GET", "/Upload", "", ""},
      {"GET", "/UPLOAD", "", ""},
      {"GET", "/upload/x", "", ""},
      {"GET", "/index.html", "", ""},
      {"GET", "/favicon.ico", "", ""},
      {"GET", "/x/", "", ""},
      {"GET", "/?a=%zz", "", ""},
      {"POST", "/", oneFile, formType},
      {"POST", "/Upload", oneFile, formType},
      {"POST", "/upload/", oneFile, formType},
      {"GET", "/upload", "", ""},
      {"GET", "/upload", oneFile, formType},
      {"post", "/upload", oneFile, formType},
      {"PUT", "/upload", oneFile, formType},
      {"HEAD", "/upload", "", ""},
      {"DELETE", "/upload", "", ""},
      {"CONNECT", "/x", "", ""},
      {"GET", "http://vantrel/upload/x", "", ""},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.method + " " + row.target);
    const bool head = row.method == "HEAD";
    expectPage(exchange(request(row.method, row.target, row.body, row.contentType), head), head);
  }
  EXPECT_EQ(settledOut(), "");
  EXPECT_TRUE(stored().empty());
}

TEST_F(Page, UncleanPathsAreRedirected) {
  struct Row {
    std::string target, location;
  };
  // Doubled slashes and dot segments are resolved, and surplus ".." stops at the root. A trailing
  // slash survives, so /upload/./ becomes /upload/ while /upload/. becomes /upload. The query is
  // carried over unchanged.
  const Row rows[] = {
      {"//upload", "/upload"},
      {"/a/../upload", "/upload"},
      {"/upload/.", "/upload"},
      {"/upload/./", "/upload/"},
      {"/a/../", "/"},
      {"/../../upload", "/upload"},
      {"/x//y", "/x/y"},
      {"//upload?a=1", "/upload?a=1"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.target);
    auto r = exchange(request("GET", row.target));
    ASSERT_TRUE(r);
    EXPECT_EQ(r->statusLine, "HTTP/1.1 301 Moved Permanently");
    EXPECT_EQ(r->all("Location"), std::vector<std::string>{row.location});
  }
  EXPECT_EQ(settledOut(), "");
}

TEST_F(Page, UploadToUncleanPathIsRedirectedAndNotStored) {
  // Placed in base(), outside the working directory, so the source file can't show up in stored().
  fs::path file = server.base() / "f.txt";
  makeFile(file, 3000, 1);
  for (std::string target : {"//upload", "/a/../upload", "/upload/."}) {
    SCOPED_TRACE(target);
    // Without --path-as-is curl would itself reduce /a/../upload to /upload and the upload would
    // succeed. Redirects are not followed, so the 301 stays visible, and -i puts its headers into
    // the output for parseResponse.
    CurlResult c = curl({"-i", "--path-as-is", "-F", "userfile=@" + file.string(),
                         "http://127.0.0.1:9999" + target});
    ASSERT_EQ(c.exitStatus, 0);
    Response r;
    std::size_t used = 0;
    ASSERT_EQ(parseResponse(c.out, false, true, r, used), Parse::complete) << c.out;
    EXPECT_EQ(r.status, 301);
    EXPECT_EQ(r.get("Location"), "/upload");
  }
  EXPECT_EQ(settledOut(), "");
  EXPECT_TRUE(stored().empty());
}

TEST_F(Page, EscapedPathQueryAndAbsoluteTargetReachTheUploadHandler) {
  // %75 is "u" and %6F is "o", so the path is matched after decoding. The query and the host of an
  // absolute target play no part in the match.
  const std::string targets[] = {"/%75pload", "/upload?a=1", "/upload?a=%41&b=", "/upl%6Fad?x",
                                 "http://vantrel/upload"};
  for (std::size_t i = 0; i < std::size(targets); ++i) {
    SCOPED_TRACE(targets[i]);
    // A separate name for each target ties the stored file to its own request and makes the final
    // count meaningful.
    std::string name = "t" + std::to_string(i) + ".txt";
    auto r = exchange(postForm(targets[i], multipart({filePart("userfile", name, "abc")})));
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 200);
    // The three bytes of "abc" are reported as 0 KB, at position 0.
    EXPECT_TRUE(reportLines(r->body, {{0, 0, name}}));
    EXPECT_EQ(readFile(server.work() / name), "abc");
  }
  EXPECT_EQ(stored().size(), std::size(targets));
}

TEST_F(Page, ServerAnswersSomeRequestsItself) {
  struct Row {
    std::string note, request;
    int status;
  };
  // The requests without Host are written out by hand because request() and post() add that field.
  // The upload among them is otherwise valid, so the empty stored() below shows that it was
  // refused before anything was saved.
  const Row rows[] = {
      {"OPTIONS *", "OPTIONS * HTTP/1.1\r\nHost: vantrel\r\n\r\n", 200},
      {"GET *", "GET * HTTP/1.1\r\nHost: vantrel\r\n\r\n", 400},
      {"CONNECT host:port", "CONNECT example.com:443 HTTP/1.1\r\nHost: example.com:443\r\n\r\n",
       404},
      {"Expect: foo", post("/upload", formType, oneFile, "Expect: foo\r\n"), 417},
      {"HTTP/1.1 without Host", "GET / HTTP/1.1\r\n\r\n", 400},
      {"upload without Host", "POST /upload HTTP/1.1\r\nContent-Type: " + formType +
                                  "\r\nContent-Length: " + std::to_string(oneFile.size()) +
                                  "\r\n\r\n" + oneFile,
       400},
      {"garbage request line", "GARBAGE\r\n\r\n", 400},
      {"bad version", "GET / HTP/1.1\r\nHost: vantrel\r\n\r\n", 400},
      {"header without colon", "GET / HTTP/1.1\r\nHost: vantrel\r\nNoColon\r\n\r\n", 400},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.note);
    auto r = exchange(row.request);
    ASSERT_TRUE(r) << "no answer";
    EXPECT_EQ(r->status, row.status) << r->statusLine;
    // Holds for the malformed version "HTP/1.1" too: the answer still uses HTTP/1.1.
    EXPECT_EQ(r->statusLine.substr(0, 9), "HTTP/1.1 ");
    if (row.status == 200) {
      EXPECT_EQ(r->body, "");
      EXPECT_EQ(r->count("Content-Type"), 0u);
    }
  }
  EXPECT_EQ(settledOut(), "");
  EXPECT_TRUE(stored().empty());
  // A new connection shows that the malformed requests did not stop the program from serving.
  expectPage(exchange(get));
}

TEST_F(Page, HugeHeaderBlockGets431) {
  Connection c;
  ASSERT_TRUE(c.open());
  std::string big = "GET / HTTP/1.1\r\nHost: vantrel\r\nX-Big: " + std::string(2 << 20, 'a') +
                    "\r\n\r\n";
  // The header value is 2 MiB, and the program may answer before taking it whole. A plain send
  // could then block or fail before the answer is read.
  auto r = c.sendWhileReading(big);
  ASSERT_TRUE(r) << "no answer";
  EXPECT_EQ(r->status, 431) << r->statusLine;
  expectPage(exchange(get));
}

TEST_F(Page, LargeHeaderBlockUnderTheLimitIsServed) {
  std::string manyFields;
  // Names, separators and line ends included, the 110 fields come to 881540 bytes. This row tests
  // many fields, the others a single long one of up to 921600 bytes.
  for (int i = 0; i < 110; ++i)
    manyFields += "X-Field-" + std::to_string(i) + ": " + std::string(8000, 'a') + "\r\n";
  struct Row {
    std::string note, fields;
  };
  const Row rows[] = {
      {"110 fields of 8000 bytes", manyFields},
      {"one field of 65533 bytes", "X-Big: " + std::string(65533, 'a') + "\r\n"},
      {"one field of 65534 bytes", "X-Big: " + std::string(65534, 'a') + "\r\n"},
      {"one field of 900 KiB", "X-Big: " + std::string(900 * 1024, 'a') + "\r\n"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.note);
    expectPage(exchange("GET / HTTP/1.1\r\nHost: vantrel\r\n" + row.fields + "\r\n"));
    // Also true after a non-fatal failure inside expectPage, which would not end the loop by
    // itself.
    if (HasFailure()) break;  // the program may be gone
  }
}

TEST_F(Page, ExpectContinueGetsAnInterimAnswerBeforeTheBody) {
  std::string body = multipart({filePart("userfile", "e.txt", "expected")});
  std::string full = post("/upload", formType, body, "Expect: 100-continue\r\n");
  // post() puts the body last, so cutting off its length leaves the headers with their closing
  // blank line.
  std::string head = full.substr(0, full.size() - body.size());
  Connection c;
  ASSERT_TRUE(c.open());
  ASSERT_TRUE(c.send(head));
  // Interim answers must not be skipped here, or read() would pass over the 100 and wait for a
  // final answer that can't come before the body is sent.
  auto interim = c.read(false, false, 3s);
  ASSERT_TRUE(interim) << "no interim answer";
  EXPECT_EQ(interim->statusLine, "HTTP/1.1 100 Continue");
  ASSERT_TRUE(c.send(body));
  auto r = c.read();
  ASSERT_TRUE(r);
  EXPECT_TRUE(reportLines(r->body, {{0, 0, "e.txt"}}));
  EXPECT_EQ(readFile(server.work() / "e.txt"), "expected");
}

TEST_F(Page, RequestsOnOneConnectionAreAnsweredInOrder) {
  Connection c;
  ASSERT_TRUE(c.open());
  // Sent at once: each is answered only after the one before.
  ASSERT_TRUE(c.send(request("GET", "/upload") +
                     postForm("/upload", multipart({filePart("userfile", "k.txt", "kept")})) +
                     "OPTIONS * HTTP/1.1\r\nHost: vantrel\r\n\r\n" + get));
  // The reads follow the sending order: page, upload report, empty OPTIONS answer, page.
  // Neighbouring answers differ, so a swap or a lost answer would show.
  expectPage(c.read());
  auto upload = c.read();
  ASSERT_TRUE(upload);
  EXPECT_TRUE(reportLines(upload->body, {{0, 0, "k.txt"}}));
  auto options = c.read();
  ASSERT_TRUE(options);
  EXPECT_EQ(options->status, 200);
  EXPECT_EQ(options->body, "");
  expectPage(c.read());
  // And one after another.
  ASSERT_TRUE(c.send(get));
  expectPage(c.read());
}

TEST_F(Page, Http10RequestIsAnsweredInKindAndClosed) {
  Connection c;
  ASSERT_TRUE(c.open());
  // HTTP/1.0 needs no Host, whereas the same request as HTTP/1.1 gets 400. With no keep-alive
  // asked for, the connection must end right after the page.
  ASSERT_TRUE(c.send("GET / HTTP/1.0\r\n\r\n"));
  expectPage(c.read(), false, "HTTP/1.0 200 OK");
  std::string extra;
  EXPECT_TRUE(c.closedByPeer(5s, &extra));
  EXPECT_EQ(extra, "");
}

TEST_F(Page, IdleKeptConnectionStillWorks) {
  Connection c;
  ASSERT_TRUE(c.open());
  ASSERT_TRUE(c.send(get));
  expectPage(c.read());
  std::this_thread::sleep_for(2s);
  ASSERT_TRUE(c.send(get));
  expectPage(c.read());
}

TEST_F(Page, SmallUnreadBodyKeepsTheConnection) {
  // The second size is exactly the drain limit, so the limit itself still counts as small.
  for (std::size_t size : {std::size_t{100 * 1024}, limits::unreadBodyDrainLimit}) {
    SCOPED_TRACE(size);
    Connection c;
    ASSERT_TRUE(c.open());
    ASSERT_TRUE(c.send(request("POST", "/", pattern(size, 3), "application/octet-stream")));
    expectPage(c.read());
    // Works only if the rest of the previous body was discarded; leftover bytes would be read as
    // the start of this request. This one carries an unread body too, which the last GET checks in
    // the same way.
    ASSERT_TRUE(c.send(request("GET", "/upload", oneFile, formType)));
    expectPage(c.read());
    ASSERT_TRUE(c.send(get));
    expectPage(c.read());
  }
  EXPECT_EQ(settledOut(), "");
  EXPECT_TRUE(stored().empty());
}

TEST_F(Page, LargeUnreadBodyClosesAfterTheAnswer) {
  Connection c;
  ASSERT_TRUE(c.open());
  // The body is 4 MiB, more than the program drains, so the answer can arrive while bytes are
  // still being sent. Sending and reading must overlap.
  auto r = c.sendWhileReading(request("POST", "/", pattern(4 << 20, 4), "application/octet-stream"));
  expectPage(r);
  EXPECT_TRUE(c.closedByPeer(5s));
  // Only the connection with the oversized body is given up; a new one is served as usual.
  expectPage(exchange(get));
}

}  // namespace
}  // namespace e2e
