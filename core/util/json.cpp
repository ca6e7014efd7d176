/*
 * Provides a small JSON tree type, a reader and writers for it, and helpers that turn type
 * mismatches into readable reasons. JsonValue is a tagged union whose strings, arrays and objects
 * live on the heap and are owned by the value, so copies are deep and moves steal the pointer.
 * parse_json runs a recursive-descent Parser that builds containers in place and, on any failure,
 * wipes the partly built tree before returning a JsonError with line and column. to_compact_json
 * and to_pretty_json write the tree back as text, and the json_read_* functions check a value's
 * type and range, returning a reason string or nothing.
 */
#include "core/util/json.h"

#include <openssl/crypto.h>

#include <algorithm>
#include <cassert>
#include <charconv>
#include <cmath>
#include <limits>
#include <system_error>

#include "core/util/utf8.h"
#include "core/util/wipe.h"

namespace qv {

// ---------------------------------------------------------------------------
// JsonValue

JsonValue::JsonValue(const JsonValue& other) : end_offset(other.end_offset), type_(other.type_) {
  // Deep copy: each heap payload is duplicated so the two values never share a string, array or
  // object; scalars copy the union bitwise.
  switch (other.type_) {
    case Type::String:
      payload_.string = new std::string(*other.payload_.string);
      break;
    case Type::Array:
      payload_.array = new Array(*other.payload_.array);
      break;
    case Type::Object:
      payload_.object = new Object(*other.payload_.object);
      break;
    default:
      payload_ = other.payload_;
  }
}

// Moving leaves `other` as Null with end_offset 0, as take() does.
JsonValue::JsonValue(JsonValue&& other) noexcept { take(other); }

JsonValue& JsonValue::operator=(const JsonValue& other) {
  if (this != &other) {
    // Copying first means a throw while copying leaves this value untouched; the move then
    // installs the finished copy.
    JsonValue copy(other);
    *this = std::move(copy);
  }
  return *this;
}

JsonValue& JsonValue::operator=(JsonValue&& other) noexcept {
  if (this != &other) {
    // `other` may live inside this value (an element of its array): take it
    // out before this value's contents go.
    JsonValue taken;
    taken.take(other);
    release();
    take(taken);
  }
  return *this;
}

JsonValue::~JsonValue() { release(); }

// Frees the owned payload and resets to Null, so a later release or the destructor frees nothing
// twice.
void JsonValue::release() noexcept {
  switch (type_) {
    case Type::String:
      delete payload_.string;
      break;
    case Type::Array:
      delete payload_.array;
      break;
    case Type::Object:
      delete payload_.object;
      break;
    default:
      break;
  }
  type_ = Type::Null;
  payload_.unsigned_integer = 0;
}

// Shallow transfer: this value adopts other's tag and pointer without freeing its own payload, so
// it must already be empty or released. `other` is left Null so it frees nothing.
void JsonValue::take(JsonValue& other) noexcept {
  end_offset = other.end_offset;
  type_ = other.type_;
  payload_ = other.payload_;
  other.type_ = Type::Null;
  other.payload_.unsigned_integer = 0;
  other.end_offset = 0;
}

JsonValue JsonValue::boolean(bool value) {
  JsonValue v;
  v.type_ = Type::Bool;
  v.payload_.boolean = value;
  return v;
}

JsonValue JsonValue::unsigned_integer(uint64_t value) {
  JsonValue v;
  v.type_ = Type::Unsigned;
  v.payload_.unsigned_integer = value;
  return v;
}

JsonValue JsonValue::signed_integer(int64_t value) {
  // Non-negative values are stored as Unsigned, so a Signed value made here is always negative;
  // signed_integer(5) and unsigned_integer(5) yield the same type.
  if (value >= 0) return unsigned_integer(static_cast<uint64_t>(value));
  JsonValue v;
  v.type_ = Type::Signed;
  v.payload_.signed_integer = value;
  return v;
}

JsonValue JsonValue::floating(double value) {
  JsonValue v;
  v.type_ = Type::Float;
  v.payload_.floating = value;
  return v;
}

// The payload is allocated before the tag is set, so if allocation throws, `v` is still Null and
// its destructor frees nothing.
JsonValue JsonValue::string(std::string value) {
  JsonValue v;
  v.payload_.string = new std::string(std::move(value));
  v.type_ = Type::String;
  return v;
}

JsonValue JsonValue::array(Array elements) {
  JsonValue v;
  v.payload_.array = new Array(std::move(elements));
  v.type_ = Type::Array;
  return v;
}

JsonValue JsonValue::object() { return object(Object{}); }

JsonValue JsonValue::object(Object members) {
  JsonValue v;
  v.payload_.object = new Object(std::move(members));
  v.type_ = Type::Object;
  return v;
}

// Asking for the wrong type returns a shared static empty value instead of failing; the const
// accessors never change the value.
const std::string& JsonValue::as_string() const {
  static const std::string kEmpty;
  return type_ == Type::String ? *payload_.string : kEmpty;
}

const JsonValue::Array& JsonValue::as_array() const {
  static const Array kEmpty;
  return type_ == Type::Array ? *payload_.array : kEmpty;
}

const JsonValue::Object& JsonValue::as_object() const {
  static const Object kEmpty;
  return type_ == Type::Object ? *payload_.object : kEmpty;
}

// Any other type is replaced by an empty string before the reference is returned, discarding what
// was there, an array's elements included.
std::string& JsonValue::edit_string() {
  if (type_ != Type::String) *this = string({});
  return *payload_.string;
}

// A value of another type becomes an empty container.
JsonValue::Array& JsonValue::as_array() {
  if (type_ != Type::Array) *this = array();
  return *payload_.array;
}

JsonValue::Object& JsonValue::as_object() {
  if (type_ != Type::Object) *this = object();
  return *payload_.object;
}

// Linear search in member order; the parser and set() both keep duplicate keys, so the first
// member with the key wins.
const JsonValue* JsonValue::find(std::string_view key) const {
  if (type_ != Type::Object) return nullptr;
  for (const JsonMember& member : *payload_.object) {
    if (member.key == key) return &member.value;
  }
  return nullptr;
}

// Always appends, even if the key already exists, so find() keeps returning the earlier member; a
// non-object first becomes an empty object.
JsonValue& JsonValue::set(std::string key, JsonValue value) {
  as_object().push_back(JsonMember{std::move(key), 0, std::move(value)});
  return *this;
}

// A non-array first becomes an empty array, then the value is appended.
JsonValue& JsonValue::push(JsonValue value) {
  as_array().push_back(std::move(value));
  return *this;
}

// Overwrites the text of strings and keys and the scalar bits in place, recursing through
// containers. Nothing is freed and the type tags stay, so the tree remains valid to destroy.
void JsonValue::wipe() noexcept {
  switch (type_) {
    case Type::String:
      wipe_text(*payload_.string);
      break;
    case Type::Array:
      for (JsonValue& element : *payload_.array) element.wipe();
      break;
    case Type::Object:
      for (JsonMember& member : *payload_.object) {
        wipe_text(member.key);
        member.value.wipe();
      }
      break;
    default:
      OPENSSL_cleanse(&payload_, sizeof payload_);
  }
}

// ---------------------------------------------------------------------------
// Positions

std::string JsonError::text() const {
  return message + " at line " + std::to_string(line) + " column " + std::to_string(column);
}

JsonError json_error_at(std::string message, std::string_view text, size_t offset) {
  if (offset > text.size()) offset = text.size();
  const std::string_view before = text.substr(0, offset);
  const size_t last_break = before.rfind('\n');
  const size_t line_start = last_break == std::string_view::npos ? 0 : last_break + 1;
  size_t lines = 1;
  for (size_t i = 0; i < line_start; ++i) {
    if (before[i] == '\n') ++lines;
  }
  return JsonError{std::move(message), lines, offset - line_start};
}

// ---------------------------------------------------------------------------
// Reader
//
// A recursive-descent parser over the whole text. Faults are placed the way
// a streaming reader would place them: either at the byte after the last one
// consumed (`fail_here`), or, when the fault is the next byte itself, one past
// that byte (`fail_at_next`), so the column is the offending byte's 1-based
// column. At the end of the text both are the text's length.

namespace {

// Only the four JSON whitespace bytes are skipped; any other spacing byte is left to fail as an
// unexpected character.
bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }
bool is_digit(char c) { return c >= '0' && c <= '9'; }

// -1 marks a byte that is not a hex digit; both letter cases are accepted.
int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

class Parser {
 public:
  explicit Parser(std::string_view text) : text_(text) {}

