/*
 * Pins down the tokenizer's output: a table of texts and their sorted, distinct tokens covering
 * separators, Unicode lower-casing, stop words and the 64-byte cut, then a sweep of the cut
 * against multi-byte characters, the shape of the stop-word list, and push_token on single tokens.
 */
#include "core/db/tokenizer.h"

#include <gtest/gtest.h>

#include <map>
#include <set>

namespace qv {
namespace {

using Tokens = std::vector<std::string>;

struct TokenizeCase {
  std::string name;
  std::string text;
  Tokens expected;
};

std::string repeat(std::string_view piece, size_t times) {
  std::string out;
  for (size_t i = 0; i < times; ++i) out += piece;
  return out;
}

TEST(TokenizeTest, Table) {
  // Runs of 62, 63 and 64 bytes put a following character just before, across or past byte 64.
  const std::string a62 = repeat("a", 62), a63 = repeat("a", 63), a64 = repeat("a", 64);
  // In the lengthening case each two-byte character becomes three bytes, an i and a two-byte mark;
  // 21 groups fill 63 bytes, byte 64 is the next i, and its mark starts a new character, so the
  // cut stays at 64. A cut token skips the stop-word test, so "the" plus 70 e's keeps 64 bytes.
  // The four-byte character at byte 62 makes the cut back up to 62, losing the "zz" after it too.
  const TokenizeCase cases[] = {
      {"punctuation and case", "Hello, WORLD!", {"hello", "world"}},
      {"apostrophe separates, one byte dropped", "don't", {"don"}},
      {"underscore separates", "snake_case", {"case", "snake"}},
      {"letters and digits", "abc123", {"abc123"}},
      {"digits alone", "2024", {"2024"}},
      {"one-byte tokens dropped", "x 7 y", {}},
      {"two-byte character alone", "\xC3\xA9", {"\xC3\xA9"}},
      {"upper-case non-ASCII", "CAF\xC3\x89", {"caf\xC3\xA9"}},
      {"stop word with non-ASCII in any case", "pi\xC3\xB9 PI\xC3\x99 Pi\xC3\xB9", {}},
      {"decomposed accent ends the token", "cafe\xCC\x81", {"cafe"}},
      {"dotted capital I maps to i and combining dot", "\xC4\xB0stanbul", {"i\xCC\x87stanbul"}},
      {"capital sigma alone is small sigma", "\xCE\xA3", {"\xCF\x83"}},
      {"final capital sigma has no context either",
       "\xCE\x9F\xCE\x94\xCE\x9F\xCE\xA3",
       {"\xCE\xBF\xCE\xB4\xCE\xBF\xCF\x83"}},
      {"other digits and numbers", "\xD9\xA3\xD9\xA4 \xC2\xBD", {"\xC2\xBD", "\xD9\xA3\xD9\xA4"}},
      {"letter number lower-cases", "\xE2\x85\xAB", {"\xE2\x85\xBB"}},  // Roman twelve
      {"symbol separates", "hello\xF0\x9F\x98\x80world", {"hello", "world"}},
      {"no-break space separates",
       "alpha\xC2\xA0"
       "beta",
       {"alpha", "beta"}},
      {"stop words only", "The and Of", {}},
      {"empty", "", {}},
      {"separators only", " ,.;-_\t\n", {}},
      {"duplicates removed", "Word word WORD", {"word"}},
      {"bytewise order",
       "zz \xC3\xA9\xC3\xA9 aa a10 ab abc",
       {"a10", "aa", "ab", "abc", "zz", "\xC3\xA9\xC3\xA9"}},
      {"64 bytes stay whole", a64, {a64}},
      {"65 bytes cut to 64", a64 + "b", {a64}},
      {"two-byte character ending at byte 64 kept", a62 + "\xC3\xA9", {a62 + "\xC3\xA9"}},
      {"two-byte character crossing byte 64 left out", a63 + "\xC3\xA9", {a63}},
      {"four-byte character crossing byte 64 left out",
       a62 + "\xF0\x9D\x90\x80" + "zz",  // U+1D400, alphabetic, no lower case
       {a62}},
      {"long words sharing 64 bytes are one term", a64 + "xyz " + a64 + "qrs", {a64}},
      {"lower-casing can lengthen past 64 bytes",
       repeat("\xC4\xB0", 32),  // 64 bytes in, 96 after lower-casing
       {repeat("i\xCC\x87", 21) + "i"}},
      {"long stop-word prefix is not a stop word",
       "the" + repeat("e", 70),
       {"the" + repeat("e", 61)}},
      {"invalid bytes separate",
       "ab\xFF"
       "cd\xE2",
       {"ab", "cd"}},
  };
  for (const TokenizeCase& c : cases) {
    EXPECT_EQ(tokenize(c.text), c.expected) << c.name;
  }
}

// Prefixes 58 to 66 move each character from inside the limit to past it; the cut backs up at most
// two bytes here, within the bound checked below. Both characters come out of lower-casing
// unchanged, so the token must be a byte prefix of the text.
TEST(TokenizeTest, CutNeverSplitsACharacter) {
  // Every alignment of a two- and three-byte character against byte 64.
  for (size_t prefix = 58; prefix <= 66; ++prefix) {
    for (std::string_view ch : {"\xC3\xA9", "\xE2\x85\xBB"}) {
      const std::string text = repeat("a", prefix) + std::string(ch) + repeat("b", 4);
      const Tokens tokens = tokenize(text);
      ASSERT_EQ(tokens.size(), 1u);
      const std::string& token = tokens[0];
      EXPECT_LE(token.size(), kMaxTokenBytes);
      EXPECT_GE(token.size(), kMaxTokenBytes - 3);
      EXPECT_EQ(token, text.substr(0, token.size())) << prefix;
      // The cut lands on a character boundary of the original text.
      EXPECT_NE(static_cast<uint8_t>(text[token.size()]) & 0xC0, 0x80) << prefix;
    }
  }
}

// Lengths are counted in bytes, not characters, so the three-character word counts among the
// four-byte words; the set catches duplicates.
TEST(StopWordTest, ListHasTheRightSizeByLength) {
  std::map<size_t, size_t> by_length;
  std::set<std::string_view> distinct;
  for (std::string_view word : stop_words()) {
    ++by_length[word.size()];
    distinct.insert(word);
  }
  const std::map<size_t, size_t> expected = {{2, 30}, {3, 47}, {4, 42}, {5, 12},
                                             {6, 8},  {7, 1},  {8, 2}};
  EXPECT_EQ(by_length, expected);
  EXPECT_EQ(stop_words().size(), 142u);
  EXPECT_EQ(distinct.size(), 142u);
  EXPECT_TRUE(distinct.count("pi\xC3\xB9"));
}

// Only ASCII letters are upper-cased here and non-ASCII bytes stay as they are; tokenize must
// still lower-case and drop each word.
TEST(StopWordTest, EveryStopWordIsDroppedInAnyCase) {
  for (std::string_view word : stop_words()) {
    EXPECT_TRUE(is_stop_word(word)) << word;
    EXPECT_TRUE(tokenize(word).empty()) << word;
    std::string upper(word);
    for (char& c : upper) {
      if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    }
    EXPECT_TRUE(tokenize(upper).empty()) << upper;
  }
  // Near misses are kept.
  EXPECT_EQ(tokenize("thee isn nessuna"), (Tokens{"isn", "nessuna", "thee"}));
}

// push_token appends in call order without sorting; the empty and one-byte tokens fall under the
// minimum, the two-byte one sits exactly at it, and the 100-byte one is cut to 64 with no
// stop-word check.
TEST(PushTokenTest, AppliesTheRulesToOneToken) {
  Tokens tokens;
  push_token(tokens, "");
  push_token(tokens, "a");
  push_token(tokens, "the");
  EXPECT_TRUE(tokens.empty());
  push_token(tokens, "\xC3\xA9");
  push_token(tokens, repeat("q", 100));
  EXPECT_EQ(tokens, (Tokens{"\xC3\xA9", repeat("q", 64)}));
}

}  // namespace
}  // namespace qv
