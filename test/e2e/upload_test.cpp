// Uploads to /upload: what is stored, answered and printed, and what is refused.
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <ctime>
#include <thread>

#include "limits.hpp"
#include "test/e2e/harness.hpp"

namespace e2e {
namespace {

// For the tests that build their own Content-Type field; the boundary must be the one that their
// bodies use.
const std::string formType = "multipart/form-data; boundary=" + std::string(boundary);

// Fixture for tests against a running server. GoogleTest makes a new object for each test, so the
// console position starts at zero each time, and within a test each consoleDelta call consumes
// what the calls before it left.
class Uploads : public ServerTest {
 protected:
  // A source file outside the working directory.
  fs::path source(const std::string& name, std::size_t size, std::uint32_t seed) {
    // Keeping sources away from the working directory means that stored() lists only what the
    // server or the test itself put there.
    fs::create_directories(server.base() / "src");
    return makeFile(server.base() / "src" / name, size, seed);
  }
  // Console text since the last call; waits for at least want bytes of it.
  std::string consoleDelta(std::size_t want) {
    // The wait is for a total length, not for an increase: with 100 bytes seen and 50 wanted it
    // waits for 150.
    std::string all = settledOut(seen_ + want);
    // substr throws when its start lies past the end, so the start is capped and a text that is
    // too short gives an empty delta.
    std::string delta = all.substr(std::min(seen_, all.size()));
    // The position moves to the real end, not by want. Surplus text therefore shows up in this
    // delta and fails this comparison, instead of shifting the next one.
    seen_ = all.size();
    return delta;
  }
  fs::path work(const std::string& name) const { return server.work() / name; }

 private:
  std::size_t seen_ = 0;
};

// Status 200, nothing in the body, and on this build no Content-Type either.
void expectEmptyAnswer(const std::optional<Response>& r) {
  ASSERT_TRUE(r) << "no answer";
  EXPECT_EQ(r->statusLine, "HTTP/1.1 200 OK");
  // Comparing the whole list of values fails on a missing field and also on one that is sent
  // twice.
  EXPECT_EQ(r->all("Content-Length"), std::vector<std::string>{"0"});
  EXPECT_EQ(r->count("Content-Type"), 0u) << r->get("Content-Type");
  EXPECT_EQ(r->body, "");
}

void expectTextAnswer(const std::optional<Response>& r) {
  // An ASSERT in a helper leaves only the helper, not the test that called it. Callers therefore
  // repeat ASSERT_TRUE(r) before they read the answer themselves.
  ASSERT_TRUE(r) << "no answer";
  EXPECT_EQ(r->statusLine, "HTTP/1.1 200 OK");
  EXPECT_EQ(r->all("Content-Type"), std::vector<std::string>{"text/plain; charset=utf-8"});
  EXPECT_EQ(r->get("Content-Length"), std::to_string(r->body.size()));
}

// The console text of a whole upload: the count line, then the report lines.
::testing::AssertionResult consoleUpload(std::string_view out, const std::vector<Line>& lines) {
  // The count line has no line break of its own, so it can't be split off at one; its known length
  // marks where the report lines begin.
  std::string count = countLine(lines.size());
  if (out.substr(0, count.size()) != count)
    return ::testing::AssertionFailure() << "no count line " << count << " in: " << out;
  return reportLines(out.substr(count.size()), lines);
}

// Length in bytes that the report lines should have, used to tell consoleDelta how much to wait
// for. The 19 is the time stamp, "YYYY-MM-DD HH:MM:SS". For {0, 1, "a.txt"} the rest is 32 bytes,
// since the wide colon takes three in UTF-8, which makes 51.
std::size_t reportBytes(const std::vector<Line>& lines) {
  std::size_t n = 0;
  for (const auto& l : lines)
    n += 19 + (" NO.: " + std::to_string(l.position) + " Size: " + std::to_string(l.kb) +
               " KB Name：" + l.name + "\n")
                  .size();
  return n;
}

// Counts the files created in a folder from now on.
class CreatedFiles {
 public:
  // The watch begins in the constructor, so the object must exist before the upload is sent. The
  // descriptor doesn't block, which lets count() stop once the queue is empty.
  explicit CreatedFiles(const fs::path& dir) : fd_(inotify_init1(IN_NONBLOCK | IN_CLOEXEC)) {
    if (fd_ >= 0) inotify_add_watch(fd_, dir.c_str(), IN_CREATE);
  }
  ~CreatedFiles() {
    if (fd_ >= 0) close(fd_);
  }
  bool ok() const { return fd_ >= 0; }
  // Drains the queued events and returns the total since construction, not since the last call. A
  // file that has been deleted in the meantime still counts, because its creation event stays in
  // the queue.
  int count() {
    // The buffer is read through inotify_event pointers, so it needs that type's alignment.
    alignas(inotify_event) char buf[16384];
    for (;;) {
      ssize_t n = read(fd_, buf, sizeof buf);
      if (n <= 0) break;
      for (char* p = buf; p < buf + n;) {
        auto* e = reinterpret_cast<inotify_event*>(p);
        if (e->mask & IN_CREATE) ++count_;
        // Records vary in length: the fixed header is followed by len bytes of name, padding
        // included. A step of the header size alone would land inside the name.
        p += sizeof(inotify_event) + e->len;
      }
    }
    return count_;
  }

