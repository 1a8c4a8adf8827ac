// Connection behaviour over a real loopback socket, with raw request bytes and test handlers.
#include <gtest/gtest.h>

#include <array>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/http/error.hpp>

#include "os/build_rules.hpp"
#include "server/connection.hpp"
#include "server/request.hpp"
#include "server/response_writer.hpp"
#include "server/router.hpp"

namespace {

namespace asio = boost::asio;
using asio::ip::tcp;
using boost::system::error_code;
using server::Request;
using server::ResponseWriter;

// A view of a string literal, so its data() ends in a zero byte and can serve as a C string in the
// tables below.
constexpr std::string_view pageText = "<!DOCTYPE html><p>page</p>";

// Folds data into one number in which order counts, so a handler can confirm a body of several
// megabytes in a short answer. Handler and test both compute it.
std::string hashOf(std::string_view data) {
  std::uint64_t h = 1469598103934665603ull;
  // Taking the bytes as unsigned char keeps those from 0x80 up at 128 to 255, whether or not char
  // is signed.
  for (unsigned char c : data) h = (h ^ c) * 1099511628211ull;
  return std::to_string(h);
}

// --- Test handlers -------------------------------------------------------------------------

asio::awaitable<void> pageHandle(ResponseWriter& w, Request&) {
  // Names its own content type, unlike textHandle, whose answer gets the server's plain-text one.
  w.header().add("Content-Type", "text/html");
  w.writeHeader(200);
  server::writeStatic(w, pageText);
  co_return;
}

asio::awaitable<void> textHandle(ResponseWriter& w, Request&) {
  // Sets neither status nor fields, so the server has to supply 200, the length and the content
  // type.
  w.write("plain words\n");
  co_return;
}

// Leaves the writer alone; the client must still get a complete 200 answer of length 0.
asio::awaitable<void> emptyHandle(ResponseWriter&, Request&) { co_return; }

asio::awaitable<void> infoHandle(ResponseWriter& w, Request& r) {
  // Shows what the server parsed: the version is 11 for HTTP/1.1 and 10 for HTTP/1.0, and a
  // missing X-Probe reads as an empty string.
  w.write(std::string(r.method) + " " + r.path + " q=" + std::string(r.rawQuery) +
          " v=" + std::to_string(r.version) + " probe=" + std::string(r.header("x-probe")));
  co_return;
}

// Reads the whole body and answers with its length and hash, or where it broke off.
asio::awaitable<void> echoHandle(ResponseWriter& w, Request& r) {
  std::string body;
  std::vector<char> buf(512 * 1024);
  for (;;) {
    std::error_code ec;
    // Zero bytes without an error mean the end of the body, while an error means it stopped early,
    // so ec is looked at before n.
    const std::size_t n = co_await r.body->readSome(buf.data(), buf.size(), ec);
    if (ec) {
      // The count covers what arrived before the break: 10 of 100 announced bytes give "broke off
      // after 10".
      w.write("broke off after " + std::to_string(body.size()));
      co_return;
    }
    if (n == 0) break;
    body.append(buf.data(), n);
  }
  w.write(std::to_string(body.size()) + " " + hashOf(body));
}

asio::awaitable<void> formHandle(ResponseWriter& w, Request& r) {
  co_await r.parseMultipartForm(1 << 20);
  // The form pointer is null when parsing produced no form.
  if (!r.multipartForm()) {
    w.write("no form");
    co_return;
  }
  for (const auto& part : r.multipartForm()->filesOf("userfile"))
    w.write(part.filename + ":" + std::to_string(part.size) + "\n");
}

// The count of header fields and the bytes of all their values.
asio::awaitable<void> fieldsHandle(ResponseWriter& w, Request& r) {
  std::size_t bytes = 0;
  for (const auto& f : r.fields) bytes += f.second.size();
  w.write(std::to_string(r.fields.size()) + " " + std::to_string(bytes));
  co_return;
}

asio::awaitable<void> throwHandle(ResponseWriter& w, Request&) {
  // Written before the exception, to show that this text still reaches the client.
  w.write("partial");
  throw std::runtime_error("escaped");
  // Not reached, but it is what makes this function a coroutine. Without it the exception would
  // leave the plain call, before there was anything to await.
  co_return;
}

// Built on first use and shared by the tests; being static, it outlives the connections that are
// handed a reference to it. "/" takes the paths that no other entry matches.
server::Router& testRouter() {
  static server::Router r = [] {
    server::Router r;
    r.handle("/", pageHandle);
    r.handle("/text", textHandle);
    r.handle("/empty", emptyHandle);
    r.handle("/info", infoHandle);
    r.handle("/echo", echoHandle);
    r.handle("/form", formHandle);
    r.handle("/fields", fieldsHandle);
    r.handle("/throw", throwHandle);
    return r;
  }();
  return r;
}

// --- A client whose every wait ends within 10 s, so no test can hang ------------------------

struct Answer {
  // When no complete answer came, this holds the reason in parentheses, so that a failed
  // comparison prints it.
  std::string statusLine;
  std::vector<std::pair<std::string, std::string>> fields;
  std::string body;

