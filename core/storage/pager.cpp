/*
 * Maps page n to byte n * 8192 of one File and moves whole page images through it. open takes the
 * page file first, then the exclusive lock file, and prefixes any I/O error with what was being
 * opened. Reads fetch the raw image and decode it in its own buffer. Writes encode the page and
 * write it at its own id's offset. page_count and check_length both derive from the file length.
 */
#include "core/storage/pager.h"

#include <algorithm>

namespace qv {
namespace {

// Puts `context` in front of an I/O error's text, keeping its category and code.
CoreError with_context(const CoreError& error, const std::string& context) {
  // Only Io errors carry text to prefix, so any other kind is returned unchanged.
  if (error.kind() != ErrorKind::Io) return error;
  return CoreError::io(error.io_error().wrapped(context + ": " + error.io_error().text));
}

Result<uint64_t> page_offset(uint64_t page_id) {
  // 2^51 * 8192 = 2^64, so every id below the bound gives an offset of at most 2^64 - 8192 without
  // overflow.
  if (page_id >= kMaxPageId) {
    return CoreError::io(IoError::engine(IoCategory::InvalidInput, "page offset overflow"));
  }
  return page_id * PAGE_SIZE;
}

}  // namespace

std::string page_lock_path(const std::string& page_file_path) { return page_file_path + ".lock"; }

Pager::Pager(std::string path, std::unique_ptr<File> file, std::unique_ptr<File> lock_file)
    : path_(std::move(path)), lock_file_(std::move(lock_file)), file_(std::move(file)) {}

Result<Pager> Pager::open(FileSystem& fs, const std::string& path) {
  // The files are held by unique_ptrs from here on, so every early return
  // below closes whatever was opened before it.
  auto file = fs.open(path);
  // The page file is opened before the lock, so a lock failure returns with the page file closed
  // by its unique_ptr.
  if (!file.ok()) return with_context(file.error(), "failed to open main file " + path);

  const std::string lock_path = page_lock_path(path);
  auto lock_file = fs.open_exclusive(lock_path);
  if (!lock_file.ok()) return with_context(lock_file.error(), "failed to lock " + lock_path);

  return Pager(path, std::move(file).value(), std::move(lock_file).value());
}

Result<void> Pager::check_length() {
  QV_ASSIGN_OR_RETURN(const uint64_t length, file_->length());
  // A length of 8191 or 8193 fails, while 0 or 16384 passes.
  if (length % PAGE_SIZE != 0) {
    return CoreError::io(IoError::engine(IoCategory::InvalidData,
                                         "file " + path_ + " size " + std::to_string(length) +
                                             " is not a multiple of page size " +
                                             std::to_string(PAGE_SIZE)));
  }
  return success();
}

Result<Page> Pager::read_page(uint64_t page_id) {
  QV_ASSIGN_OR_RETURN(Bytes image, read_image(page_id));
  // Moving the image lets decode keep this buffer as the body instead of copying 8064 bytes.
  return Page::decode(std::move(image));
}

Result<Bytes> Pager::read_image(uint64_t page_id) {
  QV_ASSIGN_OR_RETURN(const uint64_t offset, page_offset(page_id));
  Bytes image(PAGE_SIZE);
  // The tests show that a read past the end fails as UnexpectedEof instead of returning a short
  // image.
  QV_TRY(read_exact_at(*file_, offset, image));
  return image;
}

Result<void> Pager::write_page(const Page& page) {
  QV_ASSIGN_OR_RETURN(const uint64_t offset, page_offset(page.page_id));
  // The offset comes from the page's own header id, and a write past the end extends the file with
  // zero-filled pages before it.
  return write_all_at(*file_, offset, page.encode());
}

Result<uint64_t> Pager::file_length() { return file_->length(); }

Result<uint64_t> Pager::next_written_page(uint64_t page_id) {
  QV_ASSIGN_OR_RETURN(const uint64_t offset, page_offset(page_id));
  QV_ASSIGN_OR_RETURN(const uint64_t data, file_->next_data(offset));
  // Division rounds the data offset down to the page holding it, and max keeps the answer from
  // falling below page_id. For example, page_id 3 with data at byte 40960 gives 5.
  return std::max(page_id, data / PAGE_SIZE);
}

Result<uint64_t> Pager::page_count() {
  QV_ASSIGN_OR_RETURN(const uint64_t length, file_->length());
  // Integer division drops a partial last page, so 8193 bytes gives 1.
  return length / PAGE_SIZE;
}

Result<void> Pager::sync() { return file_->sync(); }

}  // namespace qv
