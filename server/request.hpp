#pragma once
// One request as the handlers see it. Views point into storage of the connection that lives
// until the answer has been sent.
#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <memory>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

#include "form/body_source.hpp"
#include "form/form.hpp"

namespace server {

class Request {
 public:
  std::string_view method;
  std::string_view target;    // as received
  std::string path;           // percent-decoded path of the target
  std::string_view rawQuery;  // after the first "?", as received
  unsigned version = 11;      // 10 or 11
  std::vector<std::pair<std::string_view, std::string_view>> fields;

  // The first value of a header field, name compared without letter case; empty when absent.
  std::string_view header(std::string_view name) const;

  // Reads the body as multipart/form-data, keeping up to maxMemory bytes of file parts in
  // memory; on success multipartForm() gives the form.
  boost::asio::awaitable<std::error_code> parseMultipartForm(std::int64_t maxMemory);
  const form::Form* multipartForm() const { return form_.get(); }

  // Set by the connection.
  form::BodySource* body = nullptr;
  bool bodyRead = false;  // a handler started reading the body
  void reset();

 private:
  std::unique_ptr<form::Form> form_;
};

}  // namespace server
