/*
 * Implements an in-memory FileSystem whose files are Nodes, shared by shared_ptr and keyed by
 * path, with hooks to inject faults. Every call passes State::enter, which records it, applies any
 * freeze and consumes the first matching fault; each successful change then passes State::changed,
 * which counts mutations and arms a pending freeze. A Node keeps its current data, the image from
 * its last sync and an ordered list of unsynced changes. crash rebuilds data from that image plus
 * whatever a CrashPlan keeps, while kill only drops handles and locks. A FaultFile remembers the
 * generation it opened in and answers EBADF once crash or kill bumps it.
 */
#include "core/io/testing/fault_file_system.h"

#include <algorithm>
#include <optional>
#include <random>
#include <set>
#include <string_view>

namespace qv::testing {
namespace {

// Keeps the in-memory files to a size a test can afford; beyond it a write
// fails as a full disk would.
constexpr uint64_t kMaxFileSize = uint64_t{1} << 30;

// An empty suffix matches every text, which is how "" in the fault settings means every file.
bool ends_with(std::string_view text, std::string_view suffix) {
  return text.size() >= suffix.size() && text.substr(text.size() - suffix.size()) == suffix;
}

CoreError os_error(int code) { return CoreError::io(IoError::from_errno(code)); }

}  // namespace

struct FaultFileSystem::State {
  // A change made since the file's last sync.
  struct Unsynced {
    // Drawn from State::sequence, which is shared by all files, so crash can order changes across
    // files.
    uint64_t sequence = 0;  // order among the changes of every file
    // For a set_length, offset holds the new length and data stays empty.
    bool is_write = true;   // else a set_length to `offset`
    uint64_t offset = 0;
    Bytes data;
  };
  struct Node {
    // data is what reads see; synced is the image a crash starts from, with the unsynced list
    // replayed on top.
    Bytes data;
    Bytes synced;
    std::vector<Unsynced> unsynced;
    // Only compared by address, never dereferenced.
    const void* lock_owner = nullptr;  // the File holding the exclusive lock
    // Raised by each FaultFile made on the node; crash and kill reset it to 0.
    int handles = 0;
  };
  struct Fault {
    FaultOp op;
    std::string suffix;
    // Failures left; a fault that reaches 0 stays in the list but no longer matches.
    int remaining;
    int errno_value;
    int skip = 0;  // matching calls still let through before the fault
  };
  struct CallRecord {
    FaultOp op;
    std::string path;
  };

  // A std::map, so paths() comes out sorted. Two names made by link hold the same Node pointer.
  std::map<std::string, std::shared_ptr<Node>> nodes;
  std::vector<Fault> faults;
  std::vector<CallRecord> calls;
  // 0 means no limit; otherwise the cap applies only to paths ending in max_io_suffix.
  size_t max_io_bytes = 0;
  std::string max_io_suffix;
  // Each entry is used up by one write.
  std::vector<std::string> write_zero_suffixes;
  uint64_t generation = 0;  // bumped by every crash; older Files are dead
  uint64_t sequence = 0;    // of the unsynced changes
  uint64_t mutations = 0;
  std::optional<uint64_t> frozen_at;  // mutations after which every call fails
  struct FreezeTrigger {
    FaultOp op;
    std::string suffix;
  };
  std::optional<FreezeTrigger> freeze_after_next;

  // Counts one successful changing call, and freezes when it was the one
  // awaited.
  void changed(FaultOp op, const std::string& path) {
    // Setting frozen_at to the current count makes enter fail every later call, while the call
    // that triggered the freeze has already succeeded.
    ++mutations;
    if (freeze_after_next && freeze_after_next->op == op &&
        ends_with(path, freeze_after_next->suffix)) {
      frozen_at = mutations;
      freeze_after_next.reset();
    }
  }

  // Records the call and gives the errno of a matching fault, or 0.
  int enter(FaultOp op, const std::string& path) {
    // The call is recorded before any freeze or fault, so calls() counts failed calls too.
    calls.push_back({op, path});
    // The freeze check comes first, so no fault is used up while frozen.
    if (frozen_at && mutations >= *frozen_at) return EIO;
    // Faults are tried in the order they were added. While a fault is still skipping, the loop
    // goes on, so a later matching fault can fire on that same call.
    for (auto& fault : faults) {
      if (fault.op == op && fault.remaining > 0 && ends_with(path, fault.suffix)) {
        if (fault.skip > 0) {
          --fault.skip;
          continue;
        }
        --fault.remaining;
        return fault.errno_value;
      }
    }
    return 0;
  }

