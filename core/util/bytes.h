// Byte strings and the fixed-width little-endian integers of every engine file.
#pragma once

#include <cstdint>
#include <cstring>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace qv {

using Bytes = std::vector<uint8_t>;
using ByteView = std::span<const uint8_t>;

// Both views borrow the argument's storage without copying and must not outlive it.
inline ByteView as_bytes(std::string_view text) {
  return {reinterpret_cast<const uint8_t*>(text.data()), text.size()};
}
inline std::string_view as_text(ByteView bytes) {
  return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}
inline Bytes to_bytes(std::string_view text) {
  const ByteView view = as_bytes(text);
  return {view.begin(), view.end()};
}

// Casting to unsigned first makes the shift well defined for negative values: int16_t -2 stores FE
// FF.
template <typename Int>
void store_le(uint8_t* out, Int value) {
  for (size_t i = 0; i < sizeof(Int); ++i) {
    out[i] = static_cast<uint8_t>(static_cast<std::make_unsigned_t<Int>>(value) >> (8 * i));
  }
}

template <typename Int>
Int load_le(const uint8_t* in) {
  std::make_unsigned_t<Int> value = 0;
  for (size_t i = 0; i < sizeof(Int); ++i) {
    value |= static_cast<std::make_unsigned_t<Int>>(in[i]) << (8 * i);
  }
  // The bits are assembled unsigned and only then converted back, so a set top byte yields the
  // negative value again.
  return static_cast<Int>(value);
}

template <typename Int>
void append_le(Bytes& out, Int value) {
  // Growing first and then writing in place: appending uint32_t 1 to three bytes gives seven,
  // ending 01 00 00 00.
  const size_t at = out.size();
  out.resize(at + sizeof(Int));
  store_le(out.data() + at, value);
}

inline void append_bytes(Bytes& out, ByteView data) {
  out.insert(out.end(), data.begin(), data.end());
}

}  // namespace qv
