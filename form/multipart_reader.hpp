#pragma once
// A push parser for multipart/form-data bodies: feed it the body in pieces of any size.
#include <cstddef>
#include <cstdint>
#include <string>
#include <system_error>

#include "form/form.hpp"
#include "os/build_rules.hpp"

namespace form {

enum class FormError {
  malformed = 1,        // breaks the multipart structure
  truncated,            // ended before the closing boundary line
  valueLimit,           // plain values over their limit
  quotedPrintable,      // a decoding error
  tempFile,             // a temporary file that can't be created or written
  notMultipart,         // no multipart/form-data content type with a boundary
  badQuery,             // a malformed percent escape in the query
};
}  // namespace form
template <>
struct std::is_error_code_enum<form::FormError> : std::true_type {};
namespace form {
const std::error_category& formCategory();
inline std::error_code make_error_code(FormError e) { return {static_cast<int>(e), formCategory()}; }

class MultipartReader {
 public:
  MultipartReader(std::string boundary, std::int64_t maxMemory, std::string tempDir,
                  const os::BuildRules& rules);
  ~MultipartReader();  // removes temporary files of a form that was not taken
  MultipartReader(const MultipartReader&) = delete;
  MultipartReader& operator=(const MultipartReader&) = delete;

  // Feeds the next body bytes. After an error the reader is dead, its temporary files gone.
  std::error_code feed(const char* data, std::size_t n);
  // The body has ended: an error unless the closing boundary line was seen.
  std::error_code finish();
  // The form, after a finish() without error.
  Form take();

 private:
  struct Impl;
  Impl* impl_;
};

}  // namespace form