  int count(std::string_view name) const {
    int n = 0;
    // Names are compared exactly, case included. The comparison adds 1 or 0.
    for (const auto& f : fields) n += f.first == name;
    return n;
  }
  // Gives the first match only; count() is there to find repeats.
  std::string field(std::string_view name) const {
    for (const auto& f : fields)
      if (f.first == name) return f.second;
    return "(none)";
  }
};

// The client's I/O runs on the calling thread, and only inside runUntil, so its callbacks need no
// lock. Bytes received but not yet claimed wait in pending_ for the next read.
class Client {
 public:
  explicit Client(unsigned short port) : socket_(ctx_) {
    socket_.connect(tcp::endpoint(asio::ip::address_v4::loopback(), port));
  }
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // Sends everything unless the server has gone; gives whether all was sent.
  bool send(std::string_view data) {
    // The copy frees the caller from keeping the data alive.
    startSend(std::string(data));
    return finishSend();
  }
  // Starts sending what may be more than the server takes before it answers: it goes out
  // while answers are read. finishSend waits for the end and gives whether all was sent.
  void startSend(std::string data) {
    // A second send would overwrite outgoing_ while the first is still reading from it. The macro
    // returns from the function on failure, which is allowed because this one returns void.
    ASSERT_FALSE(sending_) << "one send at a time";
    outgoing_ = std::move(data);
    sending_ = true;
    // The write goes on during any later wait, also one that answer() makes. The buffer only
    // refers to outgoing_, so the string must stay untouched until the callback has run.
    asio::async_write(socket_, asio::buffer(outgoing_), [this](error_code ec, std::size_t) {
      sending_ = false;
      sent_ = !ec;
    });
  }
  bool finishSend() {
    // After a time-out, closing the socket makes the write complete with an error, and the second
    // wait collects that callback, so sending_ is false again and the result is false.
    if (!runUntil([this] { return !sending_; })) socket_.close();
    return runUntil([this] { return !sending_; }) && sent_;
  }
  // Closes just the sending half; the server's answer can still be read.
  void endSending() { socket_.shutdown(tcp::socket::shutdown_send); }

  // Reads one answer; a HEAD answer has no body whatever its length says.
  Answer answer(bool head = false) {
    Answer a;
    std::size_t end;
    // Looks before reading, since an earlier read may already have brought this answer's head
    // along with the previous answer.
    while ((end = pending_.find("\r\n\r\n")) == std::string::npos)
      if (!fill()) return {"(connection ended: " + pending_ + ")", {}, {}};
    const std::string text = pending_.substr(0, end);
    pending_.erase(0, end + 4);
    std::size_t pos = text.find("\r\n");
    a.statusLine = text.substr(0, pos);
    // pos stands on the CRLF before the next field line. In "HTTP/1.1 200 OK", CRLF, "Date: x" it
    // starts at 15, the line begins at 17, and with no further CRLF the rest is taken whole.
    while (pos != std::string::npos) {
      const std::size_t next = text.find("\r\n", pos + 2);
      const std::string line = text.substr(pos + 2, next == std::string::npos ? next : next - pos - 2);
      const std::size_t colon = line.find(": ");
      // A line without ": " is kept whole as the name, with an empty value.
      a.fields.emplace_back(line.substr(0, colon), colon == std::string::npos ? "" : line.substr(colon + 2));
      pos = next;
    }
    // Bodies are found by Content-Length alone; without that field the answer is taken to end with
    // its head.
    if (head || a.count("Content-Length") == 0) return a;
    const std::size_t length = std::stoul(a.field("Content-Length"));
    while (pending_.size() < length)
      if (!fill()) return {"(body cut: " + a.statusLine + ")", {}, {}};
    // Takes exactly the announced length; what follows belongs to the next answer.
    a.body = pending_.substr(0, length);
    pending_.erase(0, length);
    return a;
  }

  // Exactly n bytes, or what came before the connection ended.
  std::string read(std::size_t n) {
    while (pending_.size() < n)
      if (!fill()) break;
    // substr stops at the end of the data, so the result may be shorter than n, and out.size() is
    // what gets erased.
    std::string out = pending_.substr(0, n);
    pending_.erase(0, out.size());
    return out;
  }

