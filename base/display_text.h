// Text from outside (the service's messages, status lines, header values)
// made safe to show in a terminal and to send over the host's protocol: no
// byte of it may move the cursor, recolour the screen, ring the bell, forge a
// line of its own, or break the UTF-8 that the host's decoder insists on.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace orv {

// Longest service text shown whole; a longer one is cut, its length noted.
inline constexpr std::size_t kShownServiceTextLimit = 4096;

// Control characters (C0 but tab and, when kept, line breaks: a line feed or
// a carriage return right before one; DEL; C1) become
// "\u001b"; a byte that is not part of valid UTF-8 becomes "\xff". Everything
// else, other scripts included, stays as it is.
std::string EscapeControls(std::string_view text, bool keepLineBreaks);

// A text the service sent, to be quoted inside one of ours: controls and line
// breaks escaped, and cut after kShownServiceTextLimit bytes with a note of
// its full length. Ordinary messages come back unchanged.
std::string QuoteServiceText(std::string_view text);

}  // namespace orv
