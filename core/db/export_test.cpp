/*
 * Tests of the export document in both directions. Writing goes through build_export and
 * export_to_json, and its exact pretty text is compared. Reading goes through export_from_json
 * then records_from_export, so each fault comes from whichever stage meets it first. The tests
 * cover the layout, escaping and exact integers, the object and array shapes, fault wording and
 * placement, the two payload forms, and the UTC timestamp calendar.
 */
#include "core/db/export.h"

#include <gtest/gtest.h>

#include <limits>

#include "core/testing/export_document.h"

namespace qv {
namespace {

// The fixed version 3, created_at 1700000000000 and updated_at -5 are spelled out literally in the
// expected text of RecordLayoutAndPayloadForms, so changing them here means changing that text
// too. The negative updated_at checks that signed values are written with their sign.
Record make_record(uint64_t id, std::string collection, Bytes payload) {
  Record record;
  record.id = id;
  record.collection = std::move(collection);
  record.version = 3;
  record.created_at = 1700000000000;
  record.updated_at = -5;
  record.deleted = false;
  record.payload = std::move(payload);
  return record;
}

// Runs both reading stages and returns the first failure's full message, including its "import
// format error: " prefix. A document that reads fully gives "(read)", so a case that wrongly
// succeeds fails as a string mismatch. Either stage's failure must be of kind ImportFormat.
std::string import_fault(std::string_view text) {
  auto file = export_from_json(text);
  if (file.ok()) {
    auto records = records_from_export(std::move(file).value());
    if (records.ok()) return "(read)";
    EXPECT_EQ(records.error().kind(), ErrorKind::ImportFormat);
    return records.error().message();
  }
  EXPECT_EQ(file.error().kind(), ErrorKind::ImportFormat);
  return file.error().message();
}

// A failure at either stage is reported and yields an empty vector, so the caller's comparison
// with its expected records also fails and the test keeps running.
std::vector<Record> import_ok(std::string_view text) {
  auto file = export_from_json(text);
  if (!file.ok()) {
    ADD_FAILURE() << file.error().message();
    return {};
  }
  auto records = records_from_export(std::move(file).value());
  if (!records.ok()) {
    ADD_FAILURE() << records.error().message();
    return {};
  }
  return std::move(records).value();
}

// With the default now of 0 the document's exported_at is 1970-01-01T00:00:00Z. On a writer
// failure the text is empty after the expectation has already failed.
std::string export_text(std::vector<Record> records, int64_t now = 0) {
  auto text = export_to_json(build_export(std::move(records), now));
  EXPECT_TRUE(text.ok());
  return text.ok() ? text.value() : std::string();
}

using testing::export_document;

// An empty database still writes all four keys with "records": [], and the text ends at the final
// brace with no line break.
TEST(ExportWrite, EmptyDatabaseGivesACompleteDocument) {
  const std::string text = export_text({}, 0);
  EXPECT_EQ(text,
            "{\n"
            "  \"format\": \"quelvarin-export\",\n"
            "  \"version\": 1,\n"
            "  \"exported_at\": \"1970-01-01T00:00:00Z\",\n"
            "  \"records\": []\n"
            "}");
  EXPECT_TRUE(import_ok(text).empty());
}

TEST(ExportWrite, RecordLayoutAndPayloadForms) {
  std::vector<Record> records;
  records.push_back(make_record(1, "notes", to_bytes("hi")));
  // 0xFF 0xFE is not valid UTF-8, so it takes the Binary form with Base64 "//4=". The empty
  // payload of record 3 is valid UTF-8 and is written as the string "".
  records.push_back(make_record(2, "bin", Bytes{0xFF, 0xFE}));
  records.push_back(make_record(3, "_versions", {}));
  records[2].deleted = true;
  // 951782400 / 86400 = 11016 days. The years 1970 to 1999 take 10957 days (30 × 365 plus 7 leap
  // days), which leaves day 59 of 2000. After January's 31 days and February's first 28, that day
  // is the 29th, which exists because 2000 is a leap year.
  const std::string text = export_text(records, 951782400);
  EXPECT_EQ(text,
            "{\n"
            "  \"format\": \"quelvarin-export\",\n"
            "  \"version\": 1,\n"
            "  \"exported_at\": \"2000-02-29T00:00:00Z\",\n"
            "  \"records\": [\n"
            "    {\n"
            "      \"id\": 1,\n"
            "      \"collection\": \"notes\",\n"
            "      \"version\": 3,\n"
            "      \"created_at\": 1700000000000,\n"
            "      \"updated_at\": -5,\n"
            "      \"deleted\": false,\n"
            "      \"payload\": \"hi\"\n"
            "    },\n"
            "    {\n"
            "      \"id\": 2,\n"
            "      \"collection\": \"bin\",\n"
            "      \"version\": 3,\n"
            "      \"created_at\": 1700000000000,\n"
            "      \"updated_at\": -5,\n"
            "      \"deleted\": false,\n"
            "      \"payload\": {\n"
            "        \"__binary__\": \"//4=\"\n"
            "      }\n"
            "    },\n"
            "    {\n"
            "      \"id\": 3,\n"
            "      \"collection\": \"_versions\",\n"
            "      \"version\": 3,\n"
            "      \"created_at\": 1700000000000,\n"
            "      \"updated_at\": -5,\n"
            "      \"deleted\": true,\n"
            "      \"payload\": \"\"\n"
            "    }\n"
            "  ]\n"
            "}");
  // The round trip compares every field, deleted included, so a field written but read into the
  // wrong member would show here.
  EXPECT_EQ(import_ok(text), records);
}

TEST(ExportWrite, TextIsEscapedAndExtremeIntegersAreExact) {
  Record record =
      make_record(std::numeric_limits<uint64_t>::max(), "a\"\\\x01", to_bytes("\t\xC3\xA9\x7F"));
  record.version = std::numeric_limits<uint32_t>::max();
  record.created_at = std::numeric_limits<int64_t>::min();
  record.updated_at = std::numeric_limits<int64_t>::max();
  const std::string text = export_text({record});
  EXPECT_NE(text.find("\"collection\": \"a\\\"\\\\\\u0001\""), std::string::npos);
  EXPECT_NE(text.find("\"payload\": \"\\t\xC3\xA9\x7F\""), std::string::npos);
  EXPECT_NE(text.find("\"id\": 18446744073709551615"), std::string::npos);
  EXPECT_EQ(import_ok(text), std::vector<Record>{record});
}

// 9007199254740993 is 2^53 + 1, which a double cannot hold, so reading it back exactly shows the
// reader's integers never pass through floating point.
TEST(ExportRead, IdsAboveTwoToThe53AreExact) {
  const auto records = import_ok(export_document(
      "{\"id\":9007199254740993,\"collection\":\"c\",\"version\":1,\"created_at\":0,"
      "\"updated_at\":0,\"deleted\":false,\"payload\":\"\"}"));
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].id, 9007199254740993u);
}

