#include "form/multipart_reader.hpp"

#include <algorithm>
#include <cstring>
#include <limits>
#include <optional>
#include <string_view>
#include <utility>

#include "form/media_type.hpp"
#include "form/quoted_printable.hpp"
#include "limits.hpp"
#include "os/files.hpp"

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace form {
namespace {

// Bounds on one part's header block, so a hostile part can't grow it without end.
constexpr std::size_t headerBlockLimit = 16 * 1024;
constexpr std::size_t headerCountLimit = 100;
// Content held in memory is kept in chunks of at most this size, so a large part never
// reallocates one growing buffer.
constexpr std::size_t chunkSize = 1 << 20;
// Spans shorter than this are gathered before they go to a temporary file, so a body broken
// into tiny spans (floods of near-delimiters) doesn't cost one write each.
constexpr std::size_t tempGatherSize = 256 * 1024;

class FormCategory : public std::error_category {
 public:
  const char* name() const noexcept override { return "form"; }
  std::string message(int e) const override {
    switch (static_cast<FormError>(e)) {
      case FormError::malformed: return "malformed multipart body";
      case FormError::truncated: return "multipart body ended early";
      case FormError::valueLimit: return "form values too large";
      case FormError::quotedPrintable: return "bad quoted-printable content";
      case FormError::tempFile: return "temporary file failed";
      case FormError::notMultipart: return "request is not multipart/form-data";
      case FormError::badQuery: return "malformed query";
    }
    return "form error";
  }
};

char lowerAscii(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + ('a' - 'A')) : c; }

bool iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (lowerAscii(a[i]) != lowerAscii(b[i])) return false;
  return true;
}

std::string_view trimBlanks(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

std::int64_t saturatingAdd(std::int64_t a, std::int64_t b) {
  return a > std::numeric_limits<std::int64_t>::max() - b ? std::numeric_limits<std::int64_t>::max()
                                                          : a + b;
}

// The first position in [p, end) at which pat matches whole, or from which a prefix of pat runs
// to the end; end when there is none. pat[0] occurs nowhere else in pat, so every check at a
// position stops at the next occurrence of it: linear whatever the content.
const char* findCandidate(const char* p, const char* end, const char* pat, std::size_t plen) {
#if defined(__SSE2__)
  // Sixteen positions at a time, by their first and last byte: floods of CRs, CRLF "--" and
  // near-delimiters rarely pass both.
  if (plen >= 3) {
    const __m128i first = _mm_set1_epi8(pat[0]);
    const __m128i last = _mm_set1_epi8(pat[plen - 1]);
    while (end - p >= static_cast<std::ptrdiff_t>(plen - 1 + 16)) {
      __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
      __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + plen - 1));
      unsigned mask = static_cast<unsigned>(
          _mm_movemask_epi8(_mm_and_si128(_mm_cmpeq_epi8(a, first), _mm_cmpeq_epi8(b, last))));
      while (mask) {
        const char* q = p + __builtin_ctz(mask);
        if (q[1] == pat[1] && std::memcmp(q + 2, pat + 2, plen - 3) == 0) return q;
        mask &= mask - 1;
      }
      p += 16;
    }
  }
#endif
  while (p < end) {
    const char* q = static_cast<const char*>(std::memchr(p, pat[0], end - p));
    if (!q) break;
    if (std::memcmp(q, pat, std::min<std::size_t>(plen, end - q)) == 0) return q;
    p = q + 1;
  }
  return end;
}

// What the bytes at a possible delimiter turn out to be.
enum class Verdict { undecided, content, padding, carriageReturn, lineEnd, closing };

}  // namespace

const std::error_category& formCategory() {
  static const FormCategory category;
  return category;
}

struct MultipartReader::Impl {
  enum class State { preamble, content, padding, expectLf, headers, epilogue, failed };
  enum class Sink { skip, value, file };
  enum class Tracked { none, other, disposition, encoding };

  Impl(std::string boundary, std::int64_t maxMemory, std::string tempDir,
       const os::BuildRules& rules)
      : delim_("\r\n--" + boundary + "-"),
        maxMemory_(std::max<std::int64_t>(maxMemory, 0)),
        remaining_(maxMemory_),
        tempDir_(std::move(tempDir)),
        rules_(rules) {
    // The scan relies on the delimiter's first byte (CR, or LF in the preamble) appearing
    // nowhere else in it.
    if (boundary.empty() || boundary.find_first_of("\r\n") != std::string::npos)
      error_ = FormError::malformed;
  }

