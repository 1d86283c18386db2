// Durations in the host's notation: "30m", "1h30m", "1.5h", "300ms", "2µs".
#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include "base/result.h"

namespace orv {

// Reads a duration: an optional sign, then one or more decimal numbers (with
// an optional fraction), each followed by a unit: "ns", "us", "µs" (micro sign
// or Greek mu), "ms", "s", "m", "h". "0" alone needs no unit. Errors name the
// input: `time: invalid duration "abc"`, `time: missing unit in duration "1"`,
// `time: unknown unit "d" in duration "1d"`; values beyond the range of a
// signed 64-bit count of nanoseconds are invalid.
Result<std::chrono::nanoseconds> ParseDuration(std::string_view text);

// Writes a duration as the host does: hours, minutes and seconds with unit
// letters and leading zero units left out ("1h0m0s", "30m0s", "45s", "1.5s"),
// durations below one second in the largest fitting unit of ms, µs (U+00B5) or
// ns ("300ms", "2µs"), zero as "0s", negative values with a leading "-".
std::string FormatDuration(std::chrono::nanoseconds d);

}  // namespace orv
