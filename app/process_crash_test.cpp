// Real process crashes on real files. A forked child runs a random workload
// through dispatch_command (puts, updates, deletes, restores, imports, reads,
// closing and reopening the database) and reports every change on a pipe
// before it calls the command, and again once the command answered success.
// The parent kills it with SIGKILL after a random 5 to 300 ms, reopens the
// database and checks it against a model kept from the reports: every
// acknowledged change is there, the change in flight is wholly there or
// wholly absent, and every record reads back whole.
//
// The kills are split into four lanes, each its own test, so that ctest runs
// them side by side; each lane starts a fresh database every few kills so
// that the scans of a growing database do not slow the run down.
//
// QV_PROCESS_KILLS sets the number of kills (default 300, over all lanes);
// QV_PROCESS_CRASH_SEED the base seed (default 13). A failure names the lane,
// kill and seed, and the run is reproducible from them up to the timing of
// the kill. TMPDIR chooses where the database files live.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <iostream>
#include <random>
#include <sstream>

#include "app/dispatcher.h"
#include "core/db/database.h"
#include "core/testing/database_fixture.h"
#include "core/testing/export_document.h"
#include "core/testing/model.h"
#include "core/testing/temp_dir.h"
#include "core/util/json.h"

namespace qv::app {
namespace {

using qv::testing::Change;
using qv::testing::DatabaseModel;
using qv::testing::ModelRecord;

constexpr int kLanes = 4;
constexpr int kKillsPerDatabase = 5;
constexpr int kMaxChildSteps = 400;
constexpr const char* kPassphrase = "secret";

uint64_t environment_number(const char* name, uint64_t fallback) {
  const char* text = std::getenv(name);
  return text && *text ? std::strtoull(text, nullptr, 10) : fallback;
}

std::vector<std::string> split(const std::string& line, char separator) {
  std::vector<std::string> fields;
  std::string field;
  std::istringstream in(line);
  while (std::getline(in, field, separator)) fields.push_back(field);
  if (!line.empty() && line.back() == separator) fields.emplace_back();
  return fields;
}

// The lines the child writes, each in one write() of less than PIPE_BUF
// bytes, so that a kill never leaves half a line:
//   O                          the database is open
//   C <change fields>          a change is about to be called
//   A <id>                     the last change answered success (put: its id)
//   E <text>                   a command failed that should not have
// Fields are separated by tabs; payloads are words and blanks only.
std::string change_line(const Change& change) {
  std::string line = "C";
  switch (change.kind) {
    case Change::Kind::Put:
      line += "\tput\t" + change.collection + "\t" + std::string(as_text(change.payload));
      break;
    case Change::Kind::Update:
      line +=
          "\tupdate\t" + std::to_string(change.id) + "\t" + std::string(as_text(change.payload));
      break;
    case Change::Kind::Delete:
      line += "\tdelete\t" + std::to_string(change.id);
      break;
    case Change::Kind::Restore:
      line += "\trestore\t" + std::to_string(change.id) + "\t" + std::to_string(change.version);
      break;
    case Change::Kind::Import:
      line += "\timport";
      for (const auto& [id, record] : change.imported) {
        line += "\t" + std::to_string(id) + "\t" + record.collection + "\t" +
                std::string(as_text(record.payload));
      }
      break;
  }
  return line;
}

Change parse_change(const std::vector<std::string>& fields) {
  const std::string& kind = fields.at(1);
  if (kind == "put") return Change::put(0, fields.at(2), to_bytes(fields.at(3)));
  if (kind == "update") return Change::update(std::stoull(fields.at(2)), to_bytes(fields.at(3)));
  if (kind == "delete") return Change::remove(std::stoull(fields.at(2)));
  if (kind == "restore") {
    return Change::restore(std::stoull(fields.at(2)),
                           static_cast<uint32_t>(std::stoul(fields.at(3))));
  }
  std::vector<std::pair<uint64_t, ModelRecord>> imported;
  for (size_t i = 2; i + 2 < fields.size(); i += 3) {
    imported.push_back(
        {std::stoull(fields[i]), ModelRecord{fields[i + 1], to_bytes(fields[i + 2]), false, {}}});
  }
  return Change::import(std::move(imported));
}

// The child: a random workload against the database at `name` in `dir`,
// starting from what `model` says it holds. Never returns.
class Child {
 public:
  Child(int fd, std::string dir, std::string name, DatabaseModel model, uint64_t seed)
      : fd_(fd),
        app_(FixedAppHandle::directory(std::move(dir))),
        name_(std::move(name)),
        model_(std::move(model)),
        random_(seed),
        words_(seed) {}