  // Containers are built in place, so that everything a failure leaves is
  // reachable from the root and wiped with it, on every way out but success
  // (running out of memory included): the text may hold a secret.
  std::variant<JsonValue, JsonError> parse_document() {
    JsonValue value;
    struct WipeUnlessParsed {
      JsonValue& value;
      bool parsed = false;
      ~WipeUnlessParsed() {
        if (!parsed) value.wipe();
      }
    } guard{value};
    // On an early return the guard wipes `value` as the function exits, after the error has
    // already been moved out.
    if (!parse_value(value)) return std::move(*error_);
    skip_blanks();
    if (!at_end()) {
      fail_at_next("trailing characters");
      return std::move(*error_);
    }
    guard.parsed = true;
    return value;
  }

 private:
  // pos_ may reach the text's length but not go past it; peek() is only valid while at_end() is
  // false.
  bool at_end() const { return pos_ >= text_.size(); }
  char peek() const { return text_[pos_]; }

  void skip_blanks() {
    while (!at_end() && is_blank(peek())) ++pos_;
  }

  // Both fail helpers store the error and return false, so a step can return a fail call directly
  // and every caller unwinds on false.
  bool fail_here(const char* message) {
    error_ = json_error_at(message, text_, pos_);
    return false;
  }
  // For "[1,]" the comma leaves pos_ at 3, on the ']', so the error goes at offset 4, which is
  // column 4, the ']' itself.
  bool fail_at_next(const char* message) {
    error_ = json_error_at(message, text_, std::min(pos_ + 1, text_.size()));
    return false;
  }

