#include "form/form_reading.hpp"

#include "form/media_type.hpp"
#include "form/multipart_reader.hpp"
#include "limits.hpp"

namespace form {
namespace {

bool isHex(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

// Every "%" of the query's names and values starts two hex digits. Neither "&" nor "=" is a
// hex digit, so one pass over the whole query checks each pair as well.
bool queryWellFormed(std::string_view q) {
  for (std::size_t i = 0; i < q.size(); ++i) {
    if (q[i] != '%') continue;
    if (i + 2 >= q.size() || !isHex(q[i + 1]) || !isHex(q[i + 2])) return false;
    i += 2;
  }
  return true;
}

}  // namespace

boost::asio::awaitable<std::unique_ptr<Form>> readMultipartForm(
    BodySource& body, std::string_view contentType, std::string_view rawQuery,
    const ReadSettings& settings, std::error_code& ec) {
  const os::BuildRules& rules = settings.rules ? *settings.rules : os::nativeRules;
  MediaType type;
  const std::string* boundary = nullptr;
  if (!parseMediaType(contentType, rules, type) || type.type != "multipart/form-data" ||
      !(boundary = type.find("boundary")) || boundary->empty()) {
    ec = FormError::notMultipart;
    co_return nullptr;
  }
  if (!queryWellFormed(rawQuery)) {
    ec = FormError::badQuery;
    co_return nullptr;
  }

  MultipartReader reader(*boundary, settings.maxMemory, settings.tempDir, rules);
  auto buf = std::make_unique_for_overwrite<char[]>(limits::ioBufferSize);
  for (;;) {
    std::error_code readError;
    std::size_t n = co_await body.readSome(buf.get(), limits::ioBufferSize, readError);
    if (readError) {
      ec = FormError::truncated;
      co_return nullptr;  // the reader removes its temporary files
    }
    if (n == 0) break;
    if (std::error_code e = reader.feed(buf.get(), n)) {
      ec = e;
      co_return nullptr;
    }
  }
  if (std::error_code e = reader.finish()) {
    ec = e;
    co_return nullptr;
  }
  ec.clear();
  co_return std::make_unique<Form>(reader.take());
}

}  // namespace form
