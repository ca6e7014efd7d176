/*
 * Checks the UTF-8 helpers against hand-built byte strings. Lossy reading must give one U+FFFD per
 * maximal invalid subpart, and error reports must give the right position and kind. Encoding then
 * decoding must return each code point unchanged.
 */
#include "core/util/utf8.h"

#include <gtest/gtest.h>

namespace qv {
namespace {

struct LossyCase {
  std::string input;
  std::string expected;
};

TEST(Utf8Test, LossyReadingReplacesEachMaximalSubpart) {
  const std::string replacement = "\xEF\xBF\xBD";
  // "a\xE2\x82z" gives one replacement because z fails as the third byte. The surrogate gives
  // three because A0 is outside ED's second-byte range.
  const LossyCase cases[] = {
      {"hi", "hi"},
      {"\xFF\xFE", replacement + replacement},
      {"a\xE2\x82z", "a" + replacement + "z"},  // truncated 3-byte sequence: one U+FFFD
      {"\xF0\x9F\x98", replacement},            // truncated at the end
      {"\xED\xA0\x80", replacement + replacement + replacement},  // surrogate: three
      {"\xC0\xAF", replacement + replacement},                    // overlong
      {"caf\xC3\xA9", "caf\xC3\xA9"},
  };
  for (const auto& [input, expected] : cases) {
    // Printing the input labels whichever case fails.
    EXPECT_EQ(utf8_lossy(as_bytes(input)), expected) << input;
  }
}

TEST(Utf8Test, ErrorsNameTheSequenceAndWhereTheValidPrefixEnds) {
  auto error = find_utf8_error(as_bytes("ab\xFFz"));
  ASSERT_TRUE(error);
  EXPECT_EQ(utf8_error_text(*error), "invalid utf-8 sequence of 1 bytes from index 2");
  error = find_utf8_error(as_bytes("ab\xE2\x82"));
  ASSERT_TRUE(error);
  EXPECT_EQ(utf8_error_text(*error), "incomplete utf-8 byte sequence from index 2");
  EXPECT_FALSE(find_utf8_error(as_bytes("plain \xC3\xA9")));
}

TEST(Utf8Test, CodePointsRoundTrip) {
  // These are one code point for each encoded length from 1 to 4 bytes, so every branch of both
  // functions runs.
  for (const char32_t cp : {U'a', U'\u00e9', U'\u20ac', U'\U0001F600'}) {
    std::string text;
    append_utf8(text, cp);
    size_t at = 0;
    EXPECT_EQ(next_code_point(text, at), cp);
    // This shows the decoder consumed exactly the bytes the encoder wrote.
    EXPECT_EQ(at, text.size());
  }
}

}  // namespace
}  // namespace qv
