/*
 * Runs the os file functions against the real file system, from target and temporary files to
 * copying and removal. The fixture moves the process into an empty directory, so relative names in
 * the tests land there, and moves back before deleting it. put() and the direct Win32 calls
 * prepare or probe files without the functions under test, while readFile() reads back through
 * os::openRead and os::readSome. The working directory belongs to the whole process, so these
 * tests can't run on parallel threads.
 */
#include "os/files.hpp"

#include <windows.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "limits.hpp"
#include "os/error_text.hpp"
#include "os/utf16_win32.hpp"

namespace {

namespace fs = std::filesystem;

// Each test runs in a fresh working directory of its own.
class WinFiles : public ::testing::Test {
 protected:
  void SetUp() override {
    wchar_t tmp[MAX_PATH + 1];
    ASSERT_NE(GetTempPathW(MAX_PATH + 1, tmp), 0u);
    // Process id and test name keep concurrent runs apart; remove_all then clears what an aborted
    // run with the same id may have left.
    dir_ = fs::path(tmp) / ("vantrel-files-" + std::to_string(GetCurrentProcessId()) + "-" +
                            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    previous_ = fs::current_path();
    fs::current_path(dir_);
  }
  void TearDown() override {
    std::error_code ec;
    // Leaving comes first, as Windows won't delete a directory that is a process's current one.
    // The error_code overloads keep cleanup from throwing.
    fs::current_path(previous_, ec);
    fs::remove_all(dir_, ec);
  }

  static std::vector<std::wstring> entries() {
    std::vector<std::wstring> names;
    for (const auto& e : fs::directory_iterator(fs::current_path())) names.push_back(e.path().filename().wstring());
    return names;
  }

  static void put(const fs::path& p, const std::string& bytes) {
    // Share mode 0 locks everyone else out, so the handle has to be closed before a test opens the
    // file.
    HANDLE h = CreateFileW(p.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    DWORD n = 0;
    ASSERT_TRUE(WriteFile(h, bytes.data(), static_cast<DWORD>(bytes.size()), &n, nullptr));
    CloseHandle(h);
  }

  static std::string readAll(os::File& f) {
    std::string all;
    char buf[4096];
    std::error_code ec;
    for (;;) {
      std::size_t n = os::readSome(f, buf, sizeof buf, ec);
      EXPECT_FALSE(ec) << ec.message();
      // A count of 0 is taken as the end of the file; shorter reads before it are simply appended.
      if (n == 0) return all;
      all.append(buf, n);
    }
  }

  static std::string readFile(const fs::path& p) {
    std::error_code ec;
    os::File f = os::openRead(os::detail::narrow(p.wstring()), ec);
    EXPECT_TRUE(f.isOpen()) << os::errorText(ec);
    return readAll(f);
  }

  fs::path dir_, previous_;
};

TEST_F(WinFiles, TargetCreatedThenEmptiedAndRewritten) {
  std::error_code ec;
  {
    os::File f = os::createTarget("a.txt", ec);
    ASSERT_TRUE(f.isOpen()) << os::errorText(ec);
    EXPECT_EQ(os::writeAll(f, "hello world", 11, ec), 11u);
  }
  EXPECT_EQ(readFile("a.txt"), "hello world");
  // A second createTarget on an existing name must empty it. Without that, writing "abc" over the
  // 11 old bytes would leave "abclo world" and a size of 11 instead of 3.
  os::File f = os::createTarget("a.txt", ec);
  ASSERT_TRUE(f.isOpen()) << os::errorText(ec);
  std::int64_t size = -1;
  ASSERT_TRUE(os::fileSize(f, size, ec));
  EXPECT_EQ(size, 0);
  EXPECT_EQ(os::writeAll(f, "abc", 3, ec), 3u);
  ASSERT_TRUE(os::fileSize(f, size, ec));
  EXPECT_EQ(size, 3);
  f.close();
  EXPECT_EQ(readFile("a.txt"), "abc");
}

TEST_F(WinFiles, TargetCantBeRemovedWhileOpen) {
  std::error_code ec;
  os::File f = os::createTarget("held.txt", ec);
  ASSERT_TRUE(f.isOpen());
  // Deleting and renaming both need delete sharing from every open handle. The target's handle
  // must withhold it, so the name stays bound to this file until close().
  EXPECT_FALSE(DeleteFileW(L"held.txt"));
  EXPECT_FALSE(MoveFileW(L"held.txt", L"moved.txt"));
  // Readers and writers may share it.
  EXPECT_EQ(readFile("held.txt"), "");
  f.close();
  EXPECT_TRUE(DeleteFileW(L"held.txt"));
}

TEST_F(WinFiles, TargetNameHandedOverAsUtf16) {
  std::error_code ec;
  EXPECT_TRUE(os::createTarget("\xE4\xB8\xAD\xE6\x96\x87.txt", ec).isOpen()) << os::errorText(ec);
  EXPECT_TRUE(os::createTarget("bad\xFF.txt", ec).isOpen()) << os::errorText(ec);
  auto names = entries();
  // Directory order isn't guaranteed, so the names are sorted: 'b' comes before U+4E2D. The byte
  // FF is no UTF-8 and shows up as U+FFFD in the stored name.
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::wstring>{L"bad\uFFFD.txt", L"\u4E2D\u6587.txt"}));
}

TEST_F(WinFiles, NamesThatAreNoPlainEntryRefused) {
  fs::create_directory("sub");
  // Besides empty, dot and directory names, these are separators, a stream ("a.txt:x"), a
  // drive-relative path, device names with or without extension, and trailing dots or spaces,
  // which Win32 strips. The last is COM with a superscript one, which Windows also takes for a
  // device.
  const char* names[] = {"",      ".",       "..",      "sub",      "a\\b.txt", "a/b.txt",  "a.txt:x", "C:x.txt",
                         "CON",   "nul.txt", "Com1",    "lpt9.log", "aux .c",   "CONOUT$",  "x.",      "x ",
                         "...",   "COM\xC2\xB9"};
  for (const char* name : names) {
    SCOPED_TRACE(name);
    std::error_code ec;
    EXPECT_FALSE(os::createTarget(name, ec).isOpen());
    EXPECT_TRUE(ec);
  }
  std::error_code ec;
  // The length is explicit because a plain C string would end at the NUL. The listing below also
  // proves that no file "a" was made from the part before it.
  EXPECT_FALSE(os::createTarget(std::string("a\0b", 3), ec).isOpen());
  EXPECT_EQ(entries(), std::vector<std::wstring>{L"sub"});
  EXPECT_TRUE(fs::is_empty("sub"));
}

TEST_F(WinFiles, LinkToAnotherFileRefusedAndLeftAlone) {
  put("outside.txt", "keep");
  CreateSymbolicLinkW(L"link.txt", L"outside.txt", SYMBOLIC_LINK_FLAG_ALLOW_UNPRIVILEGED_CREATE);
  // The link call may fail for lack of rights, so the result is judged by the attributes of what
  // now exists.
  const DWORD attrs = GetFileAttributesW(L"link.txt");
  if (attrs == INVALID_FILE_ATTRIBUTES || !(attrs & FILE_ATTRIBUTE_REPARSE_POINT))
    GTEST_SKIP() << "this system makes no symbolic links that show as reparse points";
  std::error_code ec;
  EXPECT_FALSE(os::createTarget("link.txt", ec).isOpen());
  // The refusal must come before anything is emptied, or the link's target would have lost its
  // text.
  EXPECT_EQ(readFile("outside.txt"), "keep");
}

TEST_F(WinFiles, TempFilesNewInTheirDirectory) {
  const std::string dir = os::detail::narrow(fs::current_path().wstring());
  std::error_code ec;
  std::string p1, p2;
  os::File a = os::createTemp(dir, p1, ec);
  ASSERT_TRUE(a.isOpen()) << os::errorText(ec);
  os::File b = os::createTemp(dir + "\\", p2, ec);
  ASSERT_TRUE(b.isOpen()) << os::errorText(ec);
  EXPECT_NE(p1, p2);
  for (const auto& p : {p1, p2}) {
    SCOPED_TRACE(p);
    // rfind from position 0 is a starts-with test. For p2 it also shows that the trailing
    // backslash in the given directory isn't doubled.
    EXPECT_EQ(p.rfind(dir + "\\multipart-", 0), 0u);
    EXPECT_TRUE(fs::is_regular_file(os::detail::widen(p)));
  }
  ASSERT_EQ(os::writeAll(a, "part", 4, ec), 4u);
  EXPECT_EQ(readFile(os::detail::widen(p1)), "part");
  // The form removes its files even while a stream over one is open.
  os::File reader = os::openRead(p1, ec);
  ASSERT_TRUE(reader.isOpen());
  a.close();
  // Removal happens with the reader still open. The name may last until the last handle is closed,
  // so existence is checked only after reader.close().
  os::removeFile(p1);
  reader.close();
  EXPECT_FALSE(fs::exists(os::detail::widen(p1)));
  EXPECT_FALSE(os::createTemp(dir + "\\missing", p1, ec).isOpen());
  EXPECT_TRUE(ec);
}

TEST_F(WinFiles, TempDirectoryIsTheUsersNotTmpdir) {
  _putenv("TMPDIR=C:\\nowhere");
  const std::string dir = os::tempDirectory();
  // The variable is cleared before the checks, so a failing one can't leave it set for later
  // tests.
  _putenv("TMPDIR=");
  EXPECT_NE(dir, "C:\\nowhere");
  EXPECT_NE(dir.back(), '\\');
  EXPECT_TRUE(fs::is_directory(os::detail::widen(dir)));
}

TEST_F(WinFiles, OpenMissingGivesSystemSentence) {
  std::error_code ec;
  EXPECT_FALSE(os::openRead("gone.txt", ec).isOpen());
  EXPECT_EQ(ec.value(), ERROR_FILE_NOT_FOUND);
  EXPECT_EQ(os::errorText(ec).back(), '.');
}

TEST_F(WinFiles, CopyFromCurrentOffsetThroughBuffer) {
  // Three full buffers plus 17 bytes force both full and short rounds of the copy. The i / 7 term
  // stretches the pattern's period from 256 to 896 bytes, which makes misplaced blocks easier to
  // notice.
  std::string data(3 * limits::ioBufferSize + 17, '\0');
  for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>(i * 31 + i / 7);
  put("src.bin", data);
  std::error_code ec;
  os::File from = os::openRead("src.bin", ec);
  ASSERT_TRUE(from.isOpen());
  char head[10];
  // Reading ten bytes moves the file offset. The copy must start there, hence size - 10 and
  // substr(10) below.
  ASSERT_EQ(os::readSome(from, head, sizeof head, ec), sizeof head);
  os::File to = os::createTarget("dst.bin", ec);
  ASSERT_TRUE(to.isOpen());
  EXPECT_EQ(os::copyAll(from, to, ec), static_cast<std::int64_t>(data.size() - 10));
  EXPECT_FALSE(ec);
  std::int64_t size = 0;
  ASSERT_TRUE(os::fileSize(to, size, ec));
  EXPECT_EQ(size, static_cast<std::int64_t>(data.size() - 10));
  to.close();
  EXPECT_TRUE(readFile("dst.bin") == data.substr(10));
}

TEST_F(WinFiles, RemoveIgnoresFailure) {
  put("x.txt", "x");
  os::removeFile("x.txt");
  // The file is already gone here, and the next name holds a NUL; neither call may throw or
  // disturb the test.
  os::removeFile("x.txt");
  os::removeFile(std::string("a\0b", 3));
  EXPECT_TRUE(entries().empty());
}

}  // namespace