  // Skips leading blanks, dispatches on the first byte, and on success records in end_offset the
  // position just past the value. Strings are parsed straight into `out` and containers are built
  // inside it, so partial content always stays under the root.
  bool parse_value(JsonValue& out) {
    skip_blanks();
    if (at_end()) return fail_at_next("EOF while parsing a value");
    bool ok = false;
    switch (peek()) {
      case 'n':
        // The value is assigned only on success; a failed literal leaves `out` as it was.
        ok = parse_literal("null");
        if (ok) out = JsonValue::null();
        break;
      case 't':
        ok = parse_literal("true");
        if (ok) out = JsonValue::boolean(true);
        break;
      case 'f':
        ok = parse_literal("false");
        if (ok) out = JsonValue::boolean(false);
        break;
      case '"':
        // Into the tree at once, where a failure finds it to wipe it.
        ok = parse_string(out.edit_string());
        break;
      case '[':
        ok = parse_array(out);
        break;
      case '{':
        ok = parse_object(out);
        break;
      default:
        // Anything else, '+' and '.' included, cannot begin a value.
        if (peek() == '-' || is_digit(peek())) {
          ok = parse_number(out);
        } else {
          return fail_at_next("expected value");
        }
    }
    if (ok) out.end_offset = pos_;
    return ok;
  }

  // Fails at the byte just consumed: for "nul" the EOF error sits at column 3, and for "nulx" the
  // mismatch sits at column 4, the 'x'.
  bool parse_literal(std::string_view word) {
    ++pos_;  // the first letter, already seen
    for (size_t i = 1; i < word.size(); ++i) {
      if (at_end()) return fail_here("EOF while parsing a value");
      if (text_[pos_++] != word[i]) return fail_here("expected ident");
    }
    return true;
  }

  // Scans the literal by the JSON grammar first, then converts it. Plain integers go to uint64_t
  // or int64_t; fractions, exponents and integers too wide for 64 bits go through parse_float.
  bool parse_number(JsonValue& out) {
    const size_t start = pos_;
    const bool negative = peek() == '-';
    if (negative) ++pos_;
    if (at_end()) return fail_here("EOF while parsing a value");
    const char first = text_[pos_++];
    if (first == '0') {
      // One leading zero only: "01" is not a number.
      if (!at_end() && is_digit(peek())) return fail_at_next("invalid number");
    } else if (is_digit(first)) {
      while (!at_end() && is_digit(peek())) ++pos_;
    } else {
      // A '-' not followed by a digit, as in "-a", fails just past that byte.
      return fail_here("invalid number");
    }

    bool integral = true;
    // A point needs at least one digit after it, so "1." and "1.e5" are both rejected.
    if (!at_end() && peek() == '.') {
      integral = false;
      ++pos_;
      if (at_end()) return fail_at_next("EOF while parsing a value");
      if (!is_digit(peek())) return fail_at_next("invalid number");
      while (!at_end() && is_digit(peek())) ++pos_;
    }
    // An exponent takes an optional sign and at least one digit, so "1e", "1e+" and "1ex" fail.
    if (!at_end() && (peek() == 'e' || peek() == 'E')) {
      integral = false;
      ++pos_;
      if (!at_end() && (peek() == '+' || peek() == '-')) ++pos_;
      if (at_end()) return fail_here("EOF while parsing a value");
      if (!is_digit(text_[pos_++])) return fail_here("invalid number");
      while (!at_end() && is_digit(peek())) ++pos_;
    }

    const std::string_view literal = text_.substr(start, pos_ - start);
    const char* begin = literal.data();
    const char* end = literal.data() + literal.size();
    if (integral) {
      if (!negative) {
        uint64_t value = 0;
        const auto result = std::from_chars(begin, end, value);
        // ptr must reach the end so the whole scanned literal was converted. An out-of-range value
        // sets ec and drops to the float path, e.g. 18446744073709551616 becomes a Float.
        if (result.ec == std::errc() && result.ptr == end) {
          out = JsonValue::unsigned_integer(value);
          return true;
        }
      } else {
        int64_t value = 0;
        const auto result = std::from_chars(begin, end, value);
        // "-0" is no negative integer; it reads as the float -0.0.
        if (result.ec == std::errc() && result.ptr == end && value < 0) {
          out = JsonValue::signed_integer(value);
          return true;
        }
      }
      // Integers beyond 64 bits fall through to a float, as other readers do.
    }
    return parse_float(literal, out);
  }

