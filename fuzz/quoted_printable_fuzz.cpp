// The quoted-printable decoder, in both modes: the pieces the content comes in change nothing,
// the strict mode agrees with the lenient one wherever it succeeds, and any bytes encoded
// decode back to themselves.
#include <fuzzer/FuzzedDataProvider.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "form/quoted_printable.hpp"
#include "fuzz/check.hpp"

namespace {

struct Decoded {
  bool ok;
  std::string out;
};

Decoded whole(std::string_view in, bool strict) {
  form::QuotedPrintableDecoder d(strict);
  Decoded r{true, {}};
  r.ok = d.decode(in, r.out) && d.finish(r.out);
  return r;
}

Decoded pieces(std::string_view in, bool strict, FuzzedDataProvider& cuts) {
  form::QuotedPrintableDecoder d(strict);
  Decoded r{true, {}};
  while (!in.empty()) {
    std::size_t n = cuts.ConsumeIntegralInRange<std::size_t>(0, 8);
    if (n > in.size()) n = in.size();
    if (!d.decode(in.substr(0, n), r.out)) {
      r.ok = false;
      return r;
    }
    in.remove_prefix(n);
    if (cuts.remaining_bytes() == 0 && !in.empty()) {
      if (!d.decode(in, r.out)) r.ok = false;
      in = {};
    }
  }
  if (r.ok) r.ok = d.finish(r.out);
  return r;
}

// Every byte as "=XX", with a soft line break now and then.
std::string encode(std::string_view raw) {
  static constexpr char hex[] = "0123456789ABCDEF";
  std::string e;
  for (std::size_t i = 0; i < raw.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(raw[i]);
    if (c >= 0x21 && c <= 0x7e && c != '=') {
      e += static_cast<char>(c);
    } else {
      e += '=';
      e += hex[c >> 4];
      e += hex[c & 15];
    }
    if (i % 19 == 18) e += (i % 2 ? "=\r\n" : "=\n");
  }
  return e;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  FuzzedDataProvider in(data, size);
  std::string cutsSeed = in.ConsumeBytesAsString(in.ConsumeIntegralInRange<std::size_t>(0, 64));
  std::string content = in.ConsumeRemainingBytesAsString();

  for (bool strict : {false, true}) {
    Decoded a = whole(content, strict);
    FuzzedDataProvider cuts(reinterpret_cast<const std::uint8_t*>(cutsSeed.data()), cutsSeed.size());
    Decoded b = pieces(content, strict, cuts);
    FUZZ_REQUIRE(a.ok == b.ok);
    if (a.ok) FUZZ_REQUIRE(a.out == b.out);
    if (a.ok) FUZZ_REQUIRE(a.out.size() <= content.size());
  }
  Decoded strict = whole(content, true), lenient = whole(content, false);
  if (strict.ok) FUZZ_REQUIRE(lenient.ok && lenient.out == strict.out);
  FUZZ_REQUIRE(lenient.ok);  // the lenient reading takes anything

  std::string encoded = encode(content);
  for (bool s : {false, true}) {
    Decoded r = whole(encoded, s);
    FUZZ_REQUIRE(r.ok && r.out == content);
  }
  return 0;
}