  // The server ended the connection, with nothing more sent.
  bool closedByServer() {
    // Bytes left over mean that the server sent more than the test has accounted for.
    if (!pending_.empty()) return false;
    const error_code ec = receive();
    // A reset counts as well, since closing a socket with unread input can send one. New data or a
    // time-out gives false.
    return ec == asio::error::eof || ec == asio::error::connection_reset ||
           ec == asio::error::connection_aborted;
  }

 private:
  // Runs the client's I/O until done holds; false after 10 s without it.
  bool runUntil(const std::function<bool()>& done) {
    // One deadline for the whole wait, not a fresh one for each event.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!done()) {
      // A context that has run out of work counts as stopped and would return at once until it is
      // restarted.
      ctx_.restart();
      // Zero means the time is up or no work is left; either way done has the last word.
      if (ctx_.run_one_until(deadline) == 0) return done();
    }
    return true;
  }

  // Reads what comes next into pending_; a time-out closes the connection.
  error_code receive() {
    bool finished = false;
    error_code result;
    socket_.async_read_some(asio::buffer(buffer_), [&](error_code ec, std::size_t n) {
      finished = true;
      result = ec;
      pending_.append(buffer_.data(), n);
    });
    // The callback refers to this function's local variables, so the function can't return while
    // the read is pending. Closing the socket aborts the read, and the second wait lets the
    // callback run.
    if (!runUntil([&] { return finished; })) {
      socket_.close();
      runUntil([&] { return finished; });
      return asio::error::timed_out;
    }
    return result;
  }
  // An error code tests true on failure, so this gives true when data came.
  bool fill() { return !receive(); }

  // Declared before the socket, which is built on it and has to be destroyed first.
  asio::io_context ctx_{1};
  tcp::socket socket_;
  std::array<char, 65536> buffer_;
  std::string pending_;
  std::string outgoing_;
  bool sending_ = false;
  bool sent_ = false;
};

// --- The server under test, on an ephemeral loopback port ------------------------------------

class ConnectionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The acceptor has been listening since its construction, so a client can connect even before
    // this coroutine first runs.
    asio::co_spawn(ctx_, acceptAll(), asio::detached);
    thread_ = std::thread([this] { ctx_.run(); });
  }
  void TearDown() override {
    // Posted so that the close, if it still runs, happens on the thread that uses the acceptor.
    asio::post(ctx_, [this] { acceptor_.close(); });
    // Connections a test left open would keep run() busy; stop makes it return regardless, so the
    // join can end.
    ctx_.stop();
    thread_.join();
  }

  unsigned short port() const { return acceptor_.local_endpoint().port(); }

  // One request on a connection of its own; the answer.
  Answer ask(std::string_view request) {
    Client c(port());
    c.send(request);
    return c.answer(request.starts_with("HEAD "));
  }

  // Whether the connection still serves: another request gets its answer.
  static bool stillServes(Client& c) {
    // The query "again" occurs in no other request, so a leftover answer can't pass for this one,
    // and stray body bytes would spoil the parsing.
    c.send("GET /info?again HTTP/1.1\r\nHost: x\r\n\r\n");
    return c.answer().body == "GET /info q=again v=11 probe=";
  }

 private:
  asio::awaitable<void> acceptAll() {
    for (;;) {
      // as_tuple delivers an error as a value, so closing the acceptor ends the loop quietly
      // instead of throwing.
      auto [ec, socket] = co_await acceptor_.async_accept(asio::as_tuple(asio::use_awaitable));
      if (ec) co_return;
      // A coroutine of its own for each connection leaves this loop free to accept the next. They
      // share one thread.
      asio::co_spawn(ctx_, server::serveConnection(std::move(socket), testRouter()), asio::detached);
    }
  }

  asio::io_context ctx_{1};
  // Port 0 lets the system pick a free port, which port() then reports.
  tcp::acceptor acceptor_{ctx_, tcp::endpoint(asio::ip::address_v4::loopback(), 0)};
  std::thread thread_;
};

// "Sun, 06 Nov 1994 08:49:37 GMT": A an upper-case letter, a a lower-case one, 9 a digit.
bool looksLikeHttpDate(std::string_view d) {
  // Checks the form only: any three letters in the right case pass as a day or month name, and
  // digits aren't checked for range.
  constexpr std::string_view shape = "Aaa, 99 Aaa 9999 99:99:99 GMT";
  if (d.size() != shape.size()) return false;
  for (std::size_t i = 0; i < d.size(); ++i) {
    const char c = d[i];
    const bool fits = shape[i] == 'A' ? (c >= 'A' && c <= 'Z')
                      : shape[i] == 'a' ? (c >= 'a' && c <= 'z')
                      : shape[i] == '9' ? (c >= '0' && c <= '9')
                                        : c == shape[i];
    if (!fits) return false;
  }
  return true;
}

