/*
 * Splits a header value into a lower-case type and its parameters, in two passes. The first checks
 * the grammar and collects the parameters as written; the second folds extended and numbered names
 * into their plain name. Between the passes the extended entries only point into the raw map,
 * which must therefore stay unchanged until the end. The build rules decide how quoted backslashes
 * and invalid UTF-8 are read and what a broken extended value does to the plain one.
 */
#include "form/media_type.hpp"

#include <array>
#include <charconv>
#include <cstdint>

namespace form {
namespace {

// Built at compile time: all visible ASCII is switched on, then the separators are switched off.
// Blanks, controls and bytes from 0x7f up stay false. Callers must index with an unsigned char,
// since a negative char would fall outside.
constexpr std::array<bool, 256> tokenTable = [] {
  std::array<bool, 256> t{};
  for (int c = 0x21; c < 0x7f; ++c) t[c] = true;
  for (unsigned char c : std::string_view("()<>@,;:\\\"/[]?=")) t[c] = false;
  return t;
}();

bool isBlank(char c) { return c == ' ' || c == '\t'; }

char lowerAscii(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + ('a' - 'A')) : c; }

std::string lower(std::string_view s) {
  std::string r(s);
  for (char& c : r) c = lowerAscii(c);
  return r;
}

bool iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (lowerAscii(a[i]) != lowerAscii(b[i])) return false;
  return true;
}

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Returns i itself when no token starts there; parseMediaType tests e == i to refuse an empty name
// or value.
std::size_t tokenEnd(std::string_view s, std::size_t i) {
  while (i < s.size() && tokenTable[static_cast<unsigned char>(s[i])]) ++i;
  return i;
}

std::size_t skipBlanks(std::string_view s, std::size_t i) {
  while (i < s.size() && isBlank(s[i])) ++i;
  return i;
}

// Length of the well-formed UTF-8 sequence at s[i] (no overlong forms, no surrogates, at
// most U+10FFFF), or 0.
std::size_t utf8Length(std::string_view s, std::size_t i) {
  auto at = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
  unsigned char c = at(i);
  if (c < 0x80) return 1;
  std::size_t n;
  // These bounds apply to the second byte only, and the lead byte narrows them. ED A0 80 would be
  // the surrogate U+D800, so after ED the second byte may go no higher than 9F; after E0 it starts
  // at A0 to shut out overlong forms.
  unsigned char lo = 0x80, hi = 0xbf;
  if (c >= 0xc2 && c <= 0xdf) {
    n = 2;
  } else if (c >= 0xe0 && c <= 0xef) {
    n = 3;
    if (c == 0xe0) lo = 0xa0;
    if (c == 0xed) hi = 0x9f;
  } else if (c >= 0xf0 && c <= 0xf4) {
    n = 4;
    if (c == 0xf0) lo = 0x90;
    if (c == 0xf4) hi = 0x8f;
  } else {
    return 0;
  }
  // Must come before the reads below, which would otherwise run past the end on a cut-off
  // sequence.
  if (i + n > s.size()) return 0;
  if (at(i + 1) < lo || at(i + 1) > hi) return 0;
  for (std::size_t k = 2; k < n; ++k)
    if (at(i + k) < 0x80 || at(i + k) > 0xbf) return 0;
  return n;
}

std::string replaceInvalidUtf8(std::string_view s) {
  std::string r;
  r.reserve(s.size());
  // A bad byte is replaced alone and the scan resumes at the next one, so a cut-off E4 B8 becomes
  // two replacement characters.
  for (std::size_t i = 0; i < s.size();) {
    std::size_t n = utf8Length(s, i);
    if (n == 0) {
      r += "\xEF\xBF\xBD";
      ++i;
    } else {
      r.append(s, i, n);
      i += n;
    }
  }
  return r;
}

// s[i] is the opening quote; on success i is past the closing one.
bool readQuoted(std::string_view s, std::size_t& i, const os::BuildRules& rules,
                std::string& out) {
  std::string raw;
  for (++i; i < s.size(); ++i) {
    unsigned char c = s[i];
    if (c == '\r' || c == '\n') return false;
    if (c == '"') {
      ++i;
      out = rules.quotedValueReplacesInvalidUtf8 ? replaceInvalidUtf8(raw) : std::move(raw);
      return true;
    }
    // A separator such as a quote or a second backslash is unescaped under either rule: \" gives a
    // plain quote and does not end the value. A backslash as the very last byte is kept, but the
    // text then fails as unterminated.
    if (c == '\\' && i + 1 < s.size()) {
      unsigned char next = s[i + 1];
      // The POSIX reading keeps "\" before a token byte, so C:\dir\a.txt survives unescaped.
      if (rules.quotedBackslashAlwaysEscapes || !tokenTable[next]) {
        if (next == '\r' || next == '\n') return false;
        raw += static_cast<char>(next);
        ++i;
        continue;
      }
    }
    raw += static_cast<char>(c);
  }
  return false;
}

// Appends to out, so resolveExtended can join several sections. "%41" gives 4 * 16 + 1 = 65, "A";
// a "%" with fewer than two characters after it fails.
bool percentDecode(std::string_view s, std::string& out) {
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '%') {
      out += s[i];
      continue;
    }
    if (i + 2 >= s.size()) return false;
    int h = hexValue(s[i + 1]), l = hexValue(s[i + 2]);
    if (h < 0 || l < 0) return false;
    out += static_cast<char>(h * 16 + l);
    i += 2;
  }
  return true;
}

