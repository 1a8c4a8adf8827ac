#pragma once
// The request parser of a connection. The head goes into storage that the connection keeps
// from request to request, with no limit on a field's length; the bytes of a chunked body go
// straight into the reader's buffer.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/beast/http/basic_parser.hpp>

namespace server {

class RequestParser final : public boost::beast::http::basic_parser<true> {
 public:
  // Where the head is kept. A parser can't be reset, so each request gets a new one, and the
  // connection hands it the same storage each time to keep the capacity.
  struct Storage {
    struct Field {
      std::uint32_t name, nameSize, value, valueSize;  // offsets into text
    };
    std::string text;  // method, target, then each field's name and value, back to back
    std::vector<Field> fields;
  };

  // Empties storage; the head read next lives there until the next parser takes it.
  explicit RequestParser(Storage& storage);

  // The head, once is_header_done(). Views into the storage.
  std::string_view method() const { return {storage_.text.data(), methodSize_}; }
  std::string_view target() const { return {storage_.text.data() + methodSize_, targetSize_}; }
  int version() const { return version_; }  // 10 for HTTP/1.0, 11 for HTTP/1.1
  std::size_t fieldCount() const { return storage_.fields.size(); }
  // Name as received and value of the field at index i, in the order received.
  std::pair<std::string_view, std::string_view> field(std::size_t i) const;
  // Fields named Host, letter case ignored.
  std::size_t hostCount() const { return hosts_; }

  // The buffer that receives body bytes: once it is full, the read in progress ends with
  // http::error::need_buffer and the bytes not taken stay in the input.
  void bodyBuffer(char* data, std::size_t size) {
    out_ = data;
    room_ = size;
  }
  // Room still left in the body buffer.
  std::size_t bodyRoom() const { return room_; }

 private:
  using error_code = boost::beast::error_code;
  using string_view = boost::beast::string_view;
  using field_t = boost::beast::http::field;
  using verb_t = boost::beast::http::verb;

  void on_request_impl(verb_t method, string_view methodText, string_view target, int version,
                       error_code& ec) override;
  void on_response_impl(int, string_view, int, error_code& ec) override;
  void on_field_impl(field_t name, string_view nameText, string_view value,
                     error_code& ec) override;
  void on_header_impl(error_code& ec) override;
  void on_body_init_impl(const boost::optional<std::uint64_t>& length, error_code& ec) override;
  std::size_t on_body_impl(string_view body, error_code& ec) override;
  void on_chunk_header_impl(std::uint64_t size, string_view extensions, error_code& ec) override;
  std::size_t on_chunk_body_impl(std::uint64_t remain, string_view body, error_code& ec) override;
  void on_finish_impl(error_code& ec) override;

  std::size_t take(string_view body, error_code& ec);

  Storage& storage_;
  std::size_t methodSize_ = 0;
  std::size_t targetSize_ = 0;
  int version_ = 11;
  std::size_t hosts_ = 0;
  char* out_ = nullptr;
  std::size_t room_ = 0;
};

}  // namespace server
