#pragma once
// What the two multipart targets share: a private temporary folder, feeding a body in given
// piece sizes, and a comparable picture of a form.
#include <dirent.h>
#include <stdlib.h>

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "form/form.hpp"
#include "form/multipart_reader.hpp"
#include "fuzz/check.hpp"
#include "os/build_rules.hpp"
#include "os/files.hpp"

namespace fuzz {

// One folder per process, so a leftover temporary file is seen at once.
class TempFolder {
 public:
  static TempFolder& get() {
    static TempFolder t;
    return t;
  }
  const std::string& path() const { return path_; }
  std::size_t entries() const {
    std::size_t n = 0;
    if (DIR* d = opendir(path_.c_str())) {
      while (dirent* e = readdir(d))
        if (std::string_view(e->d_name) != "." && std::string_view(e->d_name) != "..") ++n;
      closedir(d);
    }
    return n;
  }

 private:
  TempFolder() {
    std::string t = os::tempDirectory() + "/vantrel-fuzz-XXXXXX";
    if (!mkdtemp(t.data())) {
      std::perror("mkdtemp");
      std::abort();
    }
    path_ = t;
  }
  ~TempFolder() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  std::string path_;
};

inline std::string contentOf(const form::FilePart& p) {
  if (p.inMemory()) {
    std::string s;
    for (const auto& c : p.memory) s += c;
    return s;
  }
  std::string s;
  if (FILE* f = std::fopen(p.tempPath.c_str(), "rb")) {
    char buf[4096];
    std::size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) s.append(buf, n);
    std::fclose(f);
  }
  return s;
}

// Everything a handler can see of a form, and where each part is held.
inline std::string picture(const form::Form& f) {
  std::string o;
  for (const auto& [name, values] : f.values)
    for (const auto& v : values) o += "value " + std::to_string(name.size()) + ":" + name + " " + std::to_string(v.size()) + ":" + v + "\n";
  for (const auto& [name, parts] : f.files)
    for (const auto& p : parts) {
      std::string c = contentOf(p);
      FUZZ_REQUIRE(static_cast<std::int64_t>(c.size()) == p.size);
      o += "file " + std::to_string(name.size()) + ":" + name + " " + std::to_string(p.filename.size()) + ":" +
           p.filename + (p.inMemory() ? " memory " : " temp ") + std::to_string(c.size()) + ":" + c + "\n";
    }
  return o;
}

// What the handler could keep in memory never exceeds the budget.
inline std::int64_t heldInMemory(const form::Form& f) {
  std::int64_t n = 0;
  for (const auto& [name, parts] : f.files)
    for (const auto& p : parts)
      if (p.inMemory()) {
        std::int64_t m = 0;
        for (const auto& c : p.memory) m += static_cast<std::int64_t>(c.size());
        FUZZ_REQUIRE(m == p.size);
        n += m;
      } else {
        FUZZ_REQUIRE(p.memory.empty());
      }
  return n;
}

struct Parsed {
  std::error_code ec;
  std::string picture;
};

// Feeds body in pieces whose sizes cycle through `sizes` (whole when empty), then finishes,
// and checks that no temporary file outlives the form.
inline Parsed parse(std::string_view body, const std::vector<std::size_t>& sizes,
                    const std::string& boundary, std::int64_t maxMemory, const os::BuildRules& rules) {
  TempFolder& tmp = TempFolder::get();
  Parsed r;
  {
    form::MultipartReader reader(boundary, maxMemory, tmp.path(), rules);
    std::size_t k = 0;
    for (std::size_t i = 0; i < body.size() && !r.ec;) {
      std::size_t n = sizes.empty() ? body.size() : sizes[k++ % sizes.size()];
      if (n > body.size() - i) n = body.size() - i;
      r.ec = reader.feed(body.data() + i, n);
      i += n;
    }
    if (!r.ec) r.ec = reader.finish();
    if (r.ec) {
      FUZZ_REQUIRE(tmp.entries() == 0);  // gone as soon as reading fails
    } else {
      form::Form f = reader.take();
      FUZZ_REQUIRE(heldInMemory(f) <= std::max<std::int64_t>(maxMemory, 0));
      r.picture = picture(f);
    }
  }
  FUZZ_REQUIRE(tmp.entries() == 0);
  return r;
}

}  // namespace fuzz
