#pragma once
// What a handler writes: header fields, status, body. The body is held until the handler
// returns, then the server completes and sends the answer.
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace server {

// Header fields with canonical names ("content-type" is held as "Content-Type").
class Header {
 public:
  static std::string canonicalName(std::string_view name);
  // Adds a value; values already held under that name stay.
  void add(std::string_view name, std::string_view value);
  // The first value under name, or empty.
  std::string_view get(std::string_view name) const;
  bool has(std::string_view name) const;
  const std::vector<std::pair<std::string, std::string>>& fields() const { return fields_; }
  void clear() { fields_.clear(); }

 private:
  std::vector<std::pair<std::string, std::string>> fields_;
};

class ResponseWriter {
 public:
  Header& header() { return header_; }
  // Sets the status; fields added to header() after this are not sent. Later calls do nothing.
  void writeHeader(int status);
  // Appends to the body (setting status 200 first when none is set); gives the count written.
  std::size_t write(std::string_view data);

  // For the server, once the handler has returned.
  void finish();  // status 200 when none was set
  int status() const { return status_; }
  const Header& sentHeader() const { return sent_; }
  const std::string& body() const { return body_; }
  // Fixed bodies (the form page) are not copied: the server sends them from here.
  std::string_view bodyView() const { return fixed_.empty() ? std::string_view(body_) : fixed_; }
  void reset();

 private:
  Header header_;
  Header sent_;
  int status_ = 0;
  std::string body_;
  std::string_view fixed_;

  friend void writeStatic(ResponseWriter&, std::string_view);
};

// Writes a body that lives for the whole process without copying it, when it is the first
// body write; otherwise as write().
void writeStatic(ResponseWriter& w, std::string_view data);

}  // namespace server
