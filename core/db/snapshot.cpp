#include "core/db/snapshot.h"

#include "core/util/base64.h"
#include "core/util/json.h"
#include "core/util/utf8.h"

namespace qv {

std::string snapshot_text(int64_t created_at, std::string_view original_collection,
                          ByteView old_payload, uint64_t record_id, uint32_t version) {
  // Written by hand rather than through JsonValue: the member order and the
  // absence of whitespace are part of the format, and the length limit is
  // measured on exactly these bytes.
  std::string text = "{\"created_at\":";
  text += std::to_string(created_at);
  text += ",\"original_collection\":";
  append_json_string(text, original_collection);
  text += ",\"payload\":\"";
  text += base64_encode(old_payload);
  text += "\",\"record_id\":";
  text += std::to_string(record_id);
  text += ",\"version\":";
  text += std::to_string(version);
  text += '}';
  return text;
}

std::optional<VersionEntry> parse_snapshot(ByteView payload) {
  if (!is_valid_utf8(payload)) return std::nullopt;
  auto parsed = parse_json(as_text(payload));
  if (!std::holds_alternative<JsonValue>(parsed)) return std::nullopt;
  const JsonValue& document = std::get<JsonValue>(parsed);

  // find() takes the first member of a key that appears twice, and answers
  // nullptr for a document that is not an object.
  const JsonValue* record_id = document.find("record_id");
  const JsonValue* version = document.find("version");
  const JsonValue* text = document.find("payload");
  if (record_id == nullptr || record_id->type() != JsonValue::Type::Unsigned) return std::nullopt;
  if (version == nullptr || version->type() != JsonValue::Type::Unsigned) return std::nullopt;
  if (text == nullptr || text->type() != JsonValue::Type::String) return std::nullopt;
  auto decoded = base64_decode_strict(text->as_string());
  if (!std::holds_alternative<Bytes>(decoded)) return std::nullopt;

  VersionEntry entry;
  entry.record_id = record_id->as_unsigned();
  entry.version = static_cast<uint32_t>(version->as_unsigned());  // the low 32 bits
  entry.payload = std::move(std::get<Bytes>(decoded));
  if (const JsonValue* created_at = document.find("created_at")) {
    int64_t millis = 0;
    if (!json_read_i64(*created_at, millis)) entry.created_at = millis;
  }
  if (const JsonValue* collection = document.find("original_collection")) {
    if (collection->type() == JsonValue::Type::String)
      entry.original_collection = collection->as_string();
  }
  return entry;
}

}  // namespace qv
