/*
 * Drives Pager against real POSIX files in a temporary directory and against FaultFileSystem,
 * which injects errors, caps or zeroes transfers and counts open handles. The tests cover round
 * trips, zero gap pages, reads past the end, the 2^51 id bound, the length check, error text from
 * open, and lock exclusion within one process and across a fork. They also cover continuing short
 * transfers and leaving damaged pages untouched.
 */
#include "core/storage/pager.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include "core/io/testing/fault_file_system.h"
#include "core/testing/temp_dir.h"

namespace qv {
namespace {

using testing::FaultFileSystem;
using testing::FaultOp;

Page data_page(uint64_t page_id, uint8_t fill) {
  Page page = Page::make(page_id, PageType::Data);
  // A single fill byte per page lets a test tell which page's body came back.
  page.body.assign(BODY_SIZE, fill);
  return page;
}

Pager must_open(FileSystem& fs, const std::string& path) {
  auto pager = Pager::open(fs, path);
  EXPECT_TRUE(pager.ok()) << pager.error().message();
  return std::move(pager).value();
}

TEST(PagerTest, NewEmptyFileOpensWithNoPagesAndLeavesTheLockFile) {
  testing::TempDir dir;
  const std::string path = dir.file("notes.qv");
  {
    Pager pager = must_open(FileSystem::posix(), path);
    EXPECT_EQ(pager.path(), path);
    EXPECT_EQ(*pager.page_count(), 0u);
    EXPECT_EQ(*pager.file_length(), 0u);
  }
  // After the Pager is destroyed the lock file still exists and is empty.
  EXPECT_EQ(testing::file_size(path + ".lock"), 0u);  // stays on disk, empty
}

TEST(PagerTest, PagesRoundTripAndCountWholePages) {
  testing::TempDir dir;
  Pager pager = must_open(FileSystem::posix(), dir.file("db.qv"));
  Page page = data_page(1, 0xab);
  page.write_seq = 77;
  page.flags = 3;
  ASSERT_TRUE(pager.write_page(data_page(0, 1)).ok());
  ASSERT_TRUE(pager.write_page(page).ok());
  ASSERT_TRUE(pager.sync().ok());
  EXPECT_EQ(*pager.page_count(), 2u);
  // Two pages at 8192 bytes each give 16384.
  EXPECT_EQ(*pager.file_length(), 16384u);
  const auto read = pager.read_page(1);
  ASSERT_TRUE(read.ok()) << read.error().message();
  EXPECT_EQ(read->body, page.body);
  EXPECT_EQ(read->write_seq, 77u);
  EXPECT_EQ(read->flags, 3);
}

TEST(PagerTest, WritingPastTheEndLeavesZeroPagesThatDoNotDecode) {
  testing::TempDir dir;
  Pager pager = must_open(FileSystem::posix(), dir.file("db.qv"));
  ASSERT_TRUE(pager.write_page(data_page(5, 9)).ok());
  // Page 5 starts at 5 * 8192 = 40960 and ends at 49152, six pages.
  EXPECT_EQ(*pager.file_length(), 49152u);
  for (uint64_t id = 0; id < 5; ++id) {
    const auto read = pager.read_page(id);
    ASSERT_FALSE(read.ok());
    // Gap pages read back as zeros, and decode stops at the magic, its first check after length.
    EXPECT_EQ(read.error().message(), "invalid magic bytes: got [0, 0, 0, 0]");
  }
  EXPECT_TRUE(pager.read_page(5).ok());
}

TEST(PagerTest, ReadingAtOrBeyondTheEndFails) {
  testing::TempDir dir;
  Pager pager = must_open(FileSystem::posix(), dir.file("db.qv"));
  ASSERT_TRUE(pager.write_page(data_page(0, 1)).ok());
  // With one page the file is 8192 bytes, so id 1 starts exactly at the end and id 1000 lies far
  // beyond it.
  for (uint64_t id : {uint64_t{1}, uint64_t{1000}}) {
    const auto read = pager.read_page(id);
    ASSERT_FALSE(read.ok());
    EXPECT_EQ(read.error().message(), "I/O error: failed to fill whole buffer");
    EXPECT_EQ(read.error().io_error().category, IoCategory::UnexpectedEof);
  }
}

TEST(PagerTest, PageIdBoundIs2To51) {
  testing::TempDir dir;
  Pager pager = must_open(FileSystem::posix(), dir.file("db.qv"));
  // The bound is checked before any I/O, so the file stays at length 0.
  const auto read = pager.read_page(kMaxPageId);
  ASSERT_FALSE(read.ok());
  EXPECT_EQ(read.error().message(), "I/O error: page offset overflow");
  EXPECT_EQ(read.error().io_error().category, IoCategory::InvalidInput);
  const auto write = pager.write_page(data_page(kMaxPageId, 0));
  ASSERT_FALSE(write.ok());
  EXPECT_EQ(write.error().message(), "I/O error: page offset overflow");
  EXPECT_EQ(*pager.file_length(), 0u);

  // 2^51 - 1 passes the bound (offset 2^64 - 8192); the file system itself
  // then refuses an offset that large.
  for (const CoreError& error : {pager.read_page(kMaxPageId - 1).error(),
                                 pager.write_page(data_page(kMaxPageId - 1, 0)).error()}) {
    // The Os category shows the refusal came from the file system, not from page_offset.
    EXPECT_EQ(error.kind(), ErrorKind::Io);
    EXPECT_EQ(error.io_error().category, IoCategory::Os) << error.message();
  }
}

TEST(PagerTest, FileSizeNotAMultipleOfThePageSizeIsReportedByTheLengthCheck) {
  for (const size_t size : {size_t{8191}, size_t{8193}}) {
    SCOPED_TRACE(size);
    FaultFileSystem fs;
    // Open does not check the length, so a file with a partial page opens.
    fs.set_contents("db.qv", Bytes(size, 0));
    auto pager = Pager::open(fs, "db.qv");
    ASSERT_TRUE(pager.ok());
    const auto checked = pager->check_length();
    ASSERT_FALSE(checked.ok());
    EXPECT_EQ(checked.error().message(), "I/O error: file db.qv size " + std::to_string(size) +
                                             " is not a multiple of page size 8192");
    EXPECT_EQ(checked.error().io_error().category, IoCategory::InvalidData);
    // Writing page 1 covers bytes 8192..16383, so both the 8191- and 8193-byte files become 16384
    // bytes.
    ASSERT_TRUE(pager->write_page(Page::make(1, PageType::Data)).ok());
    EXPECT_TRUE(pager->check_length().ok());  // the half page written whole again
  }
}

TEST(PagerTest, OpenFailuresCarryTheirTextAndCloseWhatWasOpened) {
  FaultFileSystem fs;
  // Only one open of db.qv fails, so the next open succeeds.
  fs.fail_next(FaultOp::Open, "db.qv", 1, EACCES);
  auto failed = Pager::open(fs, "db.qv");
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error().message(),
            "I/O error: failed to open main file db.qv: Permission denied (os error 13)");
  EXPECT_EQ(failed.error().io_error().category, IoCategory::Os);
  EXPECT_EQ(failed.error().io_error().os_code, EACCES);

