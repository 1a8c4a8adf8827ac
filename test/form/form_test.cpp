/*
 * Checks how the content of a part is copied out and who removes temporary files. The parts are
 * built by hand, without the multipart reader: openContent turns one into a stream, and copyTo
 * writes that stream into a file made by newFile. The last test moves a form and counts the files
 * in its folder before and after its end.
 */
#include "form/form.hpp"

#include <gtest/gtest.h>

#include <string>

#include "test/form/form_testing.hpp"

namespace {

using formtest::fileContent;
using formtest::TempDir;

os::File newFile(const TempDir& dir, std::string& path) {
  std::error_code ec;
  os::File f = os::createTemp(dir.path, path, ec);
  EXPECT_TRUE(f.isOpen()) << ec.message();
  return f;
}

TEST(Form, CopiesContentHeldInMemory) {
  TempDir dir;
  form::FilePart part;
  part.memory = {"first chunk,", "", "second"};
  // The chunks hold 12, 0 and 6 bytes; the empty one in the middle must not end the copy early.
  part.size = 18;
  std::string path;
  os::File to = newFile(dir, path);
  os::PathError error;
  form::ContentStream s = form::openContent(part, error);
  EXPECT_FALSE(error);
  std::error_code ec;
  EXPECT_EQ(s.copyTo(to, ec), 18);
  EXPECT_FALSE(ec);
  EXPECT_EQ(s.copyTo(to, ec), 0);  // the rest is nothing
  EXPECT_EQ(fileContent(path), "first chunk,second");

  // A part with neither chunks nor a path counts as empty content, not as an error.
  form::FilePart empty;
  form::ContentStream e = form::openContent(empty, error);
  EXPECT_EQ(e.copyTo(to, ec), 0);
  EXPECT_FALSE(ec);
}

TEST(Form, CopiesContentHeldInATemporaryFile) {
  TempDir dir;
  form::FilePart part;
  {
    os::File t = newFile(dir, part.tempPath);
    std::error_code ec;
    os::writeAll(t, "on disk", 7, ec);
  }
  part.size = 7;
  std::string path;
  os::File to = newFile(dir, path);
  os::PathError error;
  form::ContentStream s = form::openContent(part, error);
  EXPECT_FALSE(error);
  std::error_code ec;
  EXPECT_EQ(s.copyTo(to, ec), 7);
  EXPECT_EQ(fileContent(path), "on disk");
}

TEST(Form, VanishedTemporaryFile) {
  TempDir dir;
  form::FilePart part;
  part.tempPath = dir.path + "/gone";
  part.size = 5;
  os::PathError error;
  form::ContentStream s = form::openContent(part, error);
  ASSERT_TRUE(error);
  EXPECT_EQ(error.text(), "open " + part.tempPath + ": " + os::errorText(error.code));
#ifndef _WIN32
  // The check above takes its wording from errorText itself, so this one pins the literal text
  // where it is known.
  EXPECT_EQ(error.text(), "open " + part.tempPath + ": no such file or directory");
#endif
  std::string path;
  os::File to = newFile(dir, path);
  std::error_code ec;
  EXPECT_EQ(s.copyTo(to, ec), 0);
  EXPECT_EQ(ec, std::errc::invalid_argument);
  // A default-made stream acts like one from a failed open: nothing is copied and ec is set.
  EXPECT_EQ(form::ContentStream{}.copyTo(to, ec), 0);
  EXPECT_EQ(ec, std::errc::invalid_argument);
}

TEST(Form, FieldsAndTemporaryFiles) {
  TempDir dir;
  {
    form::Form f;
    form::FilePart a, b;
    a.filename = "a";
    os::File t = newFile(dir, b.tempPath);
    f.files["userfile"].push_back(std::move(a));
    f.files["userfile"].push_back(std::move(b));
    EXPECT_EQ(f.filesOf("userfile").size(), 2u);
    EXPECT_TRUE(f.filesOf("UserFile").empty());
    EXPECT_TRUE(f.filesOf("").empty());
    // The move hands over the file along with the parts. Nothing may be deleted yet, and the file
    // must be gone once both forms have ended.
    form::Form moved = std::move(f);
    EXPECT_EQ(dir.count(), 1u);
  }
  EXPECT_EQ(dir.count(), 0u);
}

}  // namespace
