/*
 * Exercises the file layer on a real file system: creating targets and temporary files, reading,
 * writing, copying, and moving handles. The fixture gives each test a new working directory, so
 * relative names resolve there, and a sibling directory to show that nothing outside was touched.
 * Results are checked twice, through the returned values and error codes and by looking at the
 * disk or the descriptor independently. The last test covers the choice of temporary directory and
 * works on the environment instead.
 */
#ifndef _WIN32
#include "os/files.hpp"

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <thread>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "os/error_text.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::string_literals;

// A file that can't be opened reads as an empty string.
std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

void spit(const fs::path& p, const std::string& data) {
  // The stream is a temporary, closed at the end of the statement, so the data is in the file on
  // return.
  std::ofstream(p, std::ios::binary) << data;
}

std::string pattern(std::size_t n) {
  std::string s(n, '\0');
  // i * 131 alone repeats after 256 bytes; i / 977 shifts the sequence slowly, so blocks copied to
  // the wrong offset differ. At i = 977 the byte is 244, where the first term alone would give
  // 243.
  for (std::size_t i = 0; i < n; ++i) s[i] = static_cast<char>((i * 131 + i / 977) & 0xFF);
  return s;
}

// readSome gives 0 both at the end and on an error, so ec is checked after the loop to tell them
// apart.
std::string readAll(os::File& f) {
  std::string out;
  char buf[8192];
  std::error_code ec;
  while (std::size_t n = os::readSome(f, buf, sizeof buf, ec)) out.append(buf, n);
  EXPECT_FALSE(ec) << ec.message();
  return out;
}

// Runs each test in a fresh working directory, with a sibling directory for "outside" files.
class FilesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = (fs::temp_directory_path() / "os-files-XXXXXX").string();
    // mkdtemp replaces the X's inside tmpl, so root_ can be taken from it only afterwards.
    ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
    root_ = tmpl;
    work_ = root_ / "work";
    outside_ = root_ / "outside";
    fs::create_directory(work_);
    fs::create_directory(outside_);
    previous_ = fs::current_path();
    fs::current_path(work_);
  }
  void TearDown() override {
    // Leaves the directory before deleting it, so the process doesn't stay in one that is gone.
    fs::current_path(previous_);
    fs::remove_all(root_);
  }

  fs::path root_, work_, outside_, previous_;
};

TEST_F(FilesTest, CreateTargetMakesPlainFileWithUmaskedMode) {
  // A fixed umask makes the expected mode certain: 0666 without 022 is 0644. It applies to the
  // whole process, so it is put back right after the call.
  mode_t old = umask(022);
  std::error_code ec;
  os::File f = os::createTarget("a b.txt", ec);
  umask(old);
  ASSERT_FALSE(ec) << ec.message();
  ASSERT_TRUE(f.isOpen());

  const std::string data = "hello\n";
  EXPECT_EQ(os::writeAll(f, data.data(), data.size(), ec), data.size());
  EXPECT_FALSE(ec);
  std::int64_t size = -1;
  EXPECT_TRUE(os::fileSize(f, size, ec));
  EXPECT_EQ(size, 6);
  EXPECT_EQ(slurp(work_ / "a b.txt"), data);

  struct stat st{};
  ASSERT_EQ(fstat(f.native(), &st), 0);
  // The mask 07777 takes in the set-id and sticky bits, so these must be clear as well.
  EXPECT_EQ(st.st_mode & 07777, 0644u);
  int flags = fcntl(f.native(), F_GETFL);
  EXPECT_EQ(flags & O_ACCMODE, O_RDWR);
  // Later reads and writes on the handle must block as usual.
  EXPECT_EQ(flags & O_NONBLOCK, 0);
  EXPECT_NE(fcntl(f.native(), F_GETFD) & FD_CLOEXEC, 0);
}

TEST_F(FilesTest, CreateTargetEmptiesExistingFile) {
  spit(work_ / "old.bin", "previous content, longer than the new one");
  std::error_code ec;
  os::File f = os::createTarget("old.bin", ec);
  ASSERT_FALSE(ec) << ec.message();
  std::int64_t size = -1;
  // Measured before the write, so the emptying is shown to be part of opening.
  EXPECT_TRUE(os::fileSize(f, size, ec));
  EXPECT_EQ(size, 0);
  os::writeAll(f, "new", 3, ec);
  EXPECT_EQ(slurp(work_ / "old.bin"), "new");
}

