// Corruption sweeps: every byte of three representative pages flipped, every
// byte of a three-commit log flipped and the log cut at every offset, and a
// sealed record moved into another record's page. Each damaged image goes
// through a whole open and every read path. Nothing may crash or hang, and
// nothing may read back with wrong content: a damaged byte either fails the
// open (or the read) with an error, or lies where nothing reads it, and then
// every record still reads back exactly.
//
// Each sweep counts its outcomes by class and prints them, so a run shows
// what happened to every flipped byte. QV_CORRUPTION_STRIDE=n tries every
// n-th byte only (for slow sanitizer builds); the default is every byte.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <iostream>
#include <map>

#include "core/db/database.h"
#include "core/io/testing/fault_file_system.h"
#include "core/storage/page.h"
#include "core/storage/wal.h"
#include "core/testing/database_fixture.h"
#include "core/testing/model.h"

namespace qv {
namespace {

using testing::Change;
using testing::DatabaseModel;

constexpr const char* kPath = "/db/corrupt.qv";
constexpr size_t kPutBatch = 2 * kWalHeaderSize + 2 * (kWalHeaderSize + kWalPageIdSize + PAGE_SIZE);

size_t stride() {
  const char* text = std::getenv("QV_CORRUPTION_STRIDE");
  const long value = text ? std::atol(text) : 1;
  return value > 0 ? static_cast<size_t>(value) : 1;
}

std::string kind_name(ErrorKind kind) {
  static const char* const kNames[] = {
      "InvalidMagic",       "UnsupportedFormatVersion",
      "InvalidPageType",    "InvalidPageSize",
      "BufferTooSmall",     "ChecksumMismatch",
      "WalInvalidOpCode",   "WalInvalidMagic",
      "WalTruncated",       "WalChecksumMismatch",
      "WalUnknownTx",       "KeyDerivation",
      "CiphertextTooShort", "DecryptionFailed",
      "PayloadTooLarge",    "CollectionNameTooLong",
      "UnknownCollection",  "RecordNotFound",
      "MetaInvalid",        "SchemaVersionMismatch",
      "Serialization",      "ExportFormat",
      "ImportFormat",       "Io",
  };
  return kNames[static_cast<size_t>(kind)];
}

void print_outcomes(const std::string& sweep, const std::map<std::string, int>& outcomes) {
  int total = 0;
  for (const auto& [name, count] : outcomes) total += count;
  std::cout << sweep << ": " << total << " tries\n";
  for (const auto& [name, count] : outcomes) std::cout << "  " << count << "  " << name << "\n";
}

// The recovery line that every open of a log with commits writes to standard
// error would drown the test's output: it goes to /dev/null meanwhile.
class QuietStderr {
 public:
  QuietStderr() : saved_(dup(STDERR_FILENO)) {
    const int null = ::open("/dev/null", O_WRONLY);
    dup2(null, STDERR_FILENO);
    close(null);
  }
  ~QuietStderr() {
    dup2(saved_, STDERR_FILENO);
    close(saved_);
  }
  QuietStderr(const QuietStderr&) = delete;
  QuietStderr& operator=(const QuietStderr&) = delete;

 private:
  int saved_;
};

// Every read path at a spread of offsets; in between, records, lists and a
// few searches, which is where wrong content would show.
testing::CompareOptions options_at(size_t offset) {
  if (offset % 61 == 0) return {};
  return {.history = false, .history_ids = {}, .max_terms = 3};
}

// A small database with plain records, an updated record and its snapshot,
// all checkpointed into the page file, with the model of what it holds.
class CorruptionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto db = testing::open_cheap_database(fs, kPath);
    ASSERT_TRUE(db);
    put(*db, "notes", "amber basil cedar");                           // 1, page 2
    put(*db, "notes", "delta ember fjord");                           // 2, page 3
    put(*db, "todo", "grove harbor iris");                            // 3, page 4
    ASSERT_TRUE(db->update(1, as_bytes("amber juniper kelp")).ok());  // snapshot 4, page 5
    model.apply(Change::update(1, to_bytes("amber juniper kelp")));
    ASSERT_TRUE(db->checkpoint().ok());
    ASSERT_EQ(testing::compare_with_model(*db, model), "");
    ASSERT_EQ(db->meta_record().next_id, 5u);
    db.reset();
    pages = fs.contents(kPath);
    ASSERT_EQ(pages.size(), 6 * PAGE_SIZE);
  }

