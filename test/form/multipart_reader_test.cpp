/*
 * Feeds multipart bodies to MultipartReader and compares the resulting form, as a text picture, or
 * the error code. Most cases go through readBody, which feeds the body in pieces, calls finish()
 * and then take(), and stops at the first error. Syntax tests repeat the read at each piece size,
 * so that a delimiter or header may be split at any byte. The others cover the memory budget,
 * limits on plain values, and the removal of temporary files after errors, dropped readers and
 * finished forms.
 */
#include "form/multipart_reader.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "limits.hpp"
#include "test/form/form_testing.hpp"

namespace {

using formtest::fileHeaders;
using formtest::makeBody;
using formtest::picture;
using formtest::readBody;
using formtest::TempDir;
using formtest::valueHeaders;
using form::FormError;

// Reads body whole, then at every piece size, and expects the same form each time.
std::string readAtEveryPieceSize(const std::string& body, std::int64_t maxMemory = 1 << 20,
                                 const os::BuildRules& rules = os::posixRules) {
  // Every read gets the same folder, and the form of one piece size is gone before the next read
  // starts, so temporary files don't pile up.
  TempDir dir;
  auto whole = readBody(body, body.size(), dir.path, maxMemory, rules);
  EXPECT_FALSE(whole.ec) << whole.ec.message();
  // The picture is a plain string holding the content too, so it stays usable after the form and
  // its temporary files are gone.
  std::string want = picture(whole.form);
  // The whole body is read once per byte of its length, so the work grows with the square of the
  // size. Keep bodies passed here small.
  for (std::size_t piece = 1; piece < body.size(); ++piece) {
    auto r = readBody(body, piece, dir.path, maxMemory, rules);
    EXPECT_FALSE(r.ec) << "piece " << piece << ": " << r.ec.message();
    EXPECT_EQ(picture(r.form), want) << "piece " << piece;
    // Stops at the first bad piece size, as the later ones would most likely repeat the same
    // message.
    if (::testing::Test::HasFailure()) break;
  }
  return want;
}

TEST(MultipartReader, BodyWithPreambleAndEpilogue) {
  // The CRLF before a delimiter belongs to the delimiter, not to the content. The a.txt part thus
  // keeps one of its last two CRLFs and comes to 10 + 20 + 15 + 16 = 61 bytes, and b.bin, with
  // nothing between the blank line and the delimiter, has 0. "--Bx" and "--B-y" are content
  // because what follows the boundary is neither padding, a line end nor "--". The "--B" in the
  // epilogue must not open another part.
  const std::string body =
      "This is the preamble.  It is to be ignored.\r\n"
      "--B\r\n"
      "Content-Disposition: form-data; name=\"title\"\r\n"
      "\r\n"
      "Hello\r\n"
      "--B  \t\r\n"  // transport padding
      "content-disposition: form-data; name=\"userfile\"; filename=\"a.txt\"\r\n"
      "Content-Type: text/plain\r\n"
      "\r\n"
      "line one\r\n-- not a delimiter\r\n--Bx nor this\r\n--B-y nor this\r\n\r\n"
      "--B\r\n"
      "Content-Disposition: form-data; name=\"userfile\"; filename=\"b.bin\"\r\n"
      "\r\n"
      "\r\n"
      "--B--\r\n"
      "This is the epilogue.  It is also to be ignored.\r\n--B\r\n";
  EXPECT_EQ(readAtEveryPieceSize(body),
            "value [title] = [Hello]\n"
            "file [userfile] [a.txt] 61 memory [line one\r\n-- not a delimiter\r\n--Bx nor "
            "this\r\n--B-y nor this\r\n]\n"
            "file [userfile] [b.bin] 0 memory []\n");
}

TEST(MultipartReader, LineEndsAndHeaderShapes) {
  // Delimiter and header lines may end in a bare LF, and the closing "--B--" needs no line end
  // after it. The picture lists values by sorted name, so "first" comes before "folded" although
  // its part is second in the body.
  const std::string body =
      "--B\n"  // the first delimiter line after no preamble, LF only
      "X-Other: 1\n"
      "Content-Disposition: form-data;\r\n"
      "\tname=\"folded\"\r\n"  // a folded header line
      "\r\n"
      "v1\r\n"
      "--B\n"
      "Content-Disposition: form-data; name=\"first\"\r\n"
      "Content-Disposition: form-data; name=\"second\"\r\n"  // the first one counts
      "\r\n"
      "v2\r\n"
      "--B--";
  EXPECT_EQ(readAtEveryPieceSize(body),
            "value [first] = [v2]\n"
            "value [folded] = [v1]\n");
}

TEST(MultipartReader, WhichPartsCountAndHow) {
  // A part without a usable name, or whose disposition is missing, not form-data or unparsable, is
  // skipped without failing the body. An empty filename makes the part a plain value, just like no
  // filename. Names keep their case, so UserFile and userfile are separate lists.
  const std::string body = makeBody({
      {fileHeaders("userfile", "a.txt"), "A"},
      {fileHeaders("UserFile", "b.txt"), "B"},
      {"Content-Disposition: form-data; filename=\"noname.txt\"\r\n", "no name"},
      {"Content-Disposition: form-data; name=\"\"; filename=\"x\"\r\n", "empty name"},
      {"Content-Type: text/plain\r\n", "no disposition"},
      {"Content-Disposition: attachment; name=\"userfile\"; filename=\"c.txt\"\r\n", "not form-data"},
      {"Content-Disposition: form-data; name=\"userfile\"; filename=dir/a.txt\r\n", "unquoted path"},
      {"Content-Disposition: form-data; name=userfile; name=x\r\n", "parameter twice"},
      {fileHeaders("userfile", ""), "chooser left empty"},
      {valueHeaders("userfile"), "no filename"},
      {"Content-Disposition: FORM-DATA; name=\"userfile\"; filename*=utf-8''%E4%B8%AD.txt\r\n",
       "extended"},
      {fileHeaders("userfile", "dir/a.txt"), "path kept"},
  });
  EXPECT_EQ(readAtEveryPieceSize(body),
            "value [userfile] = [chooser left empty]\n"
            "value [userfile] = [no filename]\n"
            "file [UserFile] [b.txt] 1 memory [B]\n"
            "file [userfile] [a.txt] 1 memory [A]\n"
            "file [userfile] [\xe4\xb8\xad.txt] 8 memory [extended]\n"
            "file [userfile] [dir/a.txt] 9 memory [path kept]\n");
}

TEST(MultipartReader, BuildRulesOnFileNames) {
  // The second part changes kind with the rules. Its latin1 filename is invalid, so the POSIX
  // rules fall back to "x" and see a file; the Windows rules end up with an empty filename, and an
  // empty filename means a plain value.
  const std::string body = makeBody({
      {fileHeaders("userfile", R"(C:\dir\a.txt)"), "1"},
      {"Content-Disposition: form-data; name=userfile; filename=\"x\"; filename*=latin1''y\r\n",
       "2"},
  });
  TempDir dir;
  auto posix = readBody(body, body.size(), dir.path, 1 << 20, os::posixRules);
  ASSERT_FALSE(posix.ec);
  EXPECT_EQ(picture(posix.form),
            "file [userfile] [C:\\dir\\a.txt] 1 memory [1]\n"
            "file [userfile] [x] 1 memory [2]\n");
  auto windows = readBody(body, body.size(), dir.path, 1 << 20, os::windowsRules);
  ASSERT_FALSE(windows.ec);
  EXPECT_EQ(picture(windows.form),
            "value [userfile] = [2]\n"
            "file [userfile] [C:dira.txt] 1 memory [1]\n");
}

TEST(MultipartReader, QuotedPrintableParts) {
  const std::string qp = "Content-Transfer-Encoding: quoted-printable\r\n";
  // In q.txt the "=" before the CRLF is a soft line break and vanishes together with it, and under
  // the POSIX rules used here the lone "=" at the very end is dropped as well. That leaves "caf",
  // two bytes, a blank, "=" and "x", 8 bytes in all. The encoding name is matched by case:
  // "Quoted-Printable" is not decoded, so raw.txt keeps its three bytes.
  const std::string body = makeBody({
      {fileHeaders("userfile", "q.txt") + qp, "caf=C3=A9 =3D=\r\nx="},
      {valueHeaders("v") + qp, "a=20b"},
      {fileHeaders("userfile", "raw.txt") + "Content-Transfer-Encoding: Quoted-Printable\r\n",
       "=41"},
  });
  EXPECT_EQ(readAtEveryPieceSize(body),
            "value [v] = [a b]\n"
            "file [userfile] [q.txt] 8 memory [caf\xc3\xa9 =x]\n"
            "file [userfile] [raw.txt] 3 memory [=41]\n");

  TempDir dir;
  // A broken escape is an error under the Windows rules only; the POSIX rules let the body
  // through.
  const std::string bad = makeBody({{fileHeaders("userfile", "q.txt") + qp, "a=zz"}});
  EXPECT_EQ(readBody(bad, bad.size(), dir.path, 1 << 20, os::posixRules).ec.value(), 0);
  EXPECT_EQ(readBody(bad, bad.size(), dir.path, 1 << 20, os::windowsRules).ec,
            FormError::quotedPrintable);
  // The same lone "=" at the end that the POSIX rules drop is an error here.
  const std::string trailing = makeBody({{fileHeaders("userfile", "q.txt") + qp, "abc="}});
  EXPECT_EQ(readBody(trailing, trailing.size(), dir.path, 1 << 20, os::windowsRules).ec,
            FormError::quotedPrintable);
  // A decoding error in a part that went to a temporary file leaves none behind.
  const std::string big = makeBody({{fileHeaders("userfile", "q.txt") + qp, std::string(100, 'x') + "=zz"}});
  // With a budget of 10 the part has long moved to a file when the bad escape after 100 bytes is
  // reached.
  EXPECT_EQ(readBody(big, 7, dir.path, 10, os::windowsRules).ec, FormError::quotedPrintable);
  EXPECT_EQ(dir.count(), 0u);
}

TEST(MultipartReader, MemoryBudget) {
  // Budget 10: a part of exactly the remaining budget stays in memory; from then on every
  // non-empty part goes to a temporary file, and an empty one stays in memory.
  std::string body = makeBody({
      {fileHeaders("f", "a"), "0123456789"},
      {fileHeaders("f", "b"), "x"},
      {fileHeaders("f", "c"), ""},
      {fileHeaders("f", "d"), std::string(3000, 'd')},
  });
  // The first part uses up the budget, leaving 0. One byte no longer fits, but an empty part still
  // does.
  EXPECT_EQ(readAtEveryPieceSize(body, 10),
            "file [f] [a] 10 memory [0123456789]\n"
            "file [f] [b] 1 temp [x]\n"
            "file [f] [c] 0 memory []\n"
            "file [f] [d] 3000 temp [" + std::string(3000, 'd') + "]\n");

  // One byte over the remaining budget: the whole part, first bytes included, goes to a
  // temporary file and the budget stays for the next part.
  body = makeBody({
      {fileHeaders("f", "a"), "0123456"},
      {fileHeaders("f", "b"), "abcd"},
      {fileHeaders("f", "c"), "xyz"},
  });
  // After the first part 3 bytes of budget are left. The second needs 4 and moves to a file,
  // giving back what it had taken, so the third fits exactly.
  EXPECT_EQ(readAtEveryPieceSize(body, 10),
            "file [f] [a] 7 memory [0123456]\n"
            "file [f] [b] 4 temp [abcd]\n"
            "file [f] [c] 3 memory [xyz]\n");
}

TEST(MultipartReader, LargePartsAreHeldInChunks) {
  // Three full chunks of 1 MiB and a last one of 17 bytes make the four chunks expected below.
  const std::string content(3 * 1024 * 1024 + 17, 'z');
  const std::string body = makeBody({{fileHeaders("f", "big"), content}, {fileHeaders("f", "small"), "s"}});
  TempDir dir;
  auto r = readBody(body, 512 * 1024, dir.path, 64 << 20);
  ASSERT_FALSE(r.ec);
  const auto& big = r.form.filesOf("f").at(0);
  ASSERT_TRUE(big.inMemory());
  EXPECT_EQ(big.size, static_cast<std::int64_t>(content.size()));
  ASSERT_EQ(big.memory.size(), 4u);
  for (const auto& c : big.memory) EXPECT_LE(c.size(), std::size_t{1} << 20);
  EXPECT_EQ(formtest::contentOf(big), content);
  const auto& small = r.form.filesOf("f").at(1);
  ASSERT_EQ(small.memory.size(), 1u);
  // A one-byte part must not hold on to a large buffer. Comparing with the capacity of a fresh
  // one-byte string avoids relying on one library's small-string size.
  EXPECT_EQ(small.memory[0].capacity(), std::string("s").capacity());
}

TEST(MultipartReader, PlainValueLimits) {
  const std::int64_t allowance = limits::plainValueAllowance;
  TempDir dir;
  auto valuesOf = [](std::int64_t total) {
    // Two values, so the limit is seen to count all of them together.
    std::int64_t first = total / 2;
    return std::vector<formtest::Part>{{valueHeaders("a"), std::string(first, 'a')},
                                       {valueHeaders("b"), std::string(total - first, 'b')}};
  };
  struct Row {
    // The row gives sizes only; the body is built from them in the loop, with the file part, if
    // any, placed before the values.
    const char* note;
    const os::BuildRules& rules;
    std::int64_t maxMemory;
    std::int64_t fileFirst;  // a file part held in memory before the values
    std::int64_t values;
    bool ok;
  };
  // Under the POSIX rules values may use the memory budget plus the allowance, less what file
  // parts already hold in memory: with 40 bytes of file, 60 + allowance is the most that passes.
  // Under the Windows rules the values are measured against the allowance alone, and reaching it
  // already fails, so allowance - 1 is the most.
  const Row rows[] = {
      {"posix: budget plus allowance passes", os::posixRules, 100, 0, 100 + allowance, true},
      {"posix: one byte more fails", os::posixRules, 100, 0, 101 + allowance, false},
      {"posix: file parts in memory share it", os::posixRules, 100, 40, 60 + allowance, true},
      {"posix: shared, one byte more fails", os::posixRules, 100, 40, 61 + allowance, false},
      {"windows: one below passes", os::windowsRules, 100, 0, allowance - 1, true},
      {"windows: reaching it fails", os::windowsRules, 100, 0, allowance, false},
      {"windows: file parts don't count", os::windowsRules, 100, 90, allowance - 1, true},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.note);
    auto parts = valuesOf(row.values);
    if (row.fileFirst) parts.insert(parts.begin(), {fileHeaders("f", "x"), std::string(row.fileFirst, 'f')});
    std::string body = makeBody(parts);
    auto r = readBody(body, 512 * 1024, dir.path, row.maxMemory, row.rules);
    if (row.ok) {
      EXPECT_FALSE(r.ec) << r.ec.message();
    } else {
      EXPECT_EQ(r.ec, FormError::valueLimit);
    }
  }
}

