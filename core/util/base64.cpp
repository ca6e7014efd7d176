#include "core/util/base64.h"

#include <array>

#include "core/util/json.h"

namespace qv {
namespace {

constexpr std::string_view kAlphabet =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr uint8_t kNotInAlphabet = 0xFF;
constexpr char kPad = '=';

constexpr std::array<uint8_t, 256> make_decode_table() {
  std::array<uint8_t, 256> table{};
  for (auto& entry : table) entry = kNotInAlphabet;
  for (size_t i = 0; i < kAlphabet.size(); ++i) {
    table[static_cast<uint8_t>(kAlphabet[i])] = static_cast<uint8_t>(i);
  }
  return table;
}
constexpr std::array<uint8_t, 256> kDecode = make_decode_table();

uint8_t value_of(char c) { return kDecode[static_cast<uint8_t>(c)]; }

std::string invalid_symbol(char c, size_t offset) {
  return "Invalid symbol " + std::to_string(static_cast<uint8_t>(c)) + ", offset " +
         std::to_string(offset) + ".";
}

}  // namespace

std::string base64_encode(ByteView bytes) {
  std::string out;
  out.reserve((bytes.size() + 2) / 3 * 4);
  size_t i = 0;
  for (; i + 3 <= bytes.size(); i += 3) {
    const uint32_t group =
        (uint32_t{bytes[i]} << 16) | (uint32_t{bytes[i + 1]} << 8) | bytes[i + 2];
    out += kAlphabet[(group >> 18) & 63];
    out += kAlphabet[(group >> 12) & 63];
    out += kAlphabet[(group >> 6) & 63];
    out += kAlphabet[group & 63];
  }
  const size_t rest = bytes.size() - i;
  if (rest == 1) {
    const uint32_t group = uint32_t{bytes[i]} << 16;
    out += kAlphabet[(group >> 18) & 63];
    out += kAlphabet[(group >> 12) & 63];
    out += "==";
  } else if (rest == 2) {
    const uint32_t group = (uint32_t{bytes[i]} << 16) | (uint32_t{bytes[i + 1]} << 8);
    out += kAlphabet[(group >> 18) & 63];
    out += kAlphabet[(group >> 12) & 63];
    out += kAlphabet[(group >> 6) & 63];
    out += kPad;
  }
  return out;
}

std::variant<Bytes, std::string> base64_decode_strict(std::string_view text) {
  const size_t remainder = text.size() % 4;

  // A stray byte just past the last full group (a line break, mostly) is
  // named before anything else, as the likeliest fault.
  if (remainder == 1) {
    const char last = text.back();
    if (last != kPad && value_of(last) == kNotInAlphabet) {
      return invalid_symbol(last, text.size() - 1);
    }
  }

  // Every group but the last may hold alphabet symbols only; the last group
  // (complete or not) is the only place padding may stand.
  const size_t last_group_start =
      remainder == 0 ? (text.size() >= 4 ? text.size() - 4 : 0) : text.size() - remainder;

  Bytes out;
  out.reserve(text.size() / 4 * 3 + 3);
  for (size_t at = 0; at < last_group_start; at += 4) {
    uint32_t group = 0;
    for (size_t k = 0; k < 4; ++k) {
      const uint8_t value = value_of(text[at + k]);
      if (value == kNotInAlphabet) return invalid_symbol(text[at + k], at + k);
      group = (group << 6) | value;
    }
    out.push_back(static_cast<uint8_t>(group >> 16));
    out.push_back(static_cast<uint8_t>(group >> 8));
    out.push_back(static_cast<uint8_t>(group));
  }

  std::array<uint8_t, 4> values{};
  size_t symbols = 0;
  size_t padding = 0;
  size_t first_pad_offset = 0;
  char last_symbol = 0;
  for (size_t k = 0; last_group_start + k < text.size(); ++k) {
    const size_t offset = last_group_start + k;
    const char c = text[offset];
    if (c == kPad) {
      // Padding can only complete a group that already holds two symbols.
      if (k < 2) return invalid_symbol(c, offset);
      if (padding == 0) first_pad_offset = offset;
      ++padding;
      continue;
    }
    if (padding > 0) return invalid_symbol(kPad, first_pad_offset);
    const uint8_t value = value_of(c);
    if (value == kNotInAlphabet) return invalid_symbol(c, offset);
    values[symbols++] = value;
    last_symbol = c;
  }

  if (!text.empty() && symbols < 2) {
    return "Invalid input length: " + std::to_string(last_group_start + symbols);
  }
  if ((symbols + padding) % 4 != 0) return std::string("Invalid padding");

  const uint32_t group = (uint32_t{values[0]} << 18) | (uint32_t{values[1]} << 12) |
                         (uint32_t{values[2]} << 6) | values[3];
  const size_t data_bytes = symbols * 6 / 8;  // 0, 1, 2 or 3
  // The bits below the data bytes must be zero, or two texts would decode
  // to the same bytes.
  const uint32_t unused_mask = data_bytes == 0 ? 0 : (uint32_t{1} << (24 - 8 * data_bytes)) - 1;
  if ((group & unused_mask) != 0) {
    return "Invalid last symbol " + std::to_string(static_cast<uint8_t>(last_symbol)) +
           ", offset " + std::to_string(last_group_start + symbols - 1) + ".";
  }
  for (size_t k = 0; k < data_bytes; ++k)
    out.push_back(static_cast<uint8_t>(group >> (16 - 8 * k)));
  return out;
}

std::variant<Bytes, std::string> base64_decode_lenient(std::string_view text) {
  // Lenient on purpose: a text may lack padding or carry stray bits in the
  // last symbol and still mean its bytes. Only a byte outside the alphabet
  // is refused.
  std::string_view symbols = text;
  while (!symbols.empty() && symbols.back() == kPad) symbols.remove_suffix(1);

  Bytes out;
  out.reserve(symbols.size() * 3 / 4);
  uint32_t bits = 0;
  int waiting = 0;  // bits in `bits` not yet given out, always below 8 between symbols
  for (const char c : symbols) {
    const uint8_t value = value_of(c);
    if (value == kNotInAlphabet) {
      // The byte is shown as the character of the same number (U+0000 to
      // U+00FF), not as part of a UTF-8 sequence.
      return "invalid base64 character: " + quote_char_for_reason(static_cast<uint8_t>(c));
    }
    bits = (bits << 6) | value;
    waiting += 6;
    if (waiting >= 8) {
      waiting -= 8;
      out.push_back(static_cast<uint8_t>(bits >> waiting));
      bits &= (uint32_t{1} << waiting) - 1;
    }
  }
  return out;
}

}  // namespace qv
