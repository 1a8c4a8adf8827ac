#pragma once
// A streaming quoted-printable decoder: feed the content in pieces of any size; an escape cut
// by a piece edge is completed by the next piece.
#include <string>
#include <string_view>

namespace form {

class QuotedPrintableDecoder {
 public:
  // strict: "=" not followed by two hex digits or a line break, and a trailing "=", are errors
  // (else a literal "=", and a trailing soft line break dropped).
  explicit QuotedPrintableDecoder(bool strict) : strict_(strict) {}

  // Decodes the next piece, appending to out; false on a decoding error.
  bool decode(std::string_view in, std::string& out);
  // The content has ended: settles an escape still open; false on a decoding error.
  bool finish(std::string& out);

 private:
  bool strict_;
  bool escaping_ = false;  // after "="
  int heldLen_ = 0;        // bytes after the "=" so far
  char held_[2] = {};
};

}  // namespace form