  [[noreturn]] void run() {
    open();
    for (int step = 0; step < kMaxChildSteps; ++step) {
      const uint64_t roll = pick(100);
      if (roll < 30) {
        put();
      } else if (roll < 52) {
        update();
      } else if (roll < 60) {
        remove();
      } else if (roll < 68) {
        restore();
      } else if (roll < 72) {
        import();
      } else if (roll < 95) {
        read();
      } else {
        expect_ok("close_db", JsonValue::object());
        open();
      }
    }
    _exit(0);
  }

 private:
  uint64_t pick(uint64_t bound) {
    return std::uniform_int_distribution<uint64_t>(0, bound - 1)(random_);
  }

  void send(const std::string& line) {
    const std::string text = line + "\n";
    if (write(fd_, text.data(), text.size()) != static_cast<ssize_t>(text.size())) _exit(3);
  }

  CommandAnswer call(std::string_view name, const JsonValue& args) {
    auto answer = dispatch_command(name, args, context_);
    if (!answer) {
      send(std::string("E\tnot handled: ") + std::string(name));
      _exit(2);
    }
    return std::move(*answer);
  }

  CommandAnswer expect_ok(std::string_view name, const JsonValue& args) {
    CommandAnswer answer = call(name, args);
    if (!answer.ok()) {
      send("E\t" + std::string(name) + ": " + answer.error());
      _exit(1);
    }
    return answer;
  }

  void open() {
    JsonValue args = JsonValue::object();
    args.set("name", JsonValue::string(name_));
    args.set("passphrase", JsonValue::string(kPassphrase));
    expect_ok("open_db", args);
    send("O");
  }

  std::string payload() {
    return qv::testing::random_words(words_, 1 + static_cast<int>(pick(12)));
  }

  std::vector<uint64_t> live() const { return model_.live_ids(); }

  uint64_t any_live() {
    const auto ids = live();
    return ids.empty() ? 0 : ids[pick(ids.size())];
  }

  // Reports the change, runs the command, reports its success.
  void change(Change change, std::string_view command, const JsonValue& args) {
    send(change_line(change));
    const CommandAnswer answer = expect_ok(command, args);
    uint64_t id = 0;
    if (change.kind == Change::Kind::Put) {
      if (json_read_u64(answer.value(), id)) {
        send("E\tput answered no id");
        _exit(1);
      }
      change.id = id;
    }
    send("A\t" + std::to_string(id));
    model_.apply(change);
  }

  void put() {
    const std::string collection = pick(3) ? "notes" : "todo";
    const std::string text = payload();
    JsonValue args = JsonValue::object();
    args.set("collection", JsonValue::string(collection));
    args.set("payload", JsonValue::string(text));
    change(Change::put(0, collection, to_bytes(text)), "put", args);
  }

  void update() {
    const uint64_t id = any_live();
    if (id == 0) return put();
    const std::string text =
        pick(8) == 0 ? std::string(as_text(model_.records[id].payload)) : payload();
    JsonValue args = JsonValue::object();
    args.set("id", JsonValue::unsigned_integer(id));
    args.set("payload", JsonValue::string(text));
    change(Change::update(id, to_bytes(text)), "update", args);
  }

  void remove() {
    const uint64_t id = any_live();
    if (id == 0) return put();
    JsonValue args = JsonValue::object();
    args.set("id", JsonValue::unsigned_integer(id));
    change(Change::remove(id), "delete", args);
  }

  void restore() {
    std::vector<uint64_t> with_versions;
    for (const auto& [id, record] : model_.records) {
      if (!record.deleted && !record.versions.empty()) with_versions.push_back(id);
    }
    if (with_versions.empty()) return update();
    const uint64_t id = with_versions[pick(with_versions.size())];
    const auto version = static_cast<uint32_t>(1 + pick(model_.records[id].versions.size()));
    JsonValue args = JsonValue::object();
    args.set("id", JsonValue::unsigned_integer(id));
    args.set("version", JsonValue::unsigned_integer(version));
    change(Change::restore(id, version), "restore", args);
  }

