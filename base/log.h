// The process-wide logger: one entry per call on standard error, stamped with
// the local date and time ("2006/01/02 15:04:05 ") unless the host stamps it
// (see Format), never interleaved, with control characters other than line
// breaks and tabs shown escaped.
#pragma once

#include <functional>
#include <string>
#include <string_view>

namespace orv::log {

// Writes one entry. A trailing line break is added unless the text ends in one.
void Print(std::string_view text);

// Concatenates the pieces into one entry.
template <typename... Parts>
void Printv(const Parts&... parts) {
  std::string line;
  (line.append(std::string_view(parts)), ...);
  Print(line);
}

// How entries begin. A program of its own stamps each entry with the local
// date and time. A plugin writes for its host, which stamps each line itself
// and files it at the level of a leading "[TRACE]", "[DEBUG]", "[INFO]",
// "[WARN]" or "[ERROR]" tag (DEBUG without one): there an entry begins with
// its text, so that a tagged one begins with its tag.
enum class Format { kStamped, kForHost };
void SetFormat(Format format);

// Replaces the destination of entries (the text already stamped and ending in a
// line break). An empty function restores standard error. For tests.
void SetSink(std::function<void(std::string_view)> sink);

// The stamp for the given Unix time, in local time.
std::string Stamp(long long unixSeconds);

}  // namespace orv::log
