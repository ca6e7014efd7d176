/*
 * Tests parent_directory and the read_exact_at and write_all_at loops. The loops run over a
 * FaultFileSystem, so short transfers, zero-byte writes and injected errno failures can be forced
 * call by call. Each ExactIoTest seeds one in-memory file as synced content and caps the bytes per
 * call. It then checks the result and how many Read or Write calls the loop issued.
 */
#include "core/io/file.h"

#include <gtest/gtest.h>

#include "core/io/testing/fault_file_system.h"

namespace qv {
namespace {

using testing::FaultFileSystem;
using testing::FaultOp;

// Byte i holds i + 1, wrapping after 255, so no early byte is zero and a misplaced slice shows:
// counting_bytes(3) is {1, 2, 3}.
Bytes counting_bytes(size_t count) {
  Bytes bytes(count);
  for (size_t i = 0; i < count; ++i) bytes[i] = static_cast<uint8_t>(i + 1);
  return bytes;
}

// A trailing slash counts as the last slash, so "data/" gives "data". A path with no slash,
// including the empty one, gives ".".
TEST(ParentDirectoryTest, IsThePathUpToItsLastSlash) {
  const struct {
    const char* path;
    const char* parent;
  } cases[] = {
      {"notes.qv", "."},         {"", "."},
      {"/notes.qv", "/"},        {"/home/me/notes.qv", "/home/me"},
      {"data/notes.qv", "data"}, {"data/", "data"},
  };
  for (const auto& c : cases) EXPECT_EQ(parent_directory(c.path), c.parent) << c.path;
}

class ExactIoTest : public ::testing::Test {
 protected:
  // EXPECT rather than ASSERT, because ASSERT cannot be used in a helper that returns a value; the
  // check prints the open's error message.
  std::unique_ptr<File> open_with(ByteView contents) {
    fs.set_contents(kPath, contents);
    auto file = fs.open(kPath);
    EXPECT_TRUE(file.ok()) << file.error().message();
    return std::move(file).value();
  }

  static constexpr const char* kPath = "/data/file";
  FaultFileSystem fs;
};

TEST_F(ExactIoTest, ReadExactContinuesAfterShortReads) {
  const Bytes contents = counting_bytes(20);
  auto file = open_with(contents);
  // 11 bytes at most 3 per call take four reads: 3 + 3 + 3 + 2.
  fs.set_max_io_bytes(3);
  Bytes buffer(11);
  ASSERT_TRUE(read_exact_at(*file, 4, buffer).ok());
  EXPECT_EQ(buffer, Bytes(contents.begin() + 4, contents.begin() + 15));
  EXPECT_EQ(fs.calls(FaultOp::Read), 4);  // 3 + 3 + 3 + 2
}

TEST_F(ExactIoTest, ReadExactPastTheEndFailsAsAnUnexpectedEnd) {
  auto file = open_with(counting_bytes(10));
  // From offset 5 the 10-byte file holds only 5 bytes (4, then 1). The next read at offset 10
  // returns 0, so the 8-byte buffer can never fill.
  fs.set_max_io_bytes(4);
  Bytes buffer(8);
  const Result<void> read = read_exact_at(*file, 5, buffer);
  ASSERT_FALSE(read.ok());
  EXPECT_EQ(read.error().kind(), ErrorKind::Io);
  EXPECT_EQ(read.error().io_error().category, IoCategory::UnexpectedEof);
  EXPECT_EQ(read.error().message(), "I/O error: failed to fill whole buffer");

  // Starting past the end is the same fault; an empty buffer reads nothing.
  EXPECT_EQ(read_exact_at(*file, 50, buffer).error().message(),
            "I/O error: failed to fill whole buffer");
  // An empty buffer succeeds even far past the end and issues no Read call, which the unchanged
  // count shows.
  const int reads = fs.calls(FaultOp::Read);
  EXPECT_TRUE(read_exact_at(*file, 50, {}).ok());
  EXPECT_EQ(fs.calls(FaultOp::Read), reads);
}

TEST_F(ExactIoTest, WriteAllContinuesAfterShortWrites) {
  // Writing 10 bytes at offset 6 into a 2-byte file gives 16 bytes; bytes 2 to 5 are the
  // zero-filled gap.
  auto file = open_with(Bytes(2, 0xEE));
  fs.set_max_io_bytes(4);
  const Bytes data = counting_bytes(10);
  ASSERT_TRUE(write_all_at(*file, 6, data).ok());
  EXPECT_EQ(fs.calls(FaultOp::Write), 3);  // 4 + 4 + 2
  // The gap between the old end and the write reads as zeros.
  const Bytes contents = fs.contents(kPath);
  ASSERT_EQ(contents.size(), 16u);
  EXPECT_EQ(Bytes(contents.begin(), contents.begin() + 6), (Bytes{0xEE, 0xEE, 0, 0, 0, 0}));
  EXPECT_EQ(Bytes(contents.begin() + 6, contents.end()), data);
}

TEST_F(ExactIoTest, WriteAllFailsWhenAWriteWritesNothing) {
  auto file = open_with({});
  fs.set_max_io_bytes(4);
  // The first write reports 0 bytes, so the loop stops after that one call with WriteZero instead
  // of calling again.
  fs.write_zero_next();
  const Result<void> wrote = write_all_at(*file, 0, counting_bytes(10));
  ASSERT_FALSE(wrote.ok());
  EXPECT_EQ(wrote.error().io_error().category, IoCategory::WriteZero);
  EXPECT_EQ(wrote.error().message(), "I/O error: failed to write whole buffer");
  EXPECT_EQ(fs.calls(FaultOp::Write), 1);
}

TEST_F(ExactIoTest, AFailedCallEndsTheLoopWithItsOwnError) {
  auto file = open_with(counting_bytes(10));
  fs.set_max_io_bytes(4);
  // One 4-byte read succeeds and the second fails with EIO. The loop returns that errno error
  // unchanged, not an end-of-file error.
  fs.fail_after(FaultOp::Read, 1, "", EIO);
  Bytes buffer(10);
  const Result<void> read = read_exact_at(*file, 0, buffer);
  ASSERT_FALSE(read.ok());
  EXPECT_EQ(read.error(), CoreError::io(IoError::from_errno(EIO)));
  EXPECT_EQ(fs.calls(FaultOp::Read), 2);

  // Write calls are counted apart from reads, so this also expects 2.
  fs.fail_after(FaultOp::Write, 1, "", ENOSPC);
  const Result<void> wrote = write_all_at(*file, 0, counting_bytes(10));
  ASSERT_FALSE(wrote.ok());
  EXPECT_EQ(wrote.error(), CoreError::io(IoError::from_errno(ENOSPC)));
  EXPECT_EQ(fs.calls(FaultOp::Write), 2);
}

}  // namespace
}  // namespace qv
