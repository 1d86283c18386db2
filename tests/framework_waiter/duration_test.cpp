/*
 * Checks the conversion between nanosecond durations and their text against tables of literal
 * cases. Canonical rows are formatted and then parsed, so they pin the exact spelling in both
 * directions. Rows with alternative spellings go through the parser alone, and malformed rows must
 * fail with an exact message. Each loop puts the row's text in the failure trace, so a new case
 * needs only a new row.
 */
#include "base/duration.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <limits>

namespace orv {
namespace {

using std::chrono::nanoseconds;
using namespace std::chrono_literals;

struct TextAndValue {
  const char* text;
  nanoseconds value;
};

// The limits of a signed 64-bit nanosecond count, about 2562047 hours either way. The negative
// side reaches one further, so 9223372036854775808ns is accepted with a minus sign and rejected
// without one.
constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
constexpr int64_t kMin = std::numeric_limits<int64_t>::min();

// Texts that FormatDuration writes for the value and ParseDuration reads back.
const TextAndValue kCanonical[] = {
    {"0s", 0ns},
    {"1ns", 1ns},
    {"999ns", 999ns},
    {"1.1\u00b5s", 1100ns},
    {"2\u00b5s", 2us},
    {"2.2ms", 2200us},
    {"300ms", 300ms},
    {"999.999999ms", 999999999ns},
    {"1s", 1s},
    {"1.5s", 1500ms},
    {"45s", 45s},
    {"1m30s", 90s},
    {"4m5.001s", 4min + 5s + 1ms},
    {"8m0.000000001s", 8min + 1ns},
    {"30m0s", 30min},
    {"1h0m0s", 1h},
    {"1h30m0s", 90min},
    {"5h6m7.001s", 5h + 6min + 7s + 1ms},
    {"-1.5s", -1500ms},
    {"-2\u00b5s", -2us},
    {"2562047h47m16.854775807s", nanoseconds(kMax)},
    {"-2562047h47m16.854775808s", nanoseconds(kMin)},
};

// Other spellings that ParseDuration accepts.
const TextAndValue kParseOnly[] = {
    {"0", 0ns},
    {"-0", 0ns},
    {"+0", 0ns},
    {"30m", 30min},
    {"1h30m", 90min},
    {"1.5h", 90min},
    {"2h45m10s", 2h + 45min + 10s},
    {"+5s", 5s},
    {"5.0s", 5s},
    {"5.s", 5s},
    {".5s", 500ms},
    {"1.004s", 1004ms},
    {"100.00100s", 100s + 1ms},
    {"11us", 11us},
    {"12\u03bcs", 12us},  // Greek mu
    {"10.5s4m", 4min + 10500ms},
    {"-2m3.4s", -(2min + 3400ms)},
    {"1h2m3s4ms5us6ns", 1h + 2min + 3s + 4ms + 5us + 6ns},
    {"39h9m14.425s", 39h + 9min + 14425ms},
    {"0.3333333333333333333h", 20min},
    {"0.100000000000000000000h", 6min},
    {"9223372036854775807ns", nanoseconds(kMax)},
    {"9223372036854775.807us", nanoseconds(kMax)},
    {"9223372036s854ms775us807ns", nanoseconds(kMax)},
    {"-9223372036854775808ns", nanoseconds(kMin)},
};

struct BadText {
  const char* text;
  const char* error;
};

// Overflow can come from the sum alone: in 9223372036854ms775us808ns each term fits, but the total
// is one above kMax. 3000000h is 1.08e19 ns, which is too large for int64_t though it would fit in
// an unsigned 64-bit integer. Messages quote the input with quotes and non-ASCII bytes escaped, so
// the micro sign appears as \xc2\xb5.
const BadText kBad[] = {
    {"", "time: invalid duration \"\""},
    {"abc", "time: invalid duration \"abc\""},
    {"3", "time: missing unit in duration \"3\""},
    {"1h30", "time: missing unit in duration \"1h30\""},
    {"-", "time: invalid duration \"-\""},
    {"s", "time: invalid duration \"s\""},
    {".", "time: invalid duration \".\""},
    {".s", "time: invalid duration \".s\""},
    {"+.s", "time: invalid duration \"+.s\""},
    {"1d", "time: unknown unit \"d\" in duration \"1d\""},
    {"1 s", "time: unknown unit \" s\" in duration \"1 s\""},
    {"1\u00b5", "time: unknown unit \"\\xc2\\xb5\" in duration \"1\\xc2\\xb5\""},
    {"\"1s\"", "time: invalid duration \"\\\"1s\\\"\""},
    {"9223372036854775808ns", "time: invalid duration \"9223372036854775808ns\""},
    {"9223372036854775.808us", "time: invalid duration \"9223372036854775.808us\""},
    {"9223372036854ms775us808ns", "time: invalid duration \"9223372036854ms775us808ns\""},
    {"-9223372036854775809ns", "time: invalid duration \"-9223372036854775809ns\""},
    {"3000000h", "time: invalid duration \"3000000h\""},
};

void ExpectParsed(const TextAndValue& c) {
  auto parsed = ParseDuration(c.text);
  // A failed ASSERT returns from this helper only, which keeps the next line from reading a
  // missing value while the caller's loop goes on to its next row.
  ASSERT_TRUE(parsed.ok()) << parsed.error().message();
  EXPECT_EQ(parsed->count(), c.value.count());
}

TEST(DurationTest, FormatsAndParsesCanonicalTexts) {
  for (const auto& c : kCanonical) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(FormatDuration(c.value), c.text);
    ExpectParsed(c);
  }
}

// Formatting is not compared here because several spellings share one value: 1h30m and 1.5h are
// both 90min, which is written as 1h30m0s.
TEST(DurationTest, ParsesOtherSpellings) {
  for (const auto& c : kParseOnly) {
    SCOPED_TRACE(c.text);
    ExpectParsed(c);
  }
}

TEST(DurationTest, RejectsMalformedTextsNamingThem) {
  for (const auto& c : kBad) {
    SCOPED_TRACE(c.text);
    auto parsed = ParseDuration(c.text);
    // The streamed count is evaluated only when parsing unexpectedly succeeded, so it shows the
    // value that was wrongly accepted. Such a failure ends the test, leaving later rows unchecked.
    ASSERT_FALSE(parsed.ok()) << parsed->count();
    EXPECT_EQ(parsed.error().message(), c.error);
  }
}

}  // namespace
}  // namespace orv