 private:
  int fd_;
  int count_ = 0;
};

// umask can only be read by setting it, so it is zero for a moment and then put back. The mask
// belongs to the whole process: a file made by another thread in between would get wider
// permissions.
mode_t currentUmask() {
  mode_t m = umask(0);
  umask(m);
  return m;
}

TEST_F(Uploads, TwoFilesAreStoredAndReported) {
  auto r = curlUpload({{source("a.txt", 1500, 1)}, {source("b.png", 4096, 2)}});
  // Sizes are cut to whole KiB: 1500 / 1024 gives 1 and 4096 / 1024 gives 4.
  const std::vector<Line> lines{{0, 1, "a.txt"}, {1, 4, "b.png"}};
  expectTextAnswer(r);
  ASSERT_TRUE(r);
  // Two lines of 51 bytes each: the 19-byte time stamp and 32 bytes of text, the names being
  // equally long.
  EXPECT_EQ(r->get("Content-Length"), "102");
  EXPECT_TRUE(reportLines(r->body, lines));
  EXPECT_TRUE(consoleUpload(consoleDelta(countLine(2).size() + 102), lines));
  EXPECT_EQ(stored(), (std::vector<std::string>{"a.txt", "b.png"}));
  EXPECT_TRUE(hasPattern(work("a.txt"), 1500, 1));
  EXPECT_TRUE(hasPattern(work("b.png"), 4096, 2));
  EXPECT_TRUE(tmpEmptyAgain());
}

TEST_F(Uploads, SizesAreReportedInWholeKiB) {
  struct Row {
    std::size_t bytes;
    std::int64_t kb;
  };
  // The pairs sit on both sides of each step: 1023 bytes still give 0 and 1024 give 1, while 2047
  // give 1 and 2048 give 2. Nothing is rounded up, so a file of one byte is reported as 0 KB.
  const Row rows[] = {{0, 0}, {1, 0}, {1023, 0}, {1024, 1}, {2047, 1}, {2048, 2}, {1048576, 1024}};
  std::vector<Upload> files;
  std::vector<Line> lines;
  for (std::size_t i = 0; i < std::size(rows); ++i) {
    std::string name = "s" + std::to_string(i) + ".bin";
    // Each file gets its own seed, so contents stored under the wrong name would be noticed.
    files.push_back({source(name, rows[i].bytes, 20 + i)});
    lines.push_back({i, rows[i].kb, name});
  }
  auto r = curlUpload(files);
  expectTextAnswer(r);
  ASSERT_TRUE(r);
  EXPECT_TRUE(reportLines(r->body, lines));
  EXPECT_TRUE(consoleUpload(consoleDelta(countLine(lines.size()).size() + reportBytes(lines)),
                            lines));
  // New files are expected with 0666 less the umask of the test process, for example 0644 under a
  // umask of 022. This relies on the server running with the same umask.
  const auto mode = static_cast<fs::perms>(0666 & ~currentUmask());
  for (std::size_t i = 0; i < std::size(rows); ++i) {
    SCOPED_TRACE(rows[i].bytes);
    EXPECT_TRUE(hasPattern(work(lines[i].name), rows[i].bytes, 20 + i));
    EXPECT_EQ(fs::status(work(lines[i].name)).permissions() & fs::perms::all, mode);
  }
}

TEST_F(Uploads, HundredMiBFileIsStoredWhole) {
  // 100 MiB is 104857600 bytes, reported as 102400 KB.
  constexpr std::size_t size = 100u << 20;
  auto r = curlUpload({{sharedFile(size, 7), "big.bin"}});
  expectTextAnswer(r);
  ASSERT_TRUE(r);
  EXPECT_TRUE(reportLines(r->body, {{0, 102400, "big.bin"}}));
  // The console repeats the report lines of the answer after the count line, so the body's length
  // serves as the length to wait for.
  EXPECT_TRUE(consoleUpload(consoleDelta(countLine(1).size() + r->body.size()),
                            {{0, 102400, "big.bin"}}));
  EXPECT_TRUE(hasPattern(work("big.bin"), size, 7));
  EXPECT_TRUE(tmpEmptyAgain());
  EXPECT_EQ(stored(), std::vector<std::string>{"big.bin"});
}

TEST_F(Uploads, MemoryBudgetDecidesWhichPartsGoToTemporaryFiles) {
  constexpr std::size_t budget = limits::uploadMemoryBudget;
  struct Row {
    std::vector<std::size_t> sizes;
    int temporaryFiles;
  };
  // The budget is shared by all the parts of a request. In {budget, 1} the first part uses it up
  // and the single byte needs a file, while an empty part never does. In {1, budget} only budget -
  // 1 is left for the second. In {budget + 1, budget} the first part moves to a file and leaves
  // the budget to the second, so one file is made, not two.
  const Row rows[] = {
      {{budget}, 0},
      {{budget + 1}, 1},
      {{budget, 1}, 1},
      {{budget, 0}, 0},
      {{1, budget}, 1},
      {{budget + 1, budget}, 1},
  };
  for (std::size_t row = 0; row < std::size(rows); ++row) {
    SCOPED_TRACE("row " + std::to_string(row));
    std::vector<Upload> files;
    std::vector<Line> lines;
    for (std::size_t i = 0; i < rows[row].sizes.size(); ++i) {
      std::size_t size = rows[row].sizes[i];
      std::string name = "r" + std::to_string(row) + "-" + std::to_string(i) + ".bin";
      // Parts of at least the budget come from sharedFile and small ones from source(). Both use
      // seed 11, so one check after the upload fits either kind.
      files.push_back({size >= budget ? sharedFile(size, 11) : source(name, size, 11), name});
      lines.push_back({i, static_cast<std::int64_t>(size / 1024), name});
    }
    // Made anew for each row and before the upload, so that the count covers this request alone.
    CreatedFiles created(server.tmp());
    ASSERT_TRUE(created.ok());
    auto r = curlUpload(files);
    expectTextAnswer(r);
    ASSERT_TRUE(r);
    EXPECT_TRUE(reportLines(r->body, lines));
    // The temporary files are gone by now, which is why their number comes from the recorded
    // events and not from a listing of the folder.
    EXPECT_TRUE(tmpEmptyAgain());
    EXPECT_EQ(created.count(), rows[row].temporaryFiles);
    for (std::size_t i = 0; i < lines.size(); ++i)
      EXPECT_TRUE(hasPattern(work(lines[i].name), rows[row].sizes[i], 11)) << lines[i].name;
  }
}

TEST_F(Uploads, SameNameTwiceKeepsTheSecond) {
  auto r = curlUpload({{source("first", 5000, 5), "x.txt"}, {source("second", 100, 6), "x.txt"}});
  // Both parts are reported, each with its own size, though only one file remains: 5000 bytes give
  // 4 KB and 100 give 0.
  const std::vector<Line> lines{{0, 4, "x.txt"}, {1, 0, "x.txt"}};
  expectTextAnswer(r);
  ASSERT_TRUE(r);
  EXPECT_TRUE(reportLines(r->body, lines));
  EXPECT_TRUE(consoleUpload(consoleDelta(countLine(2).size() + reportBytes(lines)), lines));
  EXPECT_EQ(stored(), std::vector<std::string>{"x.txt"});
  // The second content is the shorter one, so a file that was overwritten without being emptied
  // would keep a tail of the first.
  EXPECT_TRUE(hasPattern(work("x.txt"), 100, 6));
}

TEST_F(Uploads, ExistingFileIsEmptiedAndRewritten) {
  // The old file has 10000 bytes and the new one 100, so leftovers beyond the new end would show.
  makeFile(work("x.txt"), 10000, 8);
  auto r = curlUpload({{source("new", 100, 9), "x.txt"}});
  expectTextAnswer(r);
  ASSERT_TRUE(r);
  EXPECT_TRUE(reportLines(r->body, {{0, 0, "x.txt"}}));
  EXPECT_TRUE(hasPattern(work("x.txt"), 100, 9));
}

TEST_F(Uploads, StoredNameIsTheLastPathElement) {
  struct Row {
    std::string quoted;    // as it stands between the quotes
    std::string received;  // the client file name the lines show
    std::string stored;
  };
  // Only the forward slash separates path elements, so names with backslashes are stored whole.
  // Inside the quotes a backslash escapes just a quote or another backslash: two of them become
  // one, but the single one in C:\dir stays. A semicolon within the quotes doesn't end the value.
  // The report lines show the received name with its folders, and only the stored name is
  // shortened.
  const Row rows[] = {
      {"dir/x.txt", "dir/x.txt", "x.txt"},
      {"a/b/c.txt", "a/b/c.txt", "c.txt"},
      {"/abs/y.txt", "/abs/y.txt", "y.txt"},
      {"../up.txt", "../up.txt", "up.txt"},
      {"..\\z.txt", "..\\z.txt", "..\\z.txt"},
      {"C:\\dir\\a.txt", "C:\\dir\\a.txt", "C:\\dir\\a.txt"},
      {"C:\\\\dir\\\\b.txt", "C:\\dir\\b.txt", "C:\\dir\\b.txt"},
      {"q\\\"q.txt", "q\"q.txt", "q\"q.txt"},
      {"sp ace;semi=colon.txt", "sp ace;semi=colon.txt", "sp ace;semi=colon.txt"},
  };
  for (std::size_t i = 0; i < std::size(rows); ++i) {
    const auto& row = rows[i];
    SCOPED_TRACE(row.quoted);
    std::string content = "content " + std::to_string(i);
    auto r = exchange(postForm("/upload", multipart({filePart("userfile", row.quoted, content)})));
    expectTextAnswer(r);
    ASSERT_TRUE(r);
    std::vector<Line> lines{{0, 0, row.received}};
    EXPECT_TRUE(reportLines(r->body, lines));
    EXPECT_TRUE(consoleUpload(consoleDelta(countLine(1).size() + reportBytes(lines)), lines));
    EXPECT_EQ(readFile(work(row.stored)), content);
  }
  // The stored names in the rows all differ, so one file for each row means that nothing was
  // overwritten and nothing extra was made.
  EXPECT_EQ(stored().size(), std::size(rows));
  // The name "../up.txt" must not have led out of the working directory.
  EXPECT_FALSE(fs::exists(server.base() / "up.txt"));
}

TEST_F(Uploads, NamesAreShownAsSent) {
  // The percent names would come out garbled if a name were ever used as a printf format, and the
  // Chinese one if its bytes were altered on the way. The sizes, 1500 to 1504 bytes, all give 1
  // KB.
  const std::vector<std::string> names{"中文.txt", "100%.txt", "%d.txt", "%s%n%x.txt", "a b.txt"};
  std::vector<Upload> files;
  std::vector<Line> lines;
  for (std::size_t i = 0; i < names.size(); ++i) {
    files.push_back({source("n" + std::to_string(i), 1500 + i, 30 + i), names[i]});
    lines.push_back({i, 1, names[i]});
  }
  auto r = curlUpload(files);
  expectTextAnswer(r);
  ASSERT_TRUE(r);
  EXPECT_TRUE(reportLines(r->body, lines));
  EXPECT_TRUE(consoleUpload(consoleDelta(countLine(names.size()).size() + reportBytes(lines)),
                            lines));
  for (std::size_t i = 0; i < names.size(); ++i)
    EXPECT_TRUE(hasPattern(work(names[i]), 1500 + i, 30 + i)) << names[i];
}

TEST_F(Uploads, UnusableNameFirstOfThreeStoresNothing) {
  // Each of these ends in a dot element or a slash, so no file name is left to store under.
  for (std::string bad : {".", "..", "dir/", "a/..", "/", "a/."}) {
    SCOPED_TRACE(bad);
    auto r = exchange(postForm("/upload", multipart({filePart("userfile", bad, "zero"),
                                                     filePart("userfile", "one.txt", "one"),
                                                     filePart("userfile", "two.txt", "two")})));
    expectEmptyAnswer(r);
    // The count covers all three parts and is printed before the first is stored, so it comes out
    // even though the upload then fails. The fault ends the work: the two good parts behind it are
    // not stored either.
    EXPECT_EQ(consoleDelta(countLine(3).size() + uploadFault.size()), countLine(3) + uploadFault);
    EXPECT_TRUE(stored().empty());
  }
  EXPECT_TRUE(tmpEmptyAgain());
}

TEST_F(Uploads, UnusableNameSecondOfThreeKeepsTheFirst) {
  auto r = exchange(postForm("/upload", multipart({filePart("userfile", "first.txt", "first"),
                                                   filePart("userfile", "..", "bad"),
                                                   filePart("userfile", "third.txt", "third")})));
  expectTextAnswer(r);
  ASSERT_TRUE(r);
  // What was done before the fault stands: the first file stays and its report line is still sent
  // with status 200. The third part is never reached.
  EXPECT_TRUE(reportLines(r->body, {{0, 0, "first.txt"}}));
  std::string out =
      consoleDelta(countLine(3).size() + reportBytes({{0, 0, "first.txt"}}) + uploadFault.size());
  std::string count = countLine(3);
  // Guards the subtraction below. The sizes are unsigned, so a text shorter than its two fixed
  // pieces would wrap round to a huge length.
  ASSERT_GT(out.size(), count.size() + uploadFault.size());
  EXPECT_EQ(out.substr(0, count.size()), count);
  EXPECT_TRUE(reportLines(out.substr(count.size(), out.size() - count.size() - uploadFault.size()),
                          {{0, 0, "first.txt"}}));
  // The console text is taken apart from both ends: the count line in front, the fault text at the
  // back, and what remains in the middle must be the one report line.
  EXPECT_EQ(out.substr(out.size() - uploadFault.size()), uploadFault);
  EXPECT_EQ(stored(), std::vector<std::string>{"first.txt"});
  EXPECT_EQ(readFile(work("first.txt")), "first");
}

TEST_F(Uploads, NameOfSomethingThatIsNotAPlainFileIsRefused) {
  const fs::path outside = server.base() / "outside.txt";
  writeFile(outside, "outside, untouched");
  fs::create_directory(server.base() / "outside-dir");
  struct Row {
    std::string note;
    std::function<void(const fs::path&)> make;
    std::function<bool(const fs::path&)> unchanged;
  };
  // Each row puts something other than a plain file under the name, then checks that the upload
  // left it alone. A FIFO matters because opening one for writing can block until a reader
  // appears, and the request has to be refused without hanging.
  const Row rows[] = {
      {"directory", [](const fs::path& p) { fs::create_directory(p); },
       [](const fs::path& p) { return fs::is_directory(fs::symlink_status(p)) && fs::is_empty(p); }},
      {"symlink to a file outside",
       [&](const fs::path& p) { fs::create_symlink(outside, p); },
       [&](const fs::path& p) {
         // symlink_status looks at the link itself, where status would follow it. The link must
         // still be there, and its target must keep the old text.
         return fs::is_symlink(fs::symlink_status(p)) && readFile(outside) == "outside, untouched";
       }},
      {"dangling symlink to a path outside",
       [&](const fs::path& p) { fs::create_symlink(server.base() / "made-outside.txt", p); },
       [&](const fs::path& p) {
         // Creating a file through a dangling link would make its target, so the target's absence
         // is the proof here.
         return fs::is_symlink(fs::symlink_status(p)) &&
                !fs::exists(server.base() / "made-outside.txt");
       }},
      {"symlink to a directory outside",
       [&](const fs::path& p) { fs::create_directory_symlink(server.base() / "outside-dir", p); },
       [&](const fs::path& p) {
         return fs::is_symlink(fs::symlink_status(p)) && fs::is_empty(server.base() / "outside-dir");
       }},
      {"FIFO", [](const fs::path& p) { mkfifo(p.c_str(), 0644); },
       [](const fs::path& p) { return fs::is_fifo(fs::symlink_status(p)); }},
  };
  for (std::size_t i = 0; i < std::size(rows); ++i) {
    SCOPED_TRACE(rows[i].note);
    std::string name = "n" + std::to_string(i) + ".txt";
    std::string after = "after" + std::to_string(i) + ".txt";
    rows[i].make(work(name));
    // Taken after make(), so the object itself is part of the list. An equal list afterwards shows
    // that the second part was not stored either.
    auto before = stored();
    // The "dir/" in front is dropped, as only the last path element counts, so the name still
    // meets the object made above.
    auto r = exchange(postForm("/upload", multipart({filePart("userfile", "dir/" + name, "new"),
                                                     filePart("userfile", after, "after")})));
    expectEmptyAnswer(r);
    EXPECT_EQ(consoleDelta(countLine(2).size() + uploadFault.size()), countLine(2) + uploadFault);
    EXPECT_TRUE(rows[i].unchanged(work(name)));
    EXPECT_EQ(stored(), before);
  }
}

// The request announces the full body length but the connection closes early, so the server sees a
// body that ends too soon and has nobody to answer.
TEST_F(Uploads, CutOffBodyStoresAndPrintsNothing) {
  constexpr std::size_t partSize = 40u << 20;
  const std::string head = "--" + std::string(boundary) +
                           "\r\nContent-Disposition: form-data; name=\"userfile\"; "
                           "filename=\"cut.bin\"\r\nContent-Type: application/octet-stream\r\n\r\n";
  const std::string tail = "\r\n--" + std::string(boundary) + "--\r\n";
  const std::size_t length = head.size() + partSize + tail.size();
  struct Row {
    std::string note;
    std::size_t sent;     // bytes of the body sent before the close
    bool waitForTemporary;  // close only once the part is being written to a temporary file
  };
  // The cuts fall at different stages of reading: in the part's headers, right after them, and at
  // two depths of the content. The last row sends 36 of the 40 MiB and expects that to be more
  // than is kept in memory, so it also covers the removal of a temporary file that was only partly
  // written.
  const Row rows[] = {
      {"inside the part headers", 60, false},
      {"after the part headers", head.size(), false},
      {"20 MiB into the part", head.size() + (20u << 20), false},
      {"36 MiB into the part", head.size() + (36u << 20), true},
  };
  const std::string body = head + pattern(partSize, 12) + tail;
  for (const auto& row : rows) {
    SCOPED_TRACE(row.note);
    Connection c;
    ASSERT_TRUE(c.open());
    ASSERT_TRUE(c.send("POST /upload HTTP/1.1\r\nHost: vantrel\r\nContent-Type: " + formType +
                       "\r\nContent-Length: " + std::to_string(length) + "\r\n\r\n"));
    ASSERT_TRUE(c.send(std::string_view(body).substr(0, row.sent)));
    if (row.waitForTemporary) {
      // Closing at once might come before the server has written anything to disk, and the row
      // would then not test the clean-up.
      EXPECT_TRUE(waitUntil([&] { return !listDir(server.tmp()).empty(); }))
          << "no temporary file was made";
    }
    c.close();
    EXPECT_TRUE(tmpEmptyAgain());
    // There is no text to wait for when none is expected, so a short pause gives stray output the
    // time to appear.
    std::this_thread::sleep_for(200ms);
    EXPECT_EQ(consoleDelta(0), "");
    EXPECT_TRUE(stored().empty());
  }
  // The same server went through all the broken uploads and must still answer.
  EXPECT_EQ(exchange("GET / HTTP/1.1\r\nHost: vantrel\r\n\r\n")->status, 200);
}

// Unlike the cut-off upload, the client stays to read an answer here. The form is what stops
// short, and that gives status 200 with an empty body.
TEST_F(Uploads, IncompleteBodyGetsTheEmptyAnswer) {
  const std::string part = filePart("userfile", "a.txt", "complete content");
  // A part carries neither its opening boundary line nor the line break after it, so the rows add
  // both where they need them.
  const std::string open = "--" + std::string(boundary) + "\r\n";
  struct Row {
    std::string note, body;
  };
  // Complete parts don't help while the closing boundary line is missing, as the row with two of
  // them shows. The form is read to its end before a count is printed or a file is stored.
  const Row rows[] = {
      {"empty body", ""},
      {"preamble only", "some text\r\n"},
      {"ends inside the part headers", open + "Content-Disposition: form-data; name=\"userfile\""},
      {"ends inside the content", open + part.substr(0, part.size() - 4)},
      {"no closing boundary line", open + part + "\r\n"},
      {"two parts, no closing boundary line", open + part + "\r\n" + open + part + "\r\n"},
      {"closing boundary cut short", open + part + "\r\n--" + std::string(boundary) + "-"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.note);
    expectEmptyAnswer(exchange(postForm("/upload", row.body)));
    EXPECT_EQ(consoleDelta(0), "");
  }
  EXPECT_TRUE(stored().empty());
  EXPECT_TRUE(tmpEmptyAgain());
}

TEST_F(Uploads, RequestThatIsNoReadableFormGetsTheEmptyAnswer) {
  // The body is a correct form throughout; only the target or the Content-Type makes the request
  // unreadable.
  const std::string body = multipart({filePart("userfile", "a.txt", "content")});
  struct Row {
    std::string target, contentType;
  };
  // In the first group the media type is wrong, or the boundary is missing, empty, given twice or
  // not the one in the body. The rows with formType fail on the query alone: "%zz" has no hex
  // digits, while "%4" and "%" end too early.
  const Row rows[] = {
      {"/upload", "application/x-www-form-urlencoded"},
      {"/upload", "text/plain"},
      {"/upload", "multipart/mixed; boundary=" + std::string(boundary)},
      {"/upload", "multipart/form-data"},
      {"/upload", "multipart/form-data; boundary="},
      {"/upload", "multipart/form-data; boundary=other"},
      {"/upload", "multipart/form-data; boundary=" + std::string(boundary) + "; boundary=x"},
      {"/upload", ""},
      {"/upload?a=%zz", formType},
      {"/upload?%zz=1", formType},
      {"/upload?a=1&b=%4", formType},
      {"/upload?a=%", formType},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.target + " " + row.contentType);
    expectEmptyAnswer(exchange(post(row.target, row.contentType, body)));
    // Not even a count line is printed, which sets these requests apart from a readable form
    // without files, where the count is zero.
    EXPECT_EQ(consoleDelta(0), "");
  }
  EXPECT_TRUE(stored().empty());
}

TEST_F(Uploads, MediaTypeIsReadWithoutRegardToLetterCase) {
  const std::string b(boundary);
  // Letter case varies only in the media type and the parameter name. The boundary's value is kept
  // as it is, because it has to match the lines in the body. Quotes, another parameter in front
  // and a missing space are accepted too.
  const std::string types[] = {
      "Multipart/Form-Data; boundary=" + b,
      "MULTIPART/FORM-DATA; BOUNDARY=\"" + b + "\"",
      "multipart/form-data; charset=utf-8; boundary=" + b,
      "multipart/form-data;boundary=" + b,
  };
  for (std::size_t i = 0; i < std::size(types); ++i) {
    SCOPED_TRACE(types[i]);
    std::string name = "m" + std::to_string(i) + ".txt";
    auto r = exchange(post("/upload", types[i], multipart({filePart("userfile", name, "m")})));
    expectTextAnswer(r);
    ASSERT_TRUE(r);
    EXPECT_TRUE(reportLines(r->body, {{0, 0, name}}));
    EXPECT_EQ(readFile(work(name)), "m");
  }
}

TEST_F(Uploads, FormWithoutAUserfilePartCountsZero) {
  struct Row {
    std::string note, body;
  };
  // These forms are readable, so a count line of zero is printed, but no part qualifies as a file
  // in the field "userfile". The field name is compared with its letter case, unlike the parameter
  // names. An unquoted value can't contain a slash, and a disposition with a repeated parameter or
  // an open quote is dropped as a whole, without spoiling the request.
  const Row rows[] = {
      {"only a plain value",
       multipart({rawPart({"Content-Disposition: form-data; name=\"userfile\""}, "value")})},
      {"field UserFile", multipart({filePart("UserFile", "a.txt", "a")})},
      {"field file", multipart({filePart("file", "a.txt", "a")})},
      {"only the closing boundary line", "--" + std::string(boundary) + "--\r\n"},
      {"empty file chooser", multipart({filePart("userfile", "", "")})},
      {"empty file name, no Content-Type", multipart({filePart("userfile", "", "", "")})},
      {"unquoted name with a slash",
       multipart({rawPart({"Content-Disposition: form-data; name=\"userfile\"; filename=dir/a.txt",
                           "Content-Type: text/plain"},
                          "a")})},
      {"no field name",
       multipart({rawPart({"Content-Disposition: form-data; filename=\"a.txt\""}, "a")})},
      {"disposition type not form-data",
       multipart({rawPart({"Content-Disposition: attachment; name=\"userfile\"; filename=\"a.txt\""},
                          "a")})},
      {"parameter given twice",
       multipart({rawPart({"Content-Disposition: form-data; name=\"userfile\"; filename=\"a.txt\"; "
                           "filename=\"b.txt\""},
                          "a")})},
      {"quoted name without its closing quote",
       multipart({rawPart({"Content-Disposition: form-data; name=\"userfile\"; filename=\"a.txt"},
                          "a")})},
  };
  std::string all;
  for (const auto& row : rows) {
    SCOPED_TRACE(row.note);
    expectEmptyAnswer(exchange(postForm("/upload", row.body)));
    EXPECT_EQ(consoleDelta(countLine(0).size()), countLine(0));
    all += countLine(0);
  }
  // No line break anywhere: every count line continues the one before.
  EXPECT_EQ(newOut(), all);
  EXPECT_TRUE(stored().empty());
}

TEST_F(Uploads, PartHeadersInOtherSpellingsStillCount) {
  struct Row {
    std::vector<std::string> headers;
    std::string name;
  };
  // Header names, the disposition type and parameter names ignore letter case. Of two
  // Content-Disposition fields the first counts. The extended filename* wins over a plain filename
  // in either order (h6, h7), but one in ISO-8859-1 is passed over for the plain name (h8).
  // Numbered pieces are joined, so "h9" and ".txt" give "h9.txt".
  const Row rows[] = {
      {{"content-disposition: FORM-DATA; NAME=\"userfile\"; FileName=\"h0.txt\""}, "h0.txt"},
      {{"Content-Disposition: form-data; name=userfile; filename=h1.txt"}, "h1.txt"},
      {{"Content-Disposition: form-data; name=\"userfile\"; filename=\"h2.txt\""}, "h2.txt"},
      {{"Content-Disposition: form-data; name=\"userfile\"; filename=\"h3.txt\"",
        "Content-Disposition: form-data; name=\"other\"; filename=\"no.txt\""},
       "h3.txt"},
      {{"Content-Disposition: form-data; filename=\"h4.txt\"; name=\"userfile\"",
        "Content-Type: image/png", "X-Extra: 1"},
       "h4.txt"},
      {{"Content-Disposition: form-data; name=\"userfile\"; filename*=utf-8''%E4%B8%AD.txt"},
       "中.txt"},
      {{"Content-Disposition: form-data; name=\"userfile\"; filename=\"plain.txt\"; "
        "filename*=UTF-8''h6.txt"},
       "h6.txt"},
      {{"Content-Disposition: form-data; name=\"userfile\"; filename*=utf-8'en'h7.txt; "
        "filename=\"plain.txt\""},
       "h7.txt"},
      {{"Content-Disposition: form-data; name=\"userfile\"; filename=\"h8.txt\"; "
        "filename*=iso-8859-1''other.txt"},
       "h8.txt"},
      {{"Content-Disposition: form-data; name=\"userfile\"; filename*0*=utf-8''h9; "
        "filename*1*=.txt"},
       "h9.txt"},
  };
  for (std::size_t i = 0; i < std::size(rows); ++i) {
    SCOPED_TRACE(rows[i].headers.front());
    std::string content = "part " + std::to_string(i);
    auto r = exchange(postForm("/upload", multipart({rawPart(rows[i].headers, content)})));
    expectTextAnswer(r);
    ASSERT_TRUE(r);
    EXPECT_TRUE(reportLines(r->body, {{0, 0, rows[i].name}}));
    EXPECT_EQ(readFile(work(rows[i].name)), content);
  }
  // Each row has its own name, so an equal number shows that no second file was made, such as
  // "no.txt" or "plain.txt".
  EXPECT_EQ(stored().size(), std::size(rows));
}

TEST_F(Uploads, ControlByteInTheNameMakesTheAnswerBinary) {
  // The literal is split because a hex escape takes in every hex digit that follows: "\x01b" would
  // be read as one escape.
  const std::string name = "a\x01" "b\x7F" "c\x0A" "d.txt";
  // The name is sent percent-encoded, since a raw line feed would break the header line.
  auto r = exchange(postForm(
      "/upload", multipart({rawPart({"Content-Disposition: form-data; name=\"userfile\"; "
                                     "filename*=utf-8''a%01b%7Fc%0Ad.txt"},
                                    "ctl")})));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->statusLine, "HTTP/1.1 200 OK");
  // The answer's type depends on its bytes: the same report with an ordinary name is sent as
  // text/plain.
  EXPECT_EQ(r->all("Content-Type"), std::vector<std::string>{"application/octet-stream"});
  // The answer keeps the name's bytes, its LF included; the console shows them escaped, so a
  // name can't forge a console line.
  ASSERT_GE(r->body.size(), 19u);
  // The first 19 bytes are the time stamp, which changes from run to run and is left out.
  EXPECT_EQ(r->body.substr(19), " NO.: 0 Size: 0 KB Name：" + name + "\n");
  // Each of the three control bytes takes one byte in the answer but four characters on the
  // console, as in \x01. That adds three for each, or nine in all.
  std::string out = consoleDelta(countLine(1).size() + r->body.size() + 9);
  // Puts the two hex digits of each escape in lower case, so that \x7F and \x7f both match. The
  // bound i + 3 keeps the second digit inside the text.
  for (std::size_t i = 0; i + 3 < out.size(); ++i)
    if (out[i] == '\\' && out[i + 1] == 'x')
      for (std::size_t k = i + 2; k < i + 4; ++k)
        out[k] = static_cast<char>(std::tolower(static_cast<unsigned char>(out[k])));
  EXPECT_TRUE(consoleUpload(out, {{0, 0, "a\\x01b\\x7fc\\x0ad.txt"}}));
  // On disk the name has the real control bytes, not the escaped form from the console.
  EXPECT_EQ(readFile(work(name)), "ctl");
}

