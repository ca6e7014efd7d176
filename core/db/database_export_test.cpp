/*
 * Exports the database to JSON and imports documents back, checking that the export text has a
 * fixed opening, that importing an own export restores the same records, that an import merges by
 * id, keeps the document's timestamps and raises the id counter past the highest id, and that a
 * refused import leaves records and counter as they were. The tests share an `ExportTest` fixture
 * holding a fault file system and a cheaply opened database on it. The last test opens an
 * encrypted export by hand, with argon2id and the sealed layout.
 */
#include <gtest/gtest.h>

#include "core/db/database.h"
#include "core/db/export.h"
#include "core/io/testing/fault_file_system.h"
#include "core/testing/database_fixture.h"
#include "core/testing/export_document.h"
#include "core/util/base64.h"
#include "core/util/crypto.h"

namespace qv {
namespace {

using testing::export_document;

// Builds one export record with fixed version and timestamps (created 1000, updated 2000), so
// tests can check that an import keeps these values. The payload is raw JSON, so callers pass
// quoted text or a binary object.
std::string record_json(uint64_t id, const std::string& collection, const std::string& payload,
                        bool deleted = false) {
  return R"({"id":)" + std::to_string(id) + R"(,"collection":")" + collection +
         R"(","version":1,"created_at":1000,"updated_at":2000,"deleted":)" +
         (deleted ? "true" : "false") + R"(,"payload":)" + payload + "}";
}

class ExportTest : public ::testing::Test {
 protected:
  void SetUp() override {
    db = testing::open_cheap_database(fs, kPath);
    ASSERT_TRUE(db);
  }

  static constexpr const char* kPath = "/db/notes.qv";
  testing::FaultFileSystem fs;
  std::unique_ptr<Database> db;
};

TEST_F(ExportTest, AnEmptyDatabaseExportsAnEmptyRecordList) {
  const std::string text = *db->export_json();
  EXPECT_EQ(text.rfind("{\n  \"format\": \"quelvarin-export\",\n  \"version\": 1,\n", 0), 0u);
  EXPECT_NE(text.find("\"records\": []"), std::string::npos);
  EXPECT_EQ(text.back(), '}');
  EXPECT_EQ(*db->import_json(text), 0u);
  // An empty import leaves the counter at 1, the value a new database starts with.
  EXPECT_EQ(db->meta_record().next_id, 1u);
}

TEST_F(ExportTest, TheOwnExportImportsBackUnchanged) {
  ASSERT_TRUE(db->put("notes", to_bytes("alpha")).ok());
  ASSERT_TRUE(db->put("notes", to_bytes("beta")).ok());
  ASSERT_TRUE(db->update(1, to_bytes("alpha two")).ok());
  ASSERT_TRUE(db->delete_record(2).ok());
  ASSERT_TRUE(db->checkpoint().ok());
  const std::vector<Record> before = *db->all_records();
  const std::string text = *db->export_json();
  EXPECT_EQ(text.find("beta"), std::string::npos) << "deleted records are not exported";
  EXPECT_NE(text.find("\"_versions\""), std::string::npos) << "snapshots are";

  // The count includes the version snapshots, which are exported as records too.
  EXPECT_EQ(*db->import_json(text), before.size());
  ASSERT_TRUE(db->checkpoint().ok());
  EXPECT_EQ(*db->all_records(), before);
  // The counter stays at 4: ids 1 to 3 were already used before the export, and the import takes
  // none past them.
  EXPECT_EQ(db->meta_record().next_id, 4u);
  EXPECT_EQ(db->get(2).error().kind(), ErrorKind::RecordNotFound);
}

TEST_F(ExportTest, ImportMergesByIdAndRaisesTheCounterPastTheHighest) {
  ASSERT_TRUE(db->put("notes", to_bytes("one")).ok());
  ASSERT_TRUE(db->put("notes", to_bytes("two")).ok());
  ASSERT_TRUE(db->put("notes", to_bytes("three")).ok());  // next_id 4
  const std::string text = export_document(record_json(3, "notes", "\"new three\"") + "," +
                                           record_json(4, "notes", "\"four\""));
  EXPECT_EQ(*db->import_json(text), 2u);
  // 5 is the highest imported id, 4, plus one; the counter is not left at the 4 it held before.
  EXPECT_EQ(db->meta_record().next_id, 5u);
  EXPECT_EQ(db->get(1)->payload, to_bytes("one"));
  const Record three = *db->get(3);
  EXPECT_EQ(three.payload, to_bytes("new three"));
  // The timestamps come from the document, not from the time of the import.
  EXPECT_EQ(three.created_at, 1000);
  EXPECT_EQ(three.updated_at, 2000);
  EXPECT_EQ(db->search("four")->size(), 1u) << "the index is rebuilt after an import";
  ASSERT_TRUE(db->checkpoint().ok());
  EXPECT_EQ(db->get(4)->payload, to_bytes("four"));
}

TEST(ExportIntoNewDatabaseTest, IdsThatSkipNumbersLeaveNotFoundGaps) {
  testing::FaultFileSystem fs;
  auto db = testing::open_cheap_database(fs, "/db/new.qv");
  // On a new database, id 10 raises the counter to 11 even though ids 1 to 9 were never written.
  EXPECT_EQ(*db->import_json(export_document(record_json(10, "notes", "\"ten\""))), 1u);
  EXPECT_EQ(db->meta_record().next_id, 11u);
  ASSERT_TRUE(db->checkpoint().ok());
  for (uint64_t id = 1; id < 10; ++id) {
    EXPECT_EQ(db->get(id).error().message(), "record not found: id " + std::to_string(id));
  }
  EXPECT_EQ(*db->list_ids("notes"), std::vector<uint64_t>{10});
  db.reset();
  db = testing::reopen(fs, "/db/new.qv");
  ASSERT_TRUE(db);
  const std::string again = *db->export_json();
  EXPECT_NE(again.find("\"id\": 10"), std::string::npos);
  EXPECT_EQ(db->all_records()->size(), 1u);
}