// Names that lead elsewhere or aren't single path components must fail without side effects: the
// link's target keeps its text and the dangling link's target isn't created.
TEST_F(FilesTest, CreateTargetRefusesWhatIsNotAPlainFile) {
  fs::create_directory(work_ / "dir");
  spit(outside_ / "secret", "keep me");
  fs::create_symlink(outside_ / "secret", work_ / "link");
  fs::create_symlink(outside_ / "absent", work_ / "dangling");
  ASSERT_EQ(mkfifo((work_ / "fifo").c_str(), 0600), 0);

  struct Case {
    std::string name;
    std::optional<std::errc> error;  // none: any error will do
  };
  // In the last name the s suffix keeps the zero byte, so the whole three-byte name reaches the
  // call.
  const Case cases[] = {
      {"dir", std::errc::is_a_directory},
      {"link", std::errc::too_many_symbolic_link_levels},
      {"dangling", std::errc::too_many_symbolic_link_levels},
      {"fifo", std::nullopt},
      {"", std::errc::invalid_argument},
      {".", std::errc::invalid_argument},
      {"..", std::errc::invalid_argument},
      {"a/b", std::errc::invalid_argument},
      {"a\0b"s, std::errc::invalid_argument},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::error_code ec;
    os::File f = os::createTarget(c.name, ec);
    EXPECT_FALSE(f.isOpen());
    EXPECT_TRUE(ec);
    if (c.error) {
      EXPECT_EQ(ec, std::make_error_code(*c.error)) << os::errorText(ec);
    }
  }
  EXPECT_EQ(slurp(outside_ / "secret"), "keep me");
  EXPECT_FALSE(fs::exists(outside_ / "absent"));
  // Both "a/b" and the name with a zero byte could leave an "a" behind if they were cut short.
  EXPECT_FALSE(fs::exists(work_ / "a"));
  EXPECT_EQ(os::errorText(std::make_error_code(std::errc::is_a_directory)), "is a directory");
}

TEST_F(FilesTest, CopyAllFromTempFile) {
  // An empty file, a single byte, and 3145735 bytes, which is no round multiple of a block size.
  for (std::size_t n : {std::size_t{0}, std::size_t{1}, std::size_t{(3 << 20) + 7}}) {
    SCOPED_TRACE(n);
    std::string path;
    std::error_code ec;
    os::File src = os::createTemp(work_.string(), path, ec);
    ASSERT_FALSE(ec) << ec.message();
    const std::string data = pattern(n);
    ASSERT_EQ(os::writeAll(src, data.data(), n, ec), n);
    // Writing left the offset at the end, and copyAll starts at the current offset, so without the
    // rewind it would find nothing to copy.
    ASSERT_EQ(lseek(src.native(), 0, SEEK_SET), 0);

    os::File dst = os::createTarget("copy", ec);
    ASSERT_FALSE(ec);
    EXPECT_EQ(os::copyAll(src, dst, ec), static_cast<std::int64_t>(n));
    EXPECT_FALSE(ec) << ec.message();
    std::int64_t size = -1;
    EXPECT_TRUE(os::fileSize(dst, size, ec));
    EXPECT_EQ(size, static_cast<std::int64_t>(n));
    EXPECT_TRUE(slurp(work_ / "copy") == data);
    os::removeFile(path);
    EXPECT_FALSE(fs::exists(path));
  }
}

TEST_F(FilesTest, CopyAllStartsAtCurrentOffset) {
  spit(work_ / "src", "0123456789");
  std::error_code ec;
  os::File src = os::openRead("src", ec);
  ASSERT_FALSE(ec);
  char head[4];
  // Four of the ten bytes are consumed here, which leaves the six from "4" on for the copy.
  ASSERT_EQ(os::readSome(src, head, 4, ec), 4u);
  os::File dst = os::createTarget("dst", ec);
  EXPECT_EQ(os::copyAll(src, dst, ec), 6);
  EXPECT_EQ(slurp(work_ / "dst"), "456789");
}

