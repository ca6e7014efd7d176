// UTF-8 checks and the lossy reading of bytes as text.
#pragma once

#include <optional>
#include <string>

#include "core/util/bytes.h"

namespace qv {

// Where a byte string stops being valid UTF-8: the valid prefix ends at
// `valid_up_to`; `error_len` is the length of the invalid sequence found
// there, or empty when the bytes end inside a sequence that could still be
// completed.
struct Utf8Error {
  size_t valid_up_to = 0;
  std::optional<size_t> error_len;
};

[[nodiscard]] std::optional<Utf8Error> find_utf8_error(ByteView bytes);
[[nodiscard]] inline bool is_valid_utf8(ByteView bytes) { return !find_utf8_error(bytes); }

// "invalid utf-8 sequence of 1 bytes from index 3" or
// "incomplete utf-8 byte sequence from index 3".
[[nodiscard]] std::string utf8_error_text(const Utf8Error& error);

// The bytes as UTF-8 text, each maximal invalid subpart replaced by one
// U+FFFD REPLACEMENT CHARACTER.
[[nodiscard]] std::string utf8_lossy(ByteView bytes);

// Decodes the scalar value that starts at `text[at]` of valid UTF-8 and
// advances `at` past it.
[[nodiscard]] char32_t next_code_point(std::string_view text, size_t& at);
void append_utf8(std::string& out, char32_t code_point);

}  // namespace qv