TEST_F(ExportTest, DuplicateDeletedLongAndBinaryRecordsAreStoredAsGiven) {
  const std::string long_name(100, 'c');
  const std::string text = export_document(
      record_json(3, "notes", "\"first\"") + "," + record_json(3, "notes", "\"second\"") + "," +
      record_json(4, "notes", "\"gone\"", true) + "," + record_json(5, long_name, "\"long\"") +
      "," + record_json(6, "bin", R"({"__binary__":"//4="})"));
  // Each of the five entries is counted, the duplicate and the deleted one included. The later of
  // the two id 3 entries wins, and record 4 is stored as deleted, so it reads as not found.
  EXPECT_EQ(*db->import_json(text), 5u);
  EXPECT_EQ(db->get(3)->payload, to_bytes("second"));
  EXPECT_EQ(db->get(4).error().kind(), ErrorKind::RecordNotFound);
  EXPECT_EQ(db->get(5)->collection, long_name);
  EXPECT_EQ(db->get(6)->payload, (Bytes{0xFF, 0xFE}));
  ASSERT_TRUE(db->checkpoint().ok());
  EXPECT_EQ(db->get(3)->payload, to_bytes("second"));
  // The binary payload leaves the export in the same `__binary__` form it was imported in.
  EXPECT_NE(db->export_json()->find(R"("__binary__": "//4=")"), std::string::npos);
}

TEST_F(ExportTest, ARefusedImportChangesNothing) {
  ASSERT_TRUE(db->put("notes", to_bytes("kept")).ok());
  ASSERT_TRUE(db->checkpoint().ok());
  struct Case {
    std::string text;
    std::string message;
  };
  // The upper id bound is the larger of the ids in use and the document's record count, plus 2^20:
  // one record gives 1048577, two records give 1048578.
  const Case cases[] = {
      {export_document(record_json(1, "notes", "\"replaced\"") + "," +
                       record_json(2, std::string(20, 'c'), "\"" + std::string(7972, 'p') + "\"")),
       "record payload too large: 8065 bytes, max 8064"},
      {"{}", "import format error: missing field `format` at line 1 column 2"},
      {export_document(record_json(0, "notes", "\"zero\"")),
       "import format error: record id 0 is outside the ids this database can take (1 to "
       "1048577)"},
      // Two records in the document, more than the one id in use, plus the
      // gap allowance of 2^20 ids.
      {export_document(record_json(1, "notes", "\"x\"") + "," +
                       record_json(1048579, "notes", "\"far\"")),
       "import format error: record id 1048579 is outside the ids this database can take (1 to "
       "1048578)"},
      {export_document(record_json(18446744073709551615ull, "notes", "\"wrap\"")),
       "import format error: record id 18446744073709551615 is outside the ids this database "
       "can take (1 to 1048577)"},
  };
  for (const auto& [text, message] : cases) {
    const auto result = db->import_json(text);
    ASSERT_FALSE(result.ok());
    EXPECT_EQ(result.error().message(), message);
    // The first case holds a valid replacement of record 1 ahead of the oversized record, yet
    // record 1 still reads "kept": the whole import is refused.
    EXPECT_EQ(db->get(1)->payload, to_bytes("kept"));
    EXPECT_EQ(db->meta_record().next_id, 2u);
  }
  ASSERT_TRUE(db->checkpoint().ok());
  db.reset();
  db = testing::reopen(fs, kPath);
  ASSERT_TRUE(db) << "a refused import leaves a database that opens";
  EXPECT_EQ(db->get(1)->payload, to_bytes("kept"));
}

TEST_F(ExportTest, EncryptedExportDecryptsBackToTheExportText) {
  ASSERT_TRUE(db->put("notes", to_bytes("secret note")).ok());
  const std::string plain = *db->export_json();
  const std::string first = *db->export_encrypted(as_bytes("export pass"));
  const std::string second = *db->export_encrypted(as_bytes(""));
  ASSERT_EQ(first.rfind("QV-ENCRYPTED:", 0), 0u);
  EXPECT_NE(first, second);

  // 13 is the length of the "QV-ENCRYPTED:" prefix.
  const auto decoded = base64_decode_strict(std::string_view(first).substr(13));
  ASSERT_TRUE(std::holds_alternative<Bytes>(decoded));
  const Bytes& blob = std::get<Bytes>(decoded);
  // The blob carries 60 bytes beyond the export text: the 32-byte salt given to argon2id and 28
  // bytes that the sealed layout adds.
  ASSERT_EQ(blob.size(), 60 + plain.size());
  const auto key = argon2id(as_bytes("export pass"), ByteView(blob).first(32), 65536, 3, 1);
  ASSERT_TRUE(key.ok());
  // nonce || ciphertext || tag is exactly the sealed layout without associated data.
  const auto opened = open_sealed(*key, ByteView(blob).subspan(32), {});
  ASSERT_TRUE(opened.ok()) << opened.error().message();
  // Only the text before "exported_at" is compared, since each export stamps its own time.
  EXPECT_EQ(as_text(*opened).substr(0, plain.find("exported_at")),
            plain.substr(0, plain.find("exported_at")));
}

}  // namespace
}  // namespace qv