// --- Answer framing --------------------------------------------------------------------------

TEST_F(ConnectionTest, AnswersAreFramedWithDateLengthAndContentType) {
  struct Row {
    const char* target;
    const char* contentType;  // "(none)" when absent
    std::string body;
  };
  // The content type of an empty answer depends on the platform's rules, so that row takes its
  // expectation from the same constant.
  const Row rows[] = {
      {"/", "text/html", std::string(pageText)},
      {"/text", "text/plain; charset=utf-8", "plain words\n"},
      {"/empty", os::nativeRules.emptyAnswerHasContentType ? "text/plain; charset=utf-8" : "(none)", ""},
  };
  Client c(port());  // all on one kept connection
  for (const Row& row : rows) {
    SCOPED_TRACE(row.target);
    c.send(std::string("GET ") + row.target + " HTTP/1.1\r\nHost: x\r\n\r\n");
    const Answer a = c.answer();
    EXPECT_EQ(a.statusLine, "HTTP/1.1 200 OK");
    EXPECT_TRUE(looksLikeHttpDate(a.field("Date"))) << a.field("Date");
    EXPECT_EQ(a.field("Content-Length"), std::to_string(row.body.size()));
    // field() would show only the first of two, so the count rules out a repeat.
    EXPECT_LE(a.count("Content-Type"), 1);
    EXPECT_EQ(a.field("Content-Type"), row.contentType);
    EXPECT_EQ(a.count("Server"), 0);
    // On HTTP/1.1 staying open is the default and isn't announced.
    EXPECT_EQ(a.count("Connection"), 0);
    EXPECT_EQ(a.body, row.body);
  }
}

TEST_F(ConnectionTest, HeadGetsTheLengthButNoBody) {
  Client c(port());
  c.send("HEAD / HTTP/1.1\r\nHost: x\r\n\r\n");
  // The flag keeps the client from waiting for the 26 bytes that the length announces.
  const Answer a = c.answer(true);
  EXPECT_EQ(a.statusLine, "HTTP/1.1 200 OK");
  EXPECT_EQ(a.field("Content-Length"), std::to_string(pageText.size()));
  EXPECT_EQ(a.field("Content-Type"), "text/html");
  // Had body bytes followed, they would stand where the next status line is read.
  EXPECT_TRUE(stillServes(c));
}

TEST_F(ConnectionTest, KeepAliveFollowsTheProtocolVersion) {
  struct Row {
    const char* request;
    const char* statusLine;
    const char* connection;
    bool kept;
  };
  const Row rows[] = {
      {"GET /info HTTP/1.0\r\n\r\n", "HTTP/1.0 200 OK", "close", false},
      {"GET /info HTTP/1.0\r\nConnection: keep-alive\r\n\r\n", "HTTP/1.0 200 OK", "keep-alive", true},
      {"GET /info HTTP/1.1\r\nHost: x\r\n\r\n", "HTTP/1.1 200 OK", "(none)", true},
      {"GET /info HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n", "HTTP/1.1 200 OK", "close", false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.request);
    Client c(port());
    c.send(row.request);
    const Answer a = c.answer();
    EXPECT_EQ(a.statusLine, row.statusLine);
    EXPECT_EQ(a.field("Connection"), row.connection);
    if (row.kept) {
      EXPECT_TRUE(stillServes(c));
    } else {
      EXPECT_TRUE(c.closedByServer());
    }
  }
}

TEST_F(ConnectionTest, PipelinedRequestsAreAnsweredInOrder) {
  Client c(port());
  // All four go out in one send. The third carries a four-byte body that its handler doesn't read;
  // unless the server skips it, the next request would begin with "bodyGET".
  c.send(
      "GET /info?n=1 HTTP/1.1\r\nHost: x\r\n\r\n"
      "HEAD /text HTTP/1.1\r\nHost: x\r\n\r\n"
      "POST /info?n=3 HTTP/1.1\r\nHost: x\r\nContent-Length: 4\r\n\r\nbody"
      "GET /info?n=4 HTTP/1.1\r\nHost: x\r\nX-Probe: last\r\n\r\n");
  EXPECT_EQ(c.answer().body, "GET /info q=n=1 v=11 probe=");
  // Twelve is the length of "plain words" with its line feed, the same as a GET would announce.
  EXPECT_EQ(c.answer(true).field("Content-Length"), "12");
  EXPECT_EQ(c.answer().body, "POST /info q=n=3 v=11 probe=");
  EXPECT_EQ(c.answer().body, "GET /info q=n=4 v=11 probe=last");
}

