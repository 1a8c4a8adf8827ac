#include "server/connection.hpp"

#include <algorithm>
#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/read_size.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/status.hpp>

#include "form/body_source.hpp"
#include "limits.hpp"
#include "os/build_rules.hpp"
#include "server/http_date.hpp"
#include "server/request.hpp"
#include "server/request_parser.hpp"
#include "server/response_writer.hpp"
#include "server/sniff.hpp"
#include "server/target.hpp"

namespace server {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using asio::ip::tcp;
using boost::system::error_code;

constexpr auto tok = asio::as_tuple(asio::use_awaitable);
using Parser = RequestParser;

constexpr std::string_view continueAnswer = "HTTP/1.1 100 Continue\r\n\r\n";
constexpr std::string_view plainText = "text/plain; charset=utf-8";
constexpr std::size_t discardChunk = 64 * 1024;
// Room of the read buffer from the start, so that a usual head comes in one read.
constexpr std::size_t firstReadRoom = 4096;
// Most a head read takes from the socket at once.
constexpr std::size_t headReadChunk = 64 * 1024;

char lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c; }

bool equalsIgnoringCase(std::string_view a, std::string_view b) {
  return a.size() == b.size() &&
         std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) { return lower(x) == lower(y); });
}

// Whether a comma-separated field value holds token, letter case ignored.
bool hasToken(std::string_view value, std::string_view token) {
  while (!value.empty()) {
    std::size_t comma = value.find(',');
    std::string_view item = value.substr(0, comma);
    while (!item.empty() && (item.front() == ' ' || item.front() == '\t')) item.remove_prefix(1);
    while (!item.empty() && (item.back() == ' ' || item.back() == '\t')) item.remove_suffix(1);
    if (equalsIgnoringCase(item, token)) return true;
    if (comma == std::string_view::npos) break;
    value.remove_prefix(comma + 1);
  }
  return false;
}

std::string htmlEscape(std::string_view s) {
  std::string out;
  for (char c : s) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&#34;"; break;
      case '\'': out += "&#39;"; break;
      default: out += c;
    }
  }
  return out;
}

// A field value as sent: a line break inside would end the head early.
void appendFieldValue(std::string& out, std::string_view v) {
  for (char c : v) out += (c == '\r' || c == '\n') ? ' ' : c;
}

// The body of one request, read on demand by the handler. A body with a length is read from
// the socket straight into the caller's buffer; a chunked one goes through the parser.
class BodyReader final : public form::BodySource {
 public:
  BodyReader(tcp::socket& socket, beast::flat_buffer& buffer) : socket_(socket), buffer_(buffer) {}

  void start(Parser& parser, bool expectsContinue) {
    parser_ = &parser;
    chunked_ = parser.chunked();
    remaining_ = chunked_ ? 0 : parser.content_length().value_or(0);
    failure_ = {};
    continuePending_ = expectsContinue && unread();
  }

  // Body bytes may still be on the way.
  bool unread() const { return chunked_ ? !parser_->is_done() : remaining_ > 0; }
  // The client waits for "100 Continue", which was never sent.
  bool continuePending() const { return continuePending_; }
  bool chunked() const { return chunked_; }
  // Bytes still to come of a body with a length.
  std::uint64_t remaining() const { return remaining_; }
  // The body broke off, or the socket failed.
  bool failed() const { return static_cast<bool>(failure_); }