  bool parse_float(std::string_view literal, JsonValue& out) {
    double value = 0;
    // from_chars accepts the leading '-' the literal may have, and reports result_out_of_range
    // when the magnitude does not fit a double.
    const auto result = std::from_chars(literal.data(), literal.data() + literal.size(), value);
    if (result.ec == std::errc()) {
      out = JsonValue::floating(value);
      return true;
    }
    // Out of range: too large is an error; too small is zero.
    if (decimal_magnitude(literal) > 0) return fail_here("number out of range");
    // Underflow keeps the literal's sign, so "-1e-400" reads as -0.0.
    out = JsonValue::floating(literal.front() == '-' ? -0.0 : 0.0);
    return true;
  }

  // The power of ten of a number literal's first significant digit, roughly
  // (the exponent saturates); only its sign is used, to tell an overflow from
  // an underflow.
  static int64_t decimal_magnitude(std::string_view literal) {
    // Counts the digits before the point, finds the index of the first nonzero digit, then adds
    // the exponent. For "0.00123" that is 1 - 1 - 3 = -3, and for "123.4e2" it is 3 - 1 - 0 + 2 =
    // 4, the power of ten of the leading digit.
    size_t i = literal.front() == '-' ? 1 : 0;
    bool seen_point = false;
    int64_t integer_digits = 0;
    int64_t digit_index = 0;
    int64_t first_nonzero = -1;
    for (; i < literal.size() && (is_digit(literal[i]) || literal[i] == '.'); ++i) {
      if (literal[i] == '.') {
        seen_point = true;
        continue;
      }
      if (!seen_point) ++integer_digits;
      if (first_nonzero < 0 && literal[i] != '0') first_nonzero = digit_index;
      ++digit_index;
    }
    if (first_nonzero < 0) return std::numeric_limits<int64_t>::min();  // all zeros
    int64_t exponent = 0;
    if (i < literal.size()) {  // 'e' or 'E'
      ++i;
      const bool minus = i < literal.size() && literal[i] == '-';
      if (i < literal.size() && (literal[i] == '+' || literal[i] == '-')) ++i;
      for (; i < literal.size(); ++i) {
        // The exponent stops growing at a million so a huge exponent cannot overflow, and the sign
        // of the result is still right.
        if (exponent < 1'000'000) exponent = exponent * 10 + (literal[i] - '0');
      }
      if (minus) exponent = -exponent;
    }
    return integer_digits - 1 - first_nonzero + exponent;
  }

  // Reads exactly four hex digits into one UTF-16 code unit; an error sits just past the offending
  // byte.
  bool parse_hex4(uint32_t& unit) {
    unit = 0;
    for (int i = 0; i < 4; ++i) {
      if (at_end()) return fail_here("EOF while parsing a string");
      const int digit = hex_value(text_[pos_++]);
      if (digit < 0) return fail_here("invalid escape");
      unit = unit * 16 + static_cast<uint32_t>(digit);
    }
    return true;
  }

