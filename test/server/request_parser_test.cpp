// The request parser on its own: input handed over in pieces, as reads from a socket give it.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

#include <boost/beast/http/error.hpp>

#include "server/request_parser.hpp"

namespace {

namespace http = boost::beast::http;
using server::RequestParser;

// Input that arrives piece by piece; the parser takes what it can from the unread part.
class Feed {
 public:
  Feed(std::string data, std::size_t piece) : data_(std::move(data)), piece_(piece) {}

  // One put on what has arrived, after more has arrived when the parser asked for it or
  // has taken everything.
  boost::beast::error_code put(RequestParser& p) {
    if (wantMore_ || read_ == arrived_) arrived_ = std::min(data_.size(), arrived_ + piece_);
    boost::beast::error_code ec;
    read_ += p.put(boost::asio::buffer(data_.data() + read_, arrived_ - read_), ec);
    wantMore_ = ec == http::error::need_more;
    return ec;
  }
  bool exhausted() const { return arrived_ == data_.size() && (wantMore_ || read_ == arrived_); }

 private:
  std::string data_;
  std::size_t piece_;
  std::size_t arrived_ = 0;
  std::size_t read_ = 0;
  bool wantMore_ = true;
};

// Reads the head; false when it can't be read.
bool readHead(RequestParser& p, Feed& in) {
  p.header_limit(1 << 20);
  while (!p.is_header_done()) {
    const auto ec = in.put(p);
    if (ec && ec != http::error::need_more) return false;
    if (!p.is_header_done() && in.exhausted()) return false;
  }
  return true;
}

TEST(RequestParser, KeepsLongFieldValuesWhole) {
  // Values past 16-bit lengths, one field or several, each read in pieces of several sizes.
  struct Row {
    std::size_t valueSize;
    int count;
    std::size_t piece;
  };
  const Row rows[] = {
      {65534, 1, 1 << 20}, {70000, 1, 4096}, {100 * 1024, 1, 512}, {8000, 110, 65536}};
  for (const Row& row : rows) {
    SCOPED_TRACE(testing::Message() << row.valueSize << " x " << row.count << " by " << row.piece);
    std::string head = "POST /up?x=1 HTTP/1.1\r\nhost: example\r\n";
    std::vector<std::string> values;
    for (int i = 0; i < row.count; ++i) {
      values.push_back(std::string(row.valueSize, static_cast<char>('a' + i % 26)));
      head += "X-Long-" + std::to_string(i) + ":  " + values.back() + " \r\n";
    }
    head += "\r\n";
    RequestParser::Storage storage;
    RequestParser p(storage);
    Feed in(head, row.piece);
    ASSERT_TRUE(readHead(p, in));
    EXPECT_EQ(p.method(), "POST");
    EXPECT_EQ(p.target(), "/up?x=1");
    EXPECT_EQ(p.version(), 11);
    EXPECT_EQ(p.hostCount(), 1u);
    ASSERT_EQ(p.fieldCount(), values.size() + 1);
    EXPECT_EQ(p.field(0).first, "host");
    EXPECT_EQ(p.field(0).second, "example");
    for (std::size_t i = 0; i < values.size(); ++i) {
      EXPECT_EQ(p.field(i + 1).first, "X-Long-" + std::to_string(i));
      EXPECT_TRUE(p.field(i + 1).second == values[i]) << "field " << i;
    }
  }
}

TEST(RequestParser, NextRequestOnTheSameStorageSeesOnlyItsOwnHead) {
  RequestParser::Storage storage;
  {
    RequestParser p(storage);
    Feed in("GET /first HTTP/1.0\r\nA: 1\r\nB: 2\r\nHost: h\r\nHOST: h\r\n\r\n", 7);
    ASSERT_TRUE(readHead(p, in));
    EXPECT_EQ(p.version(), 10);
    EXPECT_EQ(p.hostCount(), 2u);  // letter case ignored
    EXPECT_EQ(p.fieldCount(), 4u);
  }
  const char* before = storage.text.data();
  RequestParser p(storage);
  Feed in("GET /2 HTTP/1.1\r\nHost: h\r\n\r\n", 1000);
  ASSERT_TRUE(readHead(p, in));
  EXPECT_EQ(p.method(), "GET");
  EXPECT_EQ(p.target(), "/2");
  EXPECT_EQ(p.hostCount(), 1u);
  ASSERT_EQ(p.fieldCount(), 1u);
  EXPECT_EQ(p.field(0).first, "Host");
  EXPECT_EQ(storage.text.data(), before);  // a smaller head needs no new storage
}

std::string sample(std::size_t n) {
  std::string s(n, '\0');
  unsigned x = 7;
  for (char& c : s) {
    x = x * 1103515245u + 12345u;
    c = static_cast<char>(x >> 24);
  }
  return s;
}

TEST(RequestParser, BodyFillsTheCallersBufferAndStopsWhenItIsFull) {
  const std::string body = sample(50000);
  std::string chunked = "POST / HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\n\r\n";
  for (std::size_t pos = 0, n = 1; pos < body.size(); pos += n, n = n * 3 + 1) {
    n = std::min(n, body.size() - pos);
    char size[32];
    std::snprintf(size, sizeof size, "%zx;x=y\r\n", n);
    chunked += size + body.substr(pos, n) + "\r\n";
  }
  chunked += "0\r\nTrailer: t\r\n\r\n";
  const std::string sized =
      "POST / HTTP/1.1\r\nHost: h\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;

  struct Row {
    const char* framing;
    const std::string* request;
    std::size_t room;   // of the caller's buffer
    std::size_t piece;  // of the arriving input
  };
  const Row rows[] = {
      {"chunked", &chunked, 1, 1 << 20},  {"chunked", &chunked, 7, 13},
      {"chunked", &chunked, 4096, 1000},  {"chunked", &chunked, 1 << 20, 1 << 20},
      {"length", &sized, 7, 13},          {"length", &sized, 1 << 20, 4096},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(testing::Message() << row.framing << ", room " << row.room << ", pieces of "
                                    << row.piece);
    RequestParser::Storage storage;
    RequestParser p(storage);
    Feed in(*row.request, row.piece);
    ASSERT_TRUE(readHead(p, in));
    const std::size_t fields = p.fieldCount();
    const std::string_view host = p.field(0).second;
    std::string got;
    std::vector<char> buf(row.room);
    for (int guard = 0; !p.is_done() && guard < 1'000'000; ++guard) {
      p.bodyBuffer(buf.data(), buf.size());
      const auto ec = in.put(p);
      const std::size_t n = buf.size() - p.bodyRoom();
      ASSERT_TRUE(!ec || ec == http::error::need_more || ec == http::error::need_buffer)
          << ec.message();
      if (ec == http::error::need_buffer) {
        ASSERT_EQ(n, buf.size());  // stops only once the buffer is full
      }
      ASSERT_FALSE(in.exhausted() && !p.is_done());
      got.append(buf.data(), n);
    }
    EXPECT_TRUE(p.is_done());
    EXPECT_EQ(got.size(), body.size());
    EXPECT_TRUE(got == body);
    // The head stays as it was: a trailer is not added to it.
    EXPECT_EQ(p.fieldCount(), fields);
    EXPECT_EQ(p.field(0).second.data(), host.data());
  }
}

}  // namespace