TEST_F(FilesTest, CopyAllFromPipeFallsBackToBuffer) {
  int p[2];
  ASSERT_EQ(pipe2(p, O_CLOEXEC), 0);
  os::File readEnd(p[0]);
  const std::string data = pattern((2 << 20) + 3);
  // The data is larger than a pipe usually holds, so writing it on this thread would block before
  // the copy began.
  std::thread writer([&] {
    // The handle closes when the lambda ends, which gives copyAll its end of input.
    os::File writeEnd(p[1]);
    std::error_code ec;
    os::writeAll(writeEnd, data.data(), data.size(), ec);
  });
  std::error_code ec;
  os::File dst = os::createTarget("from-pipe", ec);
  EXPECT_EQ(os::copyAll(readEnd, dst, ec), static_cast<std::int64_t>(data.size()));
  writer.join();
  EXPECT_FALSE(ec) << ec.message();
  EXPECT_TRUE(slurp(work_ / "from-pipe") == data);
}

TEST_F(FilesTest, CopyAllIntoReadOnlyFileFails) {
  spit(work_ / "src", "data");
  spit(work_ / "ro", "");
  std::error_code ec;
  os::File src = os::openRead("src", ec);
  os::File ro = os::openRead("ro", ec);
  // Nothing can be written through a handle opened for reading, so the count is 0 and ec is set.
  EXPECT_EQ(os::copyAll(src, ro, ec), 0);
  EXPECT_TRUE(ec);
  // A default File is not open; copying into it and asking for its size must report an error as
  // well.
  os::File absent;
  EXPECT_EQ(os::copyAll(src, absent, ec), 0);
  EXPECT_TRUE(ec);
  std::int64_t size = 0;
  EXPECT_FALSE(os::fileSize(absent, size, ec));
  EXPECT_TRUE(ec);
}

TEST_F(FilesTest, CreateTempIsNewPrivateAndNotInherited) {
  std::string a, b;
  std::error_code ec;
  os::File fa = os::createTemp(work_.string(), a, ec);
  ASSERT_FALSE(ec);
  os::File fb = os::createTemp(work_.string(), b, ec);
  ASSERT_FALSE(ec);
  EXPECT_NE(a, b);
  const std::string prefix = work_.string() + "/multipart-";
  // Searching backwards from position 0 can match only at the start, so this is a prefix test.
  EXPECT_EQ(a.rfind(prefix, 0), 0u) << a;
  struct stat st{};
  ASSERT_EQ(stat(a.c_str(), &st), 0);
  // Only the owner may read or write the file.
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  EXPECT_NE(fcntl(fa.native(), F_GETFD) & FD_CLOEXEC, 0);

  // On failure the path argument must keep its earlier value.
  std::string c = "unchanged";
  os::File none = os::createTemp((work_ / "missing").string(), c, ec);
  EXPECT_FALSE(none.isOpen());
  EXPECT_EQ(ec, std::errc::no_such_file_or_directory);
  EXPECT_EQ(c, "unchanged");
}

TEST_F(FilesTest, OpenReadMissingFile) {
  std::error_code ec;
  os::File f = os::openRead("nothing-here", ec);
  EXPECT_FALSE(f.isOpen());
  EXPECT_EQ(os::errorText(ec), "no such file or directory");
  os::removeFile("nothing-here");  // no error to see
}

TEST_F(FilesTest, MoveAssignmentClosesPreviousHandle) {
  spit(work_ / "x", "x");
  std::error_code ec;
  os::File a = os::openRead("x", ec);
  os::File b = os::openRead("x", ec);
  // The bare numbers are kept so that the descriptors can be probed after their File objects have
  // let go of them.
  const int first = a.native(), second = b.native();
  a = std::move(b);
  EXPECT_EQ(a.native(), second);
  EXPECT_FALSE(b.isOpen());
  // fcntl fails on a closed descriptor. Nothing is opened in between that could take the number
  // over.
  EXPECT_EQ(fcntl(first, F_GETFD), -1);
  EXPECT_EQ(readAll(a), "x");
  a.close();
  EXPECT_EQ(fcntl(second, F_GETFD), -1);
}

TEST(TempDirectory, FromTmpdir) {
  std::optional<std::string> saved;
  // Copied at once, because the setenv calls below may invalidate the pointer from getenv.
  if (const char* t = std::getenv("TMPDIR")) saved = t;
  setenv("TMPDIR", "/var/tmp/x", 1);
  EXPECT_EQ(os::tempDirectory(), "/var/tmp/x");
  // An empty TMPDIR counts as unset, and both give /tmp.
  setenv("TMPDIR", "", 1);
  EXPECT_EQ(os::tempDirectory(), "/tmp");
  unsetenv("TMPDIR");
  EXPECT_EQ(os::tempDirectory(), "/tmp");
  if (saved) setenv("TMPDIR", saved->c_str(), 1);
}

}  // namespace
#endif
