/*
 * Looks up header fields and reads a multipart body on demand for one request. Parsing marks the
 * body as started and keeps the form in the request, where it stays until reset() prepares the
 * object for reuse.
 */
#include "server/request.hpp"

#include "form/form_reading.hpp"
#include "os/build_rules.hpp"
#include "os/files.hpp"

namespace server {
namespace {

bool equalsIgnoringCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    unsigned char x = static_cast<unsigned char>(a[i]);
    unsigned char y = static_cast<unsigned char>(b[i]);
    // Folds ASCII letters only, so the locale has no say and other bytes must match exactly.
    if (x >= 'A' && x <= 'Z') x = static_cast<unsigned char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<unsigned char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

// A request without a body source reads as an empty body.
class NoBody final : public form::BodySource {
 public:
  boost::asio::awaitable<std::size_t> readSome(char*, std::size_t, std::error_code&) override {
    co_return 0;
  }
};

}  // namespace

std::string_view Request::header(std::string_view name) const {
  for (const auto& [n, v] : fields)
    if (equalsIgnoringCase(n, name)) return v;
  return {};
}

boost::asio::awaitable<std::error_code> Request::parseMultipartForm(std::int64_t maxMemory) {
  std::error_code ec;
  // Once a form is held, a further call succeeds at once, reading nothing and ignoring its
  // maxMemory.
  if (form_) co_return ec;
  // Set before the first await, so it holds even when the read fails.
  bodyRead = true;
  NoBody none;
  form::BodySource& source = body ? *body : none;
  const form::ReadSettings settings{maxMemory, os::tempDirectory(), &os::nativeRules};
  form_ = co_await form::readMultipartForm(source, header("Content-Type"), rawQuery, settings, ec);
  co_return ec;
}

void Request::reset() {
  method = {};
  target = {};
  path.clear();
  rawQuery = {};
  version = 11;
  fields.clear();
  body = nullptr;
  bodyRead = false;
  form_.reset();
}

}  // namespace server