TEST_F(Uploads, QuotedPrintablePartIsStoredDecoded) {
  struct Row {
    std::string encoding, sent, stored;
  };
  // Only the exact lower-case spelling "quoted-printable" is decoded; with capitals, or for base64
  // and 8bit, the bytes are stored as sent. When decoding, "=" before a line break joins the
  // lines, so "ok=" and "line two" become "okline two". An "=" without two hex digits after it
  // stays, and one at the very end is dropped.
  const Row rows[] = {
      {"quoted-printable", "caf=C3=A9 =3D ok=\r\nline two\r\nend", "caf\xC3\xA9 = okline two\r\nend"},
      {"quoted-printable", "lower =c3=a9", "lower \xC3\xA9"},
      {"quoted-printable", "literal a=zz", "literal a=zz"},
      {"quoted-printable", "soft break at the end=", "soft break at the end"},
      {"Quoted-Printable", "caf=C3=A9", "caf=C3=A9"},
      {"base64", "aGVsbG8=", "aGVsbG8="},
      {"8bit", "caf=C3=A9", "caf=C3=A9"},
  };
  for (std::size_t i = 0; i < std::size(rows); ++i) {
    SCOPED_TRACE(rows[i].encoding + ": " + rows[i].sent);
    std::string name = "q" + std::to_string(i) + ".txt";
    auto r = exchange(postForm(
        "/upload", multipart({rawPart({"Content-Disposition: form-data; name=\"userfile\"; "
                                       "filename=\"" + name + "\"",
                                       "Content-Transfer-Encoding: " + rows[i].encoding},
                                      rows[i].sent)})));
    expectTextAnswer(r);
    ASSERT_TRUE(r);
    EXPECT_TRUE(reportLines(r->body, {{0, 0, name}}));
    EXPECT_EQ(readFile(work(name)), rows[i].stored);
  }
}