// Members in any order, unknown keys with nested or null values, and an exported_at that is not a
// timestamp all read the same record. exported_at is never checked.
TEST(ExportRead, OtherOrdersOtherKeysAndArrayFormsReadTheSame) {
  Record record = make_record(7, "notes", to_bytes("x"));
  record.deleted = true;
  const std::vector<Record> expected{record};
  const std::string reordered =
      "{\"records\":[{\"payload\":\"x\",\"deleted\":true,\"extra\":{\"deep\":[1,2]},\"updated_at\":"
      "-5,"
      "\"created_at\":1700000000000,\"version\":3,\"collection\":\"notes\",\"id\":7}],"
      "\"exported_at\":\"whenever\",\"comment\":null,\"version\":1,\"format\":\"quelvarin-"
      "export\"}";
  EXPECT_EQ(import_ok(reordered), expected);
  const std::string arrays =
      "[\"quelvarin-export\",1,\"t\",[[7,\"notes\",3,1700000000000,-5,true,\"x\"]]]";
  EXPECT_EQ(import_ok(arrays), expected);
  // The unpadded Base64 "eA" decodes leniently to "x". The Record built from it therefore equals
  // the one from the Text payload "x", because only the bytes are compared.
  const std::string mixed =
      export_document("[7,\"notes\",3,1700000000000,-5,true,{\"__binary__\":\"eA\"}]");
  EXPECT_EQ(import_ok(mixed), expected);
}

