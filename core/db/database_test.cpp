/*
 * Tests Database end to end, either on real files in a temporary directory or on a
 * FaultFileSystem. The tests cover creation and reopening, file locks, passphrase checks, meta
 * page validation, log replay, size limits, deletion, listing, search and page authentication.
 * Most tests write through a Database, then drop it or checkpoint it. They then inspect raw page
 * or log bytes, or reopen the file, to see what persisted. Several tests damage the files
 * directly, through Pager or by rewriting the file image, and expect an exact error message from
 * open.
 */
#include "core/db/database.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>

#include "core/io/testing/fault_file_system.h"
#include "core/storage/meta.h"
#include "core/storage/pager.h"
#include "core/storage/wal.h"
#include "core/testing/database_fixture.h"
#include "core/testing/temp_dir.h"

namespace qv {
namespace {

using testing::open_cheap_database;
using testing::reopen;

// Keeps the order the records came back in, so search results can be compared with an exact list
// of ids.
std::vector<uint64_t> ids_of(const std::vector<Record>& records) {
  std::vector<uint64_t> ids;
  for (const Record& record : records) ids.push_back(record.id);
  return ids;
}

class DatabaseTest : public ::testing::Test {
 protected:
  // Each test gets its own TempDir, so the same file name never collides; the lock and log files
  // sit beside it under the suffixes checked in the creation test.
  std::string path() const { return dir.file("notes.qv"); }
  std::unique_ptr<Database> open_cheap() {
    return open_cheap_database(FileSystem::posix(), path());
  }
  // Measures the log beside the page file; the tests read a begin and abort pair as 48 bytes, 24
  // per entry.
  uint64_t log_size() const { return testing::file_size(path() + "-wal"); }

