/*
 * Picks "files" and "dns", in the configured order, out of the text of an nsswitch.conf.
 * StaticHostsLookup cuts the text into lines, drops comments, keeps the value of a hosts line and
 * has Words split it; it opens no file itself.
 */
#include "framework/name_lookup.h"

#include <vector>

namespace orv::tf {
namespace {

std::vector<std::string_view> Words(std::string_view line) {
  std::vector<std::string_view> words;
  std::size_t i = 0;
  while (i < line.size()) {
    while (i < line.size() && (line[i] == ' ' || line[i] == '\t')) ++i;
    const std::size_t start = i;
    while (i < line.size() && line[i] != ' ' && line[i] != '\t') ++i;
    if (i > start) words.push_back(line.substr(start, i - start));
  }
  return words;
}

}  // namespace

std::string StaticHostsLookup(std::string_view nsswitch) {
  std::string_view hostsLine;
  while (!nsswitch.empty()) {
    const std::size_t end = nsswitch.find('\n');
    std::string_view line = nsswitch.substr(0, end);
    // A last line without a newline gives npos, and npos + 1 would wrap to 0: nothing would be
    // removed and the loop would not end.
    nsswitch.remove_prefix(end == std::string_view::npos ? nsswitch.size() : end + 1);
    line = line.substr(0, line.find('#'));
    const std::size_t colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    const auto key = Words(line.substr(0, colon));
    if (key.size() == 1 && key[0] == "hosts") {
      hostsLine = line.substr(colon + 1);  // the last hosts line counts, as for glibc
    }
  }
  std::string sources;
  bool inAction = false;
  for (std::string_view word : Words(hostsLine)) {
    // Actions such as "[NOTFOUND=return]" may span words.
    if (inAction || word.front() == '[') {
      // "[NOTFOUND=return]" closes within its word; after "[NOTFOUND" words are skipped up to one
      // ending in "]".
      inAction = word.back() != ']';
      continue;
    }
    if ((word == "files" || word == "dns") && sources.find(word) == std::string::npos) {
      sources += (sources.empty() ? "" : " ") + std::string(word);
    }
  }
  return sources.empty() ? "files dns" : sources;
}

}  // namespace orv::tf
