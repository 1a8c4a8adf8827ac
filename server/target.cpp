/*
 * Splits a request target, decodes it and brings its path to one canonical form, all by text
 * operations without touching the file system. splitTarget cuts while escapes are still in place,
 * so an escaped "?" (%3F) stays in the path; percentDecode then yields the bytes cleanPath works
 * on, and redirectLocation escapes a clean path again and puts the raw query back. The views in a
 * Target point into the caller's text, which must outlive them.
 */
#include "server/target.hpp"

#include <vector>

namespace server {

namespace {

bool isAlpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool isDigit(char c) { return c >= '0' && c <= '9'; }

// Length of "scheme://" at the start of s, or 0 when s doesn't begin with one.
std::size_t schemePrefix(std::string_view s) {
  if (s.empty() || !isAlpha(s[0])) return 0;
  std::size_t i = 1;
  while (i < s.size() && (isAlpha(s[i]) || isDigit(s[i]) || s[i] == '+' || s[i] == '-' || s[i] == '.')) ++i;
  return s.substr(i).starts_with("://") ? i + 3 : 0;
}

int hexValue(char c) {
  if (isDigit(c)) return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// RFC 3986 pchar plus "/": the bytes a path may hold unescaped.
bool isPathChar(unsigned char c) {
  if (isAlpha(static_cast<char>(c)) || isDigit(static_cast<char>(c))) return true;
  switch (c) {
    case '-': case '.': case '_': case '~':                                 // unreserved
    case '!': case '$': case '&': case '\'': case '(': case ')': case '*':  // sub-delims
    case '+': case ',': case ';': case '=':
    case ':': case '@': case '/':
      return true;
    default:
      return false;
  }
}

}  // namespace

Target splitTarget(std::string_view target) {
  std::string_view rest = target;
  if (std::size_t prefix = schemePrefix(target)) {
    // The authority runs up to the path or the query, whichever comes first.
    rest = target.substr(prefix);
    std::size_t end = rest.find_first_of("/?");
    rest = end == std::string_view::npos ? std::string_view() : rest.substr(end);
  }
  Target t;
  std::size_t q = rest.find('?');
  if (q == std::string_view::npos) {
    t.rawPath = rest;
  } else {
    t.rawPath = rest.substr(0, q);
    t.rawQuery = rest.substr(q + 1);
    // Kept apart from rawQuery because "/a?" has a query that is empty; redirectLocation then
    // still writes the "?".
    t.hasQuery = true;
  }
  return t;
}

std::optional<std::string> percentDecode(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '%') {
      out.push_back(s[i]);
      continue;
    }
    // Both digits must exist: "%4" has size 2 and fails here, while "%41" passes and gives 4 * 16
    // + 1 = 65, "A".
    if (i + 2 >= s.size()) return std::nullopt;
    int hi = hexValue(s[i + 1]), lo = hexValue(s[i + 2]);
    if (hi < 0 || lo < 0) return std::nullopt;
    out.push_back(static_cast<char>(hi * 16 + lo));
    // The loop's own step skips the third byte. Decoded bytes aren't looked at again, so "%2541"
    // becomes "%41" and not "A".
    i += 2;
  }
  return out;
}

std::string cleanPath(std::string_view path) {
  if (path.empty()) return "/";
  std::vector<std::string_view> segments;
  std::size_t pos = 0;
  // The last segment sets slash to the size, so pos ends one past it and stops the loop.
  while (pos <= path.size()) {
    std::size_t slash = path.find('/', pos);
    if (slash == std::string_view::npos) slash = path.size();
    std::string_view seg = path.substr(pos, slash - pos);
    if (seg == "..") {
      if (!segments.empty()) segments.pop_back();
    } else if (!seg.empty() && seg != ".") {
      segments.push_back(seg);
    }
    pos = slash + 1;
  }
  std::string out;
  out.reserve(path.size() + 1);
  for (std::string_view seg : segments) {
    out.push_back('/');
    out.append(seg);
  }
  // "/a/.." leaves no segment and becomes "/"; "/a/b/../" keeps its ending and becomes "/a/".
  if (out.empty() || path.back() == '/') out.push_back('/');
  return out;
}

std::string redirectLocation(std::string_view cleanPath, const Target& t) {
  static constexpr char hex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(cleanPath.size() + t.rawQuery.size() + 1);
  for (unsigned char c : cleanPath) {
    if (isPathChar(c)) {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back('%');
      // c is unsigned, so both indexes stay within 0 to 15. A "%" in the path becomes "%25" and a
      // "?" becomes "%3F", which keeps them from being read as an escape or a query.
      out.push_back(hex[c >> 4]);
      out.push_back(hex[c & 0xF]);
    }
  }
  if (t.hasQuery) {
    out.push_back('?');
    out.append(t.rawQuery);
  }
  return out;
}

}  // namespace server