  // Decodes one string starting at its opening quote and leaves pos_ just past the closing quote.
  bool parse_string(std::string& out) {
    ++pos_;  // opening quote
    // Room for the raw bytes up to the closing quote, taken once: escapes
    // only shrink them, and growing by doubling would hold a long string
    // twice while it is copied.
    size_t end = pos_;
    while (end < text_.size() && text_[end] != '"') end += text_[end] == '\\' ? 2 : 1;
    // The scan may step one past the end over a trailing backslash, hence the clamp. For the raw
    // bytes a, backslash, n, b, four bytes are reserved and three are used.
    out.reserve(std::min(end, text_.size()) - pos_);
    for (;;) {
      if (at_end()) return fail_here("EOF while parsing a string");
      // A run of plain bytes at once.
      size_t run = pos_;
      // Bytes 0x80 and above pass here unchecked; the whole result is checked as UTF-8 after the
      // closing quote.
      while (run < text_.size() && text_[run] != '"' && text_[run] != '\\' &&
             static_cast<uint8_t>(text_[run]) >= 0x20) {
        ++run;
      }
      if (run > pos_) {
        out.append(text_.data() + pos_, run - pos_);
        pos_ = run;
        continue;
      }
      const char c = text_[pos_++];
      if (c == '"') break;
      if (static_cast<uint8_t>(c) < 0x20) {
        return fail_here("control character (\\u0000-\\u001F) found while parsing a string");
      }
      if (c != '\\') {
        out += c;
        continue;
      }
      if (at_end()) return fail_here("EOF while parsing a string");
      const char escape = text_[pos_++];
      switch (escape) {
        case '"':
          out += '"';
          break;
        case '\\':
          out += '\\';
          break;
        case '/':
          out += '/';
          break;
        case 'b':
          out += '\b';
          break;
        case 'f':
          out += '\f';
          break;
        case 'n':
          out += '\n';
          break;
        case 'r':
          out += '\r';
          break;
        case 't':
          out += '\t';
          break;
        case 'u': {
          uint32_t unit = 0;
          if (!parse_hex4(unit)) return false;
          // A lone low surrogate is rejected.
          if (unit >= 0xDC00 && unit <= 0xDFFF) return fail_here("invalid unicode code point");
          if (unit >= 0xD800 && unit <= 0xDBFF) {
            // A high surrogate must be followed at once by an escaped low one.
            if (text_.substr(pos_, 2) != "\\u") return fail_here("invalid unicode code point");
            pos_ += 2;
            uint32_t low = 0;
            if (!parse_hex4(low)) return false;
            if (low < 0xDC00 || low > 0xDFFF) return fail_here("invalid unicode code point");
            unit = 0x10000 + ((unit - 0xD800) << 10) + (low - 0xDC00);
          }
          // Writes the code point as one to four UTF-8 bytes; surrogate units never reach here
          // alone.
          append_utf8(out, static_cast<char32_t>(unit));
          break;
        }
        default:
          return fail_here("invalid escape");
      }
    }
    // Escapes always give whole UTF-8 sequences, so checking the result is
    // the same as checking the raw bytes between them.
    if (!is_valid_utf8(as_bytes(out))) return fail_here("invalid unicode code point");
    return true;
  }

  // Entering a container one level deeper; refused at kJsonMaxDepth, at the
  // opening bracket's column.
  bool enter_container() {
    // depth_ counts open containers, so at most kJsonMaxDepth - 1 can be open at once. The error
    // points at the bracket because pos_ is still on it.
    if (depth_ + 1 >= kJsonMaxDepth) return fail_at_next("recursion limit exceeded");
    ++depth_;
    ++pos_;
    return true;
  }

  bool parse_array(JsonValue& out) {
    if (!enter_container()) return false;
    // The value is replaced first and then filled through a reference, so elements parsed before a
    // failure stay in the tree where the wipe finds them.
    out = JsonValue::array();
    JsonValue::Array& elements = out.as_array();
    skip_blanks();
    if (at_end()) return fail_at_next("EOF while parsing a list");
    if (peek() != ']') {
      for (;;) {
        // The element is added before it is parsed for the same reason; a failed element stays in
        // the array, partly built.
        elements.emplace_back();
        if (!parse_value(elements.back())) return false;
        skip_blanks();
        if (at_end()) return fail_at_next("EOF while parsing a list");
        if (peek() == ']') break;
        if (peek() != ',') return fail_at_next("expected `,` or `]`");
        ++pos_;
        skip_blanks();
        // A comma followed only by blanks and ']' is its own error, placed at the ']'.
        if (!at_end() && peek() == ']') return fail_at_next("trailing comma");
      }
    }
    // depth_ is restored only on success; after a failure parsing stops anyway.
    ++pos_;  // ']'
    --depth_;
    return true;
  }

  // Works like parse_array, but each member is a string key, a ':' and a value; duplicate keys are
  // all kept, in order.
  bool parse_object(JsonValue& out) {
    if (!enter_container()) return false;
    out = JsonValue::object();
    JsonValue::Object& members = out.as_object();
    skip_blanks();
    if (at_end()) return fail_at_next("EOF while parsing an object");
    if (peek() != '}') {
      for (;;) {
        skip_blanks();
        if (at_end()) return fail_at_next("EOF while parsing a value");
        // Reached only after a comma, since the first pass saw a byte other than '}'; {"a":1,}
        // fails here.
        if (peek() == '}') return fail_at_next("trailing comma");
        if (peek() != '"') return fail_at_next("key must be a string");
        JsonMember& member = members.emplace_back();
        if (!parse_string(member.key)) return false;
        // key_end records the offset just past the key's closing quote, alongside the value's
        // end_offset.
        member.key_end = pos_;
        skip_blanks();
        if (at_end()) return fail_at_next("EOF while parsing an object");
        if (peek() != ':') return fail_at_next("expected `:`");
        ++pos_;
        if (!parse_value(member.value)) return false;
        skip_blanks();
        if (at_end()) return fail_at_next("EOF while parsing an object");
        if (peek() == '}') break;
        if (peek() != ',') return fail_at_next("expected `,` or `}`");
        ++pos_;
      }
    }
    ++pos_;  // '}'
    --depth_;
    return true;
  }

