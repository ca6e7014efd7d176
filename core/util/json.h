// The engine's JSON reader and writer.
//
// JsonValue is a parsed document: numbers keep their exact 64-bit integer
// value, objects keep their members in text order (duplicates included), and
// every value remembers where it ended in the text, so that readers built on
// top can say " at line L column C" the way a streaming reader would (the
// place is the byte after the last one consumed when the fault was found).
//
// A value takes 16 bytes: its place and its type share one word, and a
// scalar, or the one owning pointer to a string, array or object, the other.
// A large array of numbers thus costs 16 bytes per element. Copies are deep.
//
// Writing follows one escaping rule everywhere: only the quotation mark, the
// backslash and the characters below U+0020 are escaped (\b \t \n \f \r, the
// others as \u00xx in lower case); everything else, DEL and non-ASCII
// included, is written as its UTF-8 bytes.
//
// The json_read_* helpers convert a value to a typed target and, when they
// cannot, give the reason in the wording every reader of this program uses:
//   invalid type: floating point `1.0`, expected u64
//   invalid value: integer `-1`, expected u64
//   invalid type: string "1", expected u64
//   invalid type: null, expected a string
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace qv {

class JsonValue;

struct JsonMember;

class JsonValue {
 public:
  enum class Type : uint8_t { Null, Bool, Unsigned, Signed, Float, String, Array, Object };
  using Array = std::vector<JsonValue>;
  using Object = std::vector<JsonMember>;

  JsonValue() = default;  // null
  JsonValue(const JsonValue& other);
  JsonValue(JsonValue&& other) noexcept;
  JsonValue& operator=(const JsonValue& other);
  JsonValue& operator=(JsonValue&& other) noexcept;
  ~JsonValue();
  static JsonValue null() { return {}; }
  static JsonValue boolean(bool value);
  static JsonValue unsigned_integer(uint64_t value);
  static JsonValue signed_integer(int64_t value);  // negative values; others use unsigned
  static JsonValue floating(double value);
  static JsonValue string(std::string value);
  static JsonValue array(Array elements = {});
  // Two overloads rather than a default argument: JsonMember is not yet
  // complete here, and some compilers refuse to build its empty vector.
  static JsonValue object();
  static JsonValue object(Object members);

  [[nodiscard]] Type type() const { return type_; }
  [[nodiscard]] bool is_null() const { return type_ == Type::Null; }
  // Each gives the zero of its type (an empty text) for a value of another.
  [[nodiscard]] bool as_bool() const { return type_ == Type::Bool && payload_.boolean; }
  [[nodiscard]] uint64_t as_unsigned() const {
    return type_ == Type::Unsigned ? payload_.unsigned_integer : 0;
  }
  [[nodiscard]] int64_t as_signed() const {
    return type_ == Type::Signed ? payload_.signed_integer : 0;
  }
  [[nodiscard]] double as_float() const { return type_ == Type::Float ? payload_.floating : 0; }
  [[nodiscard]] const std::string& as_string() const;
  [[nodiscard]] const Array& as_array() const;
  [[nodiscard]] const Object& as_object() const;
  Array& as_array();
  Object& as_object();

  // The text of a string value, to change in place; a value of another type
  // becomes an empty text first.
  std::string& edit_string();

  // The first member with `key`, or nullptr (also for a value that is not an
  // object).
  [[nodiscard]] const JsonValue* find(std::string_view key) const;

  // Builder conveniences for writing answers: push a member or an element.
  JsonValue& set(std::string key, JsonValue value);
  JsonValue& push(JsonValue value);

  // Overwrites every text of the tree (member names included) and every
  // number with zeros, with OPENSSL_cleanse, for a tree that may hold a
  // secret: a text's whole storage is wiped, the bytes past its end too. The
  // tree keeps its shape, its texts empty and its numbers 0, and is released
  // as usual.
  void wipe() noexcept;

  // Byte offset just after the value in the text it was parsed from; 0 for
  // values built in memory. 56 bits: texts up to 64 PiB.
  size_t end_offset : 56 = 0;

 private:
  void release() noexcept;
  // Takes `other`'s contents; `other` becomes null. `this` holds nothing.
  void take(JsonValue& other) noexcept;

  Type type_ : 8 = Type::Null;
  union Payload {
    bool boolean;
    uint64_t unsigned_integer;
    int64_t signed_integer;
    double floating;
    std::string* string;  // owned, as are the two below
    Array* array;
    Object* object;
  } payload_{.unsigned_integer = 0};
};

struct JsonMember {
  std::string key;
  size_t key_end = 0;  // byte offset just after the key's closing quote
  JsonValue value;
};

// A parse failure: the message without position, and where it happened.
struct JsonError {
  std::string message;  // "trailing characters", "recursion limit exceeded", ...
  size_t line = 0;      // 1-based
  size_t column = 0;    // bytes since the last line break
  // "trailing characters at line 1 column 5"
  [[nodiscard]] std::string text() const;
};

// Line and column of a byte offset: the line is 1 plus the line breaks
// before `offset`, the column the bytes between the last of them and `offset`.
JsonError json_error_at(std::string message, std::string_view text, size_t offset);

inline constexpr size_t kJsonMaxDepth = 128;

// Parses one JSON value; after it only blanks, tabs, carriage returns and line
// feeds may follow. Arrays and objects nested kJsonMaxDepth levels deep are
// refused with "recursion limit exceeded". Strings must be valid UTF-8. What
// a failed parse had read is wiped (JsonValue::wipe) before it is released:
// a caller that wipes the tree it gets has then left no copy of the text's
// values behind on either path.
[[nodiscard]] std::variant<JsonValue, JsonError> parse_json(std::string_view text);

// Compact form: no blanks or line breaks.
[[nodiscard]] std::string to_compact_json(const JsonValue& value);
// Pretty form: two blanks of indent per level, "key": value members, "[]" and
// "{}" for empty containers, no line break at the end.
[[nodiscard]] std::string to_pretty_json(const JsonValue& value);
// Appends `text` (valid UTF-8) as a quoted, escaped JSON string.
void append_json_string(std::string& out, std::string_view text);

// A double in its shortest form that reads back to the same value: "1.0",
// "0.5", "100.0"; decimal when the exponent of the first digit is -5 to 15,
// else "1e20", "1.5e-7". Not finite: "NaN", "inf", "-inf".
[[nodiscard]] std::string format_shortest_double(double value);

// Text and characters quoted the way reasons show them: between double
// (single) quotes, with \" (\') \\ \t \r \n \0 escapes, other control and
// invisible characters as \u{hex}, everything else as itself:
// the text a"b becomes "a\"b", the code point U+00C3 becomes 'Ã'.
[[nodiscard]] std::string quote_text_for_reason(std::string_view text);  // valid UTF-8
[[nodiscard]] std::string quote_char_for_reason(char32_t code_point);

// How a value is named in a reason: "floating point `1.0`", "integer `-1`",
// "string \"1\"", "null", "boolean `true`", "sequence", "map".
[[nodiscard]] std::string describe_unexpected(const JsonValue& value);
// "invalid type: {described}, expected {expected}"
[[nodiscard]] std::string invalid_type_reason(const JsonValue& value, std::string_view expected);
// "invalid value: {described}, expected {expected}"
[[nodiscard]] std::string invalid_value_reason(const JsonValue& value, std::string_view expected);

// Typed reads; each gives the reason on failure and leaves `out` alone.
// Integers must be integers (no fraction or exponent) in the target's range;
// strings must be strings (null is not an empty text).
[[nodiscard]] std::optional<std::string> json_read_u64(const JsonValue& value, uint64_t& out);
[[nodiscard]] std::optional<std::string> json_read_u32(const JsonValue& value, uint32_t& out);
[[nodiscard]] std::optional<std::string> json_read_u8(const JsonValue& value, uint8_t& out);
[[nodiscard]] std::optional<std::string> json_read_i64(const JsonValue& value, int64_t& out);
[[nodiscard]] std::optional<std::string> json_read_bool(const JsonValue& value, bool& out);
[[nodiscard]] std::optional<std::string> json_read_string(const JsonValue& value, std::string& out);

}  // namespace qv