  asio::awaitable<std::size_t> readSome(char* buf, std::size_t n, std::error_code& ec) override {
    ec.clear();
    if (failure_) {
      ec = failure_;
      co_return 0;
    }
    if (continuePending_) {
      continuePending_ = false;
      auto [e, sent] = co_await asio::async_write(socket_, asio::buffer(continueAnswer), tok);
      if (e) co_return fail(e, ec);
    }
    if (n == 0) co_return 0;
    if (chunked_) co_return co_await readChunked(buf, n, ec);
    if (remaining_ == 0) co_return 0;

    const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(n, remaining_));
    if (buffer_.size() > 0) {
      const std::size_t k = asio::buffer_copy(asio::buffer(buf, want), buffer_.data());
      buffer_.consume(k);
      remaining_ -= k;
      co_return k;
    }
    auto [e, k] = co_await socket_.async_read_some(asio::buffer(buf, want), tok);
    if (e) co_return fail(e, ec);
    remaining_ -= k;
    co_return k;
  }

  // Reads and drops what the handler left unread, as long as it stays within limit; true when
  // the body has so ended.
  asio::awaitable<bool> discard(std::uint64_t limit) {
    if (failure_) co_return false;
    if (chunked_) {
      std::unique_ptr<char[]> scratch(new char[discardChunk]);
      std::uint64_t total = 0;
      while (unread()) {
        if (total > limit) co_return false;
        std::error_code ec;
        total += co_await readSome(scratch.get(), discardChunk, ec);
        if (ec) co_return false;
      }
      co_return true;
    }
    if (remaining_ > limit) co_return false;
    while (remaining_ > 0) {
      if (buffer_.size() > 0) {
        const std::size_t k =
            static_cast<std::size_t>(std::min<std::uint64_t>(buffer_.size(), remaining_));
        buffer_.consume(k);
        remaining_ -= k;
        continue;
      }
      // Read into the spare room of the read buffer and leave it uncommitted.
      auto room = buffer_.prepare(
          static_cast<std::size_t>(std::min<std::uint64_t>(remaining_, discardChunk)));
      auto [e, k] = co_await socket_.async_read_some(room, tok);
      if (e) {
        failure_ = e;
        co_return false;
      }
      remaining_ -= k;
    }
    co_return true;
  }

 private:
  std::size_t fail(const error_code& e, std::error_code& ec) {
    failure_ = e;
    ec = failure_;
    return 0;
  }

  asio::awaitable<std::size_t> readChunked(char* buf, std::size_t n, std::error_code& ec) {
    while (!parser_->is_done()) {
      parser_->bodyBuffer(buf, n);
      auto [e, used] = co_await http::async_read_some(socket_, buffer_, *parser_, tok);
      const std::size_t got = n - parser_->bodyRoom();
      parser_->bodyBuffer(nullptr, 0);
      if (e && e != http::error::need_buffer) co_return fail(e, ec);
      if (got > 0) co_return got;
    }
    co_return 0;
  }

  tcp::socket& socket_;
  beast::flat_buffer& buffer_;
  Parser* parser_ = nullptr;
  bool chunked_ = false;
  std::uint64_t remaining_ = 0;
  bool continuePending_ = false;
  std::error_code failure_;
};

class Connection {
 public:
  Connection(tcp::socket socket, Router& router)
      : socket_(std::move(socket)), router_(router), body_(socket_, buffer_) {
    buffer_.reserve(firstReadRoom);
  }

  asio::awaitable<void> run() {
    try {
      while (co_await serveOne()) {
      }
    } catch (...) {
      // A client that went away, or memory that ran out: the connection just ends.
    }
    error_code ignored;
    socket_.close(ignored);
  }

