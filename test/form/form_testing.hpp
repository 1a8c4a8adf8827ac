#pragma once
// Helpers shared by the form tests: a private temporary folder, feeding a body to the reader,
// and a text picture of a form to compare.
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <sstream>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

#include "form/form.hpp"
#include "form/multipart_reader.hpp"
#include "os/build_rules.hpp"

namespace formtest {

// A folder of its own per test, so leftover temporary files are seen.
class TempDir {
 public:
  TempDir() {
    std::random_device random;
    for (int attempt = 0; attempt < 100 && path.empty(); ++attempt) {
      auto p = std::filesystem::temp_directory_path() / ("form-test-" + std::to_string(random()));
      std::error_code ec;
      if (std::filesystem::create_directory(p, ec)) path = p.string();
    }
  }
  ~TempDir() {
    std::error_code ec;
    if (!path.empty()) std::filesystem::remove_all(path, ec);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  std::size_t count() const {
    std::size_t n = 0;
    for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator(path)) ++n;
    return n;
  }

  std::string path;
};

inline std::string fileContent(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

inline std::string contentOf(const form::FilePart& p) {
  if (!p.inMemory()) return fileContent(p.tempPath);
  std::string s;
  for (const auto& c : p.memory) s += c;
  return s;
}

// Values and file parts in order, with where each part is held and its content.
inline std::string picture(const form::Form& f) {
  std::ostringstream o;
  for (const auto& [name, values] : f.values)
    for (const auto& v : values) o << "value [" << name << "] = [" << v << "]\n";
  for (const auto& [name, parts] : f.files)
    for (const auto& p : parts)
      o << "file [" << name << "] [" << p.filename << "] " << p.size
        << (p.inMemory() ? " memory [" : " temp [") << contentOf(p) << "]\n";
  return o.str();
}

struct Read {
  std::error_code ec;
  form::Form form;
};

// Feeds body in pieces of `piece` bytes, then finishes.
inline Read readBody(std::string_view body, std::size_t piece, const std::string& tempDir,
                     std::int64_t maxMemory = 1 << 20,
                     const os::BuildRules& rules = os::posixRules, std::string boundary = "B") {
  Read r;
  form::MultipartReader reader(std::move(boundary), maxMemory, tempDir, rules);
  for (std::size_t i = 0; i < body.size() && !r.ec; i += piece)
    r.ec = reader.feed(body.data() + i, std::min(piece, body.size() - i));
  if (!r.ec) r.ec = reader.finish();
  if (!r.ec) r.form = reader.take();
  return r;
}

struct Part {
  std::string headers;  // header lines, each with its CRLF
  std::string content;
};

// "--B" CRLF headers CRLF content CRLF ... "--B--" CRLF.
inline std::string makeBody(const std::vector<Part>& parts, std::string_view boundary = "B") {
  std::string b;
  for (const auto& p : parts) {
    b += "--";
    b += boundary;
    b += "\r\n" + p.headers + "\r\n" + p.content + "\r\n";
  }
  b += "--";
  b += boundary;
  b += "--\r\n";
  return b;
}

inline std::string fileHeaders(std::string_view name, std::string_view filename) {
  return "Content-Disposition: form-data; name=\"" + std::string(name) + "\"; filename=\"" +
         std::string(filename) + "\"\r\nContent-Type: application/octet-stream\r\n";
}

inline std::string valueHeaders(std::string_view name) {
  return "Content-Disposition: form-data; name=\"" + std::string(name) + "\"\r\n";
}

}  // namespace formtest
