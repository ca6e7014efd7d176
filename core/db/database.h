// Database: the handle of one open database.
//
// A Database owns its page file and the page file's lock file (pager), the
// write-ahead log and its lock file (wal), the master key, the meta record,
// the cache of sealed records committed since the last checkpoint, and the
// in-memory term index. Destroying it closes the four files in that order,
// wipes the master key and does not checkpoint: whatever is committed in the
// log stays there for the next open to replay.
//
// One caller at a time: the engine takes no locks; the command layer's mutex
// serialises every call. Every operation reports failure as a CoreError.
//
// What the handle has to say beside its answers (a recovery replayed, a
// refused open, a term index left incomplete) goes to its diagnostic sink,
// one line at a time; by default that is standard error.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "core/db/record.h"
#include "core/db/sealed_record.h"
#include "core/db/search.h"
#include "core/db/snapshot.h"
#include "core/storage/meta.h"
#include "core/storage/transaction.h"
#include "core/util/crypto.h"
#include "core/util/result.h"

namespace qv {

// The largest record id this engine hands out or imports. Record n lives in
// page n + 1, so the page file never grows past 2^30 pages, 8 TiB: every
// file system a database may sit on holds a file that large (ext4 with 4 KiB
// blocks stops at 16 TiB, and answers "File too large" past it). An id the
// file system could not hold would commit into the log, then fail every
// checkpoint and every recovery. Far more ids than a notes program fills.
inline constexpr uint64_t kMaxRecordId = (uint64_t{1} << 30) - 2;

// What an import of `records` allocates between reading its document and
// its commit, at the worst moment (the pending batch growing at its last
// page): about 24.7 KB per record and its sealed form beside it, so from
// 24.8 KB for an empty payload to 32.7 KB for the largest. An import that
// the memory available cannot give this is refused before anything is
// written.
[[nodiscard]] uint64_t import_memory_needed(const std::vector<Record>& records);

// Takes one diagnostic line, its final line break included. Called with the
// handle's caller waiting, and also right after memory ran out: a sink should
// not fail, and what it does with the line is its own affair. Never empty.
using DiagnosticSink = std::function<void(std::string_view line)>;

// What an update did with the payload it replaced.
enum class UpdateOutcome : uint8_t {
  // Kept as the record's next version.
  PreviousVersionKept,
  // The new payload equals it: nothing to keep, the record is written again.
  PayloadUnchanged,
  // Its snapshot text would pass kMaxSnapshotText bytes, so no version holds
  // it; the record has the new payload all the same. Without this a record
  // whose payload is that long could never be changed again.
  PreviousTooLongToKeep,
};

// The default sink: writes the line to standard error as it is.
void write_diagnostic_to_stderr(std::string_view line);

class Database {
 public:
  // Opens or creates the database whose page file is `path`, under the
  // passphrase's bytes. The handle's diagnostics, those of the open
  // included, go to `diagnostics`.
  [[nodiscard]] static Result<std::unique_ptr<Database>> open(const std::string& path,
                                                              ByteView passphrase);
  [[nodiscard]] static Result<std::unique_ptr<Database>> open(
      FileSystem& fs, const std::string& path, ByteView passphrase,
      DiagnosticSink diagnostics = write_diagnostic_to_stderr);
  ~Database();
  Database(const Database&) = delete;
  Database& operator=(const Database&) = delete;

  [[nodiscard]] Result<uint64_t> page_count();
  [[nodiscard]] uint32_t schema_version() const { return meta_.schema_version; }
  [[nodiscard]] const DbMeta& meta_record() const { return meta_; }
  [[nodiscard]] uint64_t index_term_count() const { return index_.term_count(); }

  // Records.
  [[nodiscard]] Result<Record> get(uint64_t id);
  [[nodiscard]] Result<uint64_t> put(std::string_view collection, ByteView payload);
  [[nodiscard]] Result<std::vector<uint64_t>> list_ids(std::string_view collection);
  [[nodiscard]] Result<void> delete_record(uint64_t id);
  [[nodiscard]] Result<std::vector<Record>> all_records();
  [[nodiscard]] Result<std::vector<Record>> search(std::string_view query);
  [[nodiscard]] Result<void> checkpoint();
  // Cannot fail: should memory run out, the record is left out of search
  // until the next open, and a line on standard error says so.
  void index_record(uint64_t id, ByteView payload);
  // A failed rebuild leaves the index as it was.
  [[nodiscard]] Result<void> rebuild_index();