 private:
  // Reads and answers one request; false when the connection is to end.
  asio::awaitable<bool> serveOne() {
    Parser parser(requestHead_);
    parser.header_limit(static_cast<std::uint32_t>(limits::headerBlockLimit));
    parser.body_limit(boost::none);

    error_code ec;
    std::size_t taken = 0;
    while (!takeHead(parser, taken, ec)) {
      const std::size_t room = beast::read_size(buffer_, headReadChunk);
      if (room == 0) {
        ec = http::error::buffer_overflow;
        break;
      }
      auto [e, n] = co_await socket_.async_read_some(buffer_.prepare(room), tok);
      buffer_.commit(n);
      if (e) {
        ec = e != asio::error::eof ? e
             : parser.got_some()   ? error_code(http::error::partial_message)
                                   : error_code(http::error::end_of_stream);
        break;
      }
    }
    if (ec) {
      // A client that leaves, between requests or within one, gets nothing.
      if (ec == http::error::end_of_stream || ec == http::error::partial_message) co_return false;
      if (ec == http::error::header_limit || ec == http::error::buffer_overflow) {
        co_await refuse(431);
      } else if (ec.category() == http::make_error_code(http::error::bad_method).category()) {
        co_await refuse(400);
      }
      co_return false;
    }

    // The parser takes only HTTP/1.0 and HTTP/1.1; any other version was refused above.
    req_.version = parser.version() >= 11 ? 11 : 10;
    req_.method = parser.method();
    req_.target = parser.target();
    req_.fields.reserve(parser.fieldCount());
    for (std::size_t i = 0; i < parser.fieldCount(); ++i) req_.fields.push_back(parser.field(i));

    if (req_.version == 11 && parser.hostCount() != 1) {
      co_await refuse(400);
      co_return false;
    }
    const std::string_view expect = req_.header("Expect");
    const bool expectsContinue = equalsIgnoringCase(expect, "100-continue");
    if (!expect.empty() && !expectsContinue) {
      co_await refuse(417);
      co_return false;
    }

    body_.start(parser, expectsContinue && req_.version == 11);
    req_.body = &body_;
    bool close = !parser.keep_alive();

    if (Handler h = route(close)) {
      try {
        co_await h(w_, req_);
      } catch (...) {
        // The handlers recover on their own; whatever still escapes ends only this handler.
      }
    }
    w_.finish();

    // What the handler left of the body must not be taken for the next request. A body of
    // known length within the limit is skipped once the answer is out; a chunked one first,
    // since only its end tells whether the connection can stay.
    bool skipAfter = false;
    if (body_.failed() || body_.continuePending()) {
      close = true;
    } else if (body_.unread() && !close) {
      if (body_.chunked()) {
        if (!co_await body_.discard(limits::unreadBodyDrainLimit)) close = true;
      } else if (body_.remaining() > limits::unreadBodyDrainLimit) {
        close = true;
      } else {
        skipAfter = true;
      }
    }

    const bool sent = co_await send(close, req_.method == "HEAD");
    req_.reset();
    w_.reset();
    if (!sent) co_return false;
    if (close) {
      co_await shut(body_.unread());
      co_return false;
    }
    if (skipAfter && !co_await body_.discard(limits::unreadBodyDrainLimit)) co_return false;
    co_return true;
  }

  // Takes what has come of the head into the parser; true once the head is read or can't be,
  // ec telling which. The limit is on the whole head: the parser alone measures only the part
  // it has not yet taken from the buffer, and it takes whole fields as they arrive.
  bool takeHead(Parser& parser, std::size_t& taken, error_code& ec) {
    ec = {};
    if (buffer_.size() == 0) return false;
    const std::size_t used = parser.put(buffer_.data(), ec);
    buffer_.consume(used);
    taken += used;
    if (ec == http::error::need_more) {
      ec = {};
      // No end of the head in what has come: the head goes on past all of it.
      if (taken + buffer_.size() < limits::headerBlockLimit) return false;
      ec = http::error::header_limit;
    } else if (!ec && taken > limits::headerBlockLimit) {
      ec = http::error::header_limit;
    }
    return true;
  }

  // Fills the answer of a request that no handler sees and gives null, or gives the handler.
  Handler route(bool& close) {
    const std::string_view method = req_.method;
    const std::string_view target = req_.target;
    if (target == "*") {
      if (method == "OPTIONS") {
        w_.writeHeader(200);
      } else {
        close = true;
        w_.writeHeader(400);
      }
      return nullptr;
    }
    if (method == "CONNECT" && !target.starts_with('/')) {
      notFound();
      return nullptr;
    }
    const Target t = splitTarget(target);
    std::optional<std::string> decoded = percentDecode(t.rawPath);
    if (!decoded) {
      close = true;
      ownAnswer(400, "400 Bad Request");
      return nullptr;
    }
    req_.path = std::move(*decoded);
    req_.rawQuery = t.rawQuery;
    if (method != "CONNECT") {
      std::string clean = cleanPath(req_.path);
      if (clean != req_.path) {
        redirect(redirectLocation(clean, t), method);
        return nullptr;
      }
    }
    Handler h = router_.match(req_.path);
    if (!h) notFound();
    return h;
  }

  void ownAnswer(int status, std::string_view text) {
    w_.header().add("Content-Type", plainText);
    w_.header().add("X-Content-Type-Options", "nosniff");
    w_.writeHeader(status);
    w_.write(text);
  }

  void notFound() { ownAnswer(404, "404 page not found\n"); }

