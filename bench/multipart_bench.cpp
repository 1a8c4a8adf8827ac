// Multipart reading: one large part (held in memory, or streamed to a temporary file), many
// small parts, and hostile bodies full of near-delimiters.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <string>

#include "form/multipart_reader.hpp"
#include "limits.hpp"
#include "os/build_rules.hpp"
#include "os/files.hpp"

namespace {

const std::string boundary = "----WebKitFormBoundary7MA4YWxkTrZu0gW";

// A xorshift generator with a fixed start, so every run measures the same bytes. Each step yields
// eight bytes and the inner bound cuts the last group: for n = 10 the second step writes two.
std::string randomBytes(std::size_t n) {
  std::string s(n, '\0');
  std::uint64_t x = 0x9e3779b97f4a7c15u;
  for (std::size_t i = 0; i < n; i += 8) {
    x ^= x << 13;
    x ^= x >> 7;
    x ^= x << 17;
    for (std::size_t k = 0; k < 8 && i + k < n; ++k) s[i + k] = static_cast<char>(x >> (8 * k));
  }
  return s;
}

std::string filePart(std::string_view name, std::string_view content) {
  std::string p = "--" + boundary +
                  "\r\nContent-Disposition: form-data; name=\"userfile\"; filename=\"" +
                  std::string(name) + "\"\r\nContent-Type: application/octet-stream\r\n\r\n";
  p += content;
  // This CRLF is not content: the reader takes it as the start of the next delimiter, so another
  // part or closing() has to follow.
  p += "\r\n";
  return p;
}

std::string closing() { return "--" + boundary + "--\r\n"; }

// Feeds the body in socket-read-sized pieces; the form and its temporary files go at once.
void readBody(benchmark::State& state, const std::string& body, std::int64_t maxMemory) {
  const std::string tempDir = os::tempDirectory();
  for (auto _ : state) {
    form::MultipartReader reader(boundary, maxMemory, tempDir, os::posixRules);
    for (std::size_t i = 0; i < body.size(); i += limits::ioBufferSize) {
      // std::min shortens the last piece. A set error code means failure, and SkipWithError does
      // not leave the loop by itself, hence the return.
      if (reader.feed(body.data() + i, std::min(limits::ioBufferSize, body.size() - i))) {
        state.SkipWithError("feed failed");
        return;
      }
    }
    if (reader.finish()) {
      state.SkipWithError("finish failed");
      return;
    }
    // f is destroyed at the end of each pass, so removing its temporary files counts in the
    // measured time.
    form::Form f = reader.take();
    benchmark::DoNotOptimize(f.files.size());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) *
                          static_cast<std::int64_t>(body.size()));
}

const std::string& largeBody() {
  // Built once, at the first call and before the timed loop, then shared by both large-part
  // benchmarks. The random content is 268,435,456 bytes.
  static const std::string b = filePart("large.bin", randomBytes(256u << 20)) + closing();
  return b;
}

// The 1 GiB budget exceeds the 256 MiB part, so the reader never moves it to a file.
void BM_LargePartInMemory(benchmark::State& state) {
  readBody(state, largeBody(), std::int64_t{1} << 30);
}
BENCHMARK(BM_LargePartInMemory)->Unit(benchmark::kMillisecond)->UseRealTime();

// The part reaches a temporary file only while uploadMemoryBudget is below its 256 MiB.
void BM_LargePartToTempFile(benchmark::State& state) {
  readBody(state, largeBody(), limits::uploadMemoryBudget);
}
BENCHMARK(BM_LargePartToTempFile)->Unit(benchmark::kMillisecond)->UseRealTime();

// The same body in a part without a field name: the delimiter scan alone.
void BM_LargePartScanOnly(benchmark::State& state) {
  static const std::string body = "--" + boundary +
                                  "\r\nContent-Disposition: form-data\r\n\r\n" +
                                  randomBytes(256u << 20) + "\r\n" + closing();
  readBody(state, body, limits::uploadMemoryBudget);
}
BENCHMARK(BM_LargePartScanOnly)->Unit(benchmark::kMillisecond);

void BM_ThousandSmallParts(benchmark::State& state) {
  static const std::string body = [] {
    std::string b;
    std::string content = randomBytes(10 * 1024);
    // The parts differ in file name but share one field name, so the form gathers all 1000 in a
    // single vector.
    for (int i = 0; i < 1000; ++i) b += filePart("f" + std::to_string(i) + ".bin", content);
    return b + closing();
  }();
  readBody(state, body, limits::uploadMemoryBudget);
}
BENCHMARK(BM_ThousandSmallParts)->Unit(benchmark::kMillisecond);

std::string flood(std::string_view unit, std::size_t size) {
  std::string s;
  // Leaves room for the overshoot, as whole units are added until size is reached: size 10 with a
  // 4-byte unit gives 12 bytes.
  s.reserve(size + unit.size());
  while (s.size() < size) s += unit;
  return s;
}

// 0: CRLF "--", 1: bare CRs, 2: the delimiter less its last byte, 3: the delimiter and one
// stray byte.
void BM_HostileBody(benchmark::State& state) {
  // The benchmark's argument indexes this array, so the range given to DenseRange must match its
  // four entries.
  const std::string units[] = {"\r\n--", "\r", "\r\n--" + boundary.substr(0, boundary.size() - 1),
                               "\r\n--" + boundary + "x"};
  const std::string body = filePart("hostile", flood(units[state.range(0)], 32u << 20)) + closing();
  readBody(state, body, std::int64_t{1} << 30);
}
BENCHMARK(BM_HostileBody)->DenseRange(0, 3)->Unit(benchmark::kMillisecond);

}  // namespace
