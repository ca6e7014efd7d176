#include "core/db/database.h"

#include <openssl/crypto.h>

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <new>

#include "core/db/export.h"
#include "core/util/base64.h"
#include "core/util/machine_memory.h"
#include "core/util/utf8.h"

namespace qv {
namespace {

constexpr size_t kMaxCollectionName = 64;
constexpr size_t kMaxPayload = 7972;

// The encrypted export's own Argon2id costs: the database's memory and time,
// one lane.
constexpr uint32_t kExportMCost = 65536;
constexpr uint32_t kExportTCost = 3;
constexpr uint32_t kExportPCost = 1;
constexpr std::string_view kEncryptedExportMarker = "QV-ENCRYPTED:";

// Every full scan (the list, the history, the export and the index rebuild
// of every open) passes over the ids below next_id, so an imported id far
// beyond the ids in use leaves a gap that all of them walk: once the page
// file holds the far page, one page read for every never-written page of the
// gap that the file system does not report as a hole. An import may reach at
// most this many ids past the larger of the highest id in use and its own
// record count.
constexpr uint64_t kMaxImportIdGap = uint64_t{1} << 20;
// What an import allocates for each page it writes until its commit, beyond
// the records it has read: the page's log record in the pending batch, held
// three times over at the moment the batch grows (the old buffer and the
// new one of twice its size)...
constexpr uint64_t kImportMemoryPerPage = 3 * (kWalHeaderSize + kWalPageIdSize + PAGE_SIZE);
// ... and for each record its sealed form, kept for the cache, plus the
// room of its entries in the maps and the list of ids.
constexpr uint64_t kImportMemoryPerRecord = kRecordFixedSize + kSealOverhead + 128;
// ... and once per import, what does not follow its size: the room the log
// keeps for the records that end the transaction, which moves the moment
// the batch doubles, and the transaction's own bookkeeping.
constexpr uint64_t kImportMemoryFixed = uint64_t{64} << 10;
static_assert(kMaxRecordId + 1 < kMaxPageId);

bool is_not_found(const CoreError& error) { return error.kind() == ErrorKind::RecordNotFound; }

bool all_zero(ByteView bytes) {
  return std::all_of(bytes.begin(), bytes.end(), [](uint8_t byte) { return byte == 0; });
}

// Formats one diagnostic line and hands it to `sink`. Some lines are told
// right after memory ran out, so a line that fits the buffer here is made
// without allocating.
[[gnu::format(printf, 2, 3)]] void tell(const DiagnosticSink& sink, const char* format, ...) {
  char buffer[512];
  va_list args;
  va_start(args, format);
  va_list again;
  va_copy(again, args);
  const int length = std::vsnprintf(buffer, sizeof buffer, format, args);
  va_end(args);
  if (length >= 0 && static_cast<size_t>(length) < sizeof buffer) {
    sink(std::string_view(buffer, static_cast<size_t>(length)));
  } else if (length >= 0) {
    std::string line(static_cast<size_t>(length), '\0');
    std::vsnprintf(line.data(), line.size() + 1, format, again);
    sink(line);
  }
  va_end(again);
}

}  // namespace

void write_diagnostic_to_stderr(std::string_view line) {
  std::fwrite(line.data(), 1, line.size(), stderr);
}

Database::Database(PageStore store_in, SecretKey master_key_in, DbMeta meta_in,
                   DiagnosticSink diagnostics_in)
    : store_(std::move(store_in)),
      master_key_(std::move(master_key_in)),
      master_mac_(master_key_.bytes()),
      meta_(meta_in),
      diagnostics_(std::move(diagnostics_in)) {}

Database::~Database() {
  // Close the page file, its lock file, the log and the log's lock file, in
  // that order; the master key is wiped by its own destructor afterwards.
  // Nothing is checkpointed: the log keeps whatever it holds for the next open.
  { Pager closing = std::move(store_.pager); }
  { Wal closing = std::move(store_.wal); }
}

Result<std::unique_ptr<Database>> Database::open(const std::string& path, ByteView passphrase) {
  return open(FileSystem::posix(), path, passphrase);
}

Result<std::unique_ptr<Database>> Database::open(FileSystem& fs, const std::string& path,
                                                 ByteView passphrase, DiagnosticSink diagnostics) {
  // Every early return below releases what was opened so far: the files
  // close with their owners, and a derived key wipes itself.
  QV_ASSIGN_OR_RETURN(Pager page_file, Pager::open(fs, path));
  const std::string log_path = wal_path(path);
  QV_ASSIGN_OR_RETURN(std::unique_ptr<File> log_file, open_wal(fs, log_path));
  QV_ASSIGN_OR_RETURN(std::unique_ptr<File> log_lock, lock_wal(fs, log_path));
  PageStore store(std::move(page_file), Wal(log_path, std::move(log_file), std::move(log_lock)));
  store.next_write_seq = 1;
  store.last_checkpoint = now_millis();

  QV_ASSIGN_OR_RETURN(const uint64_t recovered, recover(store));
  if (recovered > 0) {
    tell(diagnostics, "qv-core: recovered %llu transaction(s) from WAL\n",
         static_cast<unsigned long long>(recovered));
  }
  QV_TRY(store.pager.check_length());

  QV_ASSIGN_OR_RETURN(const uint64_t pages, store.pager.page_count());
  DbMeta meta;
  SecretKey master_key;
  if (pages >= 1) {
    // The read transaction is dropped uncommitted whether or not the read
    // succeeded: it leaves a begin and an abort record in the log.
    Result<Page> page0 = [&]() -> Result<Page> {
      QV_ASSIGN_OR_RETURN(Transaction tx, begin_transaction(store));
      return tx.read_page(0);
    }();
    if (!page0.ok()) return std::move(page0).error();
    QV_ASSIGN_OR_RETURN(meta, decode_meta_page(*page0));
    // The meta page is not trusted further than its CRC: bound what it asks
    // for before deriving from it or sizing anything by it.
    if (const auto refusal = kdf_cost_refusal(meta.kdf_params(), machine_memory_bytes())) {
      tell(diagnostics, "qv-core: not opening %s: %s\n", path.c_str(), refusal->c_str());
      return CoreError::key_derivation();
    }
    QV_TRY(check_next_id(meta, kMaxRecordId));
    QV_ASSIGN_OR_RETURN(master_key, derive_master_key(passphrase, meta.kdf_params()));
  } else {
    const KdfParams params = KdfParams::generate();
    meta.next_id = 1;
    meta.salt = params.salt;
    meta.m_cost = params.m_cost;
    meta.t_cost = params.t_cost;
    meta.p_cost = params.p_cost;
    QV_ASSIGN_OR_RETURN(master_key, derive_master_key(passphrase, params));
    {
      QV_ASSIGN_OR_RETURN(Transaction tx, begin_transaction(store));
      QV_TRY(tx.write_page(encode_meta_page(meta)));
      QV_TRY(tx.commit());
    }
    QV_TRY(qv::checkpoint(store));
  }

  std::unique_ptr<Database> db(
      new Database(std::move(store), std::move(master_key), meta, std::move(diagnostics)));
  QV_TRY(db->rebuild_index());
  return db;
}

Result<uint64_t> Database::page_count() { return store_.pager.page_count(); }

// ---- records ---------------------------------------------------------------

Result<Bytes> Database::read_record_body(uint64_t id) {
  const uint64_t page_id = id + 1;
  // A transaction that cannot begin is that error, whatever the page holds.
  Result<Page> page = CoreError::record_not_found(id);
  {
    QV_ASSIGN_OR_RETURN(Transaction tx, begin_transaction(store_));
    page = tx.read_page(page_id);
  }
  if (page.ok()) return std::move(page->body);

  // A page that was never written holds no record: it lies beyond the end of
  // the page file, or (when a later page was written past it) reads as
  // zeros throughout. Both are not-found, not damage.
  QV_ASSIGN_OR_RETURN(const uint64_t pages, store_.pager.page_count());
  if (page_id >= pages) return CoreError::record_not_found(id);
  if (page.error().kind() == ErrorKind::InvalidMagic &&
      page.error().magic() == CoreError::Magic{0, 0, 0, 0}) {
    QV_ASSIGN_OR_RETURN(const Bytes image, store_.pager.read_image(page_id));
    if (all_zero(image)) return CoreError::record_not_found(id);
  }
  return std::move(page).error();
}

Result<bool> Database::never_written(uint64_t id) {
  if (record_cache_.contains(id + 1)) return false;
  QV_ASSIGN_OR_RETURN(const Bytes image, store_.pager.read_image(id + 1));
  return all_zero(image);
}

Result<void> Database::check_id_storable() const {
  // Checked before an id is taken: a record under a larger id would commit,
  // then fail every checkpoint and leave a log no open can replay. Imports
  // at their id bound, one after another, bring the counter here.
  if (meta_.next_id > kMaxRecordId) {
    return CoreError::io(IoError::engine(IoCategory::InvalidInput, "page offset overflow"));
  }
  return success();
}

Result<Record> Database::get(uint64_t id) {
  if (id == 0 || id >= meta_.next_id) return CoreError::record_not_found(id);
  Result<Record> record = [&]() -> Result<Record> {
    if (const auto cached = record_cache_.find(id + 1); cached != record_cache_.end()) {
      const SecretKey key = record_key(master_mac_, id);
      return open_record(cached->second, key, id);
    }
    QV_ASSIGN_OR_RETURN(const Bytes body, read_record_body(id));
    if (all_zero(body)) return CoreError::record_not_found(id);
    const SecretKey key = record_key(master_mac_, id);
    return open_record_from_body(body, key, id);
  }();
  if (record.ok() && record->deleted) return CoreError::record_not_found(id);
  return record;
}

Result<Database::SealedPage> Database::seal_into_page(const Record& record) {
  const SecretKey key = record_key(master_mac_, record.id);
  QV_ASSIGN_OR_RETURN(Bytes sealed, seal_record(record, key));
  QV_ASSIGN_OR_RETURN(Page page, record_data_page(record.id, sealed));
  return SealedPage{std::move(sealed), std::move(page)};
}

Database::CacheEntry Database::make_cache_entry(uint64_t id, Bytes sealed) {
  record_cache_.reserve(record_cache_.size() + 1);
  std::unordered_map<uint64_t, Bytes> one;
  one.emplace(id + 1, std::move(sealed));
  return one.extract(one.begin());
}

void Database::cache_committed(CacheEntry entry) {
  // Neither step allocates: the node exists, and the room reserved for it
  // keeps the insert from rehashing.
  record_cache_.erase(entry.key());
  record_cache_.insert(std::move(entry));
}

Result<void> Database::write_record(const Record& record, bool with_meta_page) {
  // The page is built before the transaction begins, so a record that does
  // not fit leaves nothing in the log.
  QV_ASSIGN_OR_RETURN(SealedPage sealed, seal_into_page(record));
  CacheEntry entry = make_cache_entry(record.id, std::move(sealed.sealed));
  {
    QV_ASSIGN_OR_RETURN(Transaction tx, begin_transaction(store_));
    QV_TRY(tx.write_page(std::move(sealed.page)));
    if (with_meta_page) QV_TRY(tx.write_page(encode_meta_page(meta_)));
    QV_TRY(tx.commit());
  }
  // Only a committed record reaches the cache.
  cache_committed(std::move(entry));
  return success();
}

Result<uint64_t> Database::put(std::string_view collection, ByteView payload) {
  if (collection.size() > kMaxCollectionName) {
    return CoreError::collection_name_too_long(collection.size(), kMaxCollectionName);
  }
  if (payload.size() > kMaxPayload)
    return CoreError::payload_too_large(payload.size(), kMaxPayload);

  QV_TRY(check_id_storable());
  // The id is used up from here on, even if the write fails: get reports an
  // id without a data page as not found.
  const uint64_t id = meta_.next_id++;
  const int64_t now = now_millis();
  const Record record{
      id, std::string(collection), 1, now, now, false, Bytes(payload.begin(), payload.end())};
  QV_TRY(write_record(record, /*with_meta_page=*/true));
  // Committed: nothing from here on may answer the put as failed. The
  // payload indexed is the one just sealed, so there is nothing to read back.
  index_record(id, payload);
  return id;
}

template <typename Visit>
Result<void> Database::visit_live(uint64_t id, Visit& visit) {
  Result<Record> record = get(id);
  if (record.ok()) {
    visit(std::move(record).value());
  } else if (!is_not_found(record.error())) {
    return std::move(record).error();
  }
  return success();
}

template <typename Visit>
Result<void> Database::scan_live(const std::vector<uint64_t>& ids, Visit visit) {
  for (const uint64_t id : ids) QV_TRY(visit_live(id, visit));
  return success();
}

template <typename Visit>
Result<void> Database::scan_every_id(Visit visit) {
  const uint64_t next_id = meta_.next_id;
  QV_ASSIGN_OR_RETURN(const uint64_t pages, store_.pager.page_count());
  // Ids below `in_file` have their page inside the page file. A page that
  // reads as zeros there was never written; one at or past the end of the
  // file neither. Such an id holds a record only when the record cache has
  // it: the log holds nothing that the cache lacks (every write caches what
  // it committed, and only a checkpoint that emptied the log empties the
  // cache), and a transaction's reads never look into the log anyway. So
  // those ids are passed over without a transaction, and a scan costs what
  // the stored records cost, not what the largest id costs. A checkpoint
  // that a read below begins may write pages into the page file, but only
  // those of cached records, which are visited from `cached` all the same.
  const uint64_t in_file = std::min(next_id, std::max<uint64_t>(pages, 1) - 1);
  std::vector<uint64_t> cached;
  for (const auto& [page_id, sealed] : record_cache_) {
    if (page_id >= 2 && page_id - 1 < next_id) cached.push_back(page_id - 1);
  }
  std::sort(cached.begin(), cached.end());
  auto next_cached = cached.begin();
  for (uint64_t id = 1; id < in_file;) {
    QV_ASSIGN_OR_RETURN(const bool unwritten, never_written(id));
    if (!unwritten) {
      QV_TRY(visit_live(id, visit));
      ++id;
      continue;
    }
    // Where the file system knows the pages after this one to be a hole,
    // they are passed over at once, though never past a cached id.
    while (next_cached != cached.end() && *next_cached <= id) ++next_cached;
    uint64_t resume = std::min(first_page_maybe_written(id + 2) - 1, in_file);
    if (next_cached != cached.end()) resume = std::min(resume, *next_cached);
    id = std::max(resume, id + 1);
  }
  const auto beyond = std::lower_bound(cached.begin(), cached.end(), in_file);
  return scan_live(std::vector<uint64_t>(beyond, cached.end()), visit);
}

uint64_t Database::first_page_maybe_written(uint64_t page_id) {
  Result<uint64_t> next = store_.pager.next_written_page(page_id);
  return next.ok() ? *next : page_id;
}

Result<std::vector<Record>> Database::all_records() {
  std::vector<Record> records;
  QV_TRY(scan_every_id([&](Record record) { records.push_back(std::move(record)); }));
  return records;
}

Result<std::vector<uint64_t>> Database::list_ids(std::string_view collection) {
  std::vector<uint64_t> ids;
  QV_TRY(scan_every_id([&](const Record& record) {
    if (record.collection == collection) ids.push_back(record.id);
  }));
  return ids;
}

Result<void> Database::delete_record(uint64_t id) {
  QV_ASSIGN_OR_RETURN(Record record, get(id));
  record.deleted = true;
  record.updated_at = now_millis();
  QV_TRY(write_record(record, /*with_meta_page=*/false));
  index_.remove_record(id);
  return success();
}

Result<void> Database::checkpoint() {
  QV_TRY(qv::checkpoint(store_));
  record_cache_.clear();
  return success();
}

void Database::index_record(uint64_t id, ByteView payload) {
  if (!is_valid_utf8(payload)) return;
  // Called once the record is committed: running out of memory here costs
  // search the record (or some of its words) until the next open's rebuild,
  // never the write.
  try {
    const SecretKey key = index_key(master_mac_);
    index_.index_text(key, id, as_text(payload));
  } catch (const std::bad_alloc&) {
    tell(diagnostics_,
         "qv-core: record %llu stored, but the term index ran out of memory; search "
         "finds it after the next open\n",
         static_cast<unsigned long long>(id));
  }
}

Result<void> Database::rebuild_index() {
  // Built aside and put in place whole, so that a failed scan or running out
  // of memory (std::bad_alloc) leaves the index as it was.
  Result<std::vector<Record>> records = all_records();
  if (!records.ok()) return std::move(records).error();
  SearchIndex rebuilt;
  const SecretKey key = index_key(master_mac_);
  for (const Record& record : *records) {
    if (is_valid_utf8(record.payload)) rebuilt.index_text(key, record.id, as_text(record.payload));
  }
  index_ = std::move(rebuilt);
  return success();
}

Result<std::vector<Record>> Database::search(std::string_view query) {
  std::vector<uint64_t> ids;
  {
    const SecretKey key = index_key(master_mac_);
    ids = index_.query(key, query);
  }
  std::vector<Record> records;
  records.reserve(ids.size());
  QV_TRY(scan_live(ids, [&](Record record) { records.push_back(std::move(record)); }));
  return records;
}

// ---- version snapshots -----------------------------------------------------

Result<UpdateOutcome> Database::update(uint64_t id, ByteView payload) {
  return replace_payload(id, payload, PreviousPayload::KeptWhenItFits);
}

Result<UpdateOutcome> Database::replace_payload(uint64_t id, ByteView payload,
                                                PreviousPayload previous) {
  QV_ASSIGN_OR_RETURN(Record record, get(id));

  UpdateOutcome outcome = UpdateOutcome::PayloadUnchanged;
  if (!std::equal(record.payload.begin(), record.payload.end(), payload.begin(), payload.end())) {
    QV_ASSIGN_OR_RETURN(const std::vector<VersionEntry> versions, history(id));
    uint32_t version = 1;
    if (!versions.empty()) {
      const auto highest = std::max_element(
          versions.begin(), versions.end(),
          [](const VersionEntry& a, const VersionEntry& b) { return a.version < b.version; });
      version = highest->version + 1;  // wraps to 0 after 4294967295
    }
    const int64_t now = now_millis();
    const std::string text = snapshot_text(now, record.collection, record.payload, id, version);
    if (text.size() <= kMaxSnapshotText) {
      QV_TRY(check_id_storable());
      // The snapshot's id is used up from here on; should its transaction
      // fail, get reports the id as not found, like a failed put's.
      const uint64_t snapshot_id = meta_.next_id++;
      const Record snapshot{snapshot_id,   std::string(kVersionsCollection), 1, now, now, false,
                            to_bytes(text)};
      QV_TRY(write_record(snapshot, /*with_meta_page=*/true));
      outcome = UpdateOutcome::PreviousVersionKept;
    } else if (previous == PreviousPayload::MustBeKept) {
      return CoreError::payload_too_large(text.size(), kMaxSnapshotText);
    } else {
      // A payload of more than about 5.9 KB has no snapshot that fits a
      // record. Refusing here would freeze the record at that payload for
      // good, so the change goes on without a version, no id taken and no
      // meta page written, and the caller is told.
      outcome = UpdateOutcome::PreviousTooLongToKeep;
    }
  }

  // From here on a failure leaves the snapshot, if one was written,
  // committed and the record as it was; the next successful update simply
  // adds another version.
  record.payload.assign(payload.begin(), payload.end());
  record.updated_at = now_millis();
  QV_TRY(write_record(record, /*with_meta_page=*/false));
  index_.remove_record(id);
  index_record(id, payload);
  return outcome;
}

Result<std::vector<VersionEntry>> Database::history(uint64_t id) {
  std::vector<VersionEntry> entries;
  QV_TRY(scan_every_id([&](const Record& record) {
    if (record.collection != kVersionsCollection) return;
    std::optional<VersionEntry> entry = parse_snapshot(record.payload);
    if (entry && entry->record_id == id) entries.push_back(std::move(*entry));
  }));
  std::stable_sort(
      entries.begin(), entries.end(),
      [](const VersionEntry& a, const VersionEntry& b) { return a.version < b.version; });
  return entries;
}

Result<void> Database::restore(uint64_t id, uint32_t version) {
  QV_ASSIGN_OR_RETURN(const std::vector<VersionEntry> versions, history(id));
  const auto entry = std::find_if(versions.begin(), versions.end(),
                                  [&](const VersionEntry& e) { return e.version == version; });
  if (entry == versions.end()) return CoreError::record_not_found(id);
  // Restoring promises that the current payload stays as a version.
  QV_TRY(replace_payload(id, entry->payload, PreviousPayload::MustBeKept));
  return success();
}

// ---- export and import -----------------------------------------------------

Result<std::string> Database::export_json() {
  QV_ASSIGN_OR_RETURN(std::vector<Record> records, all_records());
  return export_to_json(build_export(std::move(records), unix_seconds_now()));
}

Result<std::string> Database::export_encrypted(ByteView passphrase) {
  QV_ASSIGN_OR_RETURN(std::string text, export_json());
  struct WipeOnExit {
    std::string& text;
    ~WipeOnExit() { OPENSSL_cleanse(text.data(), text.size()); }
  } wipe_text{text};

  std::array<uint8_t, 32> salt;
  thread_random_bytes(salt);
  QV_ASSIGN_OR_RETURN(const SecretKey key,
                      argon2id(passphrase, salt, kExportMCost, kExportTCost, kExportPCost));
  std::array<uint8_t, kNonceSize> nonce;
  thread_random_bytes(nonce);
  std::optional<Bytes> sealed = ChaCha20Poly1305(key).seal_with_nonce(nonce, as_bytes(text));
  if (!sealed) return CoreError::decryption_failed();

  Bytes blob;
  blob.reserve(salt.size() + nonce.size() + sealed->size());
  append_bytes(blob, salt);
  append_bytes(blob, nonce);
  append_bytes(blob, *sealed);
  return std::string(kEncryptedExportMarker) + base64_encode(blob);
}

uint64_t import_memory_needed(const std::vector<Record>& records) {
  const uint64_t pages = uint64_t{records.size()} + 1;  // the meta page too
  uint64_t needed = kImportMemoryFixed + pages * kImportMemoryPerPage;
  for (const Record& record : records) {
    needed += kImportMemoryPerRecord + record.collection.size() + record.payload.size();
  }
  return needed;
}

Result<uint64_t> Database::import_json(std::string_view text) {
  // Should memory run out before the commit (reading the document included),
  // nothing is committed and the import fails like any other that wrote
  // nothing, with the database lock intact.
  std::unordered_map<uint64_t, Bytes> sealed_records;
  std::vector<uint64_t> ids;
  uint64_t imported = 0;
  try {
    QV_ASSIGN_OR_RETURN(imported, commit_import(text, sealed_records, ids));
  } catch (const std::bad_alloc&) {
    return CoreError::import_format(
        "the document does not fit in the memory available; "
        "nothing was imported");
  }

  // Committed: from here on nothing may turn the import into a failure it
  // is not. Only a committed import reaches the cache; moving the sealed
  // records' nodes into the room commit_import reserved cannot throw.
  while (!sealed_records.empty()) {
    auto node = sealed_records.extract(sealed_records.begin());
    record_cache_.erase(node.key());
    record_cache_.insert(std::move(node));
  }
  reindex_after_import(ids);
  return imported;
}

void Database::reindex_after_import(const std::vector<uint64_t>& ids) {
  // The rebuild reads every record not in the cache, and its first read
  // begins a transaction that checkpoints the log the import has just grown:
  // a full disk or a failing read there must not cost the import its answer,
  // nor search the records it found before.
  const char* why = "it ran out of memory";
  std::string failure;
  try {
    const Result<void> rebuilt = rebuild_index();
    if (rebuilt.ok()) return;
    failure = rebuilt.error().message();
    why = failure.c_str();
  } catch (const std::bad_alloc&) {
  }
  // The index the rebuild left alone, with the imported records in place of
  // what it held for their ids: what the rebuild would have made but for
  // snapshots written since the open. Each record comes from the cache, so
  // nothing here reads a file.
  bool complete = true;
  try {
    index_.remove_records(ids);
    const SecretKey key = index_key(master_mac_);
    for (const uint64_t id : ids) {
      const Result<Record> record = get(id);
      if (record.ok() && is_valid_utf8(record->payload)) {
        index_.index_text(key, id, as_text(record->payload));
      }
    }
  } catch (const std::bad_alloc&) {
    complete = false;
  }
  tell(diagnostics_,
       complete ? "qv-core: import stored, but the term index could not be rebuilt (%s); "
                  "the imported records were added to it instead\n"
                : "qv-core: import stored, but the term index could not be rebuilt (%s); "
                  "search may miss imported records until the next open\n",
       why);
}

Result<uint64_t> Database::commit_import(std::string_view text,
                                         std::unordered_map<uint64_t, Bytes>& sealed_records,
                                         std::vector<uint64_t>& ids) {
  QV_ASSIGN_OR_RETURN(ExportFile file, export_from_json(text));
  QV_ASSIGN_OR_RETURN(const std::vector<Record> records, records_from_export(std::move(file)));

  // An id this database cannot store would commit fine and then fail at the
  // next checkpoint (or wrap the counter), leaving a log that no open can
  // replay; one far beyond the ids in use would make every later scan crawl.
  // Either refuses the whole document before anything is written.
  uint64_t highest = meta_.next_id - 1;
  const uint64_t limit =
      std::min(kMaxRecordId, std::max<uint64_t>(highest, records.size()) + kMaxImportIdGap);
  for (const Record& record : records) {
    if (record.id == 0 || record.id > limit) {
      return CoreError::import_format("record id " + std::to_string(record.id) +
                                      " is outside the ids this database can take (1 to " +
                                      std::to_string(limit) + ")");
    }
    highest = std::max(highest, record.id);
  }

  // The transaction keeps every page it writes until its commit, in its
  // overlay and in the log's pending batch, and the batch may briefly be held
  // twice while it grows. An import that cannot have that memory is refused
  // here, before anything is written, rather than fail half way through.
  const uint64_t needed = import_memory_needed(records);
  if (const uint64_t available = available_memory_bytes(); needed > available) {
    return CoreError::import_format("importing " + std::to_string(records.size()) +
                                    " records needs about " + std::to_string(needed >> 20) +
                                    " MiB of memory, more than the " +
                                    std::to_string(available >> 20) + " MiB available");
  }

  // The cache's room is made now, so that filling it after the commit
  // allocates nothing.
  sealed_records.reserve(records.size());
  record_cache_.reserve(record_cache_.size() + records.size());
  QV_ASSIGN_OR_RETURN(Transaction tx, begin_transaction(store_));
  for (const Record& record : records) {
    QV_ASSIGN_OR_RETURN(SealedPage sealed, seal_into_page(record));
    QV_TRY(tx.write_page(std::move(sealed.page)));
    // Document order: a later record with the same id wins.
    sealed_records[record.id + 1] = std::move(sealed.sealed);
  }
  ids.reserve(sealed_records.size());
  for (const auto& [page_id, sealed] : sealed_records) ids.push_back(page_id - 1);
  std::sort(ids.begin(), ids.end());
  meta_.next_id = highest + 1;
  QV_TRY(tx.write_page(encode_meta_page(meta_)));
  QV_TRY(tx.commit());
  return uint64_t{records.size()};
}

}  // namespace qv
