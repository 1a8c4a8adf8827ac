/*
 * Checks the text of the upload report: the count line, the line for each file and its console
 * copy. Sizes are in whole KiB, and the name goes in as plain data.
 */
#include "vantrel/report.hpp"

#include <gtest/gtest.h>

namespace {

using namespace vantrel;

TEST(Report, CountLineHasNoLineBreak) {
  EXPECT_EQ(countLine(2), "总文件数：2 个文件");
  // Counts bytes, not characters: eight 3-byte characters, the digit and a space make 26.
  EXPECT_EQ(countLine(0).size(), 26u);
  EXPECT_EQ(countLine(1000), "总文件数：1000 个文件");
}

TEST(Report, LineMatchesTheDocumentedExample) {
  std::string line = reportLine("2019-03-07 14:05:09", 0, 1500, "a.txt");
  EXPECT_EQ(line, "2019-03-07 14:05:09 NO.: 0 Size: 1 KB Name：a.txt\n");
  EXPECT_EQ(line.size(), 51u);
}

TEST(Report, SizeIsWholeKibTruncated) {
  // Division rounds down, so 2047 bytes give 1. The last row is 5 TiB, whose KiB count no longer
  // fits 32 bits.
  const std::pair<std::int64_t, std::string> cases[] = {
      {0, "0"}, {1023, "0"}, {1024, "1"}, {2047, "1"}, {1048576, "1024"}, {104857600, "102400"},
      {std::int64_t{5} << 40, "5368709120"}};
  for (const auto& [bytes, kib] : cases) {
    SCOPED_TRACE(bytes);
    EXPECT_EQ(reportLine("S", 3, bytes, "n"), "S NO.: 3 Size: " + kib + " KB Name：n\n");
  }
}

TEST(Report, NameIsDataNeverAFormat) {
  EXPECT_EQ(reportLine("S", 0, 0, "%d%s%n.txt"), "S NO.: 0 Size: 0 KB Name：%d%s%n.txt\n");
}

// A line break in a name would start a new console line, so control bytes, NUL and 0x7f included,
// become \x and two hex digits there. UTF-8 bytes pass unchanged.
TEST(Report, ConsoleCopyEscapesControlBytesAnswerKeepsThem) {
  std::string name = std::string("a\nS NO.: 9\x1b[2J\x7f") + '\0' + "\tz\xe4\xb8\xad";
  EXPECT_EQ(reportLine("S", 0, 0, name), "S NO.: 0 Size: 0 KB Name：" + name + "\n");
  EXPECT_EQ(consoleReportLine("S", 0, 0, name),
            "S NO.: 0 Size: 0 KB Name：a\\x0aS NO.: 9\\x1b[2J\\x7f\\x00\\x09z\xe4\xb8\xad\n");
}

}  // namespace