  size_t io_limit(const std::string& path, size_t wanted) const {
    if (max_io_bytes == 0 || !ends_with(path, max_io_suffix)) return wanted;
    return std::min(wanted, max_io_bytes);
  }

  std::shared_ptr<Node> node(const std::string& path) {
    // operator[] inserts the path, so node() creates the file's name as a side effect.
    auto& slot = nodes[path];
    if (!slot) slot = std::make_shared<Node>();
    return slot;
  }
};

namespace {

using State = FaultFileSystem::State;

// Sets the length of `node` as an unsynced change.
void truncate(State& state, State::Node& node, uint64_t length) {
  // resize cuts the data or extends it with zeros; the change is logged with empty data.
  node.data.resize(length, 0);
  node.unsynced.push_back({state.sequence++, false, length, {}});
}

class FaultFile final : public File {
 public:
  FaultFile(std::shared_ptr<State> state, std::string path, std::shared_ptr<State::Node> node,
            bool exclusive, bool read_only = false)
      : state_(std::move(state)),
        path_(std::move(path)),
        node_(std::move(node)),
        generation_(state_->generation),
        read_only_(read_only) {
    ++node_->handles;
    // Any conflict check is the caller's: the constructor takes the lock unconditionally.
    if (exclusive) node_->lock_owner = this;
  }
  ~FaultFile() override {
    // crash and kill already reset handles and cleared the lock, which a newer File may now hold,
    // so a dead File touches neither.
    if (!alive()) return;  // a crash already closed it
    --node_->handles;
    if (node_->lock_owner == this) node_->lock_owner = nullptr;
  }
  FaultFile(const FaultFile&) = delete;
  FaultFile& operator=(const FaultFile&) = delete;

  Result<size_t> read_at(uint64_t offset, std::span<uint8_t> buffer) override {
    if (const int code = check(FaultOp::Read)) return os_error(code);
    const Bytes& data = node_->data;
    // At or past the end a read returns 0 without error, as pread does.
    if (offset >= data.size()) return size_t{0};
    // A 10-byte file read at offset 5 into 8 bytes copies min(8, 5) = 5 bytes, or 4 under a cap of
    // 4.
    const size_t count =
        state_->io_limit(path_, std::min<uint64_t>(buffer.size(), data.size() - offset));
    std::copy_n(data.begin() + static_cast<ptrdiff_t>(offset), count, buffer.begin());
    return count;
  }

  Result<size_t> write_at(uint64_t offset, ByteView data) override {
    // check runs before the read-only test, so an injected fault or a freeze wins over EBADF.
    if (const int code = check(FaultOp::Write)) return os_error(code);
    if (read_only_) return os_error(EBADF);
    auto& zero = state_->write_zero_suffixes;
    const auto hit = std::find_if(zero.begin(), zero.end(), [&](const std::string& suffix) {
      return ends_with(path_, suffix);
    });
    // A zero write uses up the first matching entry. It changes no data, logs no unsynced change
    // and counts no mutation.
    if (hit != zero.end()) {
      zero.erase(hit);
      return size_t{0};
    }
    const size_t count = state_->io_limit(path_, data.size());
    // Comparing count with kMaxFileSize - offset avoids computing offset + count, which could
    // overflow.
    if (offset > kMaxFileSize || count > kMaxFileSize - offset) return os_error(EFBIG);
    Bytes& content = node_->data;
    if (content.size() < offset + count) content.resize(offset + count, 0);
    std::copy_n(data.begin(), count, content.begin() + static_cast<ptrdiff_t>(offset));
    // The log keeps only the count bytes actually written, so a crash replays a short write as
    // short.
    node_->unsynced.push_back({state_->sequence++, true, offset,
                               Bytes(data.begin(), data.begin() + static_cast<ptrdiff_t>(count))});
    state_->changed(FaultOp::Write, path_);
    return count;
  }

