/*
 * Guesses a content type from the first bytes of a body by trying groups of rules in a fixed
 * order, where the first hit wins: HTML tags, XML, PDF, the signature table, MP4, archives, and
 * last a scan for binary bytes. Only the HTML and XML rules skip leading whitespace; the others
 * compare from byte 0. No state is kept, and the returned views point at string literals, so they
 * outlive the body.
 */
#include "server/sniff.hpp"

#include <array>
#include <cstdint>

#include "limits.hpp"

namespace server {

namespace {

using namespace std::string_view_literals;

constexpr std::string_view textPlain = "text/plain; charset=utf-8";

bool isWhitespace(unsigned char c) { return c == 0x09 || c == 0x0A || c == 0x0C || c == 0x0D || c == 0x20; }

// Tab, LF, FF, CR and ESC (0x1B) are left out and count as text, and so does every byte from 0x20
// up, which lets UTF-8 text pass.
bool isBinaryByte(unsigned char c) {
  return c <= 0x08 || c == 0x0B || (c >= 0x0E && c <= 0x1A) || (c >= 0x1C && c <= 0x1F);
}

// Letters compare without case, every other byte exactly.
bool startsWithNoCase(std::string_view data, std::string_view pattern) {
  if (data.size() < pattern.size()) return false;
  for (std::size_t i = 0; i < pattern.size(); ++i) {
    unsigned char d = static_cast<unsigned char>(data[i]), p = static_cast<unsigned char>(pattern[i]);
    // Clearing bit 0x20 turns "h" (0x68) into "H" (0x48). This is done for capitals in the pattern
    // only, so a tag written in lower case in the table would match exactly and no longer without
    // case.
    bool letter = (p >= 'A' && p <= 'Z');
    if (letter ? (d & 0xDF) != p : d != p) return false;
  }
  return true;
}

// "?" in a pattern stands for any byte.
bool matches(std::string_view data, std::string_view pattern) {
  if (data.size() < pattern.size()) return false;
  for (std::size_t i = 0; i < pattern.size(); ++i)
    if (pattern[i] != '?' && data[i] != pattern[i]) return false;
  return true;
}

// The tables write patterns with the sv suffix because it keeps the literal's full length. Taken
// from a plain char pointer, a pattern that starts with a zero byte would be empty and match every
// body.
struct Signature {
  std::string_view pattern;
  std::string_view type;
};

// Opening tags that make a document HTML when a space or ">" follows them.
constexpr std::array htmlTags = {
    "<!DOCTYPE HTML"sv, "<HTML"sv, "<HEAD"sv, "<SCRIPT"sv, "<IFRAME"sv, "<H1"sv, "<DIV"sv, "<FONT"sv,
    "<TABLE"sv,         "<A"sv,    "<STYLE"sv, "<TITLE"sv, "<B"sv,      "<BODY"sv, "<BR"sv, "<P"sv,
    "<!--"sv,
};

// Checked in this order after the markup rules; none of these patterns contains a literal "?".
constexpr std::array signatures = {
    Signature{"%!PS-Adobe-"sv, "application/postscript"sv},
    Signature{"\xFE\xFF"sv, "text/plain; charset=utf-16be"sv},
    Signature{"\xFF\xFE"sv, "text/plain; charset=utf-16le"sv},
    Signature{"\xEF\xBB\xBF"sv, textPlain},
    // Images.
    Signature{"\x00\x00\x01\x00"sv, "image/x-icon"sv},
    Signature{"\x00\x00\x02\x00"sv, "image/x-icon"sv},
    Signature{"BM"sv, "image/bmp"sv},
    Signature{"GIF87a"sv, "image/gif"sv},
    Signature{"GIF89a"sv, "image/gif"sv},
    Signature{"RIFF????WEBPVP"sv, "image/webp"sv},
    Signature{"\x89PNG\r\n\x1A\n"sv, "image/png"sv},
    Signature{"\xFF\xD8\xFF"sv, "image/jpeg"sv},
    // Audio and video.
    Signature{"FORM????AIFF"sv, "audio/aiff"sv},
    Signature{"ID3"sv, "audio/mpeg"sv},
    Signature{"OggS\x00"sv, "application/ogg"sv},
    Signature{"MThd\x00\x00\x00\x06"sv, "audio/midi"sv},
    Signature{"RIFF????AVI "sv, "video/avi"sv},
    Signature{"RIFF????WAVE"sv, "audio/wave"sv},
    Signature{".snd"sv, "audio/basic"sv},
    Signature{"\x1A\x45\xDF\xA3"sv, "video/webm"sv},
};

constexpr std::array archives = {
    Signature{"\x1F\x8B\x08"sv, "application/x-gzip"sv},
    Signature{"PK\x03\x04"sv, "application/zip"sv},
    Signature{"Rar!\x1A\x07\x00"sv, "application/x-rar-compressed"sv},
    Signature{"Rar!\x1A\x07\x01\x00"sv, "application/x-rar-compressed"sv},
};

// An ISO media file: an "ftyp" box whose major or a compatible brand starts with "mp4".
bool isMp4(std::string_view d) {
  // The smallest useful box has 4 bytes of size, 4 of type and 4 of major brand.
  if (d.size() < 12) return false;
  std::uint32_t boxSize = 0;
  // Big-endian: 00 00 00 18 gives 24. The cast stops bytes from 0x80 up from being sign-extended
  // over the higher bits.
  for (int i = 0; i < 4; ++i) boxSize = boxSize << 8 | static_cast<unsigned char>(d[i]);
  // The whole box has to lie within the sniffed bytes, which also keeps the brand loop inside the
  // view.
  if (d.size() < boxSize || boxSize % 4 != 0 || d.substr(4, 4) != "ftyp") return false;
  // A box of 24 bytes has its major brand at 8 and compatible brands at 16 and 20.
  for (std::size_t at = 8; at < boxSize; at += 4) {
    if (at == 12) continue;  // minor version
    if (d.substr(at, 3) == "mp4") return true;
  }
  return false;
}

}  // namespace

std::string_view sniffContentType(std::string_view body) {
  const std::string_view d = body.substr(0, limits::sniffLength);

  std::size_t skip = 0;
  while (skip < d.size() && isWhitespace(static_cast<unsigned char>(d[skip]))) ++skip;
  const std::string_view markup = d.substr(skip);
  for (std::string_view tag : htmlTags) {
    // The size test guards the read of the byte after the tag. That byte also keeps short tags
    // apart from longer ones: "<BODY>" doesn't match "<B", as "O" follows.
    if (startsWithNoCase(markup, tag) && markup.size() > tag.size() &&
        (markup[tag.size()] == ' ' || markup[tag.size()] == '>'))
      return "text/html; charset=utf-8";
  }
  if (markup.starts_with("<?xml")) return "text/xml; charset=utf-8";
  if (d.starts_with("%PDF-")) return "application/pdf";

  for (const Signature& s : signatures)
    if (matches(d, s.pattern)) return s.type;
  if (isMp4(d)) return "video/mp4";
  for (const Signature& s : archives)
    if (matches(d, s.pattern)) return s.type;

  for (unsigned char c : d)
    if (isBinaryByte(c)) return "application/octet-stream";
  // An empty body gets here too, since no pattern fits it and there is no byte to reject.
  return textPlain;
}

}  // namespace server