TEST_F(Uploads, ContentThatLooksLikeABoundaryIsKept) {
  const std::string b(boundary);
  // A delimiter is a line break of CR LF, two dashes and the whole boundary. Each text has just
  // some of that: a wrong last letter, bare line feeds, no line break in front, or only the
  // beginning right before the real delimiter. The long run of dashes makes the last part about 68
  // KB, so the near miss comes after a lot of data.
  const std::string contents[] = {
      "\r\n--" + b.substr(0, b.size() - 1) + "x\r\n",
      "text\n--" + b + "\nbare line feeds",
      "text --" + b + " inside a line",
      "\r\n",
      "\r\n\r\n--\r\n",
      std::string(70000, '-') + "\r\n--" + b.substr(0, 5),
  };
  std::vector<std::string> parts;
  std::vector<Line> lines;
  for (std::size_t i = 0; i < std::size(contents); ++i) {
    std::string name = "b" + std::to_string(i) + ".txt";
    parts.push_back(filePart("userfile", name, contents[i]));
    lines.push_back({i, static_cast<std::int64_t>(contents[i].size() / 1024), name});
  }
  // All the texts travel in one request, so a part that ended too early would also upset those
  // behind it.
  auto r = exchange(postForm("/upload", multipart(parts)));
  expectTextAnswer(r);
  ASSERT_TRUE(r);
  EXPECT_TRUE(reportLines(r->body, lines));
  for (std::size_t i = 0; i < std::size(contents); ++i)
    EXPECT_EQ(readFile(work(lines[i].name)), contents[i]) << lines[i].name;
}

