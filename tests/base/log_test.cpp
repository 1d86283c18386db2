#include "base/log.h"

#include <gtest/gtest.h>

#include <regex>
#include <string>

namespace orv::log {
namespace {

class LogTest : public ::testing::Test {
 protected:
  void SetUp() override {
    SetSink([this](std::string_view entry) { entries.emplace_back(entry); });
  }
  void TearDown() override {
    SetSink(nullptr);
    SetFormat(Format::kStamped);
  }
  std::vector<std::string> entries;
};

// For the host, a line begins with its text, so that a tagged one begins with
// its tag and the host files it at that level; alone, a program stamps it.
TEST_F(LogTest, HostFormatBeginsWithTheTagStampedFormatWithTheTime) {
  SetFormat(Format::kForHost);
  Print("[WARN] GET /v1/environments: attempt 1 of 4 failed");
  Print("a plain line");
  SetFormat(Format::kStamped);
  Print("[WARN] stamped");
  ASSERT_EQ(entries.size(), 3u);
  EXPECT_EQ(entries[0], "[WARN] GET /v1/environments: attempt 1 of 4 failed\n");
  EXPECT_EQ(entries[1], "a plain line\n");
  EXPECT_TRUE(std::regex_match(entries[2], std::regex(R"(\d{4}/\d\d/\d\d \d\d:\d\d:\d\d \[WARN\] stamped\n)")))
      << entries[2];
}

}  // namespace
}  // namespace orv::log