  std::string_view text_;
  size_t pos_ = 0;
  size_t depth_ = 0;  // containers open around the current position
  // Set by the fail helpers; parse_document moves it out only after a step returned false.
  std::optional<JsonError> error_;
};

}  // namespace

// Each call uses a fresh Parser, so no position, depth or error carries over between documents.
std::variant<JsonValue, JsonError> parse_json(std::string_view text) {
  return Parser(text).parse_document();
}

// ---------------------------------------------------------------------------
// Numbers as text

std::string format_shortest_double(double value) {
  // Renders the shortest digits that read back to the value: plain notation for decimal exponents
  // -5 to 15, and d.ddde±x form otherwise. NaN, the infinities and both zeros are spelled out
  // first.
  if (std::isnan(value)) return "NaN";
  if (std::isinf(value)) return value < 0 ? "-inf" : "inf";
  if (value == 0) return std::signbit(value) ? "-0.0" : "0.0";

  // The shortest digits that read back to `value`, as d.ddde±x.
  char buffer[64];
  const auto result =
      std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::scientific);
  const std::string_view scientific(buffer, static_cast<size_t>(result.ptr - buffer));
  const size_t e_at = scientific.find('e');
  std::string_view mantissa = scientific.substr(0, e_at);
  int exponent = 0;
  // Parses the exponent after the 'e', skipping a '+' that from_chars would not accept; a '-' is
  // read by from_chars itself, so "1.2e-04" gives -4.
  std::from_chars(scientific.data() + e_at + 1 + (scientific[e_at + 1] == '+' ? 1 : 0),
                  scientific.data() + scientific.size(), exponent);

  std::string out;
  if (mantissa.front() == '-') {
    out += '-';
    mantissa.remove_prefix(1);
  }
  std::string digits;
  for (char c : mantissa) {
    if (c != '.') digits += c;
  }

  // e.g. 1234.5, written "1.2345e+03", splits its digits after four to give "1234.5". 1000,
  // written "1e+03", is padded with zeros to "1000.0", so whole numbers keep a ".0".
  if (exponent >= 0 && exponent <= 15) {
    const size_t integer_digits = static_cast<size_t>(exponent) + 1;
    if (digits.size() <= integer_digits) {
      out += digits;
      out.append(integer_digits - digits.size(), '0');
      out += ".0";
    } else {
      out += digits.substr(0, integer_digits);
      out += '.';
      out += digits.substr(integer_digits);
    }
  } else if (exponent < 0 && exponent >= -5) {
    out += "0.";
    out.append(static_cast<size_t>(-exponent - 1), '0');
    out += digits;
  } else {
    // Everything else keeps scientific form without a '+' or a padded exponent: 1e16 gives "1e16"
    // and 1.5e-7 gives "1.5e-7".
    out += digits[0];
    if (digits.size() > 1) {
      out += '.';
      out += digits.substr(1);
    }
    out += 'e';
    out += std::to_string(exponent);
  }
  return out;
}

// ---------------------------------------------------------------------------
// Writer

void append_json_string(std::string& out, std::string_view text) {
  static constexpr char kHex[] = "0123456789abcdef";
  out += '"';
  for (const char c : text) {
    const auto byte = static_cast<uint8_t>(c);
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\b':
        out += "\\b";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\f':
        out += "\\f";
        break;
      case '\r':
        out += "\\r";
        break;
      default:
        if (byte < 0x20) {
          out += "\\u00";
          out += kHex[byte >> 4];
          out += kHex[byte & 0xF];
        } else {
          out += c;
        }
    }
  }
  out += '"';
}

