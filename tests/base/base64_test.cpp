/*
 * Runs one table of byte strings through the base64 encoder and decoder in both directions, then
 * feeds the decoder malformed text that must come back as an error. Encoding pads by default,
 * while decoding takes padded and unpadded text alike.
 */
#include "base/base64.h"

#include <gtest/gtest.h>

#include <string>

namespace {

using orv::Base64Decode;
using orv::Base64Encode;
using orv::Base64Padding;

// RFC 4648's test vectors, and bytes that use the alphabet's last two letters.
TEST(Base64Test, EncodesAndDecodesTheStandardVectors) {
  struct Case {
    std::string bytes, padded, unpadded;
  };
  // The last row passes its length because its bytes hold a NUL, where a plain literal would end.
  const Case cases[] = {
      {"", "", ""},
      {"f", "Zg==", "Zg"},
      {"fo", "Zm8=", "Zm8"},
      {"foo", "Zm9v", "Zm9v"},
      {"foob", "Zm9vYg==", "Zm9vYg"},
      {"fooba", "Zm9vYmE=", "Zm9vYmE"},
      {"foobar", "Zm9vYmFy", "Zm9vYmFy"},
      {std::string("\xfb\xff\x00\x01", 4), "+/8AAQ==", "+/8AAQ"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.padded);
    EXPECT_EQ(Base64Encode(c.bytes), c.padded);
    EXPECT_EQ(Base64Encode(c.bytes, Base64Padding::kWithout), c.unpadded);
    for (const std::string& text : {c.padded, c.unpadded}) {
      auto decoded = Base64Decode(text);
      ASSERT_TRUE(decoded.ok()) << text;
      EXPECT_EQ(*decoded, c.bytes) << text;  // the padding's zero bits are not bytes
    }
  }
}

TEST(Base64Test, RefusesWhatIsNotBase64) {
  // "Z" and "Zm9vY" leave one character over after the groups of four: 6 bits, too few for a byte.
  for (const char* text : {"Zg=", "Zg=A", "Z", "Zm9vY", "Zg===", "====", "Zm9v!A==", "Zm9v\n", " Zm9v", "Zm=v", "-_8A"}) {
    auto decoded = Base64Decode(text);
    EXPECT_FALSE(decoded.ok()) << '"' << text << "\" decoded as " << (decoded.ok() ? *decoded : "");
  }
}

}  // namespace
