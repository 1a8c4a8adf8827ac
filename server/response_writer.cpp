/*
 * Collects an answer in memory: header fields, a status and a body. The first writeHeader()
 * freezes a copy of the fields, and body writes trigger it with 200 if needed. The body is either
 * owned text or a view of static data, and a write after static data turns it into owned text.
 */
#include "server/response_writer.hpp"

#include <algorithm>

namespace server {

namespace {

bool isTokenChar(unsigned char c) {
  if (c >= '0' && c <= '9') return true;
  // Setting bit 0x20 folds upper case onto lower case: 'A' 0x41 becomes 0x61, while '@' 0x40
  // becomes 0x60, just below 'a'.
  if ((c | 0x20) >= 'a' && (c | 0x20) <= 'z') return true;
  switch (c) {
    case '!': case '#': case '$': case '%': case '&': case '\'': case '*': case '+':
    case '-': case '.': case '^': case '_': case '`': case '|': case '~':
      return true;
    default:
      return false;
  }
}

char lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c; }
char upper(char c) { return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 32) : c; }

bool sameName(std::string_view a, std::string_view b) {
  return a.size() == b.size() &&
         std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) { return lower(x) == lower(y); });
}

}  // namespace

std::string Header::canonicalName(std::string_view name) {
  // A name that is no token is left alone rather than half-rewritten.
  for (unsigned char c : name)
    if (!isTokenChar(c)) return std::string(name);
  std::string out(name);
  bool start = true;
  for (char& c : out) {
    c = start ? upper(c) : lower(c);
    // A letter after a hyphen is raised: "x-REQUEST-id" becomes "X-Request-Id".
    start = c == '-';
  }
  return out;
}

void Header::add(std::string_view name, std::string_view value) {
  fields_.emplace_back(canonicalName(name), std::string(value));
}

std::string_view Header::get(std::string_view name) const {
  const std::string key = canonicalName(name);
  for (const auto& [n, v] : fields_)
    if (sameName(n, key)) return v;
  return {};
}

bool Header::has(std::string_view name) const {
  const std::string key = canonicalName(name);
  return std::any_of(fields_.begin(), fields_.end(), [&](const auto& f) { return sameName(f.first, key); });
}

void ResponseWriter::writeHeader(int status) {
  if (status_ != 0) return;
  status_ = status;
  // A copy, so later changes through header() don't reach the answer.
  sent_ = header_;
}

std::size_t ResponseWriter::write(std::string_view data) {
  if (status_ == 0) writeHeader(200);
  if (!fixed_.empty()) {
    // Static bytes are copied in ahead of the new data to keep the order, then the view is
    // dropped, since bodyView() would prefer it over body_.
    body_.assign(fixed_);
    fixed_ = {};
  }
  body_.append(data);
  return data.size();
}

void ResponseWriter::finish() {
  if (status_ == 0) writeHeader(200);
}

void ResponseWriter::reset() {
  header_.clear();
  sent_.clear();
  status_ = 0;
  body_.clear();
  fixed_ = {};
}

void writeStatic(ResponseWriter& w, std::string_view data) {
  // An earlier write of zero bytes leaves both empty, so the data can still be held uncopied.
  if (!w.body_.empty() || !w.fixed_.empty()) {
    w.write(data);
    return;
  }
  if (w.status_ == 0) w.writeHeader(200);
  w.fixed_ = data;
}

}  // namespace server