namespace {

void append_scalar(std::string& out, const JsonValue& value) {
  switch (value.type()) {
    case JsonValue::Type::Null:
      out += "null";
      break;
    case JsonValue::Type::Bool:
      out += value.as_bool() ? "true" : "false";
      break;
    case JsonValue::Type::Unsigned:
      out += std::to_string(value.as_unsigned());
      break;
    case JsonValue::Type::Signed:
      out += std::to_string(value.as_signed());
      break;
    case JsonValue::Type::Float:
      // JSON has no form for NaN and the infinities.
      out += std::isfinite(value.as_float()) ? format_shortest_double(value.as_float()) : "null";
      break;
    case JsonValue::Type::String:
      append_json_string(out, value.as_string());
      break;
    case JsonValue::Type::Array:
    case JsonValue::Type::Object:
      // The callers handle containers before they reach here.
      assert(false);
      break;
  }
}

// Writes no blanks at all, e.g. [1,{"a":null}].
void append_compact(std::string& out, const JsonValue& value) {
  if (value.type() == JsonValue::Type::Array) {
    out += '[';
    bool first = true;
    for (const JsonValue& element : value.as_array()) {
      if (!first) out += ',';
      first = false;
      append_compact(out, element);
    }
    out += ']';
  } else if (value.type() == JsonValue::Type::Object) {
    out += '{';
    bool first = true;
    for (const JsonMember& member : value.as_object()) {
      if (!first) out += ',';
      first = false;
      append_json_string(out, member.key);
      out += ':';
      append_compact(out, member.value);
    }
    out += '}';
  } else {
    append_scalar(out, value);
  }
}

void append_indent(std::string& out, size_t level) { out.append(2 * level, ' '); }

// Indents two spaces per level and keeps empty containers on one line as [] or {}. The caller has
// already indented a nested value's first line, so only its closing bracket is indented here.
void append_pretty(std::string& out, const JsonValue& value, size_t level) {
  if (value.type() == JsonValue::Type::Array) {
    const auto& elements = value.as_array();
    if (elements.empty()) {
      out += "[]";
      return;
    }
    out += "[\n";
    for (size_t i = 0; i < elements.size(); ++i) {
      append_indent(out, level + 1);
      append_pretty(out, elements[i], level + 1);
      out += i + 1 < elements.size() ? ",\n" : "\n";
    }
    append_indent(out, level);
    out += ']';
  } else if (value.type() == JsonValue::Type::Object) {
    const auto& members = value.as_object();
    if (members.empty()) {
      out += "{}";
      return;
    }
    out += "{\n";
    for (size_t i = 0; i < members.size(); ++i) {
      append_indent(out, level + 1);
      append_json_string(out, members[i].key);
      out += ": ";
      append_pretty(out, members[i].value, level + 1);
      out += i + 1 < members.size() ? ",\n" : "\n";
    }
    append_indent(out, level);
    out += '}';
  } else {
    append_scalar(out, value);
  }
}

}  // namespace

std::string to_compact_json(const JsonValue& value) {
  std::string out;
  append_compact(out, value);
  return out;
}

std::string to_pretty_json(const JsonValue& value) {
  std::string out;
  append_pretty(out, value, 0);
  return out;
}

// ---------------------------------------------------------------------------
// Reasons

namespace {

// Characters that are shown escaped because they would not be seen: the
// control characters, the separators other than the blank, and a few
// invisible formatting characters.
bool is_invisible(char32_t c) {
  return c < 0x20 || (c >= 0x7F && c <= 0xA0) || c == 0xAD || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200F) || (c >= 0x2028 && c <= 0x202F) ||
         (c >= 0x205F && c <= 0x206F) || c == 0x3000 || c == 0xFEFF;
}

void append_quoted_char(std::string& out, char32_t c, char quote) {
  switch (c) {
    case '\t':
      out += "\\t";
      return;
    case '\r':
      out += "\\r";
      return;
    case '\n':
      out += "\\n";
      return;
    case '\0':
      out += "\\0";
      return;
    case '\\':
      out += "\\\\";
      return;
    default:
      break;
  }
  if (c == static_cast<char32_t>(quote)) {
    out += '\\';
    out += quote;
    return;
  }
  if (is_invisible(c)) {
    char buffer[16];
    const auto result = std::to_chars(buffer, buffer + sizeof buffer, static_cast<uint32_t>(c), 16);
    out += "\\u{";
    out.append(buffer, result.ptr);
    out += '}';
    return;
  }
  append_utf8(out, c);
}

}  // namespace

std::string quote_text_for_reason(std::string_view text) {
  // Texts built in memory may not be UTF-8; never walk past the end of one.
  std::string repaired;
  // Invalid input is replaced by utf8_lossy's repaired copy, and `text` then views that copy,
  // which lives until the function returns.
  if (!is_valid_utf8(as_bytes(text))) {
    repaired = utf8_lossy(as_bytes(text));
    text = repaired;
  }
  std::string out = "\"";
  size_t at = 0;
  while (at < text.size()) append_quoted_char(out, next_code_point(text, at), '"');
  out += '"';
  return out;
}

