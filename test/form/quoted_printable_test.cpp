/*
 * Feeds quoted-printable text piecewise to a decoder set to lenient or strict rules and checks the
 * result. A table gives each input with its expected outcome, and a helper decodes it in pieces of
 * every size from one byte to the whole length, so escapes and soft breaks get split between
 * calls. A second test cuts one lenient input in two at every position and expects the undivided
 * result. Output gathers in the caller's string, and finish has to follow the last decode.
 */
#include "form/quoted_printable.hpp"

#include <gtest/gtest.h>

#include <string>

namespace {

// There is no strict output column: where the strict rules accept an input, the output must equal
// the lenient one.
struct Row {
  const char* note;
  std::string in;
  bool lenientOk;
  std::string lenient;  // output under the POSIX (lenient) rules
  bool strictOk;
};

const Row rows[] = {
    {"plain text", "no escapes, line\r\nbreaks  \r\n", true, "no escapes, line\r\nbreaks  \r\n", true},
    {"hex escape", "a=3Db", true, "a=b", true},
    {"lower-case hex", "=3d=c3=a9", true, "=\xc3\xa9", true},
    {"soft break CRLF", "long=\r\nline", true, "longline", true},
    {"soft break LF", "long=\nline", true, "longline", true},
    {"soft break then more", "a=\r\n=41", true, "aA", true},
    {"not hex", "a=zz", true, "a=zz", false},
    {"one hex digit then not", "a=4G", true, "a=4G", false},
    {"equals twice", "==41", true, "=A", false},
    {"CR without LF", "a=\rb", true, "a=\rb", false},
    {"blank after equals", "a= \r\nb", true, "a= \r\nb", false},
    {"trailing equals", "abc=", true, "abc", false},
    {"trailing equals and hex digit", "abc=4", true, "abc=4", false},
    {"trailing equals and CR", "abc=\r", true, "abc=\r", false},
    {"empty", "", true, "", true},
};

std::string runPieces(const Row& r, bool strict, std::size_t piece, bool& ok) {
  form::QuotedPrintableDecoder d(strict);
  std::string out;
  ok = true;
  // A failed piece ends the loop and skips finish. An empty input makes no decode call and goes
  // straight to finish. The last piece may be short: "abc=4" at size 2 gives "ab", "c=" and "4".
  for (std::size_t i = 0; i < r.in.size() && ok; i += piece)
    ok = d.decode(std::string_view(r.in).substr(i, piece), out);
  if (ok) ok = d.finish(out);
  return out;
}

TEST(QuotedPrintable, BothRuleSetsAtEveryPieceSize) {
  for (const Row& r : rows) {
    SCOPED_TRACE(r.note);
    // The lower bound of 1 gives the empty row one run.
    for (std::size_t piece = 1; piece <= std::max<std::size_t>(r.in.size(), 1); ++piece) {
      SCOPED_TRACE("piece " + std::to_string(piece));
      bool ok;
      std::string out = runPieces(r, false, piece, ok);
      EXPECT_EQ(ok, r.lenientOk);
      EXPECT_EQ(out, r.lenient);
      // The output is dropped here, since a run that fails may leave part of it behind.
      runPieces(r, true, piece, ok);
      EXPECT_EQ(ok, r.strictOk);
      if (r.strictOk) {
        EXPECT_EQ(runPieces(r, true, piece, ok), r.lenient);
      }
    }
  }
}

TEST(QuotedPrintable, SplitAtEveryByte) {
  // In order: an escape for A, a CRLF soft break, a kept "=zz", a kept "=4" whose next equals sign
  // starts an LF soft break, two escaped bytes, and a trailing equals sign that vanishes.
  const std::string in = "x=41=\r\ny=zz=4=\n=c3=A9=";
  form::QuotedPrintableDecoder whole(false);
  std::string want;
  ASSERT_TRUE(whole.decode(in, want));
  ASSERT_TRUE(whole.finish(want));
  EXPECT_EQ(want, "xAy=zz=4\xc3\xa9");
  // The first and last cut make one of the two pieces empty, which decode must accept too.
  for (std::size_t cut = 0; cut <= in.size(); ++cut) {
    SCOPED_TRACE("cut at " + std::to_string(cut));
    form::QuotedPrintableDecoder d(false);
    std::string out;
    ASSERT_TRUE(d.decode(std::string_view(in).substr(0, cut), out));
    ASSERT_TRUE(d.decode(std::string_view(in).substr(cut), out));
    ASSERT_TRUE(d.finish(out));
    EXPECT_EQ(out, want);
  }
}

}  // namespace
