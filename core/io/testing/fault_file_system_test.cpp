/*
 * Exercises FaultFileSystem, an in-memory file system double that counts calls, injects failures,
 * caps transfer sizes and simulates crashes. Each test builds its own instance and opens files
 * through it. It then checks both what the File and FileSystem calls return and what the double
 * itself reports: stored contents, names, live handle counts, call counts and mutation counts.
 * Fault switches are armed before the calls they target and act on the matching calls that follow.
 * A crash ends the session: handles opened before it fail afterwards, and only synced state, or
 * what a CrashPlan chooses to keep, remains.
 */
#include "core/io/testing/fault_file_system.h"

#include <gtest/gtest.h>

namespace qv::testing {
namespace {

// Uses EXPECT_TRUE rather than ASSERT_TRUE because gtest's ASSERT_* macros return from the
// enclosing function and so need a void return type.
std::unique_ptr<File> must_open(FileSystem& fs, const std::string& path) {
  auto file = fs.open(path);
  EXPECT_TRUE(file.ok());
  return std::move(file).value();
}

// write_all_at keeps calling until the whole text is written, so this helper still works while
// set_max_io_bytes caps each call. A failed ASSERT here returns only from the helper, not from the
// calling test.
void must_write(File& file, uint64_t offset, std::string_view text) {
  ASSERT_TRUE(write_all_at(file, offset, as_bytes(text)).ok());
}

TEST(FaultFileSystemTest, OpensOfOnePathShareTheContent) {
  FaultFileSystem fs;
  EXPECT_FALSE(fs.exists("a"));
  auto first = must_open(fs, "a");
  EXPECT_TRUE(fs.exists("a"));
  // Writing at offset 2 of an empty file extends it to 4 bytes. The second open sees that length,
  // so every open of one path shares one buffer.
  must_write(*first, 2, "xy");
  auto second = must_open(fs, "a");
  EXPECT_EQ(*second->length(), 4u);
  EXPECT_EQ(fs.contents("a"), (Bytes{0, 0, 'x', 'y'}));  // the skipped range reads as zeros
  // open_handles counts the live File objects for the path, and destroying first drops the count
  // by one.
  EXPECT_EQ(fs.open_handles("a"), 2);
  first.reset();
  EXPECT_EQ(fs.open_handles("a"), 1);
  // Truncating through the second handle changes the shared content, leaving only the first, zero,
  // byte.
  ASSERT_TRUE(second->set_length(1).ok());
  EXPECT_EQ(fs.contents("a"), Bytes{0});
}

TEST(FaultFileSystemTest, ExclusiveOpensConflictUntilTheHolderCloses) {
  FaultFileSystem fs;
  // The lock lasts as long as the returned handle lives.
  auto holder = fs.open_exclusive("db.lock");
  ASSERT_TRUE(holder.ok());
  const auto second = fs.open_exclusive("db.lock");
  ASSERT_FALSE(second.ok());
  // While the lock is held, a second exclusive open fails with EWOULDBLOCK, as a non-blocking lock
  // attempt does.
  EXPECT_EQ(second.error().io_error().os_code, EWOULDBLOCK);
  EXPECT_TRUE(fs.open("db.lock").ok());  // a plain open takes no lock
  // holder-> reaches the wrapped handle pointer, so reset() destroys the handle, which releases
  // the lock.
  holder->reset();
  EXPECT_TRUE(fs.open_exclusive("db.lock").ok());
}

TEST(FaultFileSystemTest, FailNextMatchesOpSuffixAndCount) {
  FaultFileSystem fs;
  auto log = must_open(fs, "x.qv-wal");
  auto pages = must_open(fs, "x.qv");
  // Arms two Sync failures, with ENOSPC, for paths ending in "-wal". The path "x.qv" has no such
  // ending and is not affected.
  fs.fail_next(FaultOp::Sync, "-wal", 2, ENOSPC);
  EXPECT_TRUE(pages->sync().ok());
  const auto failed = log->sync();
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error().message(), "I/O error: No space left on device (os error 28)");
  EXPECT_FALSE(log->sync().ok());
  // The third sync passes because the count of two is used up.
  EXPECT_TRUE(log->sync().ok());
  // calls counts every matching call, failed or not: three syncs of the log, plus one of pages,
  // give the unfiltered total of four.
  EXPECT_EQ(fs.calls(FaultOp::Sync, "-wal"), 3);
  EXPECT_EQ(fs.calls(FaultOp::Sync), 4);