TEST(MultipartReader, CutBodiesFailAndLeaveNoTemporaryFile) {
  const std::string body = makeBody({
      {valueHeaders("v"), "value"},
      {fileHeaders("f", "big"), std::string(50, 'x')},  // over the budget: a temporary file
      {fileHeaders("f", "small"), "y"},
  });
  TempDir dir;
  // Every cut before the closing "--B--" is complete; what follows it is epilogue.
  for (std::size_t cut = 0; cut < body.size() - 2; ++cut) {
    SCOPED_TRACE("cut at " + std::to_string(cut));
    // Whether the cut falls inside a fed piece or at its edge must not matter, hence single bytes,
    // sevens and one single feed.
    for (std::size_t piece : {std::size_t{1}, std::size_t{7}, body.size()}) {
      auto r = readBody(std::string_view(body).substr(0, cut), piece, dir.path, 10);
      ASSERT_EQ(r.ec, FormError::truncated);
      ASSERT_EQ(dir.count(), 0u);
    }
  }
  auto whole = readBody(body, body.size(), dir.path, 10);
  EXPECT_FALSE(whole.ec);
  // The form is still alive here and holds the 50-byte part in its file, which shows that the cuts
  // above really had a file to clean up.
  EXPECT_EQ(dir.count(), 1u);
}