  ~Impl() { dropCurrentTemp(); }

  // --- the delimiter scan --------------------------------------------------------------

  std::size_t patternLen() const { return delim_.size() - 1; }  // without the trailing "-"

  // s holds the bytes of a candidate from its offset `off` on (the first `off` bytes already
  // matched delim_). used: bytes of s that belong to the delimiter.
  Verdict judge(const char* s, std::size_t n, std::size_t off, std::size_t& used) const {
    const char* pat = delim_.data() + patternOffset();
    std::size_t plen = patternLen() - patternOffset();
    std::size_t i = 0, k = off;
    if (k < plen) {
      std::size_t m = std::min(n, plen - k);
      if (std::memcmp(s, pat + k, m) != 0) return Verdict::content;
      i = m;
      k += m;
      if (k < plen) return Verdict::undecided;
    }
    if (k == plen) {
      if (i == n) return Verdict::undecided;
      char c = s[i++];
      used = i;
      if (c == ' ' || c == '\t') return Verdict::padding;
      if (c == '\r') return Verdict::carriageReturn;
      if (c == '\n') return Verdict::lineEnd;
      if (c != '-') return Verdict::content;
    }
    if (i == n) return Verdict::undecided;
    used = i + 1;
    return s[i] == '-' ? Verdict::closing : Verdict::content;
  }

  // In the preamble the first line may be "--boundary" at the very start, or follow a bare
  // LF: its delimiter is matched without the CR.
  std::size_t patternOffset() const { return state_ == State::preamble ? 1 : 0; }

  const char* scan(const char* p, const char* end) {
    const bool inContent = state_ == State::content;
    const char* pat = delim_.data() + patternOffset();
    const std::size_t plen = patternLen() - patternOffset();
    std::size_t used = 0;
    if (held_ > 0) {
      Verdict v = judge(p, end - p, held_, used);
      if (v == Verdict::undecided) {
        held_ += end - p;
        return end;
      }
      if (v != Verdict::content) {
        held_ = 0;
        delimiterFound(v);
        return p + used;
      }
      // Held bytes are a delimiter prefix, whose first byte occurs in it only once: no other
      // candidate starts inside them.
      if (inContent) emit(delim_.data(), held_);
      held_ = 0;
      if (error_) return end;
    }
    const char* span = p;
    while (p < end) {
      const char* q = findCandidate(p, end, pat, plen);
      if (q == end) break;
      Verdict v = judge(q, end - q, 0, used);
      if (v == Verdict::content) {
        p = q + 1;
        continue;
      }
      if (inContent) emit(span, q - span);
      if (v == Verdict::undecided) {
        held_ = end - q;
        return end;
      }
      if (error_) return end;
      delimiterFound(v);
      return q + used;
    }
    if (inContent) emit(span, end - span);
    return end;
  }

  void delimiterFound(Verdict v) {
    if (state_ == State::content) endPart();
    if (error_) return;
    switch (v) {
      case Verdict::padding: state_ = State::padding; break;
      case Verdict::carriageReturn: state_ = State::expectLf; break;
      case Verdict::lineEnd: beginHeaders(); break;
      case Verdict::closing: state_ = State::epilogue; break;
      default: break;
    }
  }

  // --- part headers --------------------------------------------------------------------

  void beginHeaders() {
    state_ = State::headers;
    line_.clear();
    headerBytes_ = 0;
    headerCount_ = 0;
    disposition_.reset();
    encoding_.reset();
    last_ = Tracked::none;
  }

  const char* readHeaders(const char* p, const char* end) {
    while (p < end) {
      const char* nl = static_cast<const char*>(std::memchr(p, '\n', end - p));
      const char* stop = nl ? nl + 1 : end;
      headerBytes_ += stop - p;
      if (headerBytes_ > headerBlockLimit) {
        fail(FormError::malformed);
        return end;
      }
      line_.append(p, (nl ? nl : end) - p);
      p = stop;
      if (!nl) break;
      if (!line_.empty() && line_.back() == '\r') line_.pop_back();
      if (line_.empty()) {
        beginPart();
        return p;
      }
      if (!headerLine(line_)) {
        fail(FormError::malformed);
        return end;
      }
      line_.clear();
    }
    return end;
  }