// A version of 2 alone gives the version message, but a wrong tag is reported even when the
// version is also wrong. The tag comparison is case-sensitive.
TEST(ExportRead, FormatTagIsCheckedBeforeVersion) {
  EXPECT_EQ(
      import_fault(
          "{\"format\":\"quelvarin-export\",\"version\":2,\"exported_at\":\"\",\"records\":[]}"),
      "import format error: unsupported export version: 2");
  EXPECT_EQ(
      import_fault("{\"format\":\"other\",\"version\":2,\"exported_at\":\"\",\"records\":[]}"),
      "import format error: unexpected format: other");
  EXPECT_EQ(
      import_fault(
          "{\"format\":\"Quelvarin-export\",\"version\":1,\"exported_at\":\"\",\"records\":[]}"),
      "import format error: unexpected format: Quelvarin-export");
}

// Columns are 1-based and mark where a streaming reader would stand. "{}" gives column 2, just
// past the closing brace. In the missing-version case the object ends at column 46, and version is
// reported because it precedes records in the field list. In the first trailing case, the fourth
// element ends at offset 27, the comma is skipped, and 28 + 1 gives column 29 on the 5. In the
// duplicate case, the second "format" key ends at column 22, before its value is read.
TEST(ExportRead, ShapeFaultsAndTheirPlaces) {
  const struct {
    std::string text;
    std::string fault;
  } cases[] = {
      {"{}", "missing field `format` at line 1 column 2"},
      {"{\"format\":\"quelvarin-export\",\"exported_at\":\"\"}",
       "missing field `version` at line 1 column 46"},
      {"[\"quelvarin-export\",1]",
       "invalid length 2, expected struct ExportFile with 4 elements at line 1 column 22"},
      {"[\"quelvarin-export\",1,\"\",[],5]", "trailing characters at line 1 column 29"},
      {"[\"quelvarin-export\",1,\"\",[], \n 5]", "trailing characters at line 2 column 2"},
      {"{\"format\":\"a\",\"format\":\"b\"}", "duplicate field `format` at line 1 column 22"},
      {"\"text\"", "invalid type: string \"text\", expected struct ExportFile at line 1 column 6"},
      {"5", "invalid type: integer `5`, expected struct ExportFile at line 1 column 1"},
      {"{\"format\":\"quelvarin-export\",\"version\":1,\"exported_at\":\"\",\"records\":{}}",
       "invalid type: map, expected a sequence at line 1 column 70"},
      {"{\"format\":5}", "invalid type: integer `5`, expected a string at line 1 column 11"},
      {"{\"version\":1.0}", "invalid type: floating point `1.0`, expected u32 at line 1 column 14"},
      {"{\"version\":4294967296}",
       "invalid value: integer `4294967296`, expected u32 at line 1 column 21"},
      {"{\"format\":\"quelvarin-export\" x", "expected `,` or `}` at line 1 column 30"},
      {"{\"format\":\"quelvarin-export\",\"version\":1,\"exported_at\":\"\",\"records\":[]} x",
       "trailing characters at line 1 column 73"},
      {"", "EOF while parsing a value at line 1 column 0"},
  };
  // Each case goes through both stages, so a document that parses but has a bad tag would also
  // show here.
  for (const auto& c : cases) {
    EXPECT_EQ(import_fault(c.text), "import format error: " + c.fault) << c.text;
  }
}

