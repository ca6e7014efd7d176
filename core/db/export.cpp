#include "core/db/export.h"

#include <array>
#include <chrono>
#include <functional>

#include "core/util/base64.h"
#include "core/util/json.h"
#include "core/util/utf8.h"

namespace qv {

// ---------------------------------------------------------------------------
// Payloads

PayloadValue PayloadValue::from_bytes(ByteView payload) {
  if (is_valid_utf8(payload)) return PayloadValue{Kind::Text, std::string(as_text(payload))};
  return PayloadValue{Kind::Binary, base64_encode(payload)};
}

Result<Bytes> PayloadValue::to_bytes() && {
  if (kind == Kind::Text) return qv::to_bytes(text);

  auto decoded = base64_decode_lenient(text);
  if (auto* fault = std::get_if<std::string>(&decoded)) {
    return CoreError::import_format(std::move(*fault));
  }
  return std::get<Bytes>(std::move(decoded));
}

// ---------------------------------------------------------------------------
// Building and writing

ExportFile build_export(std::vector<Record> records, int64_t now_seconds) {
  ExportFile file;
  file.format = std::string(kExportFormatTag);
  file.version = kExportVersion;
  file.exported_at = format_utc_timestamp(now_seconds);
  file.records.reserve(records.size());
  for (Record& record : records) {
    file.records.push_back(ExportRecord{record.id, std::move(record.collection), record.version,
                                        record.created_at, record.updated_at, record.deleted,
                                        PayloadValue::from_bytes(record.payload)});
  }
  return file;
}

namespace {

JsonValue payload_json(const PayloadValue& payload) {
  if (payload.kind == PayloadValue::Kind::Text) return JsonValue::string(payload.text);
  JsonValue binary;
  binary.set("__binary__", JsonValue::string(payload.text));
  return binary;
}

JsonValue record_json(const ExportRecord& record) {
  JsonValue out;
  out.set("id", JsonValue::unsigned_integer(record.id))
      .set("collection", JsonValue::string(record.collection))
      .set("version", JsonValue::unsigned_integer(record.version))
      .set("created_at", JsonValue::signed_integer(record.created_at))
      .set("updated_at", JsonValue::signed_integer(record.updated_at))
      .set("deleted", JsonValue::boolean(record.deleted))
      .set("payload", payload_json(record.payload));
  return out;
}

}  // namespace

Result<std::string> export_to_json(const ExportFile& file) {
  JsonValue records = JsonValue::array();
  for (const ExportRecord& record : file.records) records.push(record_json(record));
  JsonValue document;
  document.set("format", JsonValue::string(file.format))
      .set("version", JsonValue::unsigned_integer(file.version))
      .set("exported_at", JsonValue::string(file.exported_at))
      .set("records", std::move(records));
  // The writer has no failure of its own: every value here is an integer, a
  // boolean or a string, and strings are UTF-8. A collection read from disk
  // is checked to be UTF-8 when the record is decoded.
  return to_pretty_json(document);
}

// ---------------------------------------------------------------------------
// Reading
//
// The document is parsed whole first; the typed reading below then walks it
// in text order, so that the first fault found is the first a streaming
// reader would meet, and is placed where that reader would stand: after the
// faulty value, after a repeated key, after the closing bracket of a short
// or incomplete container.

namespace {

// A fault, as its full message with the place appended; nullopt = fine.
using Fault = std::optional<std::string>;

class DocumentReader {
 public:
  explicit DocumentReader(std::string_view text) : text_(text) {}

  Fault read_file(const JsonValue& value, ExportFile& out) const {
    const std::array<Field, 4> fields{{
        {"format", [&](const JsonValue& v) { return placed(v, json_read_string(v, out.format)); }},
        {"version", [&](const JsonValue& v) { return placed(v, json_read_u32(v, out.version)); }},
        {"exported_at",
         [&](const JsonValue& v) { return placed(v, json_read_string(v, out.exported_at)); }},
        {"records", [&](const JsonValue& v) { return read_records(v, out.records); }},
    }};
    return read_struct(value, "ExportFile", fields);
  }

