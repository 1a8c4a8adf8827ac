/*
 * Receives the parser's callbacks and stores the head as one run of text with offsets, while body
 * bytes go to a buffer the caller lends. The constructor empties the storage, the request line is
 * appended first and the fields follow. Plain and chunked bodies share take(), so both stop the
 * same way when the buffer is full.
 */
#include "server/request_parser.hpp"

#include <algorithm>
#include <cstring>
#include <limits>

#include <boost/beast/http/error.hpp>

namespace server {

namespace http = boost::beast::http;

RequestParser::RequestParser(Storage& storage) : storage_(storage) {
  storage_.text.clear();
  storage_.fields.clear();
}

// Builds the views from offsets on each call, because text may move while the head grows. The
// index isn't checked.
std::pair<std::string_view, std::string_view> RequestParser::field(std::size_t i) const {
  const Storage::Field& f = storage_.fields[i];
  const char* text = storage_.text.data();
  return {{text + f.name, f.nameSize}, {text + f.value, f.valueSize}};
}

void RequestParser::on_request_impl(verb_t, string_view methodText, string_view target,
                                    int version, error_code&) {
  // Method and target must come first: the accessors assume the method starts at 0 and the target
  // right after it.
  storage_.text.append(methodText.data(), methodText.size());
  storage_.text.append(target.data(), target.size());
  methodSize_ = methodText.size();
  targetSize_ = target.size();
  version_ = version;
}

void RequestParser::on_response_impl(int, string_view, int, error_code& ec) {
  ec = http::error::bad_version;  // never called for requests
}

void RequestParser::on_field_impl(field_t name, string_view nameText, string_view value,
                                  error_code& ec) {
  // Trailer fields of a chunked body are dropped: the head is in the handler's hands by then,
  // and growing the storage would move it.
  if (is_header_done()) return;
  std::string& text = storage_.text;
  // Offsets are 32 bits; the connection's limit on the head keeps far below.
  if (nameText.size() + value.size() > std::numeric_limits<std::uint32_t>::max() - text.size()) {
    ec = http::error::header_limit;
    return;
  }
  // For "GET /a" and "Host: x", text is "GET/a" before this field, so the name gets offset 5, size
  // 4 and the value offset 9, size 1.
  Storage::Field f;
  f.name = static_cast<std::uint32_t>(text.size());
  f.nameSize = static_cast<std::uint32_t>(nameText.size());
  text.append(nameText.data(), nameText.size());
  f.value = static_cast<std::uint32_t>(text.size());
  f.valueSize = static_cast<std::uint32_t>(value.size());
  text.append(value.data(), value.size());
  storage_.fields.push_back(f);
  if (name == field_t::host) ++hosts_;
}

void RequestParser::on_header_impl(error_code&) {}

void RequestParser::on_body_init_impl(const boost::optional<std::uint64_t>&, error_code&) {}

std::size_t RequestParser::on_body_impl(string_view body, error_code& ec) { return take(body, ec); }

void RequestParser::on_chunk_header_impl(std::uint64_t, string_view, error_code&) {}

std::size_t RequestParser::on_chunk_body_impl(std::uint64_t, string_view body, error_code& ec) {
  return take(body, ec);
}

void RequestParser::on_finish_impl(error_code&) {}

// With room for 4 and 10 bytes offered, copies 4, sets need_buffer and returns 4. An exact fit is
// no error; the next byte offered is.
std::size_t RequestParser::take(string_view body, error_code& ec) {
  const std::size_t n = std::min(room_, body.size());
  // Without a buffer out_ is null, so memcpy must not run.
  if (n > 0) {
    std::memcpy(out_, body.data(), n);
    out_ += n;
    room_ -= n;
  }
  if (n < body.size()) ec = http::error::need_buffer;
  return n;
}

}  // namespace server