  // Replaces one to three records that exist (live or deleted) with new
  // content; imported ids never reach past the ids the database has used.
  void import() {
    if (model_.records.empty()) return put();
    std::vector<std::pair<uint64_t, ModelRecord>> imported;
    std::string records;
    const uint64_t count = 1 + pick(3);
    for (uint64_t i = 0; i < count; ++i) {
      auto it = model_.records.begin();
      std::advance(it, static_cast<long>(pick(model_.records.size())));
      const std::string text = payload();
      const std::string collection = pick(2) ? "notes" : "todo";
      imported.push_back({it->first, ModelRecord{collection, to_bytes(text), false, {}}});
      std::string quoted;
      append_json_string(quoted, text);
      records += (i ? "," : "") + std::string(R"({"id":)") + std::to_string(it->first) +
                 R"(,"collection":")" + collection +
                 R"(","version":1,"created_at":1000,"updated_at":2000,"deleted":false,"payload":)" +
                 quoted + "}";
    }
    JsonValue args = JsonValue::object();
    args.set("json", JsonValue::string(qv::testing::export_document(records)));
    change(Change::import(std::move(imported)), "import_json", args);
  }

  void read() {
    JsonValue args = JsonValue::object();
    switch (pick(4)) {
      case 0: {
        const uint64_t id = any_live();
        if (id == 0) return;
        args.set("id", JsonValue::unsigned_integer(id));
        expect_ok("get", args);
        break;
      }
      case 1:
        args.set("collection", JsonValue::string(pick(2) ? "notes" : "todo"));
        expect_ok("list", args);
        break;
      case 2:
        args.set("query", JsonValue::string(qv::testing::random_words(words_, 1)));
        expect_ok("search", args);
        break;
      case 3:
        args.set("id", JsonValue::unsigned_integer(1 + pick(8)));
        expect_ok("history", args);
        break;
    }
  }

  int fd_;
  FixedAppHandle app_;
  AppState state_;
  CommandContext context_{state_, app_};
  std::string name_;
  DatabaseModel model_;
  std::mt19937_64 random_;
  uint64_t words_;
};

struct LaneFigures {
  int kills = 0;
  int during_open = 0;  // killed before the database was open
  int in_flight = 0;    // killed with a change reported and not answered
  int in_flight_applied = 0;
  int exited_first = 0;  // the child finished its workload before the kill
  int acknowledged = 0;  // changes answered success, all found afterwards
};

class ProcessCrashTest : public ::testing::TestWithParam<int> {
 protected:
  // Kills one child after `delay_ms` and gives back what it wrote.
  std::string run_child(const std::string& name, const DatabaseModel& model, uint64_t seed,
                        int delay_ms, bool& exited_first) {
    int fds[2];
    EXPECT_EQ(pipe(fds), 0);
    const pid_t pid = fork();
    if (pid == 0) {
      close(fds[0]);
      Child(fds[1], dir, name, model, seed).run();
    }
    close(fds[1]);
    std::string output;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(delay_ms);
    bool open = true;
    char buffer[4096];
    while (open) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) break;
      pollfd poll_fd{fds[0], POLLIN, 0};
      if (poll(&poll_fd, 1, static_cast<int>(left.count())) <= 0) continue;
      const ssize_t got = read(fds[0], buffer, sizeof buffer);
      if (got <= 0) {
        open = false;
      } else {
        output.append(buffer, static_cast<size_t>(got));
      }
    }
    exited_first = !open;
    kill(pid, SIGKILL);
    for (ssize_t got; (got = read(fds[0], buffer, sizeof buffer)) > 0;)
      output.append(buffer, static_cast<size_t>(got));
    close(fds[0]);
    int status = 0;
    EXPECT_EQ(waitpid(pid, &status, 0), pid);
    if (exited_first) {
      EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << output;
    }
    return output;
  }

  qv::testing::TempDir temp;
  std::string dir = temp.file("data/local.quelvarin");
};