// e.g. a tab gives '\t' and a single quote gives '\''.
std::string quote_char_for_reason(char32_t code_point) {
  std::string out = "'";
  append_quoted_char(out, code_point, '\'');
  out += '\'';
  return out;
}

// Names a value's kind and, for scalars, its value: 5 gives "integer `5`", -0.0 gives "floating
// point `-0.0`", and containers give just "sequence" or "map".
std::string describe_unexpected(const JsonValue& value) {
  switch (value.type()) {
    case JsonValue::Type::Null:
      return "null";
    case JsonValue::Type::Bool:
      return value.as_bool() ? "boolean `true`" : "boolean `false`";
    case JsonValue::Type::Unsigned:
      return "integer `" + std::to_string(value.as_unsigned()) + "`";
    case JsonValue::Type::Signed:
      return "integer `" + std::to_string(value.as_signed()) + "`";
    case JsonValue::Type::Float:
      return "floating point `" + format_shortest_double(value.as_float()) + "`";
    case JsonValue::Type::String:
      return "string " + quote_text_for_reason(value.as_string());
    case JsonValue::Type::Array:
      return "sequence";
    case JsonValue::Type::Object:
      return "map";
  }
  // Reached only for a type outside the enumerators.
  return "null";
}

// e.g. a true value with "u64" gives "invalid type: boolean `true`, expected u64";
// invalid_value_reason is used instead when the type fits but the value does not.
std::string invalid_type_reason(const JsonValue& value, std::string_view expected) {
  return "invalid type: " + describe_unexpected(value) + ", expected " + std::string(expected);
}

std::string invalid_value_reason(const JsonValue& value, std::string_view expected) {
  return "invalid value: " + describe_unexpected(value) + ", expected " + std::string(expected);
}

namespace {

// Integers of any sign read into an unsigned target of at most `max`.
std::optional<std::string> read_unsigned(const JsonValue& value, uint64_t max,
                                         std::string_view expected, uint64_t& out) {
  // Only Unsigned can succeed. A Signed value is a value error rather than a type error, and
  // floats such as 5.0 are type errors. `out` is written only on success.
  switch (value.type()) {
    case JsonValue::Type::Unsigned:
      if (value.as_unsigned() > max) return invalid_value_reason(value, expected);
      out = value.as_unsigned();
      return std::nullopt;
    case JsonValue::Type::Signed:
      return invalid_value_reason(value, expected);
    default:
      return invalid_type_reason(value, expected);
  }
}

}  // namespace

std::optional<std::string> json_read_u64(const JsonValue& value, uint64_t& out) {
  return read_unsigned(value, std::numeric_limits<uint64_t>::max(), "u64", out);
}

std::optional<std::string> json_read_u32(const JsonValue& value, uint32_t& out) {
  uint64_t wide = 0;
  auto reason = read_unsigned(value, std::numeric_limits<uint32_t>::max(), "u32", wide);
  // The range check already held the value to 32 bits, so the cast loses nothing; `out` stays
  // untouched on failure.
  if (!reason) out = static_cast<uint32_t>(wide);
  return reason;
}

std::optional<std::string> json_read_u8(const JsonValue& value, uint8_t& out) {
  uint64_t wide = 0;
  auto reason = read_unsigned(value, std::numeric_limits<uint8_t>::max(), "u8", wide);
  if (!reason) out = static_cast<uint8_t>(wide);
  return reason;
}

// Unsigned values above INT64_MAX, such as 9223372036854775808, are value errors; negative values
// arrive as Signed and pass straight through.
std::optional<std::string> json_read_i64(const JsonValue& value, int64_t& out) {
  switch (value.type()) {
    case JsonValue::Type::Unsigned:
      if (value.as_unsigned() > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) {
        return invalid_value_reason(value, "i64");
      }
      out = static_cast<int64_t>(value.as_unsigned());
      return std::nullopt;
    case JsonValue::Type::Signed:
      out = value.as_signed();
      return std::nullopt;
    default:
      return invalid_type_reason(value, "i64");
  }
}

std::optional<std::string> json_read_bool(const JsonValue& value, bool& out) {
  if (value.type() != JsonValue::Type::Bool) return invalid_type_reason(value, "a boolean");
  out = value.as_bool();
  return std::nullopt;
}

// Copies the text out, so the source value keeps its own copy.
std::optional<std::string> json_read_string(const JsonValue& value, std::string& out) {
  if (value.type() != JsonValue::Type::String) return invalid_type_reason(value, "a string");
  out = value.as_string();
  return std::nullopt;
}

}  // namespace qv