  void put(Database& db, const std::string& collection, const std::string& payload) {
    const auto id = db.put(collection, as_bytes(payload));
    ASSERT_TRUE(id.ok()) << id.error().message();
    model.apply(Change::put(*id, collection, to_bytes(payload)));
  }

  // Opens `page_file` with `log` and reads everything back. "" when the
  // result is sound: the open (or a read) failed with an error, which goes
  // into `outcome`, or everything matched `expected`.
  std::string open_and_read(ByteView page_file, ByteView log, const DatabaseModel& expected,
                            std::string& outcome, const testing::CompareOptions& options = {}) {
    fs.set_contents(kPath, page_file);
    fs.set_contents(wal_path(kPath), log);
    auto db = Database::open(fs, kPath, as_bytes("secret"));
    if (!db.ok()) {
      outcome = "open fails: " + kind_name(db.error().kind());
      last_error = db.error();
      return "";
    }
    std::string difference = testing::compare_with_model(**db, expected, options);
    outcome = difference.empty() ? "opens, every record reads back exactly" : "opens, reads differ";
    return difference;
  }

  testing::FaultFileSystem fs;
  DatabaseModel model;
  Bytes pages;
  CoreError last_error = CoreError::record_not_found(0);
};

// Header bytes that no check looks at: flags, page id, write sequence and
// the zero bytes 28..31 (the page id of a data page is not compared: the
// record's associated data ties it to its id), plus the page type of a data
// page, which get does not compare either.
bool unchecked_header_byte(size_t offset) {
  return offset == 6 || offset == 7 || (offset >= 8 && offset < 24) ||
         (offset >= 28 && offset < 32);
}

struct PageCase {
  const char* name;
  uint64_t page_id;

  friend void PrintTo(const PageCase& page, std::ostream* out) { *out << page.name << " page"; }
};

class PageFlipTest : public CorruptionTest, public ::testing::WithParamInterface<PageCase> {};

