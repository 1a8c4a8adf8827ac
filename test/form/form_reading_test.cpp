/*
 * Drives readMultipartForm over an in-memory body and checks which content types and query strings
 * it accepts and how errors in the body come back. Each case goes through run(), which runs the
 * coroutine to its end on a private io_context and returns the form together with the error code.
 * A FakeBody serves a single read, since its position only moves forward, so each case builds its
 * own. Cases about temporary files count what is left in a TempDir.
 */
#include "form/form_reading.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <exception>
#include <optional>
#include <string>

#include "test/form/form_testing.hpp"

namespace {

using formtest::fileHeaders;
using formtest::makeBody;
using formtest::picture;
using formtest::TempDir;
using form::FormError;

// Gives the body in pieces of at most `piece` bytes; breaks off after `breakAt` bytes.
class FakeBody : public form::BodySource {
 public:
  FakeBody(std::string body, std::size_t piece, std::size_t breakAt = std::string::npos)
      : body_(std::move(body)), piece_(piece), breakAt_(breakAt) {}

  boost::asio::awaitable<std::size_t> readSome(char* buf, std::size_t n,
                                               std::error_code& ec) override {
    ec.clear();
    if (pos_ >= breakAt_) {
      ec = std::make_error_code(std::errc::connection_reset);
      co_return 0;
    }
    // Neither subtraction can wrap: pos_ stays within the body, and the check above keeps it below
    // breakAt_. With piece 1000 and breakAt 3000 the first three calls can give 1000 bytes each
    // and the fourth reports connection_reset. At the end of the body k is 0 with ec clear, which
    // marks a normal end.
    std::size_t k = std::min({n, piece_, body_.size() - pos_, breakAt_ - pos_});
    body_.copy(buf, k, pos_);
    pos_ += k;
    co_return k;
  }

  std::size_t read() const { return pos_; }

 private:
  std::string body_;
  std::size_t piece_;
  std::size_t breakAt_;
  std::size_t pos_ = 0;
};

struct Outcome {
  std::unique_ptr<form::Form> form;
  std::error_code ec;
};

Outcome run(form::BodySource& body, std::string_view contentType, std::string_view query,
            const std::string& tempDir, std::int64_t maxMemory = 1 << 20) {
  // The coroutine writes its error through out.ec and the completion handler fills in the rest,
  // both by reference. These locals must therefore outlive io.run(), which returns once the
  // coroutine is done.
  boost::asio::io_context io;
  Outcome out;
  form::ReadSettings settings{maxMemory, tempDir, &os::posixRules};
  std::exception_ptr failure;
  boost::asio::co_spawn(
      io, form::readMultipartForm(body, contentType, query, settings, out.ec),
      [&](std::exception_ptr e, std::unique_ptr<form::Form> f) {
        failure = e;
        out.form = std::move(f);
      });
  io.run();
  // Without the rethrow, an exception in the coroutine would look like a missing form with no
  // error code.
  if (failure) std::rethrow_exception(failure);
  return out;
}

const std::string body = makeBody({{fileHeaders("userfile", "a.txt"), "hello"}});

TEST(ReadMultipartForm, ContentTypes) {
  struct Row {
    const char* contentType;
    bool ok;
  };
  const Row rows[] = {
      {"multipart/form-data; boundary=B", true},
      {" Multipart/Form-Data ; boundary=\"B\" ", true},
      {"multipart/form-data; charset=utf-8; boundary=B", true},
      {"multipart/form-data", false},
      {"multipart/form-data; boundary=\"\"", false},
      {"multipart/form-data; boundary=", false},
      {"multipart/mixed; boundary=B", false},
      {"application/x-www-form-urlencoded", false},
      {"text/plain", false},
      {"", false},
      {"multipart/form-data; boundary=B; boundary=C", false},
  };
  TempDir dir;
  for (const Row& row : rows) {
    SCOPED_TRACE(row.contentType);
    FakeBody b(body, 100);
    Outcome o = run(b, row.contentType, "", dir.path);
    if (row.ok) {
      ASSERT_TRUE(o.form) << o.ec.message();
      EXPECT_FALSE(o.ec);
      EXPECT_EQ(picture(*o.form), "file [userfile] [a.txt] 5 memory [hello]\n");
    } else {
      EXPECT_FALSE(o.form);
      EXPECT_EQ(o.ec, FormError::notMultipart);
      EXPECT_EQ(b.read(), 0u);  // the body is left to the server
    }
  }
}

TEST(ReadMultipartForm, Queries) {
  struct Row {
    const char* query;
    bool ok;
  };
  // Plus signs and empty pairs pass. A percent sign needs two hex digits after it, in a name as
  // well as in a value, so "%4" at the end and "%zz" both fail.
  const Row rows[] = {
      {"", true},         {"a=1", true},  {"a=1&b=%20", true}, {"a+b=c+d&&x", true},
      {"%41%4a=%6b", true}, {"a=%zz", false}, {"a=%4", false},     {"%=1", false},
      {"a=1&%g0", false},  {"a=%", false},
  };
  TempDir dir;
  for (const Row& row : rows) {
    SCOPED_TRACE(row.query);
    FakeBody b(body, 100);
    Outcome o = run(b, "multipart/form-data; boundary=B", row.query, dir.path);
    EXPECT_EQ(static_cast<bool>(o.form), row.ok);
    if (!row.ok) {
      EXPECT_EQ(o.ec, FormError::badQuery);
    }
  }
}

TEST(ReadMultipartForm, BodyErrors) {
  const std::string big = makeBody({{fileHeaders("userfile", "a.txt"), std::string(5000, 'x')},
                                    {fileHeaders("userfile", "b.txt"), "y"}});
  TempDir dir;
  {
    FakeBody b(big, 1000, 3000);  // breaks off inside a part held in a temporary file
    Outcome o = run(b, "multipart/form-data; boundary=B", "", dir.path, 100);
    EXPECT_FALSE(o.form);
    EXPECT_EQ(o.ec, FormError::truncated);
    EXPECT_EQ(dir.count(), 0u);
  }
  {
    // Nine bytes are the closing line "--B--" CRLF plus the CRLF before it, so the body stops
    // right after the "y".
    FakeBody b(big.substr(0, big.size() - 9), 1000);  // ends before the closing line
    Outcome o = run(b, "multipart/form-data; boundary=B", "", dir.path, 100);
    EXPECT_FALSE(o.form);
    EXPECT_EQ(o.ec, FormError::truncated);
    EXPECT_EQ(dir.count(), 0u);
  }
  {
    FakeBody b("--B\r\nbroken header\r\n\r\n", 1000);
    Outcome o = run(b, "multipart/form-data; boundary=B", "", dir.path);
    EXPECT_EQ(o.ec, FormError::malformed);
  }
  {
    // Reads of 7 bytes split the long header lines across calls. Under a budget of 100 the
    // 5000-byte part goes to a file and the one-byte part stays in memory, hence a count of 1.
    FakeBody b(big, 7);
    Outcome o = run(b, "multipart/form-data; boundary=B", "", dir.path, 100);
    ASSERT_TRUE(o.form);
    EXPECT_EQ(dir.count(), 1u);
    // The form owns its temporary file, so destroying the form must delete it.
    o.form.reset();
    EXPECT_EQ(dir.count(), 0u);
  }
}

}  // namespace