  // With only an op given, the next call of that op fails once, on any path.
  fs.fail_next(FaultOp::Open);
  EXPECT_FALSE(fs.open("y").ok());
  // A failed open leaves no file behind.
  EXPECT_FALSE(fs.exists("y"));
  fs.fail_next(FaultOp::Write);
  EXPECT_FALSE(pages->write_at(0, as_bytes("a")).ok());
  fs.fail_next(FaultOp::Read);
  Bytes buffer(1);
  EXPECT_FALSE(pages->read_at(0, buffer).ok());
  fs.fail_next(FaultOp::Length);
  EXPECT_FALSE(pages->length().ok());
  fs.fail_next(FaultOp::SetLength);
  EXPECT_FALSE(pages->set_length(0).ok());
  fs.fail_next(FaultOp::OpenExclusive);
  EXPECT_FALSE(fs.open_exclusive("z").ok());

  // fail_after lets two matching writes pass, fails the third, and then lets later writes pass
  // again, as the four writes to pages below show.
  fs.fail_after(FaultOp::Write, 2, "x.qv");
  EXPECT_TRUE(log->write_at(0, as_bytes("a")).ok());  // other paths do not count
  EXPECT_TRUE(pages->write_at(0, as_bytes("a")).ok());
  EXPECT_TRUE(pages->write_at(0, as_bytes("a")).ok());
  EXPECT_FALSE(pages->write_at(0, as_bytes("a")).ok());
  EXPECT_TRUE(pages->write_at(0, as_bytes("a")).ok());
}

TEST(FaultFileSystemTest, ShortAndZeroTransfers) {
  FaultFileSystem fs;
  auto file = must_open(fs, "a");
  // Caps each read and write at 3 bytes, so a single 8-byte write_at returns 3.
  fs.set_max_io_bytes(3);
  EXPECT_EQ(*file->write_at(0, as_bytes("abcdefgh")), 3u);
  must_write(*file, 3, "defgh");
  Bytes buffer(8);
  // read_at is capped too, and read_exact_at keeps reading until all 8 bytes are filled.
  EXPECT_EQ(*file->read_at(0, buffer), 3u);
  ASSERT_TRUE(read_exact_at(*file, 0, buffer).ok());
  EXPECT_EQ(as_text(buffer), "abcdefgh");
  // 0 lifts the cap. The later write_all_at calls depend on that, since a zero-byte transfer would
  // fail them.
  fs.set_max_io_bytes(0);

  // The next write transfers 0 bytes, and write_all_at reports that as a WriteZero error rather
  // than retrying.
  fs.write_zero_next();
  const auto zero = write_all_at(*file, 0, as_bytes("z"));
  ASSERT_FALSE(zero.ok());
  EXPECT_EQ(zero.error().message(), "I/O error: failed to write whole buffer");
  EXPECT_EQ(zero.error().io_error().category, IoCategory::WriteZero);
  EXPECT_TRUE(write_all_at(*file, 0, as_bytes("z")).ok());  // only once
}

TEST(FaultFileSystemTest, CrashKeepsOnlySyncedBytesAndKillsOldHandles) {
  FaultFileSystem fs;
  auto synced = must_open(fs, "synced");
  must_write(*synced, 0, "kept");
  ASSERT_TRUE(synced->sync().ok());
  // These bytes are written after the sync, so a crash drops them.
  must_write(*synced, 4, "-lost");
  auto never = must_open(fs, "never");
  must_write(*never, 0, "lost");
  auto lock = fs.open_exclusive("l");
  ASSERT_TRUE(lock.ok());

  // A crash without a plan keeps each file's last synced bytes: "kept" for synced, and nothing for
  // never, whose name still exists.
  fs.crash();
  EXPECT_EQ(as_text(fs.contents("synced")), "kept");
  EXPECT_TRUE(fs.exists("never"));
  EXPECT_TRUE(fs.contents("never").empty());
  EXPECT_EQ(fs.open_handles("synced"), 0);
  const auto dead = synced->length();
  ASSERT_FALSE(dead.ok());
  // Handles opened before the crash fail with EBADF, as a closed descriptor does.
  EXPECT_EQ(dead.error().io_error().os_code, EBADF);

  // The lock died with the process; the old handle's close must not release
  // the lock of the next holder.
  auto next = fs.open_exclusive("l");
  ASSERT_TRUE(next.ok());
  // Destroying the stale handle leaves next's lock in place, so another exclusive open still
  // fails.
  lock->reset();
  EXPECT_FALSE(fs.open_exclusive("l").ok());
}

TEST(FaultFileSystemTest, SetContentsCountsAsSynced) {
  FaultFileSystem fs;
  // set_contents stores the bytes as if they were already synced, so a crash keeps them.
  fs.set_contents("a", as_bytes("disk"));
  fs.crash();
  EXPECT_EQ(as_text(fs.contents("a")), "disk");
}

TEST(FaultFileSystemTest, PowerLossKeepsLosesOrGarblesEachUnsyncedSector) {
  FaultFileSystem fs;
  auto file = must_open(fs, "log");
  const Bytes synced(700, 's');
  ASSERT_TRUE(write_all_at(*file, 0, synced).ok());
  ASSERT_TRUE(file->sync().ok());
  const Bytes written(1200, 'w');  // bytes 600..1799: the ends of sectors 1 and 3, all of 2
  ASSERT_TRUE(write_all_at(*file, 600, written).ok());
  auto other = must_open(fs, "other");
  must_write(*other, 0, "zz");

  std::vector<std::pair<int, uint64_t>> asked;
  CrashPlan plan;
  plan.seed = 1;
  // The callback is called once for each 512-byte sector that an unsynced write touches, and is
  // given the sector's start offset. Write indexes follow the order in which the writes were made,
  // across all files.
  plan.sectors = [&](const UnsyncedWrite& write, uint64_t sector) {
    asked.emplace_back(write.index, sector);
    if (write.path == "other") return SectorFate::Lost;
    EXPECT_EQ(write.offset, 600u);
    EXPECT_EQ(write.size, 1200u);
    // The sector at 512 is lost, the one at 1024 kept and the one at 1536 garbled.
    return sector == 512    ? SectorFate::Lost
           : sector == 1024 ? SectorFate::Kept
                            : SectorFate::Garbage;
  };
  fs.crash(plan);
  // Write 0 spans bytes 600..1799 and so touches the sectors at 512, 1024 and 1536. Write 1, "zz",
  // touches only the sector at 0.
  EXPECT_EQ(asked, (std::vector<std::pair<int, uint64_t>>{{0, 512}, {0, 1024}, {0, 1536}, {1, 0}}));
  const Bytes image = fs.contents("log");
  // The file keeps the length 600 + 1200 = 1800, even though part of the write was lost.
  ASSERT_EQ(image.size(), 1800u);
  // Bytes 600..699 were in the lost sector, so the synced 's' bytes stay there.
  EXPECT_EQ(Bytes(image.begin(), image.begin() + 700), synced);  // lost: the old bytes stay
  EXPECT_EQ(Bytes(image.begin() + 1024, image.begin() + 1536), Bytes(512, 'w'));  // kept
  // The last sector runs from 1536 to 1799, which is 264 bytes.
  EXPECT_NE(Bytes(image.begin() + 1536, image.end()), Bytes(264, 'w'));           // garbled
  EXPECT_TRUE(fs.contents("other").empty());  // wholly lost: the length stays
  EXPECT_FALSE(file->length().ok());          // the old handles died with the crash
}

TEST(FaultFileSystemTest, UnsyncedSetLengthIsKeptOnlyWhenThePlanSaysSo) {
  // Runs once with the plan refusing the unsynced truncation and once with it kept.
  for (const bool keep : {false, true}) {
    FaultFileSystem fs;
    auto file = must_open(fs, "log");
    must_write(*file, 0, "abcdef");
    ASSERT_TRUE(file->sync().ok());
    ASSERT_TRUE(file->set_length(2).ok());
    CrashPlan plan;
    // When keep_set_length refuses, the crash restores the synced length 6 instead of the
    // truncated length 2.
    plan.keep_set_length = [&](const std::string&, int) { return keep; };
    fs.crash(plan);
    EXPECT_EQ(fs.contents("log").size(), keep ? 2u : 6u);
  }
}

TEST(FaultFileSystemTest, FreezeFailsEverythingAfterTheChosenChangeUntilTheCrash) {
  FaultFileSystem fs;
  auto file = must_open(fs, "log");
  const uint64_t before = fs.mutations();
  // Lets two more mutations through, then fails the calls that follow until crash().
  fs.freeze_after(2);
  must_write(*file, 0, "ab");
  // The directory sync counts as a mutation here. It is the second one, so it still passes.
  ASSERT_TRUE(fs.sync_directory(".").ok());
  EXPECT_EQ(fs.mutations(), before + 2);
  // Once frozen, sync reports EIO, and length and open fail too.
  EXPECT_EQ(file->sync().error().io_error().os_code, EIO);
  EXPECT_FALSE(file->length().ok());
  EXPECT_FALSE(fs.open("log").ok());
  fs.crash();
  // After the crash the freeze is lifted and opens work again.
  auto reopened = must_open(fs, "log");
  EXPECT_TRUE(reopened->length().ok());
  EXPECT_EQ(fs.calls(FaultOp::SyncDirectory), 1);
}

// Gives 0 for success, or else the error's os_code, so that each call can be compared as one int.
int os_code(const Result<void>& result) {
  return result.ok() ? 0 : result.error().io_error().os_code;
}

TEST(FaultFileSystemTest, NamesHoldAtOnceAndTakeTheirFileAsLastSynced) {
  FaultFileSystem fs;
  fs.set_contents("d/key", as_bytes("old"));
  // create_new refuses an existing name with EEXIST.
  EXPECT_EQ(fs.create_new("d/key").error().io_error().os_code, EEXIST);
  auto temp = fs.create_new("d/temp");
  ASSERT_TRUE(temp.ok());
  must_write(**temp, 0, "new");
  ASSERT_TRUE((*temp)->sync().ok());
  must_write(**temp, 3, "!");  // never synced

  // The rename replaces the target at once. The file keeps its unsynced "!" until a crash.
  ASSERT_TRUE(fs.rename("d/temp", "d/key").ok());
  EXPECT_EQ(fs.paths(), (std::vector<std::string>{"d/key"}));
  EXPECT_EQ(as_text(fs.contents("d/key")), "new!");
  // link gives the same file a second name. Linking onto a name that already exists fails with
  // EEXIST.
  ASSERT_TRUE(fs.link("d/key", "d/second").ok());
  EXPECT_EQ(os_code(fs.link("d/key", "d/second")), EEXIST);
  // After the crash both names hold the file's last synced bytes, "new", and the unsynced "!" is
  // dropped.
  fs.crash();
  EXPECT_EQ(as_text(fs.contents("d/key")), "new");
  EXPECT_EQ(as_text(fs.contents("d/second")), "new");

  ASSERT_TRUE(fs.remove("d/second").ok());
  // Removing a missing name, or renaming from one, reports ENOENT.
  EXPECT_EQ(os_code(fs.remove("d/second")), ENOENT);
  EXPECT_EQ(os_code(fs.rename("d/second", "d/key")), ENOENT);
  EXPECT_FALSE(fs.file_exists("d/second"));
  // An unsynced truncation is undone by a crash, as an unsynced set_length is.
  ASSERT_TRUE(fs.create_or_truncate("d/key").ok());
  EXPECT_TRUE(fs.contents("d/key").empty());
  fs.crash();
  EXPECT_EQ(as_text(fs.contents("d/key")), "new");
}

TEST(FaultFileSystemTest, TheStoresCallsAreCountedFailableAndReadOnlyWhereSaid) {
  FaultFileSystem fs;
  fs.set_contents("d/key", as_bytes("abc"));
  // open_for_reading does not create files, so a missing path gives ENOENT.
  EXPECT_EQ(fs.open_for_reading("d/none").error().io_error().os_code, ENOENT);
  auto reader = fs.open_for_reading("d/key");
  ASSERT_TRUE(reader.ok());
  // Writes and set_length through a read-only handle fail with EBADF.
  EXPECT_EQ((*reader)->write_at(0, as_bytes("x")).error().io_error().os_code, EBADF);
  EXPECT_EQ((*reader)->set_length(0).error().io_error().os_code, EBADF);

  const uint64_t before = fs.mutations();
  fs.fail_next(FaultOp::Rename, "key");
  // The filter is matched against the new name only. This rename's old name ends in "key", yet it
  // passes. The next rename, whose new name ends in "key", fails with the default code EIO.
  EXPECT_EQ(os_code(fs.rename("d/key", "d/other")), 0) << "matched by the new name";
  EXPECT_EQ(os_code(fs.rename("d/other", "d/key")), EIO);
  fs.fail_next(FaultOp::Link);
  EXPECT_EQ(os_code(fs.link("d/other", "d/key")), EIO);
  // An empty suffix matches any path, and the count 1 and EACCES replace the defaults.
  fs.fail_next(FaultOp::Remove, "", 1, EACCES);
  EXPECT_EQ(os_code(fs.remove("d/other")), EACCES);
  fs.fail_next(FaultOp::CreateNew);
  EXPECT_FALSE(fs.create_new("d/new").ok());
  fs.fail_next(FaultOp::CreateOrTruncate);
  EXPECT_FALSE(fs.create_or_truncate("d/other").ok());
  fs.fail_next(FaultOp::OpenForReading);
  EXPECT_FALSE(fs.open_for_reading("d/other").ok());
  fs.fail_next(FaultOp::FileExists);
  // An armed FileExists fault makes file_exists report false once. The next call finds the file.
  EXPECT_FALSE(fs.file_exists("d/other"));
  EXPECT_TRUE(fs.file_exists("d/other"));
  EXPECT_EQ(fs.paths(), (std::vector<std::string>{"d/other"}));
  EXPECT_EQ(as_text(fs.contents("d/other")), "abc");
  // Both renames are counted, but only the second matches the "key" filter, which is checked
  // against the new name.
  EXPECT_EQ(fs.calls(FaultOp::Rename), 2);
  EXPECT_EQ(fs.calls(FaultOp::Rename, "key"), 1);
  EXPECT_EQ(fs.calls(FaultOp::FileExists), 2);
  EXPECT_EQ(fs.mutations(), before + 1);  // the one rename that passed
}

}  // namespace
}  // namespace qv::testing