TEST_P(PageFlipTest, EveryFlippedByteIsRefusedOrUnread) {
  const PageCase page = GetParam();
  std::map<std::string, int> outcomes;
  std::map<std::string, int> benign_offsets;
  for (size_t offset = 0; offset < PAGE_SIZE && !HasFailure(); offset += stride()) {
    for (const uint8_t mask : {uint8_t{0x01}, uint8_t{0x80}}) {
      Bytes damaged = pages;
      damaged[page.page_id * PAGE_SIZE + offset] ^= mask;
      std::string outcome;
      const std::string difference = open_and_read(damaged, {}, model, outcome);
      ASSERT_EQ(difference, "") << "byte " << offset << " ^ " << int{mask};
      ++outcomes[outcome];
      if (outcome.starts_with("opens")) {
        // A flip that opens must lie where no check is expected to look.
        EXPECT_TRUE(unchecked_header_byte(offset))
            << "byte " << offset << " ^ " << int{mask} << " passed unseen";
        ++benign_offsets["header byte " + std::to_string(offset)];
      } else if (offset >= 32) {
        EXPECT_TRUE(last_error.kind() == ErrorKind::ChecksumMismatch)
            << "byte " << offset << ": " << last_error.message();
      }
    }
  }
  print_outcomes(std::string(page.name) + " page, each byte ^ 0x01 and ^ 0x80", outcomes);
  // The meta page's page id is checked: only flags, write sequence and the
  // zero bytes pass there.
  if (page.page_id == 0) {
    for (size_t offset = 8; offset < 16; ++offset) {
      EXPECT_EQ(benign_offsets.count("header byte " + std::to_string(offset)), 0u) << offset;
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Pages, PageFlipTest,
                         ::testing::Values(PageCase{"meta", 0}, PageCase{"data", 3},
                                           PageCase{"snapshot", 5}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(CorruptionTest, ASealedRecordInAnotherRecordsPageFailsToOpen) {
  // The sealed record of record 2 (page 3) placed into record 3's page
  // (page 4), once with the page re-encoded under its new place, once as the
  // whole image copied with its old header.
  auto source = Page::decode(ByteView(pages).subspan(3 * PAGE_SIZE, PAGE_SIZE));
  ASSERT_TRUE(source.ok());
  Page moved = *source;
  moved.page_id = 4;
  Bytes reencoded = pages;
  const Bytes image = moved.encode();
  std::copy(image.begin(), image.end(), reencoded.begin() + 4 * PAGE_SIZE);
  Bytes copied = pages;
  std::copy(pages.begin() + 3 * PAGE_SIZE, pages.begin() + 4 * PAGE_SIZE,
            copied.begin() + 4 * PAGE_SIZE);
  for (const Bytes& damaged : {reencoded, copied}) {
    std::string outcome;
    EXPECT_EQ(open_and_read(damaged, {}, model, outcome), "");
    EXPECT_EQ(outcome, "open fails: DecryptionFailed");
    EXPECT_EQ(last_error.message(), "decryption failed: authentication tag mismatch");
  }
}

// The log of three committed puts on top of the checkpointed database, each
// put one batch: Begin, the data page, the meta page, Commit.
class LogCorruptionTest : public CorruptionTest {
 protected:
  void SetUp() override {
    CorruptionTest::SetUp();
    if (HasFatalFailure()) return;
    auto db = testing::reopen(fs, kPath);
    ASSERT_TRUE(db);
    ASSERT_TRUE(db->checkpoint().ok());
    committed.push_back(model);
    for (const char* payload : {"lumen maple nectar", "onyx pebble quartz", "rowan sorrel thyme"}) {
      put(*db, "notes", payload);
      committed.push_back(model);
    }
    db.reset();
    log = fs.contents(wal_path(kPath));
    ASSERT_EQ(log.size(), 3 * kPutBatch);
  }

  Bytes log;
  std::vector<DatabaseModel> committed;  // after 0, 1, 2, 3 of the puts
};

TEST_F(LogCorruptionTest, AFlipInAnEarlierBatchIsRefusedAndOneInTheLastIsItsTornTail) {
  const QuietStderr quiet;
  std::map<std::string, int> outcomes;
  for (size_t offset = 0; offset < log.size() && !HasFailure(); offset += stride()) {
    for (const uint8_t mask : {uint8_t{0x01}, uint8_t{0x80}}) {
      Bytes damaged = log;
      damaged[offset] ^= mask;
      const size_t batch = offset / kPutBatch;
      std::string outcome;
      // In the last batch: that batch was never acknowledged as far as the
      // log can tell, and the two before it are applied.
      const std::string difference =
          open_and_read(pages, damaged, committed[2], outcome, options_at(offset));
      ++outcomes["batch " + std::to_string(batch + 1) + ": " + outcome];
      if (batch < 2) {
        // Damage with acknowledged batches behind it: refused, log kept.
        ASSERT_EQ(outcome, "open fails: Io")
            << "byte " << offset << " ^ " << int{mask} << ": " << difference;
        const std::string expected_text =
            "write-ahead log " + wal_path(kPath) + " is damaged at byte ";
        ASSERT_NE(last_error.message().find(expected_text), std::string::npos)
            << last_error.message();
        ASSERT_TRUE(last_error.message().ends_with(" and holds records after the damage"))
            << last_error.message();
        // It names where the damaged record begins.
        const uint64_t named = std::stoull(last_error.message().substr(
            last_error.message().find(expected_text) + expected_text.size()));
        ASSERT_TRUE(named <= offset && named >= batch * kPutBatch)
            << last_error.message() << " for byte " << offset;
        ASSERT_EQ(fs.contents(wal_path(kPath)), damaged) << "a refused log is left untouched";
      } else {
        ASSERT_EQ(difference, "") << "byte " << offset << " ^ " << int{mask};
        ASSERT_EQ(outcome, "opens, every record reads back exactly")
            << "byte " << offset << " ^ " << int{mask};
      }
    }
  }
  print_outcomes("three-commit log, each byte ^ 0x01 and ^ 0x80", outcomes);
}

TEST_F(LogCorruptionTest, ACutAtAnyOffsetAppliesExactlyTheBatchesBeforeIt) {
  const QuietStderr quiet;
  std::map<std::string, int> outcomes;
  for (size_t cut = 0; cut <= log.size() && !HasFailure(); cut += stride()) {
    const size_t whole = cut / kPutBatch;
    std::string outcome;
    const std::string difference =
        open_and_read(pages, ByteView(log).first(cut), committed[whole], outcome, options_at(cut));
    ASSERT_EQ(difference, "") << "cut at " << cut;
    ASSERT_EQ(outcome, "opens, every record reads back exactly")
        << "cut at " << cut << ": " << last_error.message();
    ++outcomes[std::to_string(whole) + " whole batches before the cut: " + outcome];
  }
  print_outcomes("three-commit log cut at every offset", outcomes);
}

}  // namespace
}  // namespace qv
