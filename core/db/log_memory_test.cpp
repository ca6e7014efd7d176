// The log when memory is short: an abort never needs memory, and recovery
// needs memory for the page images it replays, not for every record it
// parses.
#include <gtest/gtest.h>

#include <cstdlib>
#include <new>

#include "core/db/database.h"
#include "core/io/testing/fault_file_system.h"
#include "core/storage/wal.h"
#include "core/testing/database_fixture.h"
#include "core/testing/heap.h"
#include "core/testing/memory_limit.h"

namespace qv {
namespace {

using testing::FaultFileSystem;
using testing::FaultOp;

constexpr const char* kPath = "/db/memory.qv";

std::string text_of(const Record& record) { return std::string(as_text(record.payload)); }

// A put whose commit cannot be flushed, while no allocation of 30,000 bytes
// or more succeeds: the batch of a put (16,496 bytes) fills the log's
// pending buffer exactly, so any record behind it needs a new buffer. The
// failed Commit leaves the buffer and its Abort takes the room it held, so
// the abort needs no allocation; a Commit left behind would go out with the
// next change, and the put answered as failed would come back committed.
TEST(LogMemoryTest, APutThatFailsWhenMemoryRunsOutStaysFailed) {
  FaultFileSystem fs;
  auto db = testing::open_cheap_database(fs, kPath);
  ASSERT_EQ(*db->put("notes", to_bytes("alpha")), 1u);
  ASSERT_TRUE(db->checkpoint().ok());

  fs.fail_next(FaultOp::Sync, wal_path(kPath));
  bool failed = false;
  testing::heap::fail_from_size = 30000;
  try {
    failed = !db->put("notes", to_bytes("beta")).ok();
  } catch (const std::bad_alloc&) {
    failed = true;
  }
  testing::heap::fail_from_size = 0;
  ASSERT_TRUE(failed);

  ASSERT_EQ(*db->put("notes", to_bytes("gamma")), 3u);
  for (const bool reopened : {false, true}) {
    SCOPED_TRACE(reopened ? "after a reopen" : "in the same open");
    if (reopened) {
      db.reset();
      db = testing::reopen(fs, kPath);
      ASSERT_NE(db, nullptr);
    }
    const auto second = db->get(2);
    ASSERT_FALSE(second.ok()) << "the failed put came back: " << text_of(*second);
    EXPECT_EQ(second.error().kind(), ErrorKind::RecordNotFound);
  }
  EXPECT_EQ(text_of(*db->get(1)), "alpha");
  EXPECT_EQ(text_of(*db->get(3)), "gamma");
}

// A 32 MiB log of transactions that wrote no page (each Begin on its own,
// or ended by a Commit or an Abort, 0.7 to 1.4 million of them) opens in a
// child whose address space may grow by 16 MiB: remembering each would take
// about three times the log's size.
TEST(LogMemoryTest, ALogOfTransactionsWithoutPagesOpensInLittleMemory) {
#ifdef QV_UNDER_ASAN
  GTEST_SKIP() << "the address-space limit does not hold under the address sanitizer";
#else
  constexpr size_t kLogSize = size_t{32} << 20;
  constexpr rlim_t kHeadroom = rlim_t{16} << 20;
  for (const WalOp end : {WalOp::Begin, WalOp::Commit, WalOp::Abort}) {
    SCOPED_TRACE(static_cast<int>(end));
    FaultFileSystem fs;
    testing::create_cheap_database(fs, kPath);
    {
      Bytes log;
      log.reserve(kLogSize);
      for (uint64_t tx = 1; log.size() + 2 * kWalHeaderSize <= kLogSize; ++tx) {
        encode_wal_record(log, tx, WalOp::Begin, {});
        if (end != WalOp::Begin) encode_wal_record(log, tx, end, {});
      }
      fs.set_contents(wal_path(kPath), log);
    }
    EXPECT_EQ(testing::exit_status_under_memory_limit(
                  kHeadroom,
                  [&] {
                    auto db = Database::open(fs, kPath, as_bytes("secret"));
                    return db.ok() && fs.contents(wal_path(kPath)).size() == 2 * kWalHeaderSize;
                  }),
              0);
  }
#endif
}

}  // namespace
}  // namespace qv