TEST(ExportRead, RecordFieldFaults) {
  const std::string prefix = export_document("");
  // Places in the later checks are this starting column plus the length of the record text up to
  // the place.
  const size_t at = prefix.size() - 2;  // where the record text starts
  const struct {
    std::string record;
    std::string fault;
  } cases[] = {
      {"{\"id\":-1}", "invalid value: integer `-1`, expected u64"},
      {"{\"id\":\"1\"}", "invalid type: string \"1\", expected u64"},
      {"{\"id\":1,\"collection\":null}", "invalid type: null, expected a string"},
      {"{\"id\":1,\"collection\":\"c\",\"version\":-3}",
       "invalid value: integer `-3`, expected u32"},
      {"{\"created_at\":9223372036854775808}",
       "invalid value: integer `9223372036854775808`, expected i64"},
      {"{\"updated_at\":1e3}", "invalid type: floating point `1000.0`, expected i64"},
      {"{\"deleted\":0}", "invalid type: integer `0`, expected a boolean"},
      {"{\"payload\":5}", "data did not match any variant of untagged enum PayloadValue"},
      {"{\"payload\":null}", "data did not match any variant of untagged enum PayloadValue"},
      {"{\"payload\":true}", "data did not match any variant of untagged enum PayloadValue"},
      {"{\"payload\":[\"//4=\"]}", "data did not match any variant of untagged enum PayloadValue"},
      {"{\"payload\":{}}", "data did not match any variant of untagged enum PayloadValue"},
      {"{\"payload\":{\"__binary__\":5}}",
       "data did not match any variant of untagged enum PayloadValue"},
      {"{\"payload\":{\"__binary__\":\"\",\"__binary__\":\"\"}}",
       "data did not match any variant of untagged enum PayloadValue"},
      {"\"r\"", "invalid type: string \"r\", expected struct ExportRecord"},
      {"[1,\"c\",1,0,0,false]", "invalid length 6, expected struct ExportRecord with 7 elements"},
      {"[1,\"c\",1,0,0,false,\"\",\"extra\"]", "trailing characters"},
      {"{\"id\":1,\"collection\":\"c\",\"version\":1,\"created_at\":0,\"updated_at\":0,\"payload\":"
       "\"\"}",
       "missing field `deleted`"},
  };
  // Only the message's prefix is checked here, because the column depends on the surrounding
  // document. Exact columns follow below.
  for (const auto& c : cases) {
    const std::string text = export_document(c.record);
    const std::string fault = import_fault(text);
    EXPECT_EQ(fault.rfind("import format error: " + c.fault + " at line 1 column ", 0), 0u)
        << c.record << " gave " << fault;
  }
  // The places of a few: after the value, after the payload object, after
  // the record's closing brace.
  EXPECT_EQ(import_fault(export_document("{\"id\":-1}")),
            "import format error: invalid value: integer `-1`, expected u64 at line 1 column " +
                std::to_string(at + 8));
  EXPECT_EQ(
      import_fault(export_document("{\"payload\":{\"__binary__\":\"\",\"__binary__\":\"\"}}")),
      "import format error: data did not match any variant of untagged enum PayloadValue"
      " at line 1 column " +
          std::to_string(at + 44));
  EXPECT_EQ(import_fault(export_document("{}")),
            "import format error: missing field `id` at line 1 column " + std::to_string(at + 2));
}

// Members other than "__binary__" in a payload object are skipped whatever their value, and only
// the Base64 string is decoded.
TEST(ExportRead, BinaryObjectMayCarryOtherMembers) {
  const auto records =
      import_ok(export_document("{\"id\":1,\"collection\":\"c\",\"version\":1,\"created_at\":0,"
                                "\"updated_at\":0,\"deleted\":false,"
                                "\"payload\":{\"note\":1,\"__binary__\":\"//4=\",\"more\":[]}}"));
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].payload, (Bytes{0xFF, 0xFE}));
}

// This is a fault from parse_json itself, so it is raised before any typed reading and its message
// is carried through unchanged.
TEST(ExportRead, SyntaxFaultsCarryTheReadersMessage) {
  std::string deep(200, '[');
  EXPECT_EQ(import_fault(deep),
            "import format error: recursion limit exceeded at line 1 column 128");
}

