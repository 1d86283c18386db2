// Outside text made safe to show: what is escaped, what is kept, and where a
// long text is cut.
#include "base/display_text.h"

#include <gtest/gtest.h>

#include <string>

namespace orv {
namespace {

TEST(DisplayText, ControlsAreEscapedAndTheRestKept) {
  struct Case {
    const char* name;
    std::string in;
    std::string kept;     // line breaks kept
    std::string quoted;   // line breaks escaped too
  };
  const Case cases[] = {
      {"ordinary", "Cluster name already in use", "Cluster name already in use", "Cluster name already in use"},
      {"escape sequence and bell", "red\x1b[31mtext\a", "red\\u001b[31mtext\\u0007", "red\\u001b[31mtext\\u0007"},
      {"forged line", "bad\nError: forged", "bad\nError: forged", "bad\\u000aError: forged"},
      {"carriage return", "a\rb", "a\\u000db", "a\\u000db"},
      {"CRLF", "a\r\nb", "a\r\nb", "a\\u000d\\u000ab"},
      {"tab kept", "a\tb", "a\tb", "a\tb"},
      {"DEL", "a\x7f", "a\\u007f", "a\\u007f"},
      {"C1 control in UTF-8", "a\xc2\x9b" "31m", "a\\u009b31m", "a\\u009b31m"},
      {"other scripts kept", "Größe 日本 🦀", "Größe 日本 🦀", "Größe 日本 🦀"},
      {"stray byte", "a\xff" "b", "a\\xffb", "a\\xffb"},
      {"sequence cut short", "a\xe6\x97", "a\\xe6\\x97", "a\\xe6\\x97"},
      {"overlong slash", "\xc0\xaf", "\\xc0\\xaf", "\\xc0\\xaf"},
      {"surrogate", "\xed\xa0\x80", "\\xed\\xa0\\x80", "\\xed\\xa0\\x80"},
      {"NUL", std::string("a\0b", 3), "a\\u0000b", "a\\u0000b"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(EscapeControls(c.in, true), c.kept);
    EXPECT_EQ(QuoteServiceText(c.in), c.quoted);
    // What was escaped stays as it is when escaped again.
    EXPECT_EQ(EscapeControls(c.quoted, false), c.quoted);
  }
}

TEST(DisplayText, LongTextsAreCutOnACharacterWithTheirLength) {
  const std::string limit(kShownServiceTextLimit, 'x');
  EXPECT_EQ(QuoteServiceText(limit), limit);

  const std::string longer = limit + "yz";
  EXPECT_EQ(QuoteServiceText(longer), limit + "… (cut here: the text has 4098 bytes)");

  // A three-byte character across the limit goes whole, to the next part.
  const std::string across = std::string(kShownServiceTextLimit - 1, 'x') + "日" + std::string(900 * 1024, 'z');
  EXPECT_EQ(QuoteServiceText(across), std::string(kShownServiceTextLimit - 1, 'x') + "… (cut here: the text has " +
                                          std::to_string(across.size()) + " bytes)");
}

}  // namespace
}  // namespace orv