TEST_P(ProcessCrashTest, EveryAcknowledgedChangeSurvivesSigkill) {
  const int lane = GetParam();
  const uint64_t total = environment_number("QV_PROCESS_KILLS", 300);
  const uint64_t base_seed = environment_number("QV_PROCESS_CRASH_SEED", 13);
  const int kills = static_cast<int>((total + kLanes - 1 - static_cast<uint64_t>(lane)) / kLanes);
  ASSERT_TRUE(create_data_dir(dir).ok());

  std::mt19937_64 timing(base_seed * 1000 + static_cast<uint64_t>(lane));
  LaneFigures figures;
  DatabaseModel model;
  std::string name;
  for (int kill = 0; kill < kills && !HasFailure(); ++kill) {
    const uint64_t seed =
        base_seed * 1000000 + static_cast<uint64_t>(lane) * 10000 + static_cast<uint64_t>(kill);
    SCOPED_TRACE("lane " + std::to_string(lane) + ", kill " + std::to_string(kill) + ", seed " +
                 std::to_string(seed));
    if (kill % kKillsPerDatabase == 0) {
      name = "lane" + std::to_string(lane) + "db" + std::to_string(kill);
      qv::testing::create_cheap_database(FileSystem::posix(), data_file(dir, db_file_name(name)));
      model = {};
    }
    const int delay_ms = std::uniform_int_distribution<int>(5, 300)(timing);
    bool exited_first = false;
    const std::string output = run_child(name, model, seed, delay_ms, exited_first);
    ++figures.kills;
    figures.exited_first += exited_first ? 1 : 0;

    // Replay the reports: acknowledged changes into the model, and the
    // change in flight, if any, kept aside.
    bool opened = false;
    std::optional<Change> pending;
    for (const std::string& line : split(output, '\n')) {
      if (line.empty()) continue;
      const auto fields = split(line, '\t');
      if (fields[0] == "O") {
        opened = true;
      } else if (fields[0] == "E") {
        FAIL() << "the child's command failed: " << line;
      } else if (fields[0] == "C") {
        ASSERT_FALSE(pending) << "a change was reported twice";
        pending = parse_change(fields);
      } else if (fields[0] == "A") {
        ASSERT_TRUE(pending);
        if (pending->kind == Change::Kind::Put) pending->id = std::stoull(fields.at(1));
        model.apply(*pending);
        ++figures.acknowledged;
        pending.reset();
      }
    }
    figures.during_open += opened ? 0 : 1;

    auto db = Database::open(FileSystem::posix(), data_file(dir, db_file_name(name)),
                             as_bytes(kPassphrase));
    ASSERT_TRUE(db.ok()) << "the database does not open after the kill: " << db.error().message();

    std::vector<DatabaseModel> outcomes{model};
    std::vector<uint64_t> history_ids;
    if (pending) {
      ++figures.in_flight;
      if (pending->kind == Change::Kind::Put) {
        // The id it took is the one user record the model does not know.
        const auto records = (*db)->all_records();
        ASSERT_TRUE(records.ok()) << records.error().message();
        for (const Record& record : *records) {
          if (record.collection != kVersionsCollection && !model.records.count(record.id))
            pending->id = record.id;
        }
      }
      if (pending->kind != Change::Kind::Put || pending->id != 0)
        outcomes = qv::testing::outcomes_of(model, *pending);
      if (pending->id != 0) history_ids.push_back(pending->id);
    }
    // History reads every record: check the record in flight and one more.
    const auto live = model.live_ids();
    if (!live.empty()) history_ids.push_back(live[seed % live.size()]);
    if (history_ids.empty()) history_ids.push_back(1);
    const qv::testing::CompareOptions options{
        .history = true, .history_ids = history_ids, .max_terms = 4};
    bool matched = false;
    std::string differences;
    for (size_t i = 0; i < outcomes.size() && !matched; ++i) {
      const std::string difference = qv::testing::compare_with_model(**db, outcomes[i], options);
      if (difference.empty()) {
        matched = true;
        if (i + 1 == outcomes.size() && i > 0) ++figures.in_flight_applied;
        model = outcomes[i];
      } else {
        differences += "outcome " + std::to_string(i) + ": " + difference + "; ";
      }
    }
    ASSERT_TRUE(matched) << differences << "\nchild output:\n" << output;
    // Before a database is left behind, every read path over all of it.
    if ((kill + 1) % kKillsPerDatabase == 0 || kill + 1 == kills) {
      ASSERT_EQ(qv::testing::compare_with_model(**db, model), "");
    }
  }
  std::cout << "lane " << lane << ": " << figures.kills << " kills survived ("
            << figures.during_open << " during open, " << figures.in_flight
            << " with a change in flight, " << figures.in_flight_applied
            << " of them found applied, " << figures.exited_first
            << " children done before the kill), " << figures.acknowledged
            << " acknowledged changes all present\n";
}

INSTANTIATE_TEST_SUITE_P(Lanes, ProcessCrashTest, ::testing::Range(0, kLanes),
                         [](const auto& info) { return "lane" + std::to_string(info.param); });

}  // namespace
}  // namespace qv::app