  // Version snapshots.
  // Replaces the payload of live record `id`, keeping the one it had as its
  // next version when that fits a snapshot; the outcome says which.
  [[nodiscard]] Result<UpdateOutcome> update(uint64_t id, ByteView payload);
  [[nodiscard]] Result<std::vector<VersionEntry>> history(uint64_t id);
  // Writes version `version` back as the record's payload. The payload it
  // replaces is always kept as a version: when that payload is too long to
  // keep, the restore fails (PayloadTooLarge) and changes nothing.
  [[nodiscard]] Result<void> restore(uint64_t id, uint32_t version);

  // Export and import.
  [[nodiscard]] Result<std::string> export_json();
  [[nodiscard]] Result<std::string> export_encrypted(ByteView passphrase);
  [[nodiscard]] Result<uint64_t> import_json(std::string_view text);

 private:
  Database(PageStore store, SecretKey master_key, DbMeta meta, DiagnosticSink diagnostics);

  // The body of record `id`'s data page, read through a transaction of its
  // own; RecordNotFound for a page that was never written.
  [[nodiscard]] Result<Bytes> read_record_body(uint64_t id);
  // The sealed form of `record` under its own key, with its data page.
  struct SealedPage {
    Bytes sealed;
    Page page;
  };
  [[nodiscard]] Result<SealedPage> seal_into_page(const Record& record);
  // Whether record `id`'s page, inside the page file, was never written: not
  // cached, and zeros throughout. Reads the page file, begins no transaction;
  // a failed read is returned, as get's own read of the page would.
  [[nodiscard]] Result<bool> never_written(uint64_t id);
  // The first page at or after `page_id` that may hold data (`page_id`
  // itself unless the page file is known to hold a hole there).
  [[nodiscard]] uint64_t first_page_maybe_written(uint64_t page_id);
  // Page offset overflow when next_id is past kMaxRecordId, before an id is
  // taken.
  [[nodiscard]] Result<void> check_id_storable() const;
  // Reads `id` and hands a live record to `visit`; not-found is passed over,
  // any other failure returned.
  template <typename Visit>
  [[nodiscard]] Result<void> visit_live(uint64_t id, Visit& visit);
  // visit_live for each of `ids` in turn, ending at the first failure.
  template <typename Visit>
  [[nodiscard]] Result<void> scan_live(const std::vector<uint64_t>& ids, Visit visit);
  // visit_live for every id from 1 to next_id - 1, ascending, passing over
  // ids whose page was never written without a transaction (and those past
  // the end of the page file without any read). Every full scan of the
  // database goes through here.
  template <typename Visit>
  [[nodiscard]] Result<void> scan_every_id(Visit visit);
  // Whether the payload that a change replaces may go without a version.
  enum class PreviousPayload : uint8_t { KeptWhenItFits, MustBeKept };
  // The body of update and restore: writes the previous payload's snapshot
  // (unless unchanged, or too long and `previous` allows that), then the
  // record with `payload`.
  [[nodiscard]] Result<UpdateOutcome> replace_payload(uint64_t id, ByteView payload,
                                                      PreviousPayload previous);
  // Seals `record` into its data page and commits it, with the meta page
  // after it when asked, in one transaction; then caches the sealed record.
  [[nodiscard]] Result<void> write_record(const Record& record, bool with_meta_page);

  // Once a change is committed, the log holds what the page file lacks and
  // only the record cache lets get and the scans see it, so caching it must
  // not fail. The entry is made before the commit (with room for it in the
  // cache) and put in place after it without allocating.
  using CacheEntry = std::unordered_map<uint64_t, Bytes>::node_type;
  [[nodiscard]] CacheEntry make_cache_entry(uint64_t id, Bytes sealed);
  void cache_committed(CacheEntry entry);

  // Reads and checks the document, then writes and commits its records and
  // the meta page in one transaction; the sealed records, by page id, are
  // left for the caller to cache, and the distinct ids written, ascending,
  // in `ids`. Nothing is cached or indexed here.
  [[nodiscard]] Result<uint64_t> commit_import(std::string_view text,
                                               std::unordered_map<uint64_t, Bytes>& sealed_records,
                                               std::vector<uint64_t>& ids);
  // After a committed import: the index rebuilt, or, when the rebuild fails
  // (a read or the checkpoint it begins, or memory), the index it had with
  // the imported records put in place of what it held for their ids. Cannot
  // fail; a line on standard error tells of the fallback.
  void reindex_after_import(const std::vector<uint64_t>& ids);

  // The page file and the log, as transactions use them.
  PageStore store_;
  SecretKey master_key_;
  // HMAC-SHA256 keyed once with the master key: every record key and the
  // index key are derived from it, one MAC each. Its states are key
  // material; it wipes them when the handle is dropped, like the key.
  HmacSha256 master_mac_;
  DbMeta meta_;
  std::unordered_map<uint64_t, Bytes> record_cache_;
  SearchIndex index_;
  DiagnosticSink diagnostics_;
};

}  // namespace qv