// --- The server's own answers ----------------------------------------------------------------

TEST_F(ConnectionTest, PathsNotInCleanFormAreRedirectedWithTheirQuery) {
  struct Row {
    const char* request;
    const char* location;
  };
  const Row rows[] = {
      {"GET //info?a=1&b=%zz HTTP/1.1\r\nHost: x\r\n\r\n", "/info?a=1&b=%zz"},
      {"GET /a/../text HTTP/1.1\r\nHost: x\r\n\r\n", "/text"},
      {"GET /%2e%2e/text HTTP/1.1\r\nHost: x\r\n\r\n", "/text"},
      {"GET /x/./ HTTP/1.1\r\nHost: x\r\n\r\n", "/x/"},
      {"GET http://x//info HTTP/1.1\r\nHost: x\r\n\r\n", "/info"},
      {"POST //echo HTTP/1.1\r\nHost: x\r\nContent-Length: 3\r\n\r\nabc", "/echo"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.request);
    Client c(port());
    c.send(row.request);
    const Answer a = c.answer();
    EXPECT_EQ(a.statusLine, "HTTP/1.1 301 Moved Permanently");
    EXPECT_EQ(a.field("Location"), row.location);
    EXPECT_EQ(a.body.find("broke off"), std::string::npos);  // the handler never ran
    // Holds for the POST row too, so its three-byte body must have been skipped.
    EXPECT_TRUE(stillServes(c));
  }
}

// Most rows are answered by the server itself; a few near neighbours that do reach a handler mark
// where the border lies.
TEST_F(ConnectionTest, RequestsThatNoHandlerSees) {
  struct Row {
    const char* request;
    const char* statusLine;
    const char* body;  // nullptr: not checked
    bool kept;
  };
  // "*" is accepted for OPTIONS but not for GET. The rejected requests, those with a 400 or 417,
  // also end the connection, while the 404 leaves it open.
  const Row rows[] = {
      {"CONNECT example.com:443 HTTP/1.1\r\nHost: example.com:443\r\n\r\n", "HTTP/1.1 404 Not Found",
       "404 page not found\n", true},
      {"CONNECT /info HTTP/1.1\r\nHost: x\r\n\r\n", "HTTP/1.1 200 OK", "CONNECT /info q= v=11 probe=", true},
      // A CONNECT path is routed as it stands, never redirected.
      {"CONNECT /a/../info HTTP/1.1\r\nHost: x\r\n\r\n", "HTTP/1.1 200 OK", pageText.data(), true},
      {"OPTIONS * HTTP/1.1\r\nHost: x\r\n\r\n", "HTTP/1.1 200 OK", "", true},
      {"GET * HTTP/1.1\r\nHost: x\r\n\r\n", "HTTP/1.1 400 Bad Request", nullptr, false},
      {"GET /info HTTP/1.1\r\nHost: x\r\nExpect: foo\r\n\r\n", "HTTP/1.1 417 Expectation Failed", nullptr, false},
      {"GET /info HTTP/1.1\r\n\r\n", "HTTP/1.1 400 Bad Request", nullptr, false},
      {"GET /info HTTP/1.1\r\nHost: a\r\nHost: b\r\n\r\n", "HTTP/1.1 400 Bad Request", nullptr, false},
      {"GET /%zz HTTP/1.1\r\nHost: x\r\n\r\n", "HTTP/1.1 400 Bad Request", nullptr, false},
      {"GET /info HTTP/1.1\r\nHost: x\r\nBad Field\r\n\r\n", "HTTP/1.1 400 Bad Request", nullptr, false},
      {"NOT A REQUEST\r\n\r\n", "HTTP/1.1 400 Bad Request", nullptr, false},
      {"GET /info HTTP/2.0\r\nHost: x\r\n\r\n", "HTTP/1.1 400 Bad Request", nullptr, false},
      // HTTP/1.0 needs no Host, and an Expect it may carry is not answered with 100.
      {"GET /info HTTP/1.0\r\nConnection: keep-alive\r\nExpect: 100-continue\r\n\r\n", "HTTP/1.0 200 OK",
       "GET /info q= v=10 probe=", true},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.request);
    Client c(port());
    c.send(row.request);
    const Answer a = c.answer();
    EXPECT_EQ(a.statusLine, row.statusLine);
    if (row.body) {
      EXPECT_EQ(a.body, row.body);
    }
    if (row.kept) {
      EXPECT_TRUE(stillServes(c));
    } else {
      // The closing is announced in the answer as well as carried out.
      EXPECT_EQ(a.field("Connection"), "close");
      EXPECT_TRUE(c.closedByServer());
    }
  }
}

