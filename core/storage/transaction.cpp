#include "core/storage/transaction.h"

#include <new>

namespace qv {
namespace {

// Writes the page images of the plan into the page file, one at a time, in
// the plan's order. Stops at the first failure; the pages written before it
// stay written, which is harmless: the log is kept, and replaying writes the
// same images again. Gives whether any page was written.
Result<bool> replay(PageStore& store, const ReplayPlan& plan) {
  for (const LoggedPage& logged : plan.pages) {
    QV_ASSIGN_OR_RETURN(const Bytes image, store.wal.read_logged_image(logged));
    // The page goes where its own header says, not where the record's
    // page_id field says; both are written from the same page.
    QV_ASSIGN_OR_RETURN(const Page page, Page::decode(image));
    if (auto written = store.pager.write_page(page); !written.ok()) {
      // Say which page: a file system that cannot hold it (a page far out)
      // refuses it at every try, and the log keeps it until one can.
      if (written.error().kind() != ErrorKind::Io) return written.error();
      const IoError& cause = written.error().io_error();
      return CoreError::io(cause.wrapped(
          "write-ahead log " + store.wal.path() + " holds page " + std::to_string(page.page_id) +
          ", which the page file did not take (" + cause.text + "); the log is kept as it is"));
    }
  }
  return !plan.pages.empty();
}

}  // namespace

PageStore::PageStore(Pager pager, Wal wal) : pager(std::move(pager)), wal(std::move(wal)) {}

Transaction::Transaction(PageStore& store, uint64_t tx_id) : store_(&store), tx_id_(tx_id) {}

Transaction::Transaction(Transaction&& other) noexcept
    : store_(other.store_),
      overlay_(std::move(other.overlay_)),
      tx_id_(other.tx_id_),
      active_(other.active_) {
  other.active_ = false;  // the moved-from shell must not abort it
}

Transaction::~Transaction() { abort_quietly(); }

void Transaction::abort_quietly() {
  if (active_) {
    active_ = false;
    // This runs in the destructor, maybe while an out-of-memory error
    // unwinds. The log kept room for the Abort with the transaction's
    // records, so it needs no memory; should it throw all the same, nothing
    // may escape a destructor.
    try {
      (void)store_->wal.abort(tx_id_);
    } catch (const std::bad_alloc&) {
    }
  }
  overlay_.clear();
}

Result<void> Transaction::write_page(Page page) {
  page.write_seq = store_->next_write_seq++;
  const Bytes image = page.encode();
  const size_t image_at = store_->wal.pending().size() + kWalHeaderSize + kWalPageIdSize;
  QV_TRY(store_->wal.log_page_write(tx_id_, page.page_id, image));
  overlay_.insert_or_assign(page.page_id, image_at);
  return success();
}

Result<Page> Transaction::read_page(uint64_t page_id) {
  if (const auto found = overlay_.find(page_id); found != overlay_.end()) {
    return Page::decode(ByteView(store_->wal.pending()).subspan(found->second, PAGE_SIZE));
  }
  return store_->pager.read_page(page_id);
}

Result<void> Transaction::commit() {
  auto committed = store_->wal.commit(tx_id_);
  if (committed.ok()) {
    active_ = false;
    overlay_.clear();
    return committed;
  }
  // The failed commit left its records in pending, without its Commit; the
  // abort appends them with an Abort, so that nothing of this transaction
  // in the log can count as committed.
  abort_quietly();
  return committed;
}

Result<Transaction> begin_transaction(PageStore& store) {
  // A broken log takes no more transactions, readers included: each would
  // end in an append.
  if (const auto& broken = store.wal.broken()) return *broken;
  QV_ASSIGN_OR_RETURN(const uint64_t log_length, store.wal.file_length());
  if (log_length > WAL_CHECKPOINT_THRESHOLD) {
    QV_TRY(checkpoint(store));
  }
  return Transaction(store, store.wal.begin());
}

Result<void> checkpoint(PageStore& store) {
  if (const auto& broken = store.wal.broken()) return *broken;
  QV_ASSIGN_OR_RETURN(const ReplayPlan plan, store.wal.replay_plan());
  QV_ASSIGN_OR_RETURN(const bool wrote, replay(store, plan));
  // The page file must be on disk before the log is emptied: until then the
  // log holds the only durable copy of these pages.
  if (wrote) QV_TRY(store.pager.sync());
  QV_TRY(store.wal.clear());
  store.last_checkpoint = now_millis();
  return success();
}

Result<uint64_t> recover(PageStore& store) {
  QV_ASSIGN_OR_RETURN(const ReplayPlan plan, store.wal.replay_plan());
  QV_ASSIGN_OR_RETURN(const bool wrote, replay(store, plan));
  if (wrote) QV_TRY(store.pager.sync());
  // Emptied even when nothing was committed: tx_ids count from 1 again in
  // this open and must never meet the records of an earlier one. Emptied
  // and flushed even when it reads empty: an earlier open may have emptied
  // it, or cut it back, and died or failed before the fsync, and a batch
  // written over bytes that are gone only in the page cache could be
  // followed by them again after a power loss.
  QV_TRY(store.wal.clear());
  return plan.transactions;
}

int64_t millis_from_clock(std::chrono::system_clock::time_point now) {
  const auto since_epoch = now.time_since_epoch();
  if (since_epoch.count() < 0) return 0;
  return std::chrono::duration_cast<std::chrono::seconds>(since_epoch).count() * 1000;
}

int64_t now_millis() { return millis_from_clock(std::chrono::system_clock::now()); }

}  // namespace qv