TEST(PayloadValue, FromBytesPicksTheForm) {
  EXPECT_EQ(PayloadValue::from_bytes(to_bytes("hi")),
            (PayloadValue{PayloadValue::Kind::Text, "hi"}));
  EXPECT_EQ(PayloadValue::from_bytes({}), (PayloadValue{PayloadValue::Kind::Text, ""}));
  EXPECT_EQ(PayloadValue::from_bytes(Bytes{0xFF, 0xFE}),
            (PayloadValue{PayloadValue::Kind::Binary, "//4="}));
  // 'a' followed by a lone 0xC3 is a cut-short UTF-8 sequence, so the whole payload goes Binary as
  // "YcM=".
  EXPECT_EQ(PayloadValue::from_bytes(Bytes{'a', 0xC3}),
            (PayloadValue{PayloadValue::Kind::Binary, "YcM="}));
}

TEST(PayloadValue, BinaryIsDecodedLenientlyAndItsFaultIsAnImportFormatError) {
  // Missing padding is accepted, but a newline is not.
  auto bytes = PayloadValue{PayloadValue::Kind::Binary, "//4"}.to_bytes();
  ASSERT_TRUE(bytes.ok()) << bytes.error().message();
  EXPECT_EQ(bytes.value(), (Bytes{0xFF, 0xFE}));

  auto refused = PayloadValue{PayloadValue::Kind::Binary, "QQ\n"}.to_bytes();
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().kind(), ErrorKind::ImportFormat);
  EXPECT_EQ(refused.error().message(), "import format error: invalid base64 character: '\\n'");

  // Text is taken as it is, whatever it looks like.
  auto text = PayloadValue{PayloadValue::Kind::Text, "QQ==\n"}.to_bytes();
  ASSERT_TRUE(text.ok());
  EXPECT_EQ(text.value(), to_bytes("QQ==\n"));
}

// The first record is fine, but the second record's bad Base64 fails the whole import, and no
// records are returned.
TEST(ExportRead, BadBinaryPayloadFailsTheWholeDocument) {
  EXPECT_EQ(import_fault("[\"quelvarin-export\",1,\"\",[[1,\"c\",1,0,0,false,\"ok\"],"
                         "[2,\"c\",1,0,0,false,{\"__binary__\":\"QQ\\n\"}]]]"),
            "import format error: invalid base64 character: '\\n'");
}

// 2100 is divisible by 100 but not by 400, so it has no 29 February: 4107542399 is 28 February and
// one second later is 1 March. Year 10000 is written in five digits, and -1 is treated as 0.
TEST(Timestamp, CalendarEdges) {
  const struct {
    int64_t seconds;
    const char* text;
  } cases[] = {
      {0, "1970-01-01T00:00:00Z"},
      {59, "1970-01-01T00:00:59Z"},
      {86399, "1970-01-01T23:59:59Z"},
      {951782400, "2000-02-29T00:00:00Z"},
      {951868799, "2000-02-29T23:59:59Z"},
      {4107542399, "2100-02-28T23:59:59Z"},
      {4107542400, "2100-03-01T00:00:00Z"},
      {1704067199, "2023-12-31T23:59:59Z"},
      {253402300799, "9999-12-31T23:59:59Z"},
      {253402300800, "10000-01-01T00:00:00Z"},
      {-1, "1970-01-01T00:00:00Z"},
  };
  for (const auto& c : cases) EXPECT_EQ(format_utc_timestamp(c.seconds), c.text) << c.seconds;
  // Far-off times finish and keep their full year.
  EXPECT_EQ(format_utc_timestamp(std::numeric_limits<int64_t>::max()),
            "292277026596-12-04T15:30:07Z");
}

// The clock is only checked against a past point. build_export passes now_seconds straight into
// exported_at.
TEST(Timestamp, NowIsAfterTheEpoch) {
  EXPECT_GT(unix_seconds_now(), 1600000000);
  EXPECT_EQ(build_export({}, 4107542400).exported_at, "2100-03-01T00:00:00Z");
}

}  // namespace
}  // namespace qv