TEST(MultipartReader, MalformedBodies) {
  const std::string big = std::string(50, 'x');  // over the budget: a temporary file first
  const std::string start = makeBody({{fileHeaders("f", "big"), big}});
  // Seven bytes are the closing line with its CRLF. What remains ends in the CRLF after the big
  // part, so a row can continue with its own "--B" line, and the file for the big part already
  // exists when the error is met.
  const std::string lead = start.substr(0, start.size() - 7);  // without "--B--\r\n"
  struct Row {
    const char* note;
    std::string body;
  };
  // Broken header syntax fails the whole body, unlike a well-formed header line whose disposition
  // can't be parsed, which just loses its part. Padding after the boundary also commits the line
  // to being a delimiter: "--B  x" is an error while "--Bx" is content. Both the size of the
  // header block and its number of lines are capped.
  const Row rows[] = {
      {"header line without colon", lead + "--B\r\nno colon here\r\n\r\nx\r\n--B--"},
      {"header name with a blank", lead + "--B\r\nContent Type: x\r\n\r\nx\r\n--B--"},
      {"folded line first", lead + "--B\r\n folded\r\n\r\nx\r\n--B--"},
      {"junk after padding", lead + "--B  x\r\n\r\nx\r\n--B--"},
      {"CR without LF after delimiter", lead + "--B\rX\r\n\r\nx\r\n--B--"},
      {"header block too large",
       lead + "--B\r\nX-Long: " + std::string(17 * 1024, 'h') + "\r\n\r\nx\r\n--B--"},
      {"too many header lines", [&] {
         std::string b = lead + "--B\r\n";
         for (int i = 0; i < 101; ++i) b += "X: y\r\n";
         return b + "\r\nx\r\n--B--";
       }()},
  };
  TempDir dir;
  for (const Row& row : rows) {
    SCOPED_TRACE(row.note);
    for (std::size_t piece : {std::size_t{1}, std::size_t{5}, row.body.size()}) {
      auto r = readBody(row.body, piece, dir.path, 10);
      EXPECT_EQ(r.ec, FormError::malformed);
      EXPECT_EQ(dir.count(), 0u);
    }
  }
}