 private:
  struct Field {
    std::string_view name;
    std::function<Fault(const JsonValue&)> read;
  };

  Fault at(size_t offset, std::string reason) const {
    return json_error_at(std::move(reason), text_, offset).text();
  }
  // A reason about a value, placed after it.
  Fault placed(const JsonValue& value, std::optional<std::string> reason) const {
    if (!reason) return std::nullopt;
    return at(value.end_offset, std::move(*reason));
  }

  template <size_t N>
  Fault read_struct(const JsonValue& value, std::string_view name,
                    const std::array<Field, N>& fields) const {
    const std::string struct_name = "struct " + std::string(name);
    if (value.type() == JsonValue::Type::Object) {
      std::array<bool, N> seen{};
      for (const JsonMember& member : value.as_object()) {
        size_t index = 0;
        while (index < N && fields[index].name != member.key) ++index;
        if (index == N) continue;  // other keys are skipped whatever their value
        if (seen[index]) return at(member.key_end, "duplicate field `" + member.key + "`");
        seen[index] = true;
        if (Fault fault = fields[index].read(member.value)) return fault;
      }
      for (size_t index = 0; index < N; ++index) {
        if (!seen[index]) {
          return at(value.end_offset, "missing field `" + std::string(fields[index].name) + "`");
        }
      }
      return std::nullopt;
    }
    if (value.type() == JsonValue::Type::Array) {
      const auto& elements = value.as_array();
      for (size_t index = 0; index < N; ++index) {
        if (index >= elements.size()) {
          return at(value.end_offset, "invalid length " + std::to_string(elements.size()) +
                                          ", expected " + struct_name + " with " +
                                          std::to_string(N) + " elements");
        }
        if (Fault fault = fields[index].read(elements[index])) return fault;
      }
      if (elements.size() > N) {
        // The reader has taken all the fields and finds another element: it
        // stands on that element's first byte, past the comma and blanks.
        size_t offset = elements[N - 1].end_offset;
        while (offset < text_.size() &&
               (text_[offset] == ' ' || text_[offset] == '\t' || text_[offset] == '\n' ||
                text_[offset] == '\r' || text_[offset] == ',')) {
          ++offset;
        }
        return at(offset + 1, "trailing characters");
      }
      return std::nullopt;
    }
    return placed(value, invalid_type_reason(value, struct_name));
  }

  Fault read_records(const JsonValue& value, std::vector<ExportRecord>& out) const {
    if (value.type() != JsonValue::Type::Array) {
      return placed(value, invalid_type_reason(value, "a sequence"));
    }
    out.clear();
    out.reserve(value.as_array().size());
    for (const JsonValue& element : value.as_array()) {
      ExportRecord record;
      if (Fault fault = read_record(element, record)) return fault;
      out.push_back(std::move(record));
    }
    return std::nullopt;
  }

  Fault read_record(const JsonValue& value, ExportRecord& out) const {
    const std::array<Field, 7> fields{{
        {"id", [&](const JsonValue& v) { return placed(v, json_read_u64(v, out.id)); }},
        {"collection",
         [&](const JsonValue& v) { return placed(v, json_read_string(v, out.collection)); }},
        {"version", [&](const JsonValue& v) { return placed(v, json_read_u32(v, out.version)); }},
        {"created_at",
         [&](const JsonValue& v) { return placed(v, json_read_i64(v, out.created_at)); }},
        {"updated_at",
         [&](const JsonValue& v) { return placed(v, json_read_i64(v, out.updated_at)); }},
        {"deleted", [&](const JsonValue& v) { return placed(v, json_read_bool(v, out.deleted)); }},
        {"payload", [&](const JsonValue& v) { return read_payload(v, out.payload); }},
    }};
    return read_struct(value, "ExportRecord", fields);
  }