  bool headerLine(std::string_view line) {
    if (++headerCount_ > headerCountLimit) return false;
    if (line.front() == ' ' || line.front() == '\t') {  // a folded continuation
      if (last_ == Tracked::none) return false;
      std::optional<std::string>& v = last_ == Tracked::disposition ? disposition_ : encoding_;
      if (last_ != Tracked::other) {
        *v += ' ';
        *v += trimBlanks(line);
      }
      return true;
    }
    std::size_t colon = line.find(':');
    if (colon == std::string_view::npos) return false;
    std::string_view name = line.substr(0, colon);
    if (name.empty()) return false;
    for (char c : name)
      if (!isTokenChar(static_cast<unsigned char>(c))) return false;
    std::string_view value = trimBlanks(line.substr(colon + 1));
    last_ = Tracked::other;
    // The first of each counts; later ones are ignored.
    if (iequals(name, "content-disposition") && !disposition_) {
      disposition_.emplace(value);
      last_ = Tracked::disposition;
    } else if (iequals(name, "content-transfer-encoding") && !encoding_) {
      encoding_.emplace(value);
      last_ = Tracked::encoding;
    }
    return true;
  }

  // --- part content --------------------------------------------------------------------

  void beginPart() {
    state_ = State::content;
    sink_ = Sink::skip;
    MediaType d;
    if (disposition_ && parseMediaType(*disposition_, rules_, d) && d.type == "form-data") {
      const std::string* name = d.find("name");
      if (name && !name->empty()) {
        fieldName_ = *name;
        const std::string* filename = d.find("filename");
        if (filename && !filename->empty()) {
          sink_ = Sink::file;
          file_ = FilePart{};
          file_.filename = *filename;
        } else {
          sink_ = Sink::value;
          value_.clear();
        }
      }
    }
    qp_.reset();
    if (sink_ != Sink::skip && encoding_ && *encoding_ == "quoted-printable")
      qp_.emplace(rules_.quotedPrintableStrict);
  }

  void emit(const char* p, std::size_t n) {
    if (sink_ == Sink::skip || n == 0) return;
    if (!qp_) return deliver(p, n);
    decoded_.clear();
    if (!qp_->decode(std::string_view(p, n), decoded_)) return fail(FormError::quotedPrintable);
    deliver(decoded_.data(), decoded_.size());
  }

  void deliver(const char* p, std::size_t n) {
    if (n == 0) return;
    if (sink_ == Sink::value) {
      plainTotal_ += static_cast<std::int64_t>(n);
      bool over = rules_.plainValuesOwnLimit
                      ? plainTotal_ >= limits::plainValueAllowance
                      : saturatingAdd(plainTotal_, maxMemory_ - remaining_) >
                            saturatingAdd(maxMemory_, limits::plainValueAllowance);
      if (over) return fail(FormError::valueLimit);
      value_.append(p, n);
      return;
    }
    if (!temp_.isOpen()) {
      if (static_cast<std::int64_t>(n) <= remaining_ - file_.size) {
        keepInMemory(p, n);
        file_.size += static_cast<std::int64_t>(n);
        return;
      }
      if (!moveToTemp()) return;
    }
    writeTemp(p, n);
    file_.size += static_cast<std::int64_t>(n);
  }

  void keepInMemory(const char* p, std::size_t n) {
    auto& mem = file_.memory;
    while (n > 0) {
      if (mem.empty() || mem.back().size() == chunkSize) {
        mem.emplace_back();
        // Past the first chunk the part is large: take whole chunks at once.
        if (mem.size() > 1) mem.back().reserve(chunkSize);
      }
      std::string& c = mem.back();
      std::size_t take = std::min(n, chunkSize - c.size());
      c.append(p, take);
      p += take;
      n -= take;
    }
  }

  // The part proved larger than what is left of the budget: what it holds so far goes first.
  bool moveToTemp() {
    std::error_code ec;
    temp_ = os::createTemp(tempDir_, file_.tempPath, ec);
    if (!temp_.isOpen()) {
      file_.tempPath.clear();
      fail(FormError::tempFile);
      return false;
    }
    for (const std::string& c : file_.memory) {
      if (os::writeAll(temp_, c.data(), c.size(), ec) != c.size()) {
        fail(FormError::tempFile);
        return false;
      }
    }
    std::vector<std::string>().swap(file_.memory);
    return true;
  }

  void writeTemp(const char* p, std::size_t n) {
    if (gather_.size() + n <= tempGatherSize) {
      if (gather_.capacity() < tempGatherSize) gather_.reserve(tempGatherSize);
      gather_.append(p, n);
      return;
    }
    if (!flushTemp()) return;
    if (n < tempGatherSize) {
      gather_.append(p, n);
      return;
    }
    std::error_code ec;
    if (os::writeAll(temp_, p, n, ec) != n) fail(FormError::tempFile);
  }