TEST_F(ConnectionTest, HeaderBlockOverTheLimitGets431) {
  Client c(port());
  // The one field is 2 MiB, twice the limit that HeaderLimitIsOnTheWholeBlock tests.
  const std::string request =
      "GET / HTTP/1.1\r\nHost: x\r\nX-Big: " + std::string(2 << 20, 'a') + "\r\n\r\n";
  // The server may answer before it has taken everything, so the rest goes out while the answer is
  // read.
  c.startSend(request);
  const Answer a = c.answer();
  // The result isn't checked, because the server may close before the whole request is sent.
  c.finishSend();
  EXPECT_EQ(a.statusLine, "HTTP/1.1 431 Request Header Fields Too Large");
  EXPECT_TRUE(c.closedByServer());
}

// 65534 is just below the largest 16-bit number, 65535, and the other two sizes lie above it. The
// handler sends the value back, so a shortened one would show.
TEST_F(ConnectionTest, LongFieldValuesAreServed) {
  // Values past 16-bit lengths once ended the whole process.
  for (const std::size_t size : {std::size_t{65534}, std::size_t{70000}, std::size_t{100 * 1024}}) {
    SCOPED_TRACE(size);
    const std::string value(size, 'a');
    Client c(port());
    const std::string request = "GET /info HTTP/1.1\r\nHost: x\r\nX-Probe: " + value + "\r\n\r\n";
    c.startSend(request);
    const Answer a = c.answer();
    EXPECT_TRUE(c.finishSend());
    EXPECT_EQ(a.statusLine, "HTTP/1.1 200 OK");
    EXPECT_EQ(a.body, "GET /info q= v=11 probe=" + value);
    EXPECT_TRUE(stillServes(c));
  }
}

// A head of exactly total bytes, blank line included: Host, then fields of about fieldSize.
std::string headOfSize(std::size_t total, std::size_t fieldSize) {
  std::string head = "GET /fields HTTP/1.1\r\nHost: x\r\n";
  constexpr std::size_t lineOverhead = 10;  // "X-Fill: " and CRLF
  // The 2 is the closing blank line. The start takes 31 bytes, so a total of 1048576 leaves
  // 1048543 for the fields. The total must be at least 43, or the subtractions wrap around.
  std::size_t left = total - head.size() - 2;
  // The margin of two overheads leaves more than one overhead after each round, so the last field
  // has at least one byte of value. With 1048543 left and fields of 8000 the loop runs 130 times
  // and leaves 7243, for a last value of 7233 bytes.
  while (left > fieldSize + 2 * lineOverhead) {
    head += "X-Fill: " + std::string(fieldSize, 'f') + "\r\n";
    left -= fieldSize + lineOverhead;
  }
  head += "X-Fill: " + std::string(left - lineOverhead, 'f') + "\r\n\r\n";
  return head;
}

