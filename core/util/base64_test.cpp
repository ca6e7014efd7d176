/*
 * Checks the encoder against known vectors and random round trips, the strict decoder against a
 * table of bad texts and the exact fault strings they must give, and the lenient decoder against
 * texts it accepts and refuses. Each decoder's variant result goes through one of four helpers.
 * The fault helpers return the fault text, or "(decoded)", so a table row compares plain strings.
 * The ok helpers turn a fault into a test failure.
 */
#include "core/util/base64.h"

#include <gtest/gtest.h>

#include <random>

namespace qv {
namespace {

std::string decode_fault(std::string_view text) {
  auto decoded = base64_decode_strict(text);
  if (auto* fault = std::get_if<std::string>(&decoded)) return *fault;
  return "(decoded)";
}

Bytes decode_ok(std::string_view text) {
  auto decoded = base64_decode_strict(text);
  // ADD_FAILURE rather than an assertion lets the loop go on to the remaining cases; the empty
  // Bytes returned then also fails the caller's comparison unless empty bytes were expected.
  if (auto* fault = std::get_if<std::string>(&decoded)) {
    ADD_FAILURE() << text << ": " << *fault;
    return {};
  }
  return std::get<Bytes>(std::move(decoded));
}

std::string lenient_fault(std::string_view text) {
  auto decoded = base64_decode_lenient(text);
  if (auto* fault = std::get_if<std::string>(&decoded)) return *fault;
  return "(decoded)";
}

Bytes lenient_ok(std::string_view text) {
  auto decoded = base64_decode_lenient(text);
  if (auto* fault = std::get_if<std::string>(&decoded)) {
    ADD_FAILURE() << text << ": " << *fault;
    return {};
  }
  return std::get<Bytes>(std::move(decoded));
}

TEST(Base64, EncodesRfc4648Vectors) {
  const struct {
    const char* plain;
    const char* encoded;
  } cases[] = {{"", ""},
               {"f", "Zg=="},
               {"fo", "Zm8="},
               {"foo", "Zm9v"},
               {"foob", "Zm9vYg=="},
               {"fooba", "Zm9vYmE="},
               {"foobar", "Zm9vYmFy"}};
  for (const auto& c : cases) {
    EXPECT_EQ(base64_encode(as_bytes(c.plain)), c.encoded);
    EXPECT_EQ(decode_ok(c.encoded), to_bytes(c.plain));
  }
  // 0xFF 0xFE is the bits 111111 111111 1110 plus two zero bits, so the third symbol is index 56
  // ('4') and one "=" pads the group; this line and the next reach the alphabet's last two
  // symbols, "+" and "/".
  EXPECT_EQ(base64_encode(Bytes{0xFF, 0xFE}), "//4=");
  EXPECT_EQ(base64_encode(Bytes{0xFB, 0xEF, 0xFF}), "++//");
  // 28 bytes round up to 10 groups of three, giving (28 + 2) / 3 * 4 = 40 characters.
  EXPECT_EQ(base64_encode(Bytes(28, 0)).size(), 40u);
}

TEST(Base64, EveryEncodingDecodesBack) {
  // A fixed seed makes any failure repeatable; lengths 0 to 69 cover every remainder of a division
  // by three many times over.
  std::mt19937 random(7);
  for (size_t length = 0; length < 70; ++length) {
    Bytes bytes(length);
    for (auto& byte : bytes) byte = static_cast<uint8_t>(random());
    const std::string text = base64_encode(bytes);
    EXPECT_EQ(text.size(), (length + 2) / 3 * 4);
    EXPECT_EQ(decode_ok(text), bytes) << text;
  }
}

// Each fault follows one step of the decoder. For "QR==", the single data byte leaves the low 4
// bits of R (value 17, 010001) unused, and they are not zero, so byte 82 at offset 1 is reported.
// For "Q=QQ\n", the length 5 leaves one stray byte, and that byte is checked first, so the line
// feed at offset 4 is named ahead of the "=" at offset 1.
TEST(Base64, StrictDecoderFaults) {
  const struct {
    std::string text;
    std::string fault;
  } cases[] = {
      // Padding required and canonical.
      {"QQ", "Invalid padding"},
      {"QQ=", "Invalid padding"},
      {"QUI", "Invalid padding"},
      {"QUFBQQ", "Invalid padding"},
      // Unused bits of the last symbol must be zero.
      {"QR==", "Invalid last symbol 82, offset 1."},
      {"QUJ=", "Invalid last symbol 74, offset 2."},
      {"QUFBQR==", "Invalid last symbol 82, offset 5."},
      // A single symbol in the last group.
      {"Q", "Invalid input length: 1"},
      {"QUFBQ", "Invalid input length: 5"},
      // Bytes outside the alphabet, and "=" where no padding may stand.
      {"QQ==\n", "Invalid symbol 10, offset 4."},
      {"QQ=A", "Invalid symbol 61, offset 2."},
      {"QQ==QQ==", "Invalid symbol 61, offset 2."},
      {"Q===", "Invalid symbol 61, offset 1."},
      {"====", "Invalid symbol 61, offset 0."},
      {"QUFB=", "Invalid symbol 61, offset 4."},
      {"QQ===", "Invalid symbol 61, offset 2."},
      {"QU FB", "Invalid symbol 32, offset 2."},
      {"QUFB\nQUFB", "Invalid symbol 10, offset 4."},
      {"QUF-", "Invalid symbol 45, offset 3."},
      {"QUF_QUFB", "Invalid symbol 95, offset 3."},
      {"QUFB\xC3\xA9", "Invalid symbol 195, offset 4."},
      {" QQ==", "Invalid symbol 32, offset 0."},
      // The stray last byte is named before an earlier fault.
      {"Q=QQ\n", "Invalid symbol 10, offset 4."},
  };
  for (const auto& c : cases) EXPECT_EQ(decode_fault(c.text), c.fault) << c.text;
}

TEST(Base64, StrictDecoderAcceptsCanonicalTexts) {
  EXPECT_EQ(decode_ok(""), Bytes{});
  EXPECT_EQ(decode_ok("QQ=="), Bytes{0x41});
  EXPECT_EQ(decode_ok("QUI="), (Bytes{0x41, 0x42}));
  EXPECT_EQ(decode_ok("//4="), (Bytes{0xFF, 0xFE}));
  // Four symbols with no remainder are decoded as the last group itself, giving three bytes from
  // 24 bits.
  EXPECT_EQ(decode_ok("AAAA"), (Bytes{0, 0, 0}));
}

// In "QR", the first 12 bits give the byte 0x41, and the 4 bits left over from R are dropped
// unchecked; "Q" has only 6 bits and so no byte; "====" is empty after its padding is stripped.
TEST(Base64, LenientDecoder) {
  const struct {
    std::string text;
    Bytes bytes;
  } accepted[] = {
      {"//4=", {0xFF, 0xFE}},
      {"//4", {0xFF, 0xFE}},
      {"//4==", {0xFF, 0xFE}},
      {"//4====", {0xFF, 0xFE}},
      {"QQ", {0x41}},
      {"QR", {0x41}},
      {"Q", {}},
      {"", {}},
      {"====", {}},
      {"Zm9vYmFy", to_bytes("foobar")},
  };
  for (const auto& c : accepted) EXPECT_EQ(lenient_ok(c.text), c.bytes) << c.text;
  // A non-ASCII text is refused at its first byte, quoted as the character of the same number, so
  // a two-byte UTF-8 sequence is reported by its lead byte alone.
  const struct {
    std::string text;
    std::string message;
  } refused[] = {
      {"QQ==QQ==", "invalid base64 character: '='"},
      // The line feed ends the text, so no "=" is dropped and the first one is refused.
      {"QQ==\n", "invalid base64 character: '='"},
      {"QQ\n", "invalid base64 character: '\\n'"},
      {"QQ \t", "invalid base64 character: ' '"},
      {"\t", "invalid base64 character: '\\t'"},
      {"\r", "invalid base64 character: '\\r'"},
      {std::string("\0", 1), "invalid base64 character: '\\0'"},
      {"'", "invalid base64 character: '\\''"},
      {"\\", "invalid base64 character: '\\\\'"},
      {"\"", "invalid base64 character: '\"'"},
      {"-_", "invalid base64 character: '-'"},
      {"\x01", "invalid base64 character: '\\u{1}'"},
      {"\x7f", "invalid base64 character: '\\u{7f}'"},
      {"\xC2\x85", "invalid base64 character: '\xC3\x82'"},
      {"\x85", "invalid base64 character: '\\u{85}'"},
      {"\xC3\xA9", "invalid base64 character: '\xC3\x83'"},
      {"\xFF", "invalid base64 character: '\xC3\xBF'"},
  };
  for (const auto& c : refused) EXPECT_EQ(lenient_fault(c.text), c.message) << c.text;
}

}  // namespace
}  // namespace qv