// charset'language'percent-encoded-text; only UTF-8 and US-ASCII are taken.
bool decodeExtended(std::string_view s, std::string& out) {
  // In utf-8''%E4%B8%AD.txt the quotes are at 5 and 6, so the text starts at 7. Whatever stands
  // between the quotes is skipped.
  std::size_t a = s.find('\'');
  if (a == std::string_view::npos) return false;
  std::size_t b = s.find('\'', a + 1);
  if (b == std::string_view::npos) return false;
  std::string_view charset = s.substr(0, a);
  if (!iequals(charset, "utf-8") && !iequals(charset, "us-ascii")) return false;
  return percentDecode(s.substr(b + 1), out);
}

// A continuation number: decimal digits without a leading zero.
bool sectionNumber(std::string_view s, unsigned& n) {
  // Refusing "01" keeps name*1 and name*01 from naming the same section.
  if (s.empty() || (s.size() > 1 && s[0] == '0')) return false;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), n);
  return ec == std::errc{} && p == s.data() + s.size();
}

// The pointers refer to values in parseMediaType's raw map and own nothing.
struct Extended {
  const std::string* whole = nullptr;  // name*
  struct Section {
    const std::string* value;
    bool encoded;
  };
  std::map<unsigned, Section> sections;  // name*N and name*N*
};

enum class Resolved { absent, valid, invalid };

// Joins name*, or name*0, name*1, ... up to the first missing number, into one value.
Resolved resolveExtended(const Extended& e, std::string& out) {
  // name* wins outright; numbered sections beside it are not looked at.
  if (e.whole) return decodeExtended(*e.whole, out) ? Resolved::valid : Resolved::invalid;
  // Sections 0, 1 and 3 give the join of 0 and 1. Without section 0 the result is absent, whatever
  // else was sent. Only section 0 carries the charset prefix; later encoded ones are bare percent
  // text.
  for (unsigned k = 0;; ++k) {
    auto it = e.sections.find(k);
    if (it == e.sections.end()) return k > 0 ? Resolved::valid : Resolved::absent;
    const auto& [value, encoded] = it->second;
    if (!encoded) {
      out += *value;
    } else if (!(k == 0 ? decodeExtended(*value, out) : percentDecode(*value, out))) {
      return Resolved::invalid;
    }
  }
}

}  // namespace

const std::string* MediaType::find(std::string_view name) const {
  auto it = params.find(name);
  return it == params.end() ? nullptr : &it->second;
}

bool isTokenChar(unsigned char c) { return tokenTable[c]; }

bool parseMediaType(std::string_view s, const os::BuildRules& rules, MediaType& out) {
  out = MediaType{};
  std::size_t i = skipBlanks(s, 0);
  std::size_t e = tokenEnd(s, i);
  if (e == i) return false;
  out.type = lower(s.substr(i, e - i));
  i = e;
  if (i < s.size() && s[i] == '/') {
    e = tokenEnd(s, ++i);
    if (e == i) return false;
    out.type += '/';
    out.type += lower(s.substr(i, e - i));
    i = e;
  }

  std::map<std::string, std::string, std::less<>> raw;
  for (;;) {
    i = skipBlanks(s, i);
    if (i == s.size()) break;
    if (s[i] != ';') return false;
    i = skipBlanks(s, i + 1);
    if (i == s.size()) break;  // a trailing ";"
    e = tokenEnd(s, i);
    if (e == i) return false;
    std::string name = lower(s.substr(i, e - i));
    i = skipBlanks(s, e);
    if (i == s.size() || s[i] != '=') return false;
    i = skipBlanks(s, i + 1);
    std::string value;
    if (i < s.size() && s[i] == '"') {
      if (!readQuoted(s, i, rules, value)) return false;
    } else {
      e = tokenEnd(s, i);
      if (e == i) return false;
      value = s.substr(i, e - i);
      i = e;
    }
    // Names are already in lower case, so "Name=a; name=b" counts as a duplicate and fails the
    // whole parse.
    if (!raw.emplace(std::move(name), std::move(value)).second) return false;
  }

  std::map<std::string, Extended, std::less<>> extended;
  for (const auto& [name, value] : raw) {
    std::size_t star = name.find('*');
    // A name without a star, or one that starts with it, has no base name to fold into and is kept
    // as it is.
    if (star == std::string::npos || star == 0) {
      out.params[name] = value;
      continue;
    }
    std::string_view rest = std::string_view(name).substr(star + 1);
    if (rest.empty()) {
      extended[name.substr(0, star)].whole = &value;
      continue;
    }
    // For "filename*0*" rest is "0*": the final star marks percent encoding, and what remains is
    // section number 0.
    bool encoded = rest.back() == '*';
    if (encoded) rest.remove_suffix(1);
    unsigned n;
    if (!sectionNumber(rest, n)) {
      out.params[name] = value;  // not an extension we know; kept under its own name
      continue;
    }
    extended[name.substr(0, star)].sections[n] = {&value, encoded};
  }
  // Runs after the plain parameters are stored, so a valid extended value replaces the plain one:
  // filename=a; filename*=utf-8''b yields b.
  for (const auto& [name, e] : extended) {
    std::string value;
    switch (resolveExtended(e, value)) {
      case Resolved::valid:
        out.params[name] = std::move(value);
        break;
      case Resolved::invalid:
        // Clearing also creates the parameter when no plain one was given. MultipartReader treats
        // an empty filename like a missing one, so such a part is read as a plain value; without
        // this rule a plain filename stays in force.
        if (rules.invalidExtendedNameClears) out.params[name].clear();
        break;
      case Resolved::absent:
        break;
    }
  }
  return true;
}

}  // namespace form
