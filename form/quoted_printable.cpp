/*
 * Decodes quoted-printable content piece by piece, copying plain runs straight to the output and
 * gathering the bytes after an "=" until they can be judged. An open escape stays in the decoder
 * between calls, so a piece may end inside it. finish settles what is still open after the last
 * piece.
 */
#include "form/quoted_printable.hpp"

#include <cstring>

namespace form {
namespace {

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

enum class Escape { incomplete, byte, softBreak, invalid };

// At n == 2, b[0] has already passed as a hex digit or CR, so only b[1] is left to check.
Escape classify(const char* b, int n) {
  if (n == 1) {
    if (b[0] == '\n') return Escape::softBreak;
    if (b[0] == '\r' || hexValue(b[0]) >= 0) return Escape::incomplete;
    return Escape::invalid;
  }
  if (b[0] == '\r') return b[1] == '\n' ? Escape::softBreak : Escape::invalid;
  return hexValue(b[1]) >= 0 ? Escape::byte : Escape::invalid;
}

}  // namespace

bool QuotedPrintableDecoder::decode(std::string_view in, std::string& out) {
  std::size_t i = 0;
  while (i < in.size()) {
    if (!escaping_) {
      const void* eq = std::memchr(in.data() + i, '=', in.size() - i);
      std::size_t end = eq ? static_cast<const char*>(eq) - in.data() : in.size();
      out.append(in.data() + i, end - i);
      if (!eq) break;
      i = end + 1;
      escaping_ = true;
      heldLen_ = 0;
      continue;
    }
    held_[heldLen_++] = in[i++];
    switch (classify(held_, heldLen_)) {
      case Escape::incomplete:
        break;
      case Escape::byte:
        // "=3D" gives 3 * 16 + 13 = 61, a literal "=" that opens no escape.
        out += static_cast<char>(hexValue(held_[0]) * 16 + hexValue(held_[1]));
        escaping_ = false;
        break;
      case Escape::softBreak:
        escaping_ = false;
        break;
      case Escape::invalid: {
        if (strict_) return false;
        escaping_ = false;
        out += '=';
        // The bytes after the "=" are ordinary content again; one may open a new escape.
        char again[2] = {held_[0], held_[1]};
        // An "=" can only be the last of these bytes, so the nested call goes no deeper; "==41"
        // becomes "=A".
        decode(std::string_view(again, heldLen_), out);
        break;
      }
    }
  }
  return true;
}

bool QuotedPrintableDecoder::finish(std::string& out) {
  if (!escaping_) return true;
  if (strict_) return false;
  escaping_ = false;
  // A lone "=" at the very end is a soft line break: dropped.
  if (heldLen_ > 0) {
    // One byte is held here, a hex digit or CR: a final "=4" stays "=4".
    out += '=';
    out.append(held_, heldLen_);
  }
  return true;
}

}  // namespace form
