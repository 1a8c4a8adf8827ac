/*
 * Exercises a request's field lookup and the parsing of its multipart body into a form that the
 * request owns until it is reset. The parse helper drives the parsing coroutine to its end on a
 * context of its own, while PieceBody feeds it the body in small reads, so boundaries and part
 * headers arrive split. The request holds only a pointer to the body, so the tests declare the
 * body first and it outlives the request.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include "server/request.hpp"

namespace {

namespace asio = boost::asio;

TEST(Request, HeaderIgnoresLetterCaseAndGivesTheFirstValue) {
  server::Request r;
  r.fields = {{"Content-Type", "text/plain"}, {"X-Twice", "one"}, {"x-twice", "two"}};
  EXPECT_EQ(r.header("content-type"), "text/plain");
  EXPECT_EQ(r.header("X-TWICE"), "one");
  EXPECT_EQ(r.header("Content-Length"), "");
}

// A body handed out in small pieces, as a slow client would send it.
class PieceBody final : public form::BodySource {
 public:
  explicit PieceBody(std::string data) : data_(std::move(data)) {}
  // Hands out the smallest of the room, the bytes left and 7. A 10-byte body read with ample room
  // gives 7, 3, then 0; that 0 with a clear error code is the end of the body.
  asio::awaitable<std::size_t> readSome(char* buf, std::size_t n, std::error_code& ec) override {
    ec.clear();
    const std::size_t k = std::min({n, data_.size() - pos_, std::size_t{7}});
    data_.copy(buf, k, pos_);
    pos_ += k;
    co_return k;
  }

 private:
  std::string data_;
  std::size_t pos_ = 0;
};

// Gives the parser's error code, which tests as false on success. An exception is rethrown from
// the completion handler, so it leaves ctx.run() and fails the test instead of passing for
// success.
std::error_code parse(server::Request& r, std::int64_t maxMemory) {
  asio::io_context ctx;
  std::error_code result;
  asio::co_spawn(ctx, r.parseMultipartForm(maxMemory), [&](std::exception_ptr e, std::error_code ec) {
    if (e) std::rethrow_exception(e);
    result = ec;
  });
  ctx.run();
  return result;
}

// The line break before the closing boundary belongs to the boundary, so the file's content is the
// 5 bytes of "hello".
const std::string multipartBody =
    "--XyZ\r\n"
    "Content-Disposition: form-data; name=\"userfile\"; filename=\"a.txt\"\r\n"
    "Content-Type: text/plain\r\n"
    "\r\n"
    "hello\r\n"
    "--XyZ--\r\n";

TEST(Request, ParseMultipartFormReadsTheBodyAndResetDropsTheFormWithItsFiles) {
  PieceBody body(multipartBody);
  server::Request r;
  r.fields = {{"Content-Type", "multipart/form-data; boundary=XyZ"}};
  r.body = &body;
  // No memory budget: the part goes to a temporary file.
  EXPECT_FALSE(parse(r, 0));
  EXPECT_TRUE(r.bodyRead);
  ASSERT_NE(r.multipartForm(), nullptr);
  const auto& parts = r.multipartForm()->filesOf("userfile");
  ASSERT_EQ(parts.size(), 1u);
  EXPECT_EQ(parts[0].filename, "a.txt");
  EXPECT_EQ(parts[0].size, 5);
  // Copied, because reset destroys the form that parts refers into.
  const std::string temp = parts[0].tempPath;
  ASSERT_FALSE(temp.empty());
  EXPECT_TRUE(std::filesystem::exists(temp));

  r.reset();
  EXPECT_EQ(r.multipartForm(), nullptr);
  EXPECT_FALSE(r.bodyRead);
  EXPECT_FALSE(std::filesystem::exists(temp));
}

TEST(Request, ParseMultipartFormOfAnotherContentTypeGivesNoForm) {
  PieceBody body(multipartBody);
  server::Request r;
  r.fields = {{"Content-Type", "text/plain"}};
  r.body = &body;
  EXPECT_TRUE(parse(r, 1 << 20));
  EXPECT_EQ(r.multipartForm(), nullptr);
}

TEST(Request, ParseMultipartFormWithoutABodyGivesNoForm) {
  server::Request r;
  r.fields = {{"Content-Type", "multipart/form-data; boundary=XyZ"}};
  EXPECT_TRUE(parse(r, 1 << 20));
  EXPECT_EQ(r.multipartForm(), nullptr);
}

}  // namespace
