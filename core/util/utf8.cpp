/*
 * Walks byte strings one UTF-8 sequence at a time. step_at judges the sequence at an offset by its
 * lead byte and the tightened range allowed for its second byte. find_utf8_error stops at the
 * first failing step and reports it; utf8_lossy goes on past each failing step, putting U+FFFD in
 * its place. next_code_point and append_utf8 decode and encode one scalar value by bit arithmetic
 * alone and do no checks of their own.
 */
#include "core/util/utf8.h"

namespace qv {
namespace {

// Length of the valid sequence at `at`, or the length of its maximal invalid
// subpart (at least 1) with `complete` false. `truncated` is set when the
// bytes end while the sequence could still be valid.
struct Step {
  size_t length;
  bool valid;
  bool truncated;
};

Step step_at(ByteView bytes, size_t at) {
  const uint8_t first = bytes[at];
  if (first < 0x80) return {1, true, false};
  size_t need;
  uint8_t low = 0x80, high = 0xBF;  // bounds of the second byte
  // C0 and C1 are left out because they could only encode values below 0x80, which would be
  // overlong, and F5 and above fall to the else branch.
  if (first >= 0xC2 && first <= 0xDF) {
    need = 1;
  } else if (first >= 0xE0 && first <= 0xEF) {
    need = 2;
    // E0 needs A0 or more, since E0 80 through 9F would be overlong; ED stops at 9F, which keeps
    // out the surrogates U+D800 to U+DFFF.
    if (first == 0xE0) low = 0xA0;
    if (first == 0xED) high = 0x9F;
  } else if (first >= 0xF0 && first <= 0xF4) {
    need = 3;
    // F0 90 starts at U+10000, the first four-byte value, and F4 8F caps the range at U+10FFFF.
    if (first == 0xF0) low = 0x90;
    if (first == 0xF4) high = 0x8F;
  } else {
    return {1, false, false};
  }
  for (size_t i = 1; i <= need; ++i) {
    // For "a\xE2\x82" stepping from index 1, i=2 reaches the end, giving length 2 with truncated
    // set.
    if (at + i >= bytes.size()) return {i, false, true};
    const uint8_t byte = bytes[at + i];
    const uint8_t lo = i == 1 ? low : 0x80;
    const uint8_t hi = i == 1 ? high : 0xBF;
    // The failing byte is not counted, so it starts the next step: ED A0 80 stops here at i=1 with
    // length 1, and A0 and 80 then each fail as lead bytes.
    if (byte < lo || byte > hi) return {i, false, false};
  }
  return {need + 1, true, false};
}

}  // namespace

std::optional<Utf8Error> find_utf8_error(ByteView bytes) {
  size_t at = 0;
  while (at < bytes.size()) {
    const Step step = step_at(bytes, at);
    if (!step.valid) {
      if (step.truncated) return Utf8Error{at, std::nullopt};
      return Utf8Error{at, step.length};
    }
    at += step.length;
  }
  return std::nullopt;
}

std::string utf8_error_text(const Utf8Error& error) {
  if (error.error_len) {
    return "invalid utf-8 sequence of " + std::to_string(*error.error_len) + " bytes from index " +
           std::to_string(error.valid_up_to);
  }
  return "incomplete utf-8 byte sequence from index " + std::to_string(error.valid_up_to);
}

std::string utf8_lossy(ByteView bytes) {
  std::string out;
  out.reserve(bytes.size());
  size_t at = 0;
  while (at < bytes.size()) {
    const Step step = step_at(bytes, at);
    if (step.valid) {
      out.append(reinterpret_cast<const char*>(bytes.data() + at), step.length);
    } else {
      // Each step has a length of at least 1, so the loop always advances and each maximal subpart
      // yields one replacement.
      out += "\xEF\xBF\xBD";
    }
    at += step.length;
  }
  return out;
}

char32_t next_code_point(std::string_view text, size_t& at) {
  const auto byte = [&](size_t i) { return static_cast<uint8_t>(text[at + i]); };
  const uint8_t first = byte(0);
  char32_t value;
  size_t length;
  if (first < 0x80) {
    value = first;
    length = 1;
  } else if (first < 0xE0) {
    value = first & 0x1F;
    length = 2;
  } else if (first < 0xF0) {
    value = first & 0x0F;
    length = 3;
  } else {
    value = first & 0x07;
    length = 4;
  }
  // For C3 A9, the lead gives 0x03, and 0x03 << 6 | 0x29 is 0xE9.
  for (size_t i = 1; i < length; ++i) value = value << 6 | (byte(i) & 0x3F);
  at += length;
  return value;
}

void append_utf8(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | cp >> 6);
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | cp >> 12);
    out += static_cast<char>(0x80 | (cp >> 6 & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | cp >> 18);
    out += static_cast<char>(0x80 | (cp >> 12 & 0x3F));
    out += static_cast<char>(0x80 | (cp >> 6 & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

}  // namespace qv