TEST(MultipartReader, BodiesWithoutParts) {
  TempDir dir;
  // A lone closing delimiter is a complete form with no parts, whereas an empty body is a
  // truncated one.
  auto onlyClosing = readBody("--B--\r\n", 1, dir.path);
  EXPECT_FALSE(onlyClosing.ec);
  EXPECT_TRUE(onlyClosing.form.files.empty());
  EXPECT_TRUE(onlyClosing.form.filesOf("userfile").empty());
  EXPECT_EQ(readBody("", 1, dir.path).ec, FormError::truncated);
  // "--Bx" is no delimiter, so the reader is still in the preamble when the input ends.
  EXPECT_EQ(readBody("just a preamble\r\n--Bx\r\n", 3, dir.path).ec, FormError::truncated);
  // A boundary the scan can't work with.
  EXPECT_EQ(readBody("--\r\n", 1, dir.path, 10, os::posixRules, "").ec, FormError::malformed);
  EXPECT_EQ(readBody("--a\r\nb--", 1, dir.path, 10, os::posixRules, "a\r\nb").ec,
            FormError::malformed);
}

TEST(MultipartReader, TemporaryFileFailures) {
  const std::string body = makeBody({{fileHeaders("f", "big"), std::string(50, 'x')}});
  // The folder doesn't exist, so the error appears once the part outgrows its budget of 10 and
  // needs a file. The reader must report it and not keep the part in memory.
  auto r = readBody(body, 8, "does-not-exist/nowhere", 10);
  EXPECT_EQ(r.ec, FormError::tempFile);
}

