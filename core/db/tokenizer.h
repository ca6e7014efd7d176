// The tokenizer of the term index: how a text becomes the set of words that
// are indexed and searched.
//
// A token is a maximal run of alphanumeric characters (ASCII letters and
// digits, and every other character that is Alphabetic or of general category
// Nd, Nl or No), each replaced by its full lower-case mapping taken alone, with
// no locale and no context. Everything else separates tokens. Indexing and
// querying share these functions, so a word is found exactly when it was
// indexed under the same rules.
//
// Pure functions of their input; no state, no locks.
#pragma once

#include <cstddef>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace qv {

// Tokens shorter than this many bytes are dropped.
inline constexpr size_t kMinTokenBytes = 2;
// Longer tokens are cut to at most this many bytes, never inside a character.
inline constexpr size_t kMaxTokenBytes = 64;

// The distinct tokens of `text`, sorted bytewise. Text is expected to be
// valid UTF-8; invalid sequences are read as U+FFFD, which separates tokens.
[[nodiscard]] std::vector<std::string> tokenize(std::string_view text);

// The token rules for one finished, lower-cased token: drop it when it is
// shorter than 2 bytes; cut it when it is longer than 64 bytes and keep it;
// otherwise keep it unless it is a stop word. Kept tokens are appended.
void push_token(std::vector<std::string>& tokens, std::string token);

// The 142 English and Italian stop words, as lower-case UTF-8.
[[nodiscard]] std::span<const std::string_view> stop_words();
[[nodiscard]] bool is_stop_word(std::string_view token);

}  // namespace qv
