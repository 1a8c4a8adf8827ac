// A body built from known parts reads back to exactly those parts, each held where the budget
// says, whatever the piece sizes: plain values, file parts, extended (RFC 2231) and quoted file
// names, quoted-printable content, a preamble and an epilogue.
#include <fuzzer/FuzzedDataProvider.h>

#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <tuple>
#include <vector>

#include "fuzz/multipart_common.hpp"

namespace {

constexpr char hex[] = "0123456789ABCDEF";

struct Built {
  std::string body;
  std::map<std::string, std::vector<std::string>> values;
  std::map<std::string, std::vector<std::tuple<std::string, bool, std::string>>> files;
};

std::string quote(const std::string& s) {
  std::string q = "\"";
  for (char c : s) {
    if (c == '"' || c == '\\') q += '\\';
    q += c;
  }
  return q + "\"";
}

std::string extended(const std::string& s) {
  std::string e = "utf-8''";
  for (unsigned char c : s) {
    e += '%';
    e += hex[c >> 4];
    e += hex[c & 15];
  }
  return e;
}

std::string qpEncode(const std::string& raw) {
  std::string e;
  for (std::size_t i = 0; i < raw.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(raw[i]);
    if (c >= 0x21 && c <= 0x7e && c != '=') {
      e += static_cast<char>(c);
    } else {
      e += '=';
      e += hex[c >> 4];
      e += hex[c & 15];
    }
    if (i % 37 == 36) e += "=\r\n";
  }
  return e;
}

// A header value can't hold a line break; the Windows reading turns bytes that are not UTF-8
// into U+FFFD, so there the names stay ASCII.
std::string headerSafe(std::string s, bool ascii) {
  for (char& c : s) {
    if (ascii) c = static_cast<char>(c & 0x7f);
    if (c == '\r' || c == '\n') c = '_';
  }
  return s;
}

// Whether `delim` first occurs at the end of text + delim.
bool onlyAtEnd(const std::string& text, const std::string& delim) {
  return (text + delim).find(delim) == text.size();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  FuzzedDataProvider in(data, size);
  const bool windows = in.ConsumeBool();
  const os::BuildRules& rules = windows ? os::windowsRules : os::posixRules;
  const std::int64_t budget = in.ConsumeIntegralInRange<std::int64_t>(0, 400);
  std::string boundary = headerSafe(in.ConsumeRandomLengthString(20), false);
  if (boundary.empty()) boundary = "B";
  const std::string delim = "\r\n--" + boundary;

  Built b;
  std::string preamble = in.ConsumeRandomLengthString(16);
  if (!preamble.empty()) {
    // The first line may be the delimiter, at the very start or after any LF.
    if (!onlyAtEnd("\n" + preamble + "\r", "\n--" + boundary)) return 0;
    b.body += preamble + "\r\n";
  }
  std::int64_t remaining = budget;
  const int parts = in.ConsumeIntegralInRange(0, 6);
  for (int i = 0; i < parts; ++i) {
    std::string name = headerSafe(in.ConsumeRandomLengthString(10), windows);
    std::string filename = in.ConsumeRandomLengthString(10);
    const bool ext = in.ConsumeBool(), qp = in.ConsumeBool(), typed = in.ConsumeBool();
    std::string content = in.ConsumeRandomLengthString(300);
    if (in.ConsumeBool()) {  // a larger part, past the budget
      std::size_t times = in.ConsumeIntegralInRange<std::size_t>(1, 4);
      std::string unit = content.empty() ? std::string("x") : content;
      content.clear();
      for (std::size_t k = 0; k < times; ++k) content += unit;
    }
    if (!ext) filename = headerSafe(filename, windows);

    std::string headers = "Content-Disposition: form-data; name=" + quote(name);
    if (ext) {
      if (in.ConsumeBool()) headers += "; filename=\"decoy.txt\"";
      headers += "; filename*=" + extended(filename);
    } else if (!filename.empty() || in.ConsumeBool()) {
      headers += "; filename=" + quote(filename);
    }
    headers += "\r\n";
    if (typed) headers += "Content-Type: application/octet-stream\r\n";
    if (qp) headers += "Content-Transfer-Encoding: quoted-printable\r\n";
    std::string sent = qp ? qpEncode(content) : content;
    if (!onlyAtEnd(sent, delim)) return 0;
    b.body += "--" + boundary + "\r\n" + headers + "\r\n" + sent + "\r\n";

    if (name.empty()) continue;  // no field name: skipped
    if (filename.empty()) {
      b.values[name].push_back(content);
      continue;
    }
    const auto n = static_cast<std::int64_t>(content.size());
    const bool inMemory = n <= remaining;
    if (inMemory) remaining -= n;
    b.files[name].emplace_back(filename, inMemory, content);
  }
  b.body += "--" + boundary + "--\r\n" + in.ConsumeRandomLengthString(16);

  std::string expected;
  for (const auto& [name, values] : b.values)
    for (const auto& v : values)
      expected += "value " + std::to_string(name.size()) + ":" + name + " " + std::to_string(v.size()) + ":" + v + "\n";
  for (const auto& [name, parts] : b.files)
    for (const auto& [filename, inMemory, c] : parts)
      expected += "file " + std::to_string(name.size()) + ":" + name + " " + std::to_string(filename.size()) + ":" +
                  filename + (inMemory ? " memory " : " temp ") + std::to_string(c.size()) + ":" + c + "\n";

  // Whole, and three sizes the input picks: one up to the delimiter's length, one small, one
  // large. Over a run every size meets every body shape.
  const std::vector<std::size_t> sizes{
      in.ConsumeIntegralInRange<std::size_t>(1, delim.size() + 3),
      in.ConsumeIntegralInRange<std::size_t>(1, 64), in.ConsumeIntegralInRange<std::size_t>(65, 4096),
      b.body.size()};
  for (std::size_t n : sizes) {
    fuzz::Parsed r = fuzz::parse(b.body, {n}, boundary, budget, rules);
    if (r.ec || r.picture != expected) {
      std::fprintf(stderr, "%s rules, budget %lld, pieces of %zu, boundary \"%s\": %s\nbody:\n%s\nexpected:\n%s\ngot:\n%s\n",
                   windows ? "Windows" : "POSIX", static_cast<long long>(budget), n,
                   fuzz::escaped(boundary).c_str(), r.ec ? r.ec.message().c_str() : "read",
                   fuzz::escaped(b.body).c_str(), fuzz::escaped(expected).c_str(),
                   fuzz::escaped(r.picture).c_str());
    }
    FUZZ_REQUIRE(!r.ec);
    FUZZ_REQUIRE(r.picture == expected);
  }
  return 0;
}