  auto opened = Pager::open(fs, "db.qv");
  ASSERT_TRUE(opened.ok());
  fs.fail_next(FaultOp::Length, "db.qv", 1, EIO);
  // check_length passes the length error through without adding context.
  EXPECT_EQ(opened->check_length().error().message(), "I/O error: Input/output error (os error 5)");
}

TEST(PagerTest, SecondOpenInTheSameProcessFailsUntilTheFirstCloses) {
  testing::TempDir dir;
  const std::string path = dir.file("db.qv");
  {
    Pager first = must_open(FileSystem::posix(), path);
    const auto second = Pager::open(FileSystem::posix(), path);
    ASSERT_FALSE(second.ok());
    // The page file opens fine here, and only the exclusive lock file refuses the second opener.
    EXPECT_EQ(second.error().message(),
              "I/O error: failed to lock " + path +
                  ".lock: Resource temporarily unavailable (os error 11)");
    EXPECT_EQ(second.error().io_error().os_code, EWOULDBLOCK);
  }
  // Destroying the first Pager released the lock.
  EXPECT_TRUE(Pager::open(FileSystem::posix(), path).ok());
}

TEST(PagerTest, LockFailureClosesThePageFile) {
  FaultFileSystem fs;
  Pager first = must_open(fs, "db.qv");
  EXPECT_FALSE(Pager::open(fs, "db.qv").ok());
  // The second open's page file was closed when its lock failed, so only one handle remains.
  EXPECT_EQ(fs.open_handles("db.qv"), 1);  // only the first Pager's
}

// Runs Pager::open in a child process: 0 when it opened, 1 when it failed
// with the lock text, 2 otherwise.
int open_in_child(const std::string& path) {
  // The child opens on its own, so the lock must exclude another process and not just another
  // handle in this one.
  const pid_t child = ::fork();
  if (child == 0) {
    const auto pager = Pager::open(FileSystem::posix(), path);
    const bool locked =
        !pager.ok() && pager.error().message().find("failed to lock ") != std::string::npos;
    ::_exit(pager.ok() ? 0 : locked ? 1 : 2);
  }
  int status = 0;
  ::waitpid(child, &status, 0);
  // The result is -1 when the child did not exit normally, which no expected outcome uses.
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

TEST(PagerTest, AnotherProcessIsLockedOutUntilTheFirstCloses) {
  testing::TempDir dir;
  const std::string path = dir.file("db.qv");
  {
    Pager first = must_open(FileSystem::posix(), path);
    // 1 means the child failed with the lock text while the parent held the lock.
    EXPECT_EQ(open_in_child(path), 1);
  }
  EXPECT_EQ(open_in_child(path), 0);
}

TEST(PagerTest, ShortTransfersAreContinuedAndAZeroWriteFails) {
  FaultFileSystem fs;
  Pager pager = must_open(fs, "db.qv");
  // Each transfer is capped at 1000 bytes, so a page needs nine calls; a write and read that both
  // succeed show the loop continues short transfers.
  fs.set_max_io_bytes(1000);
  ASSERT_TRUE(pager.write_page(data_page(2, 7)).ok());
  const auto read = pager.read_page(2);
  ASSERT_TRUE(read.ok()) << read.error().message();
  EXPECT_EQ(read->body, Bytes(BODY_SIZE, 7));
  fs.set_max_io_bytes(0);

  // The next write transfers nothing, which must fail as WriteZero instead of retrying forever.
  fs.write_zero_next("db.qv");
  const auto zero = pager.write_page(data_page(3, 7));
  ASSERT_FALSE(zero.ok());
  EXPECT_EQ(zero.error().message(), "I/O error: failed to write whole buffer");
  EXPECT_EQ(zero.error().io_error().category, IoCategory::WriteZero);

  // The injected ENOSPC reaches the caller as its os_code.
  fs.fail_next(FaultOp::Write, "db.qv", 1, ENOSPC);
  const auto failed = pager.write_page(data_page(3, 7));
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error().io_error().os_code, ENOSPC);
}

TEST(PagerTest, ADamagedPageIsReportedAndLeftAsItIs) {
  FaultFileSystem fs;
  Pager pager = must_open(fs, "db.qv");
  ASSERT_TRUE(pager.write_page(data_page(0, 1)).ok());
  Bytes image = fs.contents("db.qv");
  // Byte 4000 is in the body, inside CRC coverage.
  image[4000] ^= 1;
  fs.set_contents("db.qv", image);
  const auto read = pager.read_page(0);
  ASSERT_FALSE(read.ok());
  EXPECT_EQ(read.error().kind(), ErrorKind::ChecksumMismatch);
  // Reading a damaged page does not rewrite it, so the file is byte-for-byte as damaged.
  EXPECT_EQ(fs.contents("db.qv"), image);
}

}  // namespace
}  // namespace qv