TEST_F(Uploads, PlainValuesUpToTheirLimitPass) {
  // The largest plain value that is accepted: the memory budget for files plus an allowance for
  // values. Exactly this many bytes pass, and one more makes the form unreadable.
  constexpr std::size_t limit = limits::uploadMemoryBudget + limits::plainValueAllowance;
  struct Row {
    std::size_t valueBytes;
    bool passes;
  };
  const Row rows[] = {{limit, true}, {limit + 1, false}};
  for (const auto& row : rows) {
    SCOPED_TRACE(row.valueBytes);
    std::string body = multipart(
        {rawPart({"Content-Disposition: form-data; name=\"note\""}, std::string(row.valueBytes, 'v'))});
    expectEmptyAnswer(exchange(postForm("/upload", body)));
    // Both rows get the same empty answer, so only the console tells them apart: a count of zero
    // for a form that was read, nothing for one that was refused.
    std::string want = row.passes ? countLine(0) : "";
    EXPECT_EQ(consoleDelta(want.size()), want);
  }
  EXPECT_TRUE(stored().empty());
  EXPECT_TRUE(tmpEmptyAgain());
}

TEST_F(Uploads, ConcurrentUploadsOfOneNameNeverMix) {
  constexpr std::size_t size = 16u << 20;
  // The two sources are equally long and differ only in their seed, so a mixture could not be told
  // by its size, only by its content.
  const fs::path one = sharedFile(size, 41), two = sharedFile(size, 42);
  constexpr int rounds = 3;
  for (int round = 0; round < rounds; ++round) {
    SCOPED_TRACE(round);
    std::optional<Response> r1, r2;
    std::thread t1([&] { r1 = curlUpload({{one, "same.bin"}}); });
    std::thread t2([&] { r2 = curlUpload({{two, "same.bin"}}); });
    // Each thread writes its own result, and both are read only after the joins.
    t1.join();
    t2.join();
    ASSERT_TRUE(r1 && r2);
    EXPECT_TRUE(reportLines(r1->body, {{0, 16384, "same.bin"}}));
    EXPECT_TRUE(reportLines(r2->body, {{0, 16384, "same.bin"}}));
    // Which upload comes last is left open; the file just has to be wholly one or the other.
    EXPECT_TRUE(hasPattern(work("same.bin"), size, 41) || hasPattern(work("same.bin"), size, 42))
        << "the stored file mixes the two uploads";
  }
  // Whole texts only, in any order: a count line may be continued by the other's report line.
  std::string rest =
      settledOut(rounds * 2 * (countLine(1).size() + reportBytes({{0, 16384, "same.bin"}})));
  int counts = 0, reports = 0;
  while (!rest.empty()) {
    // A search that starts at position 0 and goes backwards can only match there, so this asks
    // whether the text begins with a count line. It must be tried first: a count line has no line
    // break and would otherwise be taken as part of the report line behind it.
    if (rest.rfind(countLine(1), 0) == 0) {
      rest.erase(0, countLine(1).size());
      ++counts;
      continue;
    }
    auto eol = rest.find('\n');
    // Without this check npos + 1 would wrap to zero, and the substr and erase below would take
    // nothing.
    ASSERT_NE(eol, std::string::npos) << rest;
    ASSERT_TRUE(reportLines(rest.substr(0, eol + 1), {{0, 16384, "same.bin"}}));
    rest.erase(0, eol + 1);
    ++reports;
  }
  EXPECT_EQ(counts, rounds * 2);
  EXPECT_EQ(reports, rounds * 2);
}