  Result<uint64_t> length() override {
    if (const int code = check(FaultOp::Length)) return os_error(code);
    // Includes unsynced changes.
    return uint64_t{node_->data.size()};
  }

  Result<void> set_length(uint64_t length) override {
    if (const int code = check(FaultOp::SetLength)) return os_error(code);
    if (read_only_) return os_error(EBADF);
    if (length > kMaxFileSize) return os_error(EFBIG);
    truncate(*state_, *node_, length);
    state_->changed(FaultOp::SetLength, path_);
    return success();
  }

  Result<void> sync() override {
    if (const int code = check(FaultOp::Sync)) return os_error(code);
    // The whole current data becomes the new synced image, and the sync itself counts as a
    // mutation.
    node_->synced = node_->data;
    node_->unsynced.clear();
    state_->changed(FaultOp::Sync, path_);
    return success();
  }

 private:
  [[nodiscard]] bool alive() const { return generation_ == state_->generation; }

  // A dead File returns EBADF before enter, so its calls are not recorded and use up no fault.
  int check(FaultOp op) {
    if (!alive()) return EBADF;
    return state_->enter(op, path_);
  }

  std::shared_ptr<State> state_;
  std::string path_;
  std::shared_ptr<State::Node> node_;
  uint64_t generation_;
  bool read_only_;
};

std::unique_ptr<File> new_file(std::shared_ptr<State> state, const std::string& path,
                               std::shared_ptr<State::Node> node, bool read_only = false) {
  return std::make_unique<FaultFile>(std::move(state), path, std::move(node),
                                     /*exclusive=*/false, read_only);
}

}  // namespace

FaultFileSystem::FaultFileSystem() : state_(std::make_shared<State>()) {}
FaultFileSystem::~FaultFileSystem() = default;

Result<std::unique_ptr<File>> FaultFileSystem::open(const std::string& path) {
  // enter runs before node(), so a failed open creates no name; a successful one keeps any
  // existing content.
  if (const int code = state_->enter(FaultOp::Open, path)) return os_error(code);
  return new_file(state_, path, state_->node(path));
}

Result<std::unique_ptr<File>> FaultFileSystem::open_exclusive(const std::string& path) {
  if (const int code = state_->enter(FaultOp::OpenExclusive, path)) return os_error(code);
  auto node = state_->node(path);
  // node() has already created the name, so a refused exclusive open still leaves the path
  // existing.
  if (node->lock_owner != nullptr) return os_error(EWOULDBLOCK);
  return std::unique_ptr<File>(
      std::make_unique<FaultFile>(state_, path, std::move(node), /*exclusive=*/true));
}

Result<std::unique_ptr<File>> FaultFileSystem::open_for_reading(const std::string& path) {
  if (const int code = state_->enter(FaultOp::OpenForReading, path)) return os_error(code);
  // Unlike open, this never creates the name.
  const auto found = state_->nodes.find(path);
  if (found == state_->nodes.end()) return os_error(ENOENT);
  return new_file(state_, path, found->second, /*read_only=*/true);
}

Result<std::unique_ptr<File>> FaultFileSystem::create_new(const std::string& path) {
  if (const int code = state_->enter(FaultOp::CreateNew, path)) return os_error(code);
  // Any existing name counts, one made by link included.
  if (state_->nodes.count(path) != 0) return os_error(EEXIST);
  return new_file(state_, path, state_->node(path));
}

Result<std::unique_ptr<File>> FaultFileSystem::create_or_truncate(const std::string& path) {
  if (const int code = state_->enter(FaultOp::CreateOrTruncate, path)) return os_error(code);
  auto node = state_->node(path);
  // The truncation is logged as an unsynced set_length(0) and counted as a mutation.
  truncate(*state_, *node, 0);
  state_->changed(FaultOp::CreateOrTruncate, path);
  return new_file(state_, path, std::move(node));
}

Result<void> FaultFileSystem::rename(const std::string& from, const std::string& to) {
  // Faults and call counts match the new name.
  if (const int code = state_->enter(FaultOp::Rename, to)) return os_error(code);
  auto& nodes = state_->nodes;
  const auto found = nodes.find(from);
  if (found == nodes.end()) return os_error(ENOENT);
  // A rename onto itself only checks that from exists and counts as a mutation. Otherwise Files
  // open on either old file keep their own Node pointers, while the name to is taken over.
  // Inserting into a std::map leaves found valid, so erasing from afterwards removes the now-empty
  // entry.
  if (from != to) {
    // Files open on the file `to` named keep that file, as on a real disk.
    nodes[to] = std::move(found->second);
    nodes.erase(from);
  }
  state_->changed(FaultOp::Rename, to);
  return success();
}

Result<void> FaultFileSystem::link(const std::string& from, const std::string& to) {
  if (const int code = state_->enter(FaultOp::Link, to)) return os_error(code);
  auto& nodes = state_->nodes;
  const auto found = nodes.find(from);
  if (found == nodes.end()) return os_error(ENOENT);
  // Both names share one Node, so they see the same data and a crash replays it once.
  if (nodes.count(to) != 0) return os_error(EEXIST);
  nodes[to] = found->second;
  state_->changed(FaultOp::Link, to);
  return success();
}

Result<void> FaultFileSystem::remove(const std::string& path) {
  if (const int code = state_->enter(FaultOp::Remove, path)) return os_error(code);
  // Only the name goes; open Files hold the Node and keep using it.
  if (state_->nodes.erase(path) == 0) return os_error(ENOENT);
  state_->changed(FaultOp::Remove, path);
  return success();
}

bool FaultFileSystem::file_exists(const std::string& path) {
  // A failed look answers false rather than an error.
  if (state_->enter(FaultOp::FileExists, path) != 0) return false;
  return state_->nodes.count(path) != 0;
}

void FaultFileSystem::fail_next(FaultOp op, std::string path_suffix, int count, int errno_value) {
  state_->faults.push_back({op, std::move(path_suffix), count, errno_value});
}

void FaultFileSystem::fail_after(FaultOp op, int successes, std::string path_suffix,
                                 int errno_value) {
  // remaining 1 and skip = successes: fail_after(FaultOp::Read, 1) passes one read and fails the
  // second.
  state_->faults.push_back({op, std::move(path_suffix), 1, errno_value, successes});
}

void FaultFileSystem::set_max_io_bytes(size_t max_bytes, std::string path_suffix) {
  // One limit for the whole system; each call replaces the last.
  state_->max_io_bytes = max_bytes;
  state_->max_io_suffix = std::move(path_suffix);
}

void FaultFileSystem::write_zero_next(std::string path_suffix) {
  state_->write_zero_suffixes.push_back(std::move(path_suffix));
}

void FaultFileSystem::crash() { crash(CrashPlan{}); }

void FaultFileSystem::crash(const CrashPlan& plan) {
  // Bumping the generation makes every existing File dead; a freeze and any pending trigger are
  // lifted.
  ++state_->generation;
  state_->frozen_at.reset();
  state_->freeze_after_next.reset();
  // Number the unsynced changes of every file in the order they were made.
  // A file with two names (a link) is one node, counted and replayed once.
  std::vector<uint64_t> order;
  // Only nodes that still have a name are walked, so unsynced changes of removed files get no
  // index. Sorting the sequences gives each change its rank from 0: sequences 7, 3 and 12 become
  // indices 1, 0 and 2.
  std::set<const State::Node*> seen;
  for (const auto& [path, node] : state_->nodes) {
    if (!seen.insert(node.get()).second) continue;
    for (const auto& change : node->unsynced) order.push_back(change.sequence);
  }
  std::sort(order.begin(), order.end());
  const auto index_of = [&](uint64_t sequence) {
    return static_cast<int>(std::lower_bound(order.begin(), order.end(), sequence) - order.begin());
  };
  // Seeded from the plan, so the same plan gives the same garbage bytes, drawn in path order.
  std::mt19937_64 random(plan.seed);
  seen.clear();
  for (auto& [path, node] : state_->nodes) {
    if (!seen.insert(node.get()).second) continue;
    Bytes image = node->synced;
    for (const auto& change : node->unsynced) {
      const int index = index_of(change.sequence);
      // A set_length is replayed only when the plan keeps it, cutting or extending the image.
      if (!change.is_write) {
        if (plan.keep_set_length && plan.keep_set_length(path, index))
          image.resize(change.offset, 0);
        continue;
      }
      const UnsyncedWrite write{path, change.offset, change.data.size(), index};
      const uint64_t end = change.offset + change.data.size();
      // The first sector is the offset rounded down to 512. A write at 700 of 400 bytes ends at
      // 1100: sector 512 covers bytes 700 to 1023, and sector 1024 covers 1024 to 1099.
      for (uint64_t sector = change.offset / kSectorSize * kSectorSize; sector < end;
           sector += kSectorSize) {
        // With no sector policy every sector is lost.
        const SectorFate fate = plan.sectors ? plan.sectors(write, sector) : SectorFate::Lost;
        if (fate == SectorFate::Lost) continue;
        const uint64_t from = std::max(sector, change.offset);
        const uint64_t to = std::min(sector + kSectorSize, end);
        // Once any sector is kept or garbage, the image grows to the write's full end, so lost
        // sectors beyond the old end read as zeros.
        if (image.size() < end) image.resize(end, 0);
        for (uint64_t at = from; at < to; ++at) {
          // Each garbage byte is the low byte of one random() draw.
          image[at] = fate == SectorFate::Kept ? change.data[at - change.offset]
                                               : static_cast<uint8_t>(random());
        }
      }
    }
    // The rebuilt image becomes both the current and the synced content, with no unsynced changes,
    // locks or handles left.
    node->data = image;
    node->synced = std::move(image);
    node->unsynced.clear();
    node->lock_owner = nullptr;
    node->handles = 0;
  }
}

uint64_t FaultFileSystem::mutations() const { return state_->mutations; }

void FaultFileSystem::freeze_after(uint64_t count) {
  // The limit is relative to the current count, so freeze_after(0) freezes at once.
  state_->frozen_at = state_->mutations + count;
}

void FaultFileSystem::freeze_after_next(FaultOp op, std::string path_suffix) {
  // Replaces any earlier pending trigger.
  state_->freeze_after_next = State::FreezeTrigger{op, std::move(path_suffix)};
}

void FaultFileSystem::kill() {
  ++state_->generation;
  state_->frozen_at.reset();
  state_->freeze_after_next.reset();
  // data, synced and unsynced are left untouched, for a reopen to see and a later crash to lose.
  for (auto& [path, node] : state_->nodes) {
    node->lock_owner = nullptr;
    node->handles = 0;
  }
}

Result<void> FaultFileSystem::sync_directory(const std::string& path) {
  if (const int code = state_->enter(FaultOp::SyncDirectory, path)) return os_error(code);
  // A directory sync changes nothing but is counted and can be failed or frozen.
  state_->changed(FaultOp::SyncDirectory, path);
  return success();
}

// The inspections from here on bypass enter: they are not recorded, not failed and not frozen.
bool FaultFileSystem::exists(const std::string& path) const {
  return state_->nodes.count(path) != 0;
}

std::vector<std::string> FaultFileSystem::paths() const {
  std::vector<std::string> names;
  for (const auto& [path, node] : state_->nodes) names.push_back(path);
  return names;
}

Bytes FaultFileSystem::contents(const std::string& path) const {
  const auto found = state_->nodes.find(path);
  return found == state_->nodes.end() ? Bytes{} : found->second->data;
}

void FaultFileSystem::set_contents(const std::string& path, ByteView data) {
  auto node = state_->node(path);
  // Creates the name if absent and drops the unsynced log, so a crash keeps exactly this content.
  node->data.assign(data.begin(), data.end());
  node->synced = node->data;
  node->unsynced.clear();
}

int FaultFileSystem::open_handles(const std::string& path) const {
  const auto found = state_->nodes.find(path);
  return found == state_->nodes.end() ? 0 : found->second->handles;
}

// Counts the calls enter recorded, failed ones included, but not calls on dead Files.
int FaultFileSystem::calls(FaultOp op, const std::string& path_suffix) const {
  return static_cast<int>(
      std::count_if(state_->calls.begin(), state_->calls.end(), [&](const State::CallRecord& call) {
        return call.op == op && ends_with(call.path, path_suffix);
      }));
}

}  // namespace qv::testing