TEST(MultipartReader, ReaderDroppedMidPartRemovesItsFiles) {
  TempDir dir;
  const std::string body = makeBody({
      {fileHeaders("f", "one"), std::string(50, 'x')},
      {fileHeaders("f", "two"), std::string(50, 'x')},
  });
  {
    form::MultipartReader reader("B", 10, dir.path, os::posixRules);
    // The last 20 bytes are the 7-byte closing line, the CRLF before it and 11 bytes of content.
    // The second part is therefore still open with 39 of its 50 bytes fed, and both parts are past
    // the budget, so dropping the reader must remove one finished and one unfinished file.
    ASSERT_FALSE(reader.feed(body.data(), body.size() - 20));
    EXPECT_EQ(dir.count(), 2u);
  }
  EXPECT_EQ(dir.count(), 0u);
  {
    form::MultipartReader reader("B", 10, dir.path, os::posixRules);
    ASSERT_FALSE(reader.feed(body.data(), body.size()));
    ASSERT_FALSE(reader.finish());
    // take() passes the files to the form, which now has to remove them at the end of the block.
    form::Form f = reader.take();
    EXPECT_EQ(dir.count(), 2u);
  }
  EXPECT_EQ(dir.count(), 0u);
}

// Floods of CRLF, "--" and near-delimiters pass through linearly and arrive intact.
TEST(MultipartReader, HostileContentArrivesIntact) {
  const std::string boundary = "----WebKitFormBoundary7MA4YWxkTrZu0gW";
  // The full delimiter without its last character, so a match fails as late as it can.
  const std::string near = "\r\n--" + boundary.substr(0, boundary.size() - 1);
  struct Row {
    const char* note;
    std::string unit;
  };
  // Each unit is a prefix of the delimiter or the delimiter followed by something that
  // disqualifies it. The real delimiter comes directly after the last unit, so a scan that skips
  // too far after a failed match would miss it: content ending in CR is followed by another CR,
  // the one that counts.
  const Row rows[] = {
      {"CRLF--", "\r\n--"},
      {"CRs", "\r"},
      {"near delimiters", near},
      {"delimiter then a letter", "\r\n--" + boundary + "x"},
      {"delimiter then one dash", "\r\n--" + boundary + "-x"},
  };
  TempDir dir;
  for (const Row& row : rows) {
    SCOPED_TRACE(row.note);
    std::string content;
    while (content.size() < 8 * 1024 * 1024) content += row.unit;
    // Both parts carry the same content and the budget is exactly one of them, so the same bytes
    // are tested on the memory path and on the file path.
    std::string body = makeBody({{fileHeaders("f", "m"), content}, {fileHeaders("f", "t"), content}},
                                boundary);
    // The first part fits the budget, the second goes to a temporary file.
    auto r = readBody(body, limits::ioBufferSize, dir.path,
                      static_cast<std::int64_t>(content.size()), os::posixRules, boundary);
    ASSERT_FALSE(r.ec) << r.ec.message();
    const auto& parts = r.form.filesOf("f");
    ASSERT_EQ(parts.size(), 2u);
    EXPECT_TRUE(parts[0].inMemory());
    EXPECT_FALSE(parts[1].inMemory());
    // Compared inside EXPECT_TRUE because EXPECT_EQ would print megabytes of content on a
    // mismatch.
    EXPECT_TRUE(formtest::contentOf(parts[0]) == content);
    EXPECT_TRUE(formtest::contentOf(parts[1]) == content);
  }
}

TEST(MultipartReader, ErrorCategory) {
  // The plain enum value converts to a std::error_code, which is what lets the tests above compare
  // ec with FormError directly.
  std::error_code ec = FormError::truncated;
  EXPECT_STREQ(ec.category().name(), "form");
  EXPECT_EQ(ec.message(), "multipart body ended early");
}

}  // namespace