// The report lines' time stamps follow TZ; the Date field stays in GMT.
TEST(UploadTimeStamps, FollowTheLocalTimeZone) {
  struct Row {
    std::string zone;
    long offset;  // seconds east of UTC
  };
  // The sign in the Etc zone names is reversed: Etc/GMT+5 lies five hours west of UTC, hence the
  // negative offset.
  const Row rows[] = {{"UTC", 0}, {"Asia/Shanghai", 8 * 3600}, {"Etc/GMT+5", -5 * 3600}};
  for (const auto& row : rows) {
    SCOPED_TRACE(row.zone);
    // Without its zone file the server could not apply the offset, so the row is left out and the
    // test goes on with the next.
    if (!fs::exists("/usr/share/zoneinfo/" + row.zone)) continue;
    Server s;
    // The zone is handed over in the environment at the start, so each row needs a server of its
    // own.
    ASSERT_TRUE(s.start({}, {"TZ=" + row.zone})) << s.err();
    auto r = exchange(postForm("/upload", multipart({filePart("userfile", "t.txt", "t")})));
    ASSERT_TRUE(r);
    ASSERT_TRUE(reportLines(r->body, {{0, 0, "t.txt"}}));
    tm t{};
    ASSERT_TRUE(strptime(r->body.substr(0, 19).c_str(), "%Y-%m-%d %H:%M:%S", &t));
    // timegm reads the printed local time as if it were UTC, which gives the present time plus the
    // zone's offset. For Shanghai, 12:00 UTC is printed as 20:00, and taking away 28800 seconds
    // leaves about zero. The limit of five seconds allows for the time between the stamp and this
    // check.
    long skew = static_cast<long>(timegm(&t) - (std::time(nullptr) + row.offset));
    EXPECT_LE(std::labs(skew), 5) << r->body;
    tm d{};
    ASSERT_TRUE(strptime(r->get("Date").c_str(), "%a, %d %b %Y %H:%M:%S GMT", &d)) << r->get("Date");
    // No offset is added here, so a Date field that followed the server's zone would be hours off
    // in the rows other than UTC.
    EXPECT_LE(std::labs(static_cast<long>(timegm(&d) - std::time(nullptr))), 5) << r->get("Date");
    EXPECT_EQ(s.err(), "");
  }
}

}  // namespace
}  // namespace e2e