TEST_F(ConnectionTest, HeaderLimitIsOnTheWholeBlock) {
  // A head of exactly this size is still served; one more byte is refused.
  constexpr std::size_t limit = 1 << 20;
  struct Row {
    const char* name;
    std::size_t size;
    std::size_t fieldSize;
    bool served;
  };
  // Fields already taken by the parser count too, so many smaller fields meet the limit
  // exactly as one large one.
  const Row rows[] = {
      {"exactly the limit, many fields", limit, 8000, true},
      {"one byte over, many fields", limit + 1, 8000, false},
      {"one byte over, one field", limit + 1, limit, false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const std::string head = headOfSize(row.size, row.fieldSize);
    // The rows stand or fall by a single byte, so the builder is checked first.
    ASSERT_EQ(head.size(), row.size);
    Client c(port());
    c.startSend(head);
    const Answer a = c.answer();
    c.finishSend();
    if (row.served) {
      EXPECT_EQ(a.statusLine, "HTTP/1.1 200 OK");
      EXPECT_TRUE(stillServes(c));
    } else {
      EXPECT_EQ(a.statusLine, "HTTP/1.1 431 Request Header Fields Too Large");
      EXPECT_TRUE(c.closedByServer());
    }
  }
}

TEST_F(ConnectionTest, ManyLongFieldsReachTheHandler) {
  std::string request = "GET /fields HTTP/1.1\r\nHost: x\r\n";
  // About 880 KB in total, which stays below the 1 MiB limit, so the server has no reason to
  // refuse it.
  for (int i = 0; i < 110; ++i)
    request += "X-Field-" + std::to_string(i) + ": " + std::string(8000, 'v') + "\r\n";
  request += "\r\n";
  Client c(port());
  c.startSend(request);
  const Answer a = c.answer();
  EXPECT_TRUE(c.finishSend());
  EXPECT_EQ(a.statusLine, "HTTP/1.1 200 OK");
  // Host is the 111th field, and its value "x" adds one byte, so the sum is 880001.
  EXPECT_EQ(a.body, "111 " + std::to_string(1 + 110 * 8000));
  EXPECT_TRUE(stillServes(c));
}

// The exception neither changes the status nor cuts the answer short: what the handler wrote goes
// out with a correct length, and the connection goes on.
TEST_F(ConnectionTest, HandlerExceptionEndsOnlyTheHandler) {
  Client c(port());
  c.send("GET /throw HTTP/1.1\r\nHost: x\r\n\r\n");
  const Answer a = c.answer();
  EXPECT_EQ(a.statusLine, "HTTP/1.1 200 OK");
  EXPECT_EQ(a.body, "partial");
  EXPECT_TRUE(stillServes(c));
}

// --- Request bodies --------------------------------------------------------------------------

TEST_F(ConnectionTest, SmallUnreadBodiesAreSkippedAndTheConnectionKept) {
  // The first body is ten bytes that look like the start of a request, so any left unread would
  // corrupt the one that follows. The second shows that a GET may have a body and that chunks are
  // skipped too.
  const char* requests[] = {
      "POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 10\r\n\r\nGET /x HTT",
      "GET /text HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n0\r\n\r\n",
  };
  for (const char* request : requests) {
    SCOPED_TRACE(request);
    Client c(port());
    c.send(request);
    EXPECT_EQ(c.answer().statusLine, "HTTP/1.1 200 OK");
    EXPECT_TRUE(stillServes(c));
  }
}

// An unread body of 1 MiB ends the connection, unlike the small ones above. The whole page must
// still arrive although the client is in the middle of sending.
TEST_F(ConnectionTest, LargeUnreadBodyClosesTheConnectionAfterTheAnswer) {
  Client c(port());
  const std::string request =
      "POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 1048576\r\n\r\n" + std::string(1 << 20, 'z');
  c.startSend(request);
  const Answer a = c.answer();
  EXPECT_EQ(a.statusLine, "HTTP/1.1 200 OK");
  EXPECT_EQ(a.body, pageText);
  EXPECT_EQ(a.field("Connection"), "close");
  EXPECT_TRUE(c.closedByServer());
  c.finishSend();
}

// A fixed start value gives the same bytes on every run. The unsigned arithmetic wraps around by
// definition, and the top byte is used because the low bits of such a generator repeat quickly.
std::string sample(std::size_t n) {
  std::string s(n, '\0');
  std::uint32_t x = 12345;
  for (char& ch : s) {
    x = x * 1103515245u + 12345u;
    ch = static_cast<char>(x >> 24);
  }
  return s;
}

TEST_F(ConnectionTest, BodyWithALengthIsReadWhole) {
  // Large enough to need several reads, even with echoHandle's 512 KiB buffer, and the odd 17
  // bytes leave a partial last one.
  const std::string body = sample(3 * 1024 * 1024 + 17);
  Client c(port());
  // The first bytes come with the head, the rest straight from the socket.
  c.send("POST /echo HTTP/1.1\r\nHost: x\r\nContent-Length: " + std::to_string(body.size()) +
         "\r\n\r\n" + body.substr(0, 1000));
  // Allowed because send() has waited for the first part to finish.
  c.startSend(body.substr(1000));
  EXPECT_EQ(c.answer().body, std::to_string(body.size()) + " " + hashOf(body));
  EXPECT_TRUE(c.finishSend());
  EXPECT_TRUE(stillServes(c));
}

TEST_F(ConnectionTest, ChunkedBodyIsReadWhole) {
  const std::string body = sample(300000);
  std::string request = "POST /echo HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n";
  const std::size_t sizes[] = {1, 70000, 4096, 200000};
  std::size_t pos = 0;
  for (std::size_t i = 0; pos < body.size(); ++i) {
    // Cycles through the sizes and cuts the last chunk to what is left: 1, 70000, 4096, 200000, 1
    // and 25902 bytes make 300000.
    const std::size_t n = std::min(sizes[i % 4], body.size() - pos);
    char hex[32];
    // Sizes are written in hexadecimal, so 70000 becomes 11170. The extension after the semicolon
    // is legal and must not end up in the body.
    std::snprintf(hex, sizeof hex, "%zx;ext=1\r\n", n);
    request += hex + body.substr(pos, n) + "\r\n";
    pos += n;
  }
  // A chunk of size zero and an empty line end the body.
  request += "0\r\n\r\n";
  Client c(port());
  c.startSend(request);
  EXPECT_EQ(c.answer().body, std::to_string(body.size()) + " " + hashOf(body));
  EXPECT_TRUE(c.finishSend());
  EXPECT_TRUE(stillServes(c));
}

TEST_F(ConnectionTest, BodyThatBreaksOffEndsTheConnection) {
  Client c(port());
  c.send("POST /echo HTTP/1.1\r\nHost: x\r\nContent-Length: 100\r\n\r\n0123456789");
  // The server sees the end of input after 10 of the 100 bytes but can still answer. The rest of
  // the body can't come any more, so the connection has no further use.
  c.endSending();
  const Answer a = c.answer();
  EXPECT_EQ(a.body, "broke off after 10");
  EXPECT_EQ(a.field("Connection"), "close");
  EXPECT_TRUE(c.closedByServer());
}

TEST_F(ConnectionTest, ContinueIsSentOnlyWhenTheHandlerReadsTheBody) {
  {
    SCOPED_TRACE("handler reads the body");
    Client c(port());
    // The capital C shows that the value is matched without regard to case.
    c.send("POST /echo HTTP/1.1\r\nHost: x\r\nExpect: 100-Continue\r\nContent-Length: 5\r\n\r\n");
    // The interim answer is exactly 25 bytes with its blank line. The body is sent only
    // afterwards, so a server that waited for it in silence would fail here.
    EXPECT_EQ(c.read(25), "HTTP/1.1 100 Continue\r\n\r\n");
    c.send("hello");
    EXPECT_EQ(c.answer().body, "5 " + hashOf("hello"));
    EXPECT_TRUE(stillServes(c));
  }
  {
    SCOPED_TRACE("handler leaves the body");
    Client c(port());
    c.send("POST / HTTP/1.1\r\nHost: x\r\nExpect: 100-continue\r\nContent-Length: 5\r\n\r\n");
    const Answer a = c.answer();
    // The first thing to arrive is the final answer, with no 100 before it.
    EXPECT_EQ(a.statusLine, "HTTP/1.1 200 OK");
    EXPECT_EQ(a.body, pageText);
    // The client may or may not still send its five bytes, so the server couldn't tell where the
    // next request starts.
    EXPECT_EQ(a.field("Connection"), "close");
    EXPECT_TRUE(c.closedByServer());
  }
}

TEST_F(ConnectionTest, MultipartBodyReachesTheFormReader) {
  // The CRLF before a boundary belongs to the boundary, so "hello" counts 5 bytes. The second part
  // holds arbitrary bytes, in which stray line breaks must not end it early.
  const std::string body =
      "--b0und\r\n"
      "Content-Disposition: form-data; name=\"userfile\"; filename=\"a.txt\"\r\n"
      "\r\n"
      "hello\r\n"
      "--b0und\r\n"
      "Content-Disposition: form-data; name=\"userfile\"; filename=\"b.bin\"\r\n"
      "Content-Type: application/octet-stream\r\n"
      "\r\n" +
      sample(200000) +
      "\r\n"
      "--b0und--\r\n";
  Client c(port());
  c.startSend("POST /form HTTP/1.1\r\nHost: x\r\nContent-Type: multipart/form-data; boundary=b0und\r\n"
              "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body);
  // Both parts use the same field name and must come out in the order they were sent.
  EXPECT_EQ(c.answer().body, "a.txt:5\nb.bin:200000\n");
  EXPECT_TRUE(c.finishSend());
  EXPECT_TRUE(stillServes(c));
}

// An exception that escapes an I/O handler, outside any coroutine, ends only that handler.
TEST(RunConnections, GoesOnPastAnEscapingException) {
  asio::io_context ctx;
  int ran = 0;
  // Throws from a plain handler, so no coroutine catches it and it leaves the context's run call.
  // The handlers queued behind it must still be executed.
  asio::post(ctx, [] { throw std::length_error("field value too large"); });
  asio::post(ctx, [&] { ++ran; });
  asio::post(ctx, [] { throw boost::system::system_error(boost::beast::http::error::bad_field); });
  asio::post(ctx, [&] { ++ran; });
  server::runConnections(ctx);  // returns once the work is done
  // One counting handler follows each throwing one, so 2 means that the run was resumed both
  // times.
  EXPECT_EQ(ran, 2);
}

}  // namespace
