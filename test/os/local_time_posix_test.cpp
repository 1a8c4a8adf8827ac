// TZ decides the zone only in the POSIX build.
#ifndef _WIN32
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "os/console.hpp"
#include "os/local_time_format.hpp"

namespace {

// The zone is fixed at first use, so each case runs in a fresh process (the "threadsafe"
// death-test style re-executes this binary) with TZ set beforehand.
class ZoneTest : public ::testing::Test {
 protected:
  void SetUp() override {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    if (const char* tz = std::getenv("TZ")) saved_ = tz;
  }
  void TearDown() override {
    if (saved_)
      setenv("TZ", saved_->c_str(), 1);
    else
      unsetenv("TZ");
  }
  static void printEpoch() {
    os::err("stamp=" + os::detail::stampAt(0, '-') + ";");
    std::exit(0);
  }

 private:
  std::optional<std::string> saved_;
};

TEST_F(ZoneTest, ZoneFromTz) {
  struct Case {
    const char* tz;
    const char* epoch;
  };
  std::vector<Case> cases = {
      {"UTC", "1970-01-01 00:00:00"},
      {"", "1970-01-01 00:00:00"},
      {"Nowhere/Atlantis", "1970-01-01 00:00:00"},
      {"JST-9", "1970-01-01 09:00:00"},
  };
  if (std::filesystem::exists("/usr/share/zoneinfo/America/New_York"))
    cases.push_back({"America/New_York", "1969-12-31 19:00:00"});
  for (const auto& c : cases) {
    SCOPED_TRACE(c.tz);
    setenv("TZ", c.tz, 1);
    EXPECT_EXIT(printEpoch(), ::testing::ExitedWithCode(0), std::string("stamp=") + c.epoch + ";");
  }
}

TEST_F(ZoneTest, FixedAtFirstUse) {
  setenv("TZ", "UTC", 1);
  EXPECT_EXIT(
      {
        std::string first = os::detail::stampAt(0, '-');
        setenv("TZ", "JST-9", 1);
        os::err("first=" + first + ";later=" + os::detail::stampAt(0, '-') + ";");
        std::exit(0);
      },
      ::testing::ExitedWithCode(0), "first=1970-01-01 00:00:00;later=1970-01-01 00:00:00;");
}

}  // namespace
#endif
