// Standard Base64 (RFC 4648 section 4: the alphabet A-Z a-z 0-9 + /, "="
// padding, no line breaks), with a strict decoder and a lenient one.
//
// The strict decoder is the codec of the version snapshots, the encrypted
// export and the device-key store. The lenient one reads the export
// document's "__binary__" payloads, which may have been written by hand or by
// other tools.
//
// The strict decoder accepts exactly the texts the encoder writes. It reports
// the first fault it finds with one of four texts (a byte as a decimal
// number, offsets counted from 0):
//   "Invalid symbol {byte}, offset {offset}."
//   "Invalid input length: {n}"
//   "Invalid last symbol {byte}, offset {offset}."
//   "Invalid padding"
// These texts reach the user unchanged, so they are part of the contract.
#pragma once

#include <string>
#include <string_view>
#include <variant>

#include "core/util/bytes.h"

namespace qv {

// 4 * ceil(n / 3) characters for n bytes.
[[nodiscard]] std::string base64_encode(ByteView bytes);

// The decoded bytes, or the text of the first fault. The checks, in order:
//  1. When the length leaves a single byte after the last group of four and
//     that byte is neither "=" nor in the alphabet (a trailing line break,
//     typically), it is reported as an invalid symbol.
//  2. Every group of four but the last must hold four alphabet symbols; the
//     first other byte ("=" included) is an invalid symbol.
//  3. In the last (possibly short) group, "=" may stand only in the third
//     or fourth place and only padding may follow it: an "=" in the first
//     or second place is an invalid symbol at its offset; a symbol after
//     padding reports the group's first "=" as the invalid symbol; any other
//     byte outside the alphabet is an invalid symbol.
//  4. A last group of a single symbol is "Invalid input length" with the
//     number of bytes up to and including that symbol.
//  5. Symbols plus padding of the last group must make four: else
//     "Invalid padding".
//  6. Bits of the last symbol that carry no data must be zero: else
//     "Invalid last symbol".
[[nodiscard]] std::variant<Bytes, std::string> base64_decode_strict(std::string_view text);

// The decoded bytes, or the text of the first fault. Every "=" at the end is
// dropped, and the bits left over after the last whole byte are dropped
// unchecked; any other byte outside the alphabet (an "=" before the end
// included) fails with "invalid base64 character: 'x'", the byte quoted as
// the character of the same number (quote_char_for_reason, core/util/json.h).
[[nodiscard]] std::variant<Bytes, std::string> base64_decode_lenient(std::string_view text);

}  // namespace qv