  bool flushTemp() {
    if (gather_.empty()) return true;
    std::error_code ec;
    bool ok = os::writeAll(temp_, gather_.data(), gather_.size(), ec) == gather_.size();
    gather_.clear();
    if (!ok) fail(FormError::tempFile);
    return ok;
  }

  void endPart() {
    if (qp_) {
      decoded_.clear();
      if (!qp_->finish(decoded_)) return fail(FormError::quotedPrintable);
      deliver(decoded_.data(), decoded_.size());
      qp_.reset();
      if (error_) return;
    }
    if (sink_ == Sink::value) {
      form_.values[fieldName_].push_back(std::move(value_));
      value_ = std::string();
    } else if (sink_ == Sink::file) {
      if (temp_.isOpen()) {
        if (!flushTemp()) return;
        temp_.close();
      } else {
        remaining_ -= file_.size;
        if (!file_.memory.empty()) {
          std::string& c = file_.memory.back();
          if (c.capacity() - c.size() > c.size() / 8) c.shrink_to_fit();
        }
      }
      form_.files[fieldName_].push_back(std::move(file_));
      file_ = FilePart{};
    }
    sink_ = Sink::skip;
  }

  // --- failure -------------------------------------------------------------------------

  void dropCurrentTemp() {
    temp_.close();
    gather_.clear();
    if (!file_.tempPath.empty()) os::removeFile(file_.tempPath);
    file_ = FilePart{};
  }

  void fail(FormError e) {
    if (error_) return;
    error_ = e;
    state_ = State::failed;
    dropCurrentTemp();
    for (auto& [name, parts] : form_.files)
      for (FilePart& part : parts)
        if (!part.tempPath.empty()) os::removeFile(part.tempPath);
    form_.files.clear();
    form_.values.clear();
    value_.clear();
  }

  std::error_code feed(const char* p, std::size_t n) {
    const char* end = p + n;
    while (p < end && !error_) {
      switch (state_) {
        case State::preamble:
        case State::content:
          p = scan(p, end);
          break;
        case State::padding:
          while (p < end && (*p == ' ' || *p == '\t')) ++p;
          if (p == end) break;
          if (*p == '\r')
            state_ = State::expectLf;
          else if (*p == '\n')
            beginHeaders();
          else
            fail(FormError::malformed);
          ++p;
          break;
        case State::expectLf:
          if (*p++ == '\n')
            beginHeaders();
          else
            fail(FormError::malformed);
          break;
        case State::headers:
          p = readHeaders(p, end);
          break;
        case State::epilogue:
          p = end;
          break;
        case State::failed:
          return error_;
      }
    }
    return error_;
  }

  std::error_code finish() {
    if (!error_ && state_ != State::epilogue) fail(FormError::truncated);
    return error_;
  }

  // "\r\n--" boundary "-": the delimiter, and one more byte for the closing "--".
  const std::string delim_;
  State state_ = State::preamble;
  // Bytes of a delimiter candidate at the end of the last piece; the body's start counts as
  // a held LF, so the first line may be the delimiter.
  std::size_t held_ = 1;
  std::error_code error_;

  std::string line_;
  std::size_t headerBytes_ = 0, headerCount_ = 0;
  std::optional<std::string> disposition_, encoding_;
  Tracked last_ = Tracked::none;

  Sink sink_ = Sink::skip;
  std::string fieldName_;
  std::string value_;
  FilePart file_;
  os::File temp_;
  std::string gather_;
  std::optional<QuotedPrintableDecoder> qp_;
  std::string decoded_;

  const std::int64_t maxMemory_;
  std::int64_t remaining_;
  std::int64_t plainTotal_ = 0;
  const std::string tempDir_;
  const os::BuildRules& rules_;
  Form form_;
};

MultipartReader::MultipartReader(std::string boundary, std::int64_t maxMemory,
                                 std::string tempDir, const os::BuildRules& rules)
    : impl_(new Impl(std::move(boundary), maxMemory, std::move(tempDir), rules)) {}

MultipartReader::~MultipartReader() { delete impl_; }

std::error_code MultipartReader::feed(const char* data, std::size_t n) {
  if (impl_->error_) return impl_->error_;
  return impl_->feed(data, n);
}

std::error_code MultipartReader::finish() { return impl_->finish(); }

Form MultipartReader::take() {
  Form f = std::move(impl_->form_);
  impl_->form_.files.clear();
  impl_->form_.values.clear();
  return f;
}

}  // namespace form