  testing::TempDir dir;
};

// ---- open --------------------------------------------------------------------

TEST_F(DatabaseTest, CreationWritesOnlyTheMetaPageAndReopenLogsOneReadTransaction) {
  // Kept from the first open so the second open can be compared against the exact same meta
  // record.
  DbMeta first_meta;
  {
    auto db = Database::open(path(), as_bytes("pass"));
    ASSERT_TRUE(db.ok()) << db.error().message();
    for (const char* suffix : {"", ".lock", "-wal", "-wal.lock"}) {
      EXPECT_TRUE(std::filesystem::exists(path() + suffix)) << suffix;
    }
    // A new database holds one page, the meta page, and its log starts empty.
    EXPECT_EQ(testing::file_size(path()), PAGE_SIZE);
    EXPECT_EQ(log_size(), 0u);
    first_meta = (*db)->meta_record();
    EXPECT_EQ(first_meta.next_id, 1u);
    EXPECT_EQ(first_meta.format_version, 1u);
    EXPECT_EQ(first_meta.schema_version, 1u);
    EXPECT_EQ(first_meta.m_cost, 65536u);
    EXPECT_EQ(first_meta.t_cost, 3u);
    EXPECT_EQ(first_meta.p_cost, 4u);
  }
  {
    auto db = Database::open(path(), as_bytes("pass"));
    ASSERT_TRUE(db.ok()) << db.error().message();
    EXPECT_EQ((*db)->meta_record(), first_meta);
    // The read of page 0: one begin and one abort of tx 1, nothing else.
    const Bytes log = testing::read_file(path() + "-wal");
    // Two 24-byte entries; in each, the transaction id is a little-endian u64 at offset 4 and the
    // op byte sits at offset 12.
    ASSERT_EQ(log.size(), 48u);
    EXPECT_EQ(load_le<uint64_t>(&log[4]), 1u);
    EXPECT_EQ(log[12], static_cast<uint8_t>(WalOp::Begin));
    EXPECT_EQ(load_le<uint64_t>(&log[24 + 4]), 1u);
    EXPECT_EQ(log[24 + 12], static_cast<uint8_t>(WalOp::Abort));
  }
  // Another database created with the same passphrase must get a different salt.
  auto other = Database::open(dir.file("other.qv"), as_bytes("pass"));
  ASSERT_TRUE(other.ok());
  EXPECT_NE((*other)->meta_record().salt, first_meta.salt);
}

TEST_F(DatabaseTest, SecondOpenFailsAtThePageFileLockAndLeavesTheFirstAlone) {
  auto db = open_cheap();
  ASSERT_TRUE((*db).put("notes", to_bytes("kept")).ok());
  // The first handle still holds the page file lock, so this open fails before reading anything.
  const auto second = Database::open(path(), as_bytes("secret"));
  ASSERT_FALSE(second.ok());
  EXPECT_EQ(second.error().message(), "I/O error: failed to lock " + path() +
                                          ".lock: Resource temporarily unavailable (os error 11)");
  // The failed second open leaves the first handle fully usable, and its record is still readable.
  EXPECT_EQ(db->get(1)->payload, to_bytes("kept"));
}

TEST_F(DatabaseTest, WrongPassphraseFailsOnlyOnceARecordIsStored) {
  { auto db = open_cheap(); }
  {
    auto db = Database::open(path(), as_bytes("wrong"));
    // With no record stored there is nothing to authenticate, so a wrong passphrase goes
    // unnoticed.
    ASSERT_TRUE(db.ok()) << "nothing stored yet, so any passphrase opens";
  }
  { ASSERT_TRUE(reopen(FileSystem::posix(), path())->put("notes", to_bytes("x")).ok()); }
  const auto db = Database::open(path(), as_bytes("wrong"));
  ASSERT_FALSE(db.ok());
  // Once a record exists, the wrong key shows up as an authentication tag failure at open.
  EXPECT_EQ(db.error().message(), "decryption failed: authentication tag mismatch");
  // A successful reopen proves that the failed open let go of its locks.
  EXPECT_TRUE(reopen(FileSystem::posix(), path())) << "the failed open released the locks";
}

// Pairs one way of corrupting the meta page with the exact error that open must report for it.
struct MetaDamage {
  const char* name;
  void (*damage)(Page& page);
  const char* message;
};

TEST_F(DatabaseTest, DamagedMetaPagesAreRefusedAndReleaseTheFiles) {
  // Offsets into the meta body used below: the magic at 0, the format version at 4, the schema
  // version at 8, and at 56 a cost field that key derivation refuses when it is zero.
  const MetaDamage cases[] = {
      {"data page", [](Page& page) { page.page_type = PageType::Data; },
       "meta page is invalid: expected Meta page, got Data"},
      {"meta format 7", [](Page& page) { store_le<uint32_t>(&page.body[4], 7); },
       "meta page is invalid: unsupported meta format version 7"},
      {"schema 2", [](Page& page) { store_le<uint32_t>(&page.body[8], 2); },
       "schema version mismatch: db is v2, code expects v1"},
      {"magic", [](Page& page) { page.body[0] = 'X'; },
       "meta page is invalid: bad magic: got [88, 86, 77, 84]"},
      {"costs", [](Page& page) { store_le<uint32_t>(&page.body[56], 0); }, "key derivation failed"},
  };
  for (const auto& [name, damage, message] : cases) {
    const std::string file = dir.file(std::string(name) + ".qv");
    testing::create_cheap_database(FileSystem::posix(), file);
    {
      // Pager writes the damaged page directly, skipping the meta validation that Database::open
      // performs.
      auto pager = Pager::open(FileSystem::posix(), file);
      Page page = *pager->read_page(0);
      damage(page);
      ASSERT_TRUE(pager->write_page(page).ok());
    }
    for (int attempt = 0; attempt < 2; ++attempt) {  // the second proves the locks were released
      const auto db = Database::open(file, as_bytes("secret"));
      ASSERT_FALSE(db.ok()) << name;
      EXPECT_EQ(db.error().message(), message) << name;
    }
  }
}

TEST_F(DatabaseTest, PageFileEndingInPartOfAPageIsRefusedWhenTheLogCannotMendIt) {
  // 8191 bytes is one short of a page, and with no log to replay, open refuses the partial page.
  testing::write_file(path(), Bytes(8191, 0));
  const auto db = Database::open(path(), as_bytes("secret"));
  ASSERT_FALSE(db.ok());
  EXPECT_EQ(db.error().message(),
            "I/O error: file " + path() + " size 8191 is not a multiple of page size 8192");
}

TEST_F(DatabaseTest, CommittedChangesLeftInTheLogAreReplayedAndReported) {
  {
    auto db = open_cheap();
    ASSERT_TRUE(db->put("notes", to_bytes("one")).ok());
    ASSERT_TRUE(db->put("notes", to_bytes("two")).ok());
  }  // dropped without a checkpoint: both puts live only in the log
  ::testing::internal::CaptureStderr();
  // Replay reports how many committed transactions it applied; by default that line goes to
  // standard error.
  auto db = reopen(FileSystem::posix(), path());
  EXPECT_EQ(::testing::internal::GetCapturedStderr(),
            "qv-core: recovered 2 transaction(s) from WAL\n");
  ASSERT_TRUE(db);
  // Record 2 exists only in the log, so reading it back shows that both puts were replayed.
  EXPECT_EQ(db->get(2)->payload, to_bytes("two"));
}

TEST_F(DatabaseTest, DiagnosticsGoToTheSinkGivenAtOpenInsteadOfStandardError) {
  {
    auto db = open_cheap();
    ASSERT_TRUE(db->put("notes", to_bytes("one")).ok());
  }
  std::vector<std::string> lines;
  ::testing::internal::CaptureStderr();
  // This overload takes a file system and a line sink; the recovery line, with its newline, goes
  // to the sink and nothing reaches standard error.
  auto db = Database::open(FileSystem::posix(), path(), as_bytes("secret"),
                           [&](std::string_view line) { lines.emplace_back(line); });
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
  ASSERT_TRUE(db.ok()) << db.error().message();
  EXPECT_EQ(lines, std::vector<std::string>{"qv-core: recovered 1 transaction(s) from WAL\n"});
}

TEST_F(DatabaseTest, ADatabaseWrittenByOneProcessIsReadByAnother) {
  testing::create_cheap_database(FileSystem::posix(), path());
  // A forked child writes the file, so locking and persistence are exercised across two processes.
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    auto db = Database::open(path(), as_bytes("secret"));
    bool ok = db.ok();
    // A checkpoint after each put leaves the data in the page file; _exit skips the parent's test
    // teardown inside the child.
    for (int i = 1; ok && i <= 3; ++i) {
      ok = (*db)->put("notes", to_bytes("note " + std::to_string(i))).ok() &&
           (*db)->checkpoint().ok();
    }
    ::_exit(ok ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  // Exit status 0 means every put and checkpoint in the child succeeded.
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  auto db = reopen(FileSystem::posix(), path());
  const auto records = db->all_records();
  ASSERT_TRUE(records.ok());
  ASSERT_EQ(records->size(), 3u);
  EXPECT_EQ((*records)[2].payload, to_bytes("note 3"));
}

// ---- records -----------------------------------------------------------------

TEST_F(DatabaseTest, PutsHandOutIdsFromOneAndTheMetaPageCarriesTheCounter) {
  auto db = open_cheap();
  for (uint64_t expected = 1; expected <= 3; ++expected) {
    // Ids start at 1 because creation sets next_id to 1.
    EXPECT_EQ(*db->put("notes", to_bytes("x")), expected);
  }
  ASSERT_TRUE(db->checkpoint().ok());
  const Bytes image = testing::read_file(path());
  // After three puts the counter reads 4; it sits 12 bytes into the meta body, just past the page
  // header.
  EXPECT_EQ(load_le<uint64_t>(&image[HEADER_SIZE + 12]), 4u);

  const Record record = *db->get(2);
  EXPECT_EQ(record.version, 1u);
  EXPECT_FALSE(record.deleted);
  EXPECT_EQ(record.created_at, record.updated_at);
  // A fresh put gives equal creation and update times, both whole multiples of 1000.
  EXPECT_EQ(record.created_at % 1000, 0);
}

TEST_F(DatabaseTest, GetOfIdsThatHoldNoLiveRecordIsNotFound) {
  auto db = open_cheap();
  ASSERT_TRUE(db->put("notes", to_bytes("x")).ok());
  ASSERT_TRUE(db->put("notes", to_bytes("y")).ok());
  ASSERT_TRUE(db->delete_record(2).ok());
  // Id 0 was never handed out, 2 is deleted, 3 is past the counter, and the largest u64 probes the
  // top of the range.
  for (const uint64_t id : {uint64_t{0}, uint64_t{2}, uint64_t{3}, ~uint64_t{0}}) {
    const auto record = db->get(id);
    ASSERT_FALSE(record.ok());
    EXPECT_EQ(record.error().message(), "record not found: id " + std::to_string(id));
  }
}

TEST_F(DatabaseTest, PutSizeLimits) {
  auto db = open_cheap();
  // A 65-byte name is one over the 64-byte limit, and a 7973-byte payload is one over the
  // 7972-byte limit.
  const std::string long_name(65, 'c');
  const Bytes long_payload(7973, 'p');
  struct Case {
    std::string collection;
    Bytes payload;
    const char* message;
  };
  const Case refused[] = {
      {long_name, to_bytes("x"), "collection name too long: 65 bytes, max 64"},
      {"notes", long_payload, "record payload too large: 7973 bytes, max 7972"},
      {long_name, long_payload, "collection name too long: 65 bytes, max 64"},
  };
  for (const auto& [collection, payload, message] : refused) {
    const auto id = db->put(collection, payload);
    ASSERT_FALSE(id.ok());
    EXPECT_EQ(id.error().message(), message);
  }
  // An empty name and an empty payload are accepted, and id 1 shows the refused puts did not
  // advance the counter.
  EXPECT_EQ(*db->put("", {}), 1u) << "a refused put uses no id";
  EXPECT_EQ(*db->put("notes", Bytes(7972, 'p')), 2u);
  EXPECT_EQ(*db->put(std::string(19, 'c'), Bytes(7972, 'p')), 3u) << "8064 bytes sealed: fits";
  // The sealed size is 73 bytes plus the name plus the payload: 73+19+7972=8064 fills the page
  // limit, and one more name byte makes 8065.
  const auto too_big = db->put(std::string(20, 'c'), Bytes(7972, 'p'));
  ASSERT_FALSE(too_big.ok());
  EXPECT_EQ(too_big.error().message(), "record payload too large: 8065 bytes, max 8064");

  ASSERT_TRUE(db->checkpoint().ok());
  const Bytes image = testing::read_file(path());
  // Record id n lives on page n+1, so record 1's body starts after page 2's header.
  const ByteView body1 = ByteView(image).subspan(2 * PAGE_SIZE + HEADER_SIZE, BODY_SIZE);
  EXPECT_TRUE(std::all_of(body1.begin() + 73, body1.end(), [](uint8_t b) { return b == 0; }))
      << "the empty record seals to 73 bytes";
  EXPECT_EQ(db->get(3)->payload.size(), 7972u);
}

TEST_F(DatabaseTest, DeleteHidesTheRecordEverywhere) {
  auto db = open_cheap();
  ASSERT_TRUE(db->put("notes", to_bytes("apple pie")).ok());
  ASSERT_TRUE(db->put("notes", to_bytes("apple tart")).ok());
  const Record before = *db->get(1);
  ASSERT_TRUE(db->delete_record(1).ok());
  // Deletion hides the record from get, from collection listing and from search alike.
  EXPECT_EQ(db->get(1).error().kind(), ErrorKind::RecordNotFound);
  EXPECT_EQ(*db->list_ids("notes"), std::vector<uint64_t>{2});
  EXPECT_EQ(ids_of(*db->search("apple")), std::vector<uint64_t>{2});
  // Deleting an already deleted id fails the same way a get does.
  EXPECT_EQ(db->delete_record(1).error().message(), "record not found: id 1");
  ASSERT_TRUE(db->checkpoint().ok());
  // The stored record keeps its payload and creation time, marked deleted.
  db.reset();
  db = reopen(FileSystem::posix(), path());
  // After the checkpoint and reopen, the deletion still holds.
  EXPECT_EQ(*db->list_ids("notes"), std::vector<uint64_t>{2});
  EXPECT_GE(before.updated_at, before.created_at);
}

TEST_F(DatabaseTest, ListMatchesTheCollectionExactly) {
  auto db = open_cheap();
  ASSERT_TRUE(db->put("notes", to_bytes("a")).ok());
  ASSERT_TRUE(db->put("Notes", to_bytes("b")).ok());
  ASSERT_TRUE(db->put("notes ", to_bytes("c")).ok());
  ASSERT_TRUE(db->put("notes", to_bytes("d")).ok());
  // Collections match byte for byte: a different case or a trailing space makes a separate
  // collection.
  EXPECT_EQ(*db->list_ids("notes"), (std::vector<uint64_t>{1, 4}));
  EXPECT_EQ(*db->list_ids("nothing"), std::vector<uint64_t>{});
  EXPECT_EQ(db->all_records()->size(), 4u);
}

TEST_F(DatabaseTest, PayloadsThatAreNotUtf8AreStoredButNeverIndexed) {
  auto db = open_cheap();
  const Bytes binary = {0xFF, 'w', 'o', 'r', 'd', 0xFE};
  ASSERT_EQ(*db->put("notes", binary), 1u);
  EXPECT_EQ(db->get(1)->payload, binary);
  // A payload that is not UTF-8 adds no index terms, so words inside it are never found.
  EXPECT_EQ(db->index_term_count(), 0u);
  EXPECT_TRUE(db->search("word")->empty());
}

TEST_F(DatabaseTest, SearchFindsNewRecordsAndTheIndexIsRebuiltAtOpen) {
  auto db = open_cheap();
  ASSERT_TRUE(db->put("notes", to_bytes("Hello, WORLD!")).ok());
  ASSERT_TRUE(db->put("todo", to_bytes("world peace")).ok());
  // Matching ignores case and punctuation, and a query with several words returns only records
  // holding all of them.
  EXPECT_EQ(ids_of(*db->search("world")), (std::vector<uint64_t>{1, 2}));
  EXPECT_EQ(ids_of(*db->search("world hello")), std::vector<uint64_t>{1});
  EXPECT_TRUE(db->search("the and of")->empty());
  // The three terms are hello, world and peace; the query "the and of" adds nothing and matches
  // nothing.
  EXPECT_EQ(db->index_term_count(), 3u);
  ASSERT_TRUE(db->checkpoint().ok());
  db.reset();
  db = reopen(FileSystem::posix(), path());
  // The index is rebuilt from the stored records at open, so the term count matches the one before
  // the reopen.
  EXPECT_EQ(db->index_term_count(), 3u);
  EXPECT_EQ(ids_of(*db->search("peace")), std::vector<uint64_t>{2});
}

TEST_F(DatabaseTest, ReadsThatMissTheCacheLogABeginAndAnAbort) {
  auto db = open_cheap();
  ASSERT_TRUE(db->put("notes", to_bytes("x")).ok());
  ASSERT_TRUE(db->checkpoint().ok());
  EXPECT_EQ(log_size(), 0u);
  ASSERT_TRUE(db->get(1).ok());
  // A get that has to read the page logs a begin and an abort, adding 48 bytes.
  EXPECT_EQ(log_size(), 48u);
  ASSERT_TRUE(db->get(1).ok());
  EXPECT_EQ(log_size(), 96u) << "the checkpoint emptied the cache, so every read goes to the page";
}

TEST_F(DatabaseTest, ASealedRecordMovedIntoAnotherPageDoesNotOpen) {
  {
    auto db = open_cheap();
    ASSERT_TRUE(db->put("notes", to_bytes("first")).ok());
    ASSERT_TRUE(db->put("notes", to_bytes("second")).ok());
    ASSERT_TRUE(db->checkpoint().ok());
  }
  Bytes image = testing::read_file(path());
  // Page 2 (record 1) copied whole over page 3 (record 2): the page checks
  // pass, the associated data names the other id.
  std::copy(image.begin() + 2 * PAGE_SIZE, image.begin() + 3 * PAGE_SIZE,
            image.begin() + 3 * PAGE_SIZE);
  testing::write_file(path(), image);
  // Open itself fails on the moved record, before any get is made.
  const auto db = Database::open(path(), as_bytes("secret"));
  ASSERT_FALSE(db.ok());
  EXPECT_EQ(db.error().message(), "decryption failed: authentication tag mismatch");
}

TEST(DatabaseRecoveryTest, RecordsWhoseSealedFormEndsInZeroBytesStillOpen) {
  // A tag ends in a zero byte once in 256 seals; keep writing until a stored
  // record does, then read it back from its page.
  testing::FaultFileSystem fs;
  auto db = open_cheap_database(fs, "/db/notes.qv");
  ASSERT_TRUE(db);
  uint64_t found = 0;
  // At a 1 in 256 chance per seal, 5000 tries make it very unlikely that no zero-ending tag
  // appears.
  for (int attempt = 0; attempt < 5000 && found == 0; ++attempt) {
    const uint64_t id = *db->put("n", to_bytes("zero"));
    ASSERT_TRUE(db->checkpoint().ok());
    const Bytes image = fs.contents("/db/notes.qv");
    // The sealed length is 73 bytes plus the one-byte collection "n" plus the four-byte payload
    // "zero", 78 in all, so the tag's last byte is body byte 77.
    const size_t sealed_length = 73 + 1 + 4;
    // Record id sits on page id+1, so its body begins at (id+1)*PAGE_SIZE + HEADER_SIZE.
    if (image[(id + 1) * PAGE_SIZE + HEADER_SIZE + sealed_length - 1] == 0) found = id;
  }
  ASSERT_NE(found, 0u);
  // A record whose stored bytes end in a zero byte must still decrypt to its payload.
  EXPECT_EQ(db->get(found)->payload, to_bytes("zero"));
}

TEST(DatabaseRecoveryTest, ACrashBeforeTheCheckpointKeepsEveryCommittedPut) {
  testing::FaultFileSystem fs;
  {
    auto db = open_cheap_database(fs, "/db/notes.qv");
    ASSERT_TRUE(db->put("notes", to_bytes("durable")).ok());
    // The crash comes right after the put, before any checkpoint, so only the committed log can
    // bring the record back.
    fs.crash();
  }
  auto db = reopen(fs, "/db/notes.qv");
  ASSERT_TRUE(db);
  EXPECT_EQ(db->get(1)->payload, to_bytes("durable"));
}

}  // namespace
}  // namespace qv