  void redirect(const std::string& location, std::string_view method) {
    w_.header().add("Location", location);
    const bool page = method == "GET" || method == "HEAD";
    if (page) w_.header().add("Content-Type", "text/html; charset=utf-8");
    w_.writeHeader(301);
    if (page) w_.write("<a href=\"" + htmlEscape(location) + "\">Moved Permanently</a>.\n\n");
  }

  // Answers a request refused before routing, then the connection ends.
  asio::awaitable<void> refuse(int status) {
    std::string text = std::to_string(status) + " " + reasonText(status);
    ownAnswer(status, text);
    bool close = true;
    if (co_await send(close, req_.method == "HEAD")) co_await shut(true);
    req_.reset();
    w_.reset();
  }

  static std::string reasonText(int status) {
    if (status >= 0 && status < 1000) {
      const auto s = http::int_to_status(static_cast<unsigned>(status));
      if (s != http::status::unknown) return std::string(http::obsolete_reason(s));
    }
    return "status code " + std::to_string(status);
  }

  // Sends the completed answer: the head and the body in one gathered write.
  asio::awaitable<bool> send(bool& close, bool head) {
    const int status = w_.status();
    std::string_view body = w_.bodyView();
    const Header& fields = w_.sentHeader();

    head_.clear();
    head_ += req_.version == 10 ? "HTTP/1.0 " : "HTTP/1.1 ";
    head_ += std::to_string(status);
    head_ += ' ';
    head_ += reasonText(status);
    head_ += "\r\n";
    bool hasDate = false;
    for (const auto& [name, value] : fields.fields()) {
      // Framing is the server's: the length is the body's, and keep-alive follows the request.
      if (name == "Content-Length" || name == "Transfer-Encoding") continue;
      if (name == "Connection") {
        if (hasToken(value, "close")) close = true;
        continue;
      }
      if (name == "Date") hasDate = true;
      head_ += name;
      head_ += ": ";
      appendFieldValue(head_, value);
      head_ += "\r\n";
    }
    if (!hasDate) {
      head_ += "Date: ";
      head_ += httpDateNow();
      head_ += "\r\n";
    }
    if (status >= 200 && status != 204 && status != 304) {
      head_ += "Content-Length: ";
      head_ += std::to_string(body.size());
      head_ += "\r\n";
      if (!fields.has("Content-Type")) {
        std::string_view type;
        if (!body.empty())
          type = sniffContentType(body.substr(0, std::min(body.size(), limits::sniffLength)));
        else if (os::nativeRules.emptyAnswerHasContentType)
          type = plainText;
        if (!type.empty()) {
          head_ += "Content-Type: ";
          head_ += type;
          head_ += "\r\n";
        }
      }
    } else {
      body = {};
    }
    if (close)
      head_ += "Connection: close\r\n";
    else if (req_.version == 10)
      head_ += "Connection: keep-alive\r\n";
    head_ += "\r\n";
    if (head) body = {};

    const std::array<asio::const_buffer, 2> parts{asio::buffer(head_), asio::buffer(body)};
    auto [ec, n] = co_await asio::async_write(socket_, parts, tok);
    co_return !ec;
  }

  // Ends the connection after its last answer. When request bytes may still be arriving, the
  // close waits a moment: closing on unread data resets the connection, and the reset can
  // destroy the answer before the client has read it.
  asio::awaitable<void> shut(bool linger) {
    error_code ignored;
    if (!linger) linger = buffer_.size() > 0 || socket_.available(ignored) > 0;
    socket_.shutdown(tcp::socket::shutdown_send, ignored);
    if (linger) {
      asio::steady_timer timer(socket_.get_executor());
      timer.expires_after(limits::closeLingerDelay);
      co_await timer.async_wait(tok);
    }
    socket_.close(ignored);
  }

  tcp::socket socket_;
  Router& router_;
  beast::flat_buffer buffer_;
  BodyReader body_;
  Request req_;
  ResponseWriter w_;
  std::string head_;  // of the answer
  Parser::Storage requestHead_;
};

}  // namespace

asio::awaitable<void> serveConnection(tcp::socket socket, Router& router) {
  Connection c(std::move(socket), router);
  co_await c.run();
}

}  // namespace server
