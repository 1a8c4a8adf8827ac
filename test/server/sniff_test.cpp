/*
 * Checks the guessing of a content type from the first 512 bytes of a body. A known signature
 * decides the type; without one, the body is binary if a control byte that text does not use lies
 * in that window, and plain text otherwise. One table covers the signatures and their near misses,
 * and a last test covers a tag beyond the window.
 */
#include "server/sniff.hpp"

#include <gtest/gtest.h>

#include <string>

namespace {

using namespace std::string_literals;
using server::sniffContentType;

constexpr const char* text = "text/plain; charset=utf-8";
constexpr const char* html = "text/html; charset=utf-8";
constexpr const char* binary = "application/octet-stream";

// Builds a line in the form of the upload report, with non-ASCII bytes before the name, which must
// still count as text.
std::string reportLine(const std::string& name) {
  return "2019-03-07 14:05:09 NO.: 0 Size: 1 KB Name\xEF\xBC\x9A" + name + "\n";
}

// Puts c at index at, behind that many filler letters. With 511 it is the last byte looked at,
// with 512 the first one ignored.
std::string withByteAt(std::size_t at, char c) {
  std::string s(at, 'a');
  s.push_back(c);
  return s;
}

// Bodies that hold a NUL use the s suffix, because a string made from a plain literal would end at
// the first NUL. Some literals are split after a hex escape, since a following letter such as the
// f of "ftyp" would be read as part of it. In the mp4 row the leading length is 0x18, the body's
// full 24 bytes; the row with 0x40 claims 64 bytes but has 12, so it is no mp4 and its NUL bytes
// make it binary.
TEST(Sniff, Table) {
  struct Case {
    const char* note;
    std::string body;
    const char* want;
  } cases[] = {
      {"report lines", reportLine("a.txt") + reportLine("\xE4\xB8\xAD\xE6\x96\x87.txt"), text},
      {"empty", "", text},
      {"control byte in a file name", reportLine("a\x01.txt"), binary},
      {"NUL", "abc\0"s, binary},
      {"ESC is text", "\x1B[1m", text},
      {"0x01 at the last looked-at byte", withByteAt(511, '\x01'), binary},
      {"0x01 past the first 512 bytes", withByteAt(512, '\x01'), text},
      {"0x01 at byte 600", withByteAt(600, '\x01'), text},

      {"html", "<html>", html},
      {"html after blanks", " \t\r\n\f<HtMl>", html},
      {"html then a blank", "<html lang=en>", html},
      {"doctype", "<!DOCTYPE html><meta charset=\"utf-8\" />", html},
      {"comment", "<!-- x -->", html},
      {"h1", "<h1>x</h1>", html},
      {"p", "<p>x", html},
      {"no terminating byte", "<html", text},
      {"longer tag", "<htmlx>", text},
      {"tag after text", "x<html>", text},
      {"vertical tab is no blank", "\v<html>", binary},
      {"xml", "  <?xml version=\"1.0\"?>", "text/xml; charset=utf-8"},
      {"xml is case-sensitive", "<?XML version", text},

      {"pdf", "%PDF-1.7", "application/pdf"},
      {"pdf not after blanks", " %PDF-1.7", text},
      {"postscript", "%!PS-Adobe-3.0", "application/postscript"},
      {"utf-16be bom", "\xFE\xFF\0a"s, "text/plain; charset=utf-16be"},
      {"utf-16le bom", "\xFF\xFE" "a\0"s, "text/plain; charset=utf-16le"},
      {"utf-8 bom", "\xEF\xBB\xBF\x01", text},

      {"png", "\x89PNG\r\n\x1A\n\0\0\0\rIHDR"s, "image/png"},
      {"png cut short", "\x89PNG\r\n\x1A", binary},
      {"jpeg", "\xFF\xD8\xFF\xE0", "image/jpeg"},
      {"gif87a", "GIF87a", "image/gif"},
      {"gif89a", "GIF89a", "image/gif"},
      {"bmp", "BM....", "image/bmp"},
      {"ico", "\0\0\1\0"s, "image/x-icon"},
      {"cur", "\0\0\2\0"s, "image/x-icon"},
      {"webp", "RIFF\x10\0\0\0WEBPVP8 "s, "image/webp"},

      {"wave", "RIFF\x10\0\0\0WAVEfmt "s, "audio/wave"},
      {"avi", "RIFF\x10\0\0\0" "AVI LIST"s, "video/avi"},
      {"riff of another kind", "RIFFabcdXXXX", text},
      {"aiff", "FORM\0\0\0\0AIFF"s, "audio/aiff"},
      {"mp3 with id3", "ID3\x04", "audio/mpeg"},
      {"ogg", "OggS\0\2"s, "application/ogg"},
      {"midi", "MThd\0\0\0\6\0\0"s, "audio/midi"},
      {"snd", ".snd\0\0\0\x18"s, "audio/basic"},
      {"webm", "\x1A\x45\xDF\xA3\x9F", "video/webm"},
      {"mp4", "\0\0\0\x18" "ftypisom\0\0\2\0" "isommp41"s, "video/mp4"},
      {"mp4 major brand", "\0\0\0\x0C" "ftypmp42"s, "video/mp4"},
      {"ftyp box longer than the body", "\0\0\0\x40" "ftypmp42"s, binary},

      {"gzip", "\x1F\x8B\x08\0"s, "application/x-gzip"},
      {"zip", "PK\3\4"s, "application/zip"},
      {"rar", "Rar!\x1A\x07\0"s, "application/x-rar-compressed"},
      {"rar5", "Rar!\x1A\x07\x01\0"s, "application/x-rar-compressed"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.note);
    EXPECT_EQ(sniffContentType(c.body), c.want);
  }
}

TEST(Sniff, HtmlTagBeyondTheWindowIsNotSeen) {
  // Leading blanks are skipped before a tag, but that does not stretch the window: its 512 bytes
  // are all blanks here, which is text.
  std::string body(600, ' ');
  body += "<html>";
  EXPECT_EQ(sniffContentType(body), text);
}

}  // namespace
