/*
 * Tests for the JSON reader, writer and typed-read helpers. Most tests feed text to parse_json
 * through parse_ok or parse_error, then compare the written form or the full error text. parse_ok
 * records a failure and returns null, so one bad input does not stop the other cases. Other tests
 * check value behaviour: deep copies, assignment from a value's own child, the zero each accessor
 * reads for a foreign type, wiping, and the 16-byte size. The reason tests fix the exact wording
 * used by json_read_* and describe_unexpected.
 */
#include "core/util/json.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <string>

namespace qv {
namespace {

// Parses text that is expected to be valid. On failure it adds a non-fatal failure that carries
// the error's text, then returns a null value so later expectations in the same test still run.
JsonValue parse_ok(std::string_view text) {
  auto parsed = parse_json(text);
  if (auto* error = std::get_if<JsonError>(&parsed)) {
    ADD_FAILURE() << "parse of " << text << " failed: " << error->text();
    return {};
  }
  // Moving the variant makes std::get yield an rvalue, so the parsed tree is moved out through
  // JsonValue's move constructor.
  return std::get<JsonValue>(std::move(parsed));
}

// Gives the full error text with its line and column, or the marker "(parsed)" when the text was
// accepted, so a case that wrongly parses shows up as a plain string mismatch.
std::string parse_error(std::string_view text) {
  auto parsed = parse_json(text);
  if (auto* error = std::get_if<JsonError>(&parsed)) return error->text();
  return "(parsed)";
}

// Each text is already in the compact writer's form, so parsing and writing must reproduce it byte
// for byte. The cases cover both ends of the two integer types, a duplicated key kept in its
// place, and 2^53+1, which a double could not hold exactly.
TEST(JsonRoundTrip, CompactTextsComeBackUnchanged) {
  for (const char* text : {
           "null",
           "true",
           "false",
           "0",
           "18446744073709551615",
           "-1",
           "-9223372036854775808",
           "\"\"",
           "\"a\\\"b\\\\c\"",
           "[]",
           "{}",
           "[1,[2,[3]],{}]",
           "{\"b\":1,\"a\":[true,null],\"b\":\"dup\"}",
           "\"\xC3\xA9\\u0001\x7F\"",
           "{\"id\":9007199254740993}",
       }) {
    EXPECT_EQ(to_compact_json(parse_ok(text)), text);
  }
}

// All four blank characters are skipped before, between and after tokens, and the compact writer
// emits none of them.
TEST(JsonRoundTrip, BlanksAroundTokensAreSkipped) {
  EXPECT_EQ(to_compact_json(parse_ok(" \t\r\n{ \"a\" :\n[ 1 , 2 ] } \n")), "{\"a\":[1,2]}");
}

TEST(JsonWriter, EscapesOnlyQuoteBackslashAndControlCharacters) {
  const struct {
    std::string text;
    std::string written;
  } cases[] = {
      {"\"", "\"\\\"\""},
      {"\\", "\"\\\\\""},
      {"\b\t\n\f\r", "\"\\b\\t\\n\\f\\r\""},
      {std::string("\0", 1), "\"\\u0000\""},
      {"\x1f", "\"\\u001f\""},
      {"\x0b", "\"\\u000b\""},
      {"\x7f", "\"\x7f\""},
      {"/", "\"/\""},
      {"\xC3\xA9", "\"\xC3\xA9\""},
      {"\xF0\x9F\x98\x80", "\"\xF0\x9F\x98\x80\""},
  };
  // Both directions are checked: the written form must match exactly, and parsing it must restore
  // the raw bytes, the embedded NUL included.
  for (const auto& c : cases) {
    std::string out;
    append_json_string(out, c.text);
    EXPECT_EQ(out, c.written);
    // And the reader gives the text back.
    EXPECT_EQ(parse_ok(c.written).as_string(), c.text);
  }
}

TEST(JsonWriter, PrettyLayout) {
  // A default value is null; the set below turns it into an object, as the expected layout shows.
  JsonValue inner;
  inner.set("x", JsonValue::boolean(false));
  JsonValue list = JsonValue::array();
  // push and set return the value itself, so calls chain; passing the lvalue inner copies it into
  // the list.
  list.push(JsonValue::unsigned_integer(1))
      .push(inner)
      .push(JsonValue::array())
      .push(JsonValue::object());
  JsonValue document;
  document.set("a", JsonValue::string("s")).set("list", list).set("empty", JsonValue::array());
  // Empty containers stay on one line as [] and {}, members use "key": value, and the last line
  // has no trailing line break.
  EXPECT_EQ(to_pretty_json(document),
            "{\n"
            "  \"a\": \"s\",\n"
            "  \"list\": [\n"
            "    1,\n"
            "    {\n"
            "      \"x\": false\n"
            "    },\n"
            "    [],\n"
            "    {}\n"
            "  ],\n"
            "  \"empty\": []\n"
            "}");
  // A top-level scalar or empty container is written with no indent and no line break.
  EXPECT_EQ(to_pretty_json(JsonValue::unsigned_integer(5)), "5");
  EXPECT_EQ(to_pretty_json(JsonValue::object()), "{}");
}

// A float always shows a fractional part, so it reads back as a float. Infinity and NaN have no
// JSON form, so the writer emits null for them.
TEST(JsonWriter, FloatsAreShortestAndNonFiniteIsNull) {
  EXPECT_EQ(to_compact_json(JsonValue::floating(1.0)), "1.0");
  EXPECT_EQ(to_compact_json(JsonValue::floating(0.1)), "0.1");
  EXPECT_EQ(to_compact_json(JsonValue::floating(std::numeric_limits<double>::infinity())), "null");
  EXPECT_EQ(to_compact_json(JsonValue::floating(std::numeric_limits<double>::quiet_NaN())), "null");
}

// An integer literal stays exact while it fits: non-negative ones up to 2^64-1 are Unsigned, and
// negative ones down to -2^63 are Signed.
TEST(JsonNumbers, IntegersAreExactAndOthersAreFloats) {
  const JsonValue max = parse_ok("18446744073709551615");
  ASSERT_EQ(max.type(), JsonValue::Type::Unsigned);
  EXPECT_EQ(max.as_unsigned(), std::numeric_limits<uint64_t>::max());

  const JsonValue min = parse_ok("-9223372036854775808");
  ASSERT_EQ(min.type(), JsonValue::Type::Signed);
  EXPECT_EQ(min.as_signed(), std::numeric_limits<int64_t>::min());

  const JsonValue exact = parse_ok("9007199254740993");
  ASSERT_EQ(exact.type(), JsonValue::Type::Unsigned);
  EXPECT_EQ(exact.as_unsigned(), 9007199254740993u);

  // Fractions, exponents and integers one past either end become Float. 1e-400 underflows to 0.0,
  // whereas 1e400 is refused below as out of range.
  const struct {
    const char* text;
    double value;
  } floats[] = {
      {"1.0", 1.0},
      {"1e2", 100.0},
      {"-2.5E-3", -0.0025},
      {"18446744073709551616", 18446744073709551616.0},
      {"-9223372036854775809", -9223372036854775809.0},
      {"1e-400", 0.0},
  };
  for (const auto& c : floats) {
    const JsonValue value = parse_ok(c.text);
    ASSERT_EQ(value.type(), JsonValue::Type::Float) << c.text;
    EXPECT_EQ(value.as_float(), c.value) << c.text;
  }

  // "-0" is not a negative integer, and 0 is written unsigned.
  const JsonValue negative_zero = parse_ok("-0");
  ASSERT_EQ(negative_zero.type(), JsonValue::Type::Float);
  EXPECT_TRUE(std::signbit(negative_zero.as_float()));
  // signed_integer(0) yields Unsigned, so 0 has one type whichever factory built it.
  EXPECT_EQ(JsonValue::signed_integer(0).type(), JsonValue::Type::Unsigned);
}

TEST(JsonReader, SyntaxErrorsAndTheirPlaces) {
  const struct {
    std::string text;
    std::string error;
  } cases[] = {
      {"", "EOF while parsing a value at line 1 column 0"},
      {"   ", "EOF while parsing a value at line 1 column 3"},
      {"x", "expected value at line 1 column 1"},
      {"+1", "expected value at line 1 column 1"},
      {".5", "expected value at line 1 column 1"},
      {"01", "invalid number at line 1 column 2"},
      {"-", "EOF while parsing a value at line 1 column 1"},
      {"-a", "invalid number at line 1 column 2"},
      {"1.", "EOF while parsing a value at line 1 column 2"},
      {"1.e5", "invalid number at line 1 column 3"},
      {"1e", "EOF while parsing a value at line 1 column 2"},
      {"1e+x", "invalid number at line 1 column 4"},
      {"1e400", "number out of range at line 1 column 5"},
      {"tru", "EOF while parsing a value at line 1 column 3"},
      {"trUe", "expected ident at line 1 column 3"},
      {"\"abc", "EOF while parsing a string at line 1 column 4"},
      {"\"a\\x\"", "invalid escape at line 1 column 4"},
      {"\"\\u12g4\"", "invalid escape at line 1 column 6"},
      {"\"\\ud800\"", "invalid unicode code point at line 1 column 7"},
      {"\"\\udc00\"", "invalid unicode code point at line 1 column 7"},
      {"\"\\ud800\\u0041\"", "invalid unicode code point at line 1 column 13"},
      {"\"a\x01\"",
       "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 3"},
      {"\"a\nb\"",
       "control character (\\u0000-\\u001F) found while parsing a string at line 2 column 0"},
      {"\"\xC3\"", "invalid unicode code point at line 1 column 3"},
      {"\"\xFF\"", "invalid unicode code point at line 1 column 3"},
      {"[", "EOF while parsing a list at line 1 column 1"},
      {"[1", "EOF while parsing a list at line 1 column 2"},
      {"[1 2]", "expected `,` or `]` at line 1 column 4"},
      {"[1,]", "trailing comma at line 1 column 4"},
      {"[1,", "EOF while parsing a value at line 1 column 3"},
      {"{", "EOF while parsing an object at line 1 column 1"},
      {"{1:2}", "key must be a string at line 1 column 2"},
      {"{\"a\" 1}", "expected `:` at line 1 column 6"},
      {"{\"a\"", "EOF while parsing an object at line 1 column 4"},
      {"{\"a\":1 \"b\":2}", "expected `,` or `}` at line 1 column 8"},
      {"{\"a\":1,}", "trailing comma at line 1 column 8"},
      {"{\"a\":1", "EOF while parsing an object at line 1 column 6"},
      {"1 2", "trailing characters at line 1 column 3"},
      {"{}x", "trailing characters at line 1 column 3"},
      {"{\n  \"a\": 1\n}\n  x", "trailing characters at line 4 column 3"},
      {"[\n1,\n\n  @]", "expected value at line 4 column 3"},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_error(c.text), c.error) << c.text;
}

TEST(JsonReader, EscapesDecodeToUtf8) {
  EXPECT_EQ(parse_ok("\"\\u00e9\\u0041\\/\"").as_string(),
            "\xC3\xA9"
            "A/");
  EXPECT_EQ(parse_ok("\"\\ud83d\\ude00\"").as_string(), "\xF0\x9F\x98\x80");
  EXPECT_EQ(parse_ok("\"\\u0000\"").as_string(), std::string("\0", 1));
}

// Gives levels opening brackets followed by as many closing ones; nested(2) is [[]].
std::string nested(size_t levels) { return std::string(levels, '[') + std::string(levels, ']'); }

TEST(JsonReader, NestingIsRefusedAtTheLimit) {
  // kJsonMaxDepth-1 levels parse and write back unchanged; one more level is refused.
  EXPECT_EQ(to_compact_json(parse_ok(nested(kJsonMaxDepth - 1))), nested(kJsonMaxDepth - 1));
  // The 128th bracket is refused at its own column.
  EXPECT_EQ(parse_error(nested(kJsonMaxDepth)), "recursion limit exceeded at line 1 column 128");
  // Objects count toward the same limit. Each {"a": prefix is 5 bytes, so the 128th brace sits at
  // offset 5*127 = 635 and is reported at column 636.
  std::string objects;
  for (size_t i = 0; i < kJsonMaxDepth; ++i) objects += "{\"a\":";
  EXPECT_EQ(parse_error(objects), "recursion limit exceeded at line 1 column " +
                                      std::to_string(5 * (kJsonMaxDepth - 1) + 1));
  // Depth counts open containers, not containers seen.
  std::string siblings = "[";
  // The result is 300 arrays, each 100 deep, plus the final 1, giving 301 elements. Each sibling
  // closes before the next opens, so depth never goes past 101.
  for (int i = 0; i < 300; ++i) siblings += nested(100) + ",";
  siblings += "1]";
  EXPECT_EQ(parse_ok(siblings).as_array().size(), 301u);
}

// key_end and end_offset point just past the last byte of the key or value, so blanks after a
// value are not counted. The outer object ends at the text's full size because nothing follows its
// brace.
TEST(JsonReader, ValuesRememberWhereTheyEnd) {
  const std::string text = "{\"a\": [1, \"xy\"] ,\n \"b\" :true}";
  const JsonValue document = parse_ok(text);
  const auto& members = document.as_object();
  ASSERT_EQ(members.size(), 2u);
  EXPECT_EQ(members[0].key_end, text.find("\"a\"") + 3);
  EXPECT_EQ(members[0].value.end_offset, text.find(']') + 1);
  EXPECT_EQ(members[0].value.as_array()[0].end_offset, text.find('1') + 1);
  EXPECT_EQ(members[0].value.as_array()[1].end_offset, text.find("\"xy\"") + 4);
  EXPECT_EQ(members[1].key_end, text.find("\"b\"") + 3);
  EXPECT_EQ(members[1].value.end_offset, text.find("true") + 4);
  EXPECT_EQ(document.end_offset, text.size());
}

TEST(JsonErrorAt, CountsLinesAndBytesSinceTheLastBreak) {
  const std::string_view text = "ab\ncd\n\nef";
  const struct {
    size_t offset, line, column;
  } cases[] = {{0, 1, 0}, {2, 1, 2}, {3, 2, 0}, {4, 2, 1},
               {6, 3, 0}, {7, 4, 0}, {9, 4, 2}, {99, 4, 2}};
  for (const auto& c : cases) {
    const JsonError error = json_error_at("m", text, c.offset);
    EXPECT_EQ(error.line, c.line) << c.offset;
    EXPECT_EQ(error.column, c.column) << c.offset;
  }
}

// find returns the first match, so a repeated key's later values are reachable only through
// as_object. A non-object has no members, and as_object and as_array on a number give empty
// containers.
TEST(JsonValue, FindGivesTheFirstOfRepeatedKeys) {
  const JsonValue document = parse_ok("{\"k\":1,\"k\":2}");
  ASSERT_NE(document.find("k"), nullptr);
  EXPECT_EQ(document.find("k")->as_unsigned(), 1u);
  EXPECT_EQ(document.find("x"), nullptr);
  EXPECT_EQ(parse_ok("[1]").find("k"), nullptr);
  EXPECT_TRUE(parse_ok("5").as_object().empty());
  EXPECT_TRUE(parse_ok("5").as_array().empty());
}

// A copy duplicates the whole tree, so pushing to the copy or overwriting its elements leaves the
// original unchanged. The same holds for objects changed through set.
TEST(JsonValue, CopiesDoNotShareChanges) {
  JsonValue original = JsonValue::array();
  original.push(JsonValue::unsigned_integer(1));
  JsonValue copy = original;
  copy.push(JsonValue::unsigned_integer(2));
  copy.as_array()[0] = JsonValue::string("changed");
  EXPECT_EQ(to_compact_json(original), "[1]");
  EXPECT_EQ(to_compact_json(copy), "[\"changed\",2]");

  JsonValue object;
  object.set("a", JsonValue::null());
  JsonValue object_copy = object;
  object_copy.set("b", JsonValue::boolean(true));
  EXPECT_EQ(to_compact_json(object), "{\"a\":null}");
  EXPECT_EQ(to_compact_json(object_copy), "{\"a\":null,\"b\":true}");
}

// A value assigned from a part of itself, and accessors of another type,
// which read the zero of theirs (the payload is shared among the types).
TEST(JsonValue, AssignmentFromItsOwnPartsAndForeignAccessors) {
  // std::get<0> takes the JsonValue straight out of the variant; this text parses.
  JsonValue nested = std::get<0>(parse_json(R"([["kept",{"k":-3}],2])"));
  // The source of this assignment lives inside the tree it replaces, and the result must still
  // come out whole.
  nested = nested.as_array()[0];
  EXPECT_EQ(to_compact_json(nested), R"(["kept",{"k":-3}])");
  // Moving from a child works the same way. The moved value keeps its end_offset: 17 is the byte
  // after its closing brace in the parsed text.
  nested = std::move(nested.as_array()[1]);
  EXPECT_EQ(to_compact_json(nested), R"({"k":-3})");
  EXPECT_EQ(nested.end_offset, 17u);  // where it ended in the text

  // -3 is Signed, so every other accessor reads its own zero: 0, 0.0, false, an empty text, an
  // empty array.
  const JsonValue negative = *nested.find("k");
  EXPECT_EQ(negative.as_signed(), -3);
  EXPECT_EQ(negative.as_unsigned(), 0u);
  EXPECT_EQ(negative.as_float(), 0.0);
  EXPECT_FALSE(negative.as_bool());
  EXPECT_EQ(negative.as_string(), "");
  EXPECT_TRUE(negative.as_array().empty());
  EXPECT_EQ(JsonValue::floating(1.5).as_unsigned(), 0u);
  EXPECT_EQ(JsonValue::string("x").as_signed(), 0);
}

TEST(JsonValue, WipeZeroesEveryTextAndNumberAndKeepsTheShape) {
  JsonValue value = parse_ok(R"({"passphrase":"a text longer than a short string's own room",)"
                             R"("key":[1,-2,1.5,true,null,"x"],"nested":{"d":"e"}})");
  // The pointer and length are read before wipe, which empties the text; the tree still holds the
  // string afterwards, so its storage can be inspected.
  const std::string& text = value.find("passphrase")->as_string();
  const char* storage = text.data();
  const size_t length = text.size();
  value.wipe();
  // Keys and texts become empty and numbers become 0 of their own type, so 0.0 stays a float. true
  // becomes false, null stays null, and the shape is kept.
  EXPECT_EQ(to_compact_json(value), R"({"":"","":[0,0,0.0,false,null,""],"":{"":""}})");
  // The text's storage itself, still held by the tree, holds only zeros.
  EXPECT_TRUE(std::all_of(storage, storage + length, [](char c) { return c == 0; }));
}

// A large array of numbers costs 16 bytes per element, not a hundred.
TEST(JsonValue, ValuesAreCompact) {
  // One word holds the 56-bit place and the 8-bit type, and the other holds the payload.
  EXPECT_LE(sizeof(JsonValue), 16u);
  EXPECT_LE(sizeof(JsonMember), sizeof(std::string) + 24);
  // The place keeps all of a large offset.
  const size_t far = (size_t{1} << 40) + 7;
  JsonValue value;
  value.end_offset = far;
  EXPECT_EQ(value.end_offset, far);
  EXPECT_EQ(value.type(), JsonValue::Type::Null);
}

TEST(JsonReasons, WordingOfTypedReads) {
  // Each target starts at a sentinel value, so a failed read that touched it would be caught.
  uint64_t u64 = 7;
  uint32_t u32 = 7;
  uint8_t u8 = 7;
  int64_t i64 = 7;
  bool flag = false;
  std::string text = "kept";
  const struct {
    std::string json;
    std::optional<std::string> reason;
  } u64_cases[] = {
      {"1.0", "invalid type: floating point `1.0`, expected u64"},
      {"-1", "invalid value: integer `-1`, expected u64"},
      {"\"1\"", "invalid type: string \"1\", expected u64"},
      {"null", "invalid type: null, expected u64"},
      {"true", "invalid type: boolean `true`, expected u64"},
      {"[1]", "invalid type: sequence, expected u64"},
      {"{}", "invalid type: map, expected u64"},
      {"1e20", "invalid type: floating point `1e20`, expected u64"},
      {"18446744073709551616",
       "invalid type: floating point `1.8446744073709552e19`, expected u64"},
  };
  for (const auto& c : u64_cases) {
    EXPECT_EQ(json_read_u64(parse_ok(c.json), u64), c.reason) << c.json;
  }
  EXPECT_EQ(u64, 7u) << "a failed read leaves the target alone";
  EXPECT_EQ(json_read_u64(parse_ok("18446744073709551615"), u64), std::nullopt);
  EXPECT_EQ(u64, std::numeric_limits<uint64_t>::max());

  // u32 range is checked on the parsed integer: 2^32 and negatives are invalid values, and 2^32-1
  // fits.
  EXPECT_EQ(json_read_u32(parse_ok("4294967296"), u32),
            "invalid value: integer `4294967296`, expected u32");
  EXPECT_EQ(json_read_u32(parse_ok("-5"), u32), "invalid value: integer `-5`, expected u32");
  EXPECT_EQ(u32, 7u);
  EXPECT_EQ(json_read_u32(parse_ok("4294967295"), u32), std::nullopt);
  EXPECT_EQ(u32, 4294967295u);

  EXPECT_EQ(json_read_u8(parse_ok("256"), u8), "invalid value: integer `256`, expected u8");
  EXPECT_EQ(json_read_u8(parse_ok("false"), u8), "invalid type: boolean `false`, expected u8");
  EXPECT_EQ(json_read_u8(parse_ok("255"), u8), std::nullopt);
  EXPECT_EQ(u8, 255);

  // 2^63 parses as Unsigned and is one past the i64 maximum, so it is an invalid value; both ends
  // of the i64 range read successfully.
  EXPECT_EQ(json_read_i64(parse_ok("9223372036854775808"), i64),
            "invalid value: integer `9223372036854775808`, expected i64");
  EXPECT_EQ(json_read_i64(parse_ok("0.5"), i64),
            "invalid type: floating point `0.5`, expected i64");
  EXPECT_EQ(json_read_i64(parse_ok("-9223372036854775808"), i64), std::nullopt);
  EXPECT_EQ(i64, std::numeric_limits<int64_t>::min());
  EXPECT_EQ(json_read_i64(parse_ok("9223372036854775807"), i64), std::nullopt);
  EXPECT_EQ(i64, std::numeric_limits<int64_t>::max());

  // A bool read refuses numbers, and its expected phrase is "a boolean".
  EXPECT_EQ(json_read_bool(parse_ok("1"), flag), "invalid type: integer `1`, expected a boolean");
  EXPECT_EQ(json_read_bool(parse_ok("true"), flag), std::nullopt);
  EXPECT_TRUE(flag);

  // null is not an empty string, so text keeps "kept" until a real string, here an empty one, is
  // read.
  EXPECT_EQ(json_read_string(parse_ok("null"), text), "invalid type: null, expected a string");
  EXPECT_EQ(text, "kept");
  EXPECT_EQ(json_read_string(parse_ok("\"\""), text), std::nullopt);
  EXPECT_EQ(text, "");
}

TEST(JsonReasons, StringsAreQuotedWithEscapes) {
  const struct {
    std::string text;
    std::string quoted;
  } cases[] = {
      {"1", "\"1\""},
      {"a\"b\\c", "\"a\\\"b\\\\c\""},
      {"'", "\"'\""},
      {"\t\r\n", "\"\\t\\r\\n\""},
      {std::string("\0", 1), "\"\\0\""},
      {"\x01\x1f\x7f", "\"\\u{1}\\u{1f}\\u{7f}\""},
      {"\xC2\x85", "\"\\u{85}\""},
      {"\xC3\xA9 \xE2\x82\xAC", "\"\xC3\xA9 \xE2\x82\xAC\""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(describe_unexpected(JsonValue::string(c.text)), "string " + c.quoted);
  }
  // A truncated UTF-8 sequence is shown with the replacement character instead of being refused.
  EXPECT_EQ(quote_text_for_reason("a\xC3"), "\"a\xEF\xBF\xBD\"") << "cut sequence, shown replaced";
  EXPECT_EQ(quote_char_for_reason('\''), "'\\''");
  EXPECT_EQ(quote_char_for_reason('"'), "'\"'");
  EXPECT_EQ(quote_char_for_reason(0xC3), "'\xC3\x83'");
  EXPECT_EQ(quote_char_for_reason(0xA0), "'\\u{a0}'");
}

TEST(JsonReasons, FloatsInShortestForm) {
  const struct {
    double value;
    const char* text;
  } cases[] = {
      {1.0, "1.0"},
      {100.0, "100.0"},
      {0.5, "0.5"},
      {-2.25, "-2.25"},
      {0.1 + 0.2, "0.30000000000000004"},
      {1e15, "1000000000000000.0"},
      {1e16, "1e16"},
      {1e20, "1e20"},
      {1.5e300, "1.5e300"},
      {0.00001, "0.00001"},
      {1.5e-7, "1.5e-7"},
      {-0.0, "-0.0"},
      {5e-324, "5e-324"},
  };
  for (const auto& c : cases) EXPECT_EQ(format_shortest_double(c.value), c.text);
}

}  // namespace
}  // namespace qv