  // A string is Text; failing that, an object with a string "__binary__"
  // (other members skipped) is Binary; anything else matches neither form.
  // Each form is tried in turn, so a fault inside the object form (a
  // repeated "__binary__" included) only means that form did not match.
  Fault read_payload(const JsonValue& value, PayloadValue& out) const {
    static constexpr const char* kNoVariant =
        "data did not match any variant of untagged enum PayloadValue";
    if (value.type() == JsonValue::Type::String) {
      out = PayloadValue{PayloadValue::Kind::Text, value.as_string()};
      return std::nullopt;
    }
    if (value.type() == JsonValue::Type::Object) {
      const JsonValue* binary = nullptr;
      for (const JsonMember& member : value.as_object()) {
        if (member.key != "__binary__") continue;
        if (binary != nullptr) return at(value.end_offset, kNoVariant);
        if (member.value.type() != JsonValue::Type::String) return at(value.end_offset, kNoVariant);
        binary = &member.value;
      }
      if (binary != nullptr) {
        out = PayloadValue{PayloadValue::Kind::Binary, binary->as_string()};
        return std::nullopt;
      }
    }
    return at(value.end_offset, kNoVariant);
  }

  std::string_view text_;
};

}  // namespace

Result<ExportFile> export_from_json(std::string_view text) {
  auto parsed = parse_json(text);
  if (auto* error = std::get_if<JsonError>(&parsed)) return CoreError::import_format(error->text());
  ExportFile file;
  if (Fault fault = DocumentReader(text).read_file(std::get<JsonValue>(parsed), file)) {
    return CoreError::import_format(std::move(*fault));
  }
  return file;
}

Result<std::vector<Record>> records_from_export(ExportFile file) {
  if (file.format != kExportFormatTag) {
    return CoreError::import_format("unexpected format: " + file.format);
  }
  if (file.version != kExportVersion) {
    return CoreError::import_format("unsupported export version: " + std::to_string(file.version));
  }
  std::vector<Record> records;
  records.reserve(file.records.size());
  for (ExportRecord& entry : file.records) {
    QV_ASSIGN_OR_RETURN(Bytes payload, std::move(entry.payload).to_bytes());
    records.push_back(Record{entry.id, std::move(entry.collection), entry.version, entry.created_at,
                             entry.updated_at, entry.deleted, std::move(payload)});
  }
  return records;
}

// ---------------------------------------------------------------------------
// Time

namespace {

bool is_leap_year(int64_t year) { return year % 400 == 0 || (year % 4 == 0 && year % 100 != 0); }

std::string two_digits(int64_t value) {
  return value < 10 ? "0" + std::to_string(value) : std::to_string(value);
}

}  // namespace

std::string format_utc_timestamp(int64_t seconds) {
  if (seconds < 0) seconds = 0;
  int64_t days = seconds / 86400;
  const int64_t second_of_day = seconds % 86400;

  // Whole 400-year cycles have the same length (146097 days) wherever they
  // start, so skipping them gives what the year-by-year walk would, without
  // walking billions of years for a far-off time.
  constexpr int64_t kDaysPer400Years = 146097;
  int64_t year = 1970 + 400 * (days / kDaysPer400Years);
  days %= kDaysPer400Years;
  while (days >= (is_leap_year(year) ? 366 : 365)) {
    days -= is_leap_year(year) ? 366 : 365;
    ++year;
  }
  const std::array<int64_t, 12> month_lengths{
      31, is_leap_year(year) ? 29 : 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  int64_t month = 0;
  while (days >= month_lengths[static_cast<size_t>(month)]) {
    days -= month_lengths[static_cast<size_t>(month)];
    ++month;
  }

  std::string year_text = std::to_string(year);
  if (year_text.size() < 4) year_text.insert(0, 4 - year_text.size(), '0');
  return year_text + "-" + two_digits(month + 1) + "-" + two_digits(days + 1) + "T" +
         two_digits(second_of_day / 3600) + ":" + two_digits(second_of_day % 3600 / 60) + ":" +
         two_digits(second_of_day % 60) + "Z";
}

int64_t unix_seconds_now() {
  const auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
  const int64_t seconds = std::chrono::duration_cast<std::chrono::seconds>(since_epoch).count();
  return seconds < 0 ? 0 : seconds;
}

}  // namespace qv
