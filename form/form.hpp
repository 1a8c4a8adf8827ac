#pragma once
// A read multipart form: per field, plain values and file parts in body order. The form owns
// the temporary files of its parts and removes them when it is destroyed.
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "os/error_text.hpp"
#include "os/files.hpp"

namespace form {

struct FilePart {
  std::string filename;                 // client file name, as received
  std::int64_t size = 0;                // content bytes
  std::vector<std::string> memory;      // content in chunks, when held in memory
  std::string tempPath;                 // non-empty when held in a temporary file
  bool inMemory() const { return tempPath.empty(); }
};

class Form {
 public:
  Form() = default;
  Form(Form&&) = default;
  Form& operator=(Form&&) = default;
  ~Form();  // removes every temporary file

  std::map<std::string, std::vector<std::string>, std::less<>> values;
  std::map<std::string, std::vector<FilePart>, std::less<>> files;

  // The file parts of one field, compared byte for byte; empty when absent.
  const std::vector<FilePart>& filesOf(std::string_view field) const;
};

// A readable view of one part's content, from its first byte.
class ContentStream {
 public:
  ContentStream() = default;
  explicit ContentStream(const FilePart& mem) : mem_(&mem) {}
  explicit ContentStream(os::File f) : file_(std::move(f)) {}

  // Copies the rest of the content into `to`; gives the count copied. A stream with neither
  // memory nor file fails at once with "invalid argument".
  std::int64_t copyTo(os::File& to, std::error_code& ec);
  void release() { file_.close(); mem_ = nullptr; }

 private:
  const FilePart* mem_ = nullptr;
  std::size_t chunk_ = 0;
  os::File file_;
};

// Opens a part's content. When its temporary file can't be opened, gives the error as
// "open <path>: <text>" and a stream that yields no bytes.
ContentStream openContent(const FilePart& part, os::PathError& error);

}  // namespace form
