#include "core/db/tokenizer.h"

#include <unicode/uchar.h>
#include <unicode/ustring.h>
#include <unicode/utf16.h>

#include <algorithm>
#include <array>

#include "core/util/bytes.h"
#include "core/util/utf8.h"

namespace qv {
namespace {

// The stop words, grouped by their length in bytes. These decide which words
// are never indexed, so changing them changes what every search finds.
constexpr std::array<std::string_view, 142> kStopWords = {
    // 2 bytes (30)
    "is",
    "it",
    "in",
    "on",
    "at",
    "to",
    "of",
    "by",
    "or",
    "as",
    "be",
    "an",
    "if",
    "no",
    "so",
    "up",
    "we",
    "he",
    "me",
    "my",
    "us",
    "do",
    "go",
    "am",
    "il",
    "lo",
    "la",
    "li",
    "le",
    "un",
    // 3 bytes (47)
    "she",
    "the",
    "and",
    "for",
    "are",
    "but",
    "not",
    "you",
    "all",
    "any",
    "can",
    "had",
    "her",
    "was",
    "one",
    "our",
    "out",
    "day",
    "get",
    "has",
    "him",
    "his",
    "how",
    "its",
    "may",
    "new",
    "now",
    "old",
    "see",
    "two",
    "way",
    "who",
    "boy",
    "did",
    "use",
    "una",
    "dei",
    "del",
    "che",
    "chi",
    "cui",
    "non",
    "per",
    "con",
    "tra",
    "fra",
    "gli",
    // 4 bytes (42); "pi\xC3\xB9" is "più", three characters
    "that",
    "with",
    "have",
    "this",
    "will",
    "your",
    "from",
    "they",
    "know",
    "want",
    "been",
    "good",
    "much",
    "some",
    "time",
    "very",
    "when",
    "come",
    "here",
    "just",
    "like",
    "long",
    "make",
    "many",
    "more",
    "only",
    "over",
    "such",
    "take",
    "than",
    "them",
    "well",
    "were",
    "what",
    "sono",
    "dove",
    "fare",
    "dire",
    "pi\xC3\xB9",
    "meno",
    "poco",
    "ogni",
    // 5 bytes (12)
    "about",
    "would",
    "there",
    "their",
    "which",
    "these",
    "della",
    "delle",
    "anche",
    "avere",
    "molto",
    "tutto",
    // 6 bytes (8)
    "quando",
    "questo",
    "questa",
    "quello",
    "quella",
    "essere",
    "andare",
    "niente",
    // 7 bytes (1)
    "nessuno",
    // 8 bytes (2)
    "qualcosa",
    "qualcuno",
};

bool is_ascii_alphanumeric(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

char ascii_lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

bool is_token_character(char32_t c) {
  const auto code_point = static_cast<UChar32>(c);
  if (u_hasBinaryProperty(code_point, UCHAR_ALPHABETIC)) return true;
  const int8_t category = u_charType(code_point);
  return category == U_DECIMAL_DIGIT_NUMBER || category == U_LETTER_NUMBER ||
         category == U_OTHER_NUMBER;
}

// The full lower-case mapping of `c` on its own. Passing the character alone
// is what keeps the mapping free of context: capital sigma always becomes
// small sigma, never the final form. The root locale ("") keeps it free of
// language rules; a null locale would pick up the process's default locale.
void append_lower(std::string& out, char32_t c) {
  UChar source[2];
  int32_t source_length = 0;
  U16_APPEND_UNSAFE(source, source_length, static_cast<UChar32>(c));

  UChar lower[8];
  UErrorCode status = U_ZERO_ERROR;
  const int32_t length = u_strToLower(lower, 8, source, source_length, "", &status);
  if (U_FAILURE(status) || length > 8) {
    append_utf8(out, c);  // no mapping runs this long; keep the character as it is
    return;
  }
  for (int32_t i = 0; i < length;) {
    UChar32 mapped;
    U16_NEXT(lower, i, length, mapped);
    append_utf8(out, static_cast<char32_t>(mapped));
  }
}

bool is_continuation_byte(char byte) { return (static_cast<uint8_t>(byte) & 0xC0) == 0x80; }

}  // namespace

std::span<const std::string_view> stop_words() { return kStopWords; }

bool is_stop_word(std::string_view token) {
  static const std::vector<std::string_view> sorted = [] {
    std::vector<std::string_view> words(kStopWords.begin(), kStopWords.end());
    std::sort(words.begin(), words.end());
    return words;
  }();
  return std::binary_search(sorted.begin(), sorted.end(), token);
}

void push_token(std::vector<std::string>& tokens, std::string token) {
  if (token.size() < kMinTokenBytes) return;
  if (token.size() > kMaxTokenBytes) {
    // Cut before the character that crosses byte 64, so the token keeps only
    // whole characters: back up while the first byte left out continues a
    // character that began inside the kept part.
    size_t cut = kMaxTokenBytes;
    while (cut > 0 && is_continuation_byte(token[cut])) --cut;
    token.resize(cut);
    tokens.push_back(std::move(token));
    return;
  }
  if (is_stop_word(token)) return;
  tokens.push_back(std::move(token));
}

std::vector<std::string> tokenize(std::string_view text) {
  // The decoder below trusts its input; text that is not UTF-8 would let it
  // read past the end, so such text is first read the lossy way.
  if (!is_valid_utf8(as_bytes(text))) return tokenize(utf8_lossy(as_bytes(text)));

  std::vector<std::string> tokens;
  std::string token;
  const auto finish_token = [&] {
    if (token.empty()) return;
    push_token(tokens, std::move(token));
    token.clear();
  };

  size_t at = 0;
  while (at < text.size()) {
    const char byte = text[at];
    if (static_cast<uint8_t>(byte) < 0x80) {
      ++at;
      if (is_ascii_alphanumeric(byte)) {
        token += ascii_lower(byte);
      } else {
        finish_token();
      }
      continue;
    }
    const char32_t c = next_code_point(text, at);
    if (is_token_character(c)) {
      append_lower(token, c);
    } else {
      finish_token();
    }
  }
  finish_token();

  // std::string compares as unsigned bytes, which is the required order.
  std::sort(tokens.begin(), tokens.end());
  tokens.erase(std::unique(tokens.begin(), tokens.end()), tokens.end());
  return tokens;
}

}  // namespace qv
