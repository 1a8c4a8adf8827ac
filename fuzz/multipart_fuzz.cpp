// The multipart reader on any body, fed in pieces of sizes taken from the input with a small
// memory budget: the pieces change nothing of the result, memory stays within the budget, and
// no temporary file outlives the form, a failed reading or a body that broke off.
//
// Input: flags, budget, boundary length, boundary, piece count, piece sizes, then the body.
#include <fuzzer/FuzzedDataProvider.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "fuzz/multipart_common.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 4) return 0;
  const std::uint8_t* p = data;
  const std::uint8_t* end = data + size;
  const std::uint8_t flags = *p++;
  const std::int64_t budget = *p++;
  const os::BuildRules& rules = (flags & 1) ? os::windowsRules : os::posixRules;
  std::size_t blen = *p++ % 16 + 1;
  if (static_cast<std::size_t>(end - p) < blen + 1) return 0;
  std::string boundary(reinterpret_cast<const char*>(p), blen);
  p += blen;
  std::size_t count = *p++ % 16;
  if (static_cast<std::size_t>(end - p) < count) return 0;
  std::vector<std::size_t> sizes;
  for (std::size_t i = 0; i < count; ++i) sizes.push_back(p[i] % 64 + 1);
  p += count;
  std::string_view body(reinterpret_cast<const char*>(p), end - p);

  fuzz::Parsed whole = fuzz::parse(body, {}, boundary, budget, rules);
  fuzz::Parsed cut = fuzz::parse(body, sizes.empty() ? std::vector<std::size_t>{1} : sizes, boundary,
                                 budget, rules);
  FUZZ_REQUIRE(whole.ec == cut.ec);
  FUZZ_REQUIRE(whole.picture == cut.picture);

  // A body that breaks off: the reader is dropped unfinished, and takes its files with it.
  {
    form::MultipartReader reader(boundary, budget, fuzz::TempFolder::get().path(), rules);
    reader.feed(body.data(), body.size() / 2);
  }
  FUZZ_REQUIRE(fuzz::TempFolder::get().entries() == 0);
  return 0;
}
