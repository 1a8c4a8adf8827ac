/*
 * Opening a part gives a stream over its memory chunks or its temporary file, and copyTo drains
 * whichever it holds. A memory stream only points at the part, so the part must outlive it and
 * stay in place.
 */
#include "form/form.hpp"

namespace form {

Form::~Form() {
  for (const auto& [name, parts] : files)
    for (const FilePart& part : parts)
      if (!part.tempPath.empty()) os::removeFile(part.tempPath);
}

const std::vector<FilePart>& Form::filesOf(std::string_view field) const {
  // The absent case needs something lasting to return a reference to.
  static const std::vector<FilePart> none;
  auto it = files.find(field);
  return it == files.end() ? none : it->second;
}

std::int64_t ContentStream::copyTo(os::File& to, std::error_code& ec) {
  ec.clear();
  if (file_.isOpen()) return os::copyAll(file_, to, ec);
  if (!mem_) {
    ec = std::make_error_code(std::errc::invalid_argument);
    return 0;
  }
  std::int64_t copied = 0;
  // chunk_ is kept between calls, so another call after a full copy writes nothing.
  for (; chunk_ < mem_->memory.size(); ++chunk_) {
    const std::string& c = mem_->memory[chunk_];
    std::size_t n = os::writeAll(to, c.data(), c.size(), ec);
    copied += static_cast<std::int64_t>(n);
    if (ec || n != c.size()) break;
  }
  return copied;
}

ContentStream openContent(const FilePart& part, os::PathError& error) {
  error = os::PathError{};
  if (part.inMemory()) return ContentStream(part);
  std::error_code ec;
  os::File f = os::openRead(part.tempPath, ec);
  if (!f.isOpen()) {
    error = os::PathError{"open", part.tempPath, ec ? ec : std::make_error_code(std::errc::io_error)};
    return ContentStream{};
  }
  return ContentStream(std::move(f));
}

}  // namespace form
