// Hostile input through dispatch_command: sizes at and over the limits,
// invalid UTF-8, huge import texts, deep nesting, names that try to leave the
// data directory, and concurrent calls from several threads (this test
// program is also built under ThreadSanitizer by fuzz/run --ci).
//
// What every case asks: the call is answered (no crash, no hang), the answer
// writes as JSON that reads back, and the database stays as it was unless the
// call succeeded.
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "app/command_call.h"
#include "app/commands.h"
#include "app/dispatcher.h"
#include "app/testing/command_fixture.h"
#include "core/db/export.h"
#include "core/db/record.h"
#include "core/storage/meta.h"
#include "core/storage/pager.h"
#include "core/testing/database_fixture.h"
#include "core/util/json.h"

namespace qv::app {
namespace {

namespace fs = std::filesystem;

using testing::error;

std::string json_text(std::string_view text) {
  std::string out;
  append_json_string(out, text);
  return out;
}

// A document holding `count` records of `payload_size` bytes each, ids from 1.
std::string export_document(size_t count, size_t payload_size) {
  std::vector<Record> records;
  records.reserve(count);
  for (size_t i = 0; i < count; ++i) {
    std::string payload = "word" + std::to_string(i) + " ";
    payload.resize(std::max(payload.size(), payload_size), static_cast<char>('a' + i % 26));
    payload.resize(payload_size);
    records.push_back({i + 1, "notes", 1, 1700000000000, 1700000000000, false, to_bytes(payload)});
  }
  auto text = export_to_json(build_export(std::move(records), 1700000000));
  return text.ok() ? *text : "";
}

// The empty document with `records` (a JSON array text) in place of its [].
std::string document_with(const std::string& records) {
  std::string document = export_document(0, 0);
  return document.replace(document.find("[]"), 2, records);
}

class HostileInput : public testing::CommandFixture {
 protected:
  // Opens `name` through open_db over a page file made with the cheapest
  // key-derivation costs, so that no test pays for a full derivation.
  std::string open_cheap(std::string_view name) {
    EXPECT_TRUE(create_data_dir(dir).ok());
    const std::string path = data_file(dir, db_file_name(name));
    std::error_code error;
    if (!fs::exists(path, error) && !error)
      qv::testing::create_cheap_database(FileSystem::posix(), path);
    return call("open_db", R"({"name":)" + json_text(name) + R"(,"passphrase":"pw"})");
  }

  // dispatch_command with a value built in memory (the page's own reader
  // would refuse some of these), answered as call() shows it, after checking
  // that the answer writes as JSON that the reader takes back.
  std::string dispatch(std::string_view name, const JsonValue& args) {
    auto answer = dispatch_command(name, args, context);
    if (!answer) return "not handled";
    const std::string json = answer->to_json();
    EXPECT_EQ(parse_json(json).index(), 0u) << name << " answered JSON that does not read back";
    return (answer->ok() ? "ok " : "error ") + json;
  }

  std::string import(std::string text) {
    return dispatch("import_json",
                    JsonValue::object().set("json", JsonValue::string(std::move(text))));
  }

  std::string put(std::string_view collection, std::string_view payload) {
    return dispatch("put", JsonValue::object()
                               .set("collection", JsonValue::string(std::string(collection)))
                               .set("payload", JsonValue::string(std::string(payload))));
  }
};

TEST_F(HostileInput, SizesAtTheLimitsPassAndOverThemAreRefused) {
  ASSERT_EQ(open_cheap("limits").rfind("ok ", 0), 0u);
  const std::string collection64(64, 'c');
  struct Case {
    std::string collection;
    size_t payload_size;
    std::string answer;
  };
  const Case cases[] = {
      {collection64, 10, "ok 1"},
      {collection64 + "c", 10, error("collection name too long: 65 bytes, max 64")},
      {std::string(10000, 'c'), 10, error("collection name too long: 10000 bytes, max 64")},
      {"notes", 7972, "ok 2"},
      {"notes", 7973, error("record payload too large: 7973 bytes, max 7972")},
      {std::string(19, 'n'), 7972, "ok 3"},
      // The page does not take it: refused after the id was taken.
      {std::string(20, 'n'), 7972, error("record payload too large: 8065 bytes, max 8064")},
      {"notes", 10 * 1024 * 1024, error("record payload too large: 10485760 bytes, max 7972")},
      {std::string(10 * 1024 * 1024, 'c'), 10 * 1024 * 1024,
       error("collection name too long: 10485760 bytes, max 64")},
      {"notes", 0, "ok 5"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(put(c.collection, std::string(c.payload_size, 'p')), c.answer)
        << c.collection.size() << " + " << c.payload_size;
  }
  // update's one limit on the new payload is the page; the snapshot of the
  // old payload is committed first when it fits a record, and left out, the
  // answer saying so, when it does not.
  const auto update = [&](int id, size_t size) {
    return call("update", R"({"id":)" + std::to_string(id) + R"(,"payload":)" +
                              json_text(std::string(size, 'u')) + "}");
  };
  EXPECT_EQ(update(1, 7928), error("record payload too large: 8065 bytes, max 8064"));
  EXPECT_EQ(update(1, 7927), "ok null");
  EXPECT_EQ(update(5, 7986), "ok null");
  EXPECT_EQ(update(5, 1), R"(ok {"previous_version_kept":false})");
  EXPECT_EQ(call("list", R"({"collection":)" + json_text(std::string(10000, 'c')) + "}"), "ok []");
  EXPECT_EQ(call("search", R"({"query":)" + json_text(std::string(100000, 'q')) + "}"), "ok []");
  EXPECT_EQ(call("close_db"), "ok null");
  ASSERT_EQ(open_cheap("limits").rfind("ok ", 0), 0u);
  EXPECT_EQ(call("list", R"({"collection":"notes"})").substr(0, 9), R"(ok [{"id")");
  EXPECT_EQ(put("notes", "next"), "ok 9");  // 6, 7 and 8 are snapshots
}

TEST_F(HostileInput, InvalidUtf8IsAnsweredAsValidJson) {
  ASSERT_EQ(open_cheap("utf8").rfind("ok ", 0), 0u);
  const std::string bad = "a\xff\xfe b\xc3 c\xed\xa0\x80 d\xf4\x90\x80\x80";
  EXPECT_EQ(put("notes", bad), "ok 1");
  EXPECT_EQ(put("notes", bad + "\xe2\x82"), "ok 2");
  const std::string got = call("get", R"({"id":1})");
  const std::string r = "\xef\xbf\xbd";  // U+FFFD
  EXPECT_NE(got.find(R"("payload":"a)" + r + r + " b" + r + " c" + r + r + r + " d" + r + r + r +
                     r + "\""),
            std::string::npos)
      << got;
  // Collections, queries, names and passwords that are not UTF-8, and texts
  // of the wrong kind that a reason quotes back.
  (void)put(bad, "payload");
  (void)dispatch("list", JsonValue::object().set("collection", JsonValue::string(bad)));
  (void)dispatch("search", JsonValue::object().set("query", JsonValue::string(bad)));
  (void)dispatch("get", JsonValue::object().set("id", JsonValue::string(bad)));
  (void)dispatch("restore", JsonValue::object()
                                .set("id", JsonValue::unsigned_integer(1))
                                .set("version", JsonValue::string(bad)));
  (void)dispatch("import_json", JsonValue::object().set("json", JsonValue::string(bad)));
  (void)dispatch("import_json", JsonValue::object().set(
                                    "json", JsonValue::string(R"({"format":")" + bad + R"("})")));
  (void)dispatch("update", JsonValue::object()
                               .set("id", JsonValue::unsigned_integer(2))
                               .set("payload", JsonValue::string(bad)));
  (void)dispatch("history", JsonValue::object().set("id", JsonValue::unsigned_integer(2)));
  (void)dispatch("export_json", JsonValue::object());
  (void)dispatch("save_password", JsonValue::object().set("password", JsonValue::string(bad)));
  (void)dispatch("load_password", JsonValue::object());
  (void)dispatch("open_db", JsonValue::object()
                                .set("name", JsonValue::string(bad))
                                .set("passphrase", JsonValue::string(bad)));
}

TEST_F(HostileInput, TenMegabyteImports) {
  ASSERT_EQ(open_cheap("ten").rfind("ok ", 0), 0u);
  ASSERT_EQ(put("notes", "kept before"), "ok 1");

  // Not a document: one long string, one long number, a long run of blanks.
  const size_t ten_mb = 10 * 1024 * 1024;
  for (const std::string& text : {std::string(ten_mb, 'x'), "\"" + std::string(ten_mb, 'x') + "\"",
                                  std::string(ten_mb, '7'), std::string(ten_mb, ' ') + "{"}) {
    const std::string answer = import(text);
    EXPECT_EQ(answer.rfind("error ", 0), 0u) << answer.substr(0, 200);
  }
  // One record whose payload is 10 MB: read whole, then refused by its size.
  EXPECT_EQ(import(document_with(R"([{"id":2,"collection":"notes","version":1,"created_at":0,)"
                                 R"("updated_at":0,"deleted":false,"payload":")" +
                                 std::string(ten_mb, 'y') + "\"}]")),
            error("record payload too large: 10485838 bytes, max 8064"));
  EXPECT_EQ(call("get", R"({"id":2})"), error("record not found: id 2"));

  // About 10 MB of records that all fit.
  const std::string document = export_document(1300, 7900);
  ASSERT_GT(document.size(), ten_mb);
  EXPECT_EQ(import(document), "ok 1300");
  EXPECT_EQ(call("index_term_count").rfind("ok ", 0), 0u);
  const std::string found = call("search", R"({"query":"word1299"})");
  EXPECT_NE(found.find(R"("id":1300)"), std::string::npos) << found.substr(0, 200);
}

// A 100 MB import runs in a child process, so that the memory it takes is
// measured (and given back) apart from the other tests: the child reports
// the answer through a pipe, its peak resident size is printed, and the
// parent then checks that the database holds all of the import or none of it.
TEST_F(HostileInput, HundredMegabyteImportIsAllOrNothing) {
  ASSERT_EQ(open_cheap("hundred").rfind("ok ", 0), 0u);
  ASSERT_EQ(call("close_db"), "ok null");
  const size_t count = 12800;
  int answer_pipe[2];
  ASSERT_EQ(::pipe(answer_pipe), 0);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::close(answer_pipe[0]);
    std::string answer = open_cheap("hundred");
    if (answer.rfind("ok ", 0) == 0) {
      std::string document = export_document(count, 7900);
      const std::string size = std::to_string(document.size());
      answer = size + " " + import(std::move(document));
    }
    answer.resize(std::min<size_t>(answer.size(), 300));
    (void)!::write(answer_pipe[1], answer.data(), answer.size());
    ::_exit(0);
  }
  ::close(answer_pipe[1]);
  std::string answer;
  char buffer[512];
  for (ssize_t got; (got = ::read(answer_pipe[0], buffer, sizeof buffer)) > 0;)
    answer.append(buffer, got);
  ::close(answer_pipe[0]);
  int status = 0;
  struct rusage usage {};
  ASSERT_EQ(::wait4(child, &status, 0, &usage), child);
  ASSERT_TRUE(WIFEXITED(status)) << "the import child died, signal " << WTERMSIG(status);
  std::printf("100 MB import: %s; peak resident size of the child %ld MiB\n", answer.c_str(),
              usage.ru_maxrss / 1024);
  const size_t blank = answer.find(' ');
  ASSERT_NE(blank, std::string::npos) << answer;
  EXPECT_GT(std::stoull(answer.substr(0, blank)), 100u * 1000 * 1000);
  const std::string outcome = answer.substr(blank + 1);

  ASSERT_EQ(open_cheap("hundred").rfind("ok ", 0), 0u);
  const std::string last = call("get", R"({"id":)" + std::to_string(count) + "}");
  if (outcome == "ok " + std::to_string(count)) {
    EXPECT_EQ(last.rfind(R"(ok {"id":12800,"collection":"notes")", 0), 0u) << last.substr(0, 100);
    EXPECT_EQ(call("get", R"({"id":1})").rfind("ok ", 0), 0u);
  } else {
    EXPECT_EQ(outcome.rfind("error ", 0), 0u) << outcome;
    EXPECT_EQ(last, error("record not found: id 12800"));
    EXPECT_EQ(call("get", R"({"id":1})"), error("record not found: id 1"));
  }
}

TEST_F(HostileInput, DeepNestingIsRefusedByTheReader) {
  ASSERT_EQ(open_cheap("deep").rfind("ok ", 0), 0u);
  const size_t depth = 100000;
  const std::string arrays = std::string(depth, '[') + std::string(depth, ']');
  const std::string objects = [&] {
    std::string text;
    for (size_t i = 0; i < depth; ++i) text += R"({"a":)";
    return text + "1" + std::string(depth, '}');
  }();
  for (const std::string& text : {arrays, objects, std::string(depth, '[')}) {
    // As the arguments of a call: refused by their shape before they are
    // parsed, and by the reader too.
    std::string arguments = text;
    const CallAnswer refused = call_command(context, "list", arguments);
    EXPECT_EQ(refused.status, CallStatus::BadArguments);
    EXPECT_EQ(refused.json,
              R"x("the arguments nest deeper than those of any command (2 levels)")x");
    auto parsed = parse_json(text);
    ASSERT_EQ(parsed.index(), 1u);
    EXPECT_EQ(std::get<1>(parsed).message, "recursion limit exceeded");
    // As an import text and as a record's payload inside one.
    const std::string answer = import(text);
    EXPECT_EQ(answer.rfind(
                  R"(error "import format error: recursion limit exceeded at line 1 column )", 0),
              0u)
        << answer.substr(0, 200);
    std::string document = export_document(1, 8);
    document.replace(document.find(R"("word0 )"), 10, text);
    EXPECT_EQ(import(document).rfind("error ", 0), 0u);
  }
  // A snapshot record whose text is deeply nested is imported like any other
  // record and then passed over by history.
  std::string versions = export_document(2, 8);
  const size_t at = versions.find(R"("collection": "notes")", versions.find(R"("id": 2)"));
  versions.replace(at, 21, R"("collection": "_versions")");
  versions.replace(versions.find(R"("word1 )"), 10, json_text(std::string(5000, '[')));
  EXPECT_EQ(import(versions), "ok 2");
  EXPECT_EQ(call("history", R"({"id":1})"), "ok []");
}

TEST_F(HostileInput, NamesStayInsideTheDataDirectory) {
  ASSERT_TRUE(create_data_dir(dir).ok());
  const std::vector<std::string> names = {"../../escape",
                                          "/etc/passwd",
                                          "a/b/c",
                                          "..",
                                          ".",
                                          std::string("\0", 1),
                                          std::string("x\0/../y", 7),
                                          "C:\\Windows\\x",
                                          "~/.ssh/id",
                                          std::string(200, 'n'),
                                          std::string(10000, 'N'),
                                          [] {
                                            std::string text;
                                            for (int i = 0; i < 10000; ++i) text += "\xc3\xa9";
                                            return text;
                                          }()};
  for (const std::string& name : names) {
    const std::string file = db_file_name(name);
    const std::string answer = open_cheap(name);
    if (file.size() > 255) {
      EXPECT_EQ(answer.rfind("error ", 0), 0u) << answer.substr(0, 100);
      EXPECT_NE(answer.find("File name too long"), std::string::npos) << answer.substr(0, 300);
    } else {
      EXPECT_EQ(answer.rfind(R"(ok {"path":)" + json_text(data_file(dir, file)), 0), 0u) << answer;
    }
    EXPECT_EQ(call("close_db"), "ok null");
  }
  // Nothing was made outside the data directory.
  for (const auto& entry : fs::recursive_directory_iterator(temp.path())) {
    const std::string path = entry.path().string();
    EXPECT_TRUE(path == temp.file("data") || path.rfind(dir, 0) == 0) << path;
    if (path.rfind(dir + "/", 0) == 0) {
      EXPECT_EQ(path.find('/', dir.size() + 1), std::string::npos) << path;
    }
  }

  // Collections, payloads and passwords with separators and NULs are plain
  // bytes.
  ASSERT_EQ(open_cheap("bytes").rfind("ok ", 0), 0u);
  const std::string nul_text("a\0b/../c", 8);
  EXPECT_EQ(put(nul_text, nul_text), "ok 1");
  EXPECT_EQ(dispatch("list", JsonValue::object().set("collection", JsonValue::string(nul_text))),
            R"(ok [{"id":1,"collection":"a\u0000b/../c",)" +
                call("get", R"({"id":1})")
                    .substr(std::string(R"(ok {"id":1,"collection":"a\u0000b/../c",)").size()) +
                "]");
  const std::string password = std::string(10000, 'p') + nul_text;
  EXPECT_EQ(
      dispatch("save_password", JsonValue::object().set("password", JsonValue::string(password))),
      "ok null");
  EXPECT_EQ(call("load_password"), "ok " + json_text(password));
  JsonValue::Array key;
  for (int i = 0; i < 10000; ++i) key.push_back(JsonValue::unsigned_integer(i % 256));
  EXPECT_EQ(dispatch("save_key", JsonValue::object().set("key", JsonValue::array(key))), "ok null");
  EXPECT_EQ(call("load_key"), "ok " + to_compact_json(JsonValue::array(key)));
  key.push_back(JsonValue::unsigned_integer(256));
  EXPECT_EQ(dispatch("save_key", JsonValue::object().set("key", JsonValue::array(key))),
            error("invalid args `key` for command `save_key`: invalid value: integer `256`, "
                  "expected u8"));
}

// Several threads call dispatch_command at once on one AppState: record
// commands from four writers, each in a collection of its own, the device-key
// store from a fifth, and close_db/open_db from a sixth. Every call must be
// answered with JSON that reads back; afterwards every change that was
// answered as done is in the database. Under ThreadSanitizer (fuzz/run --ci)
// this is also the check for data races and lock-order inversions.
TEST_F(HostileInput, ConcurrentCallsFromSeveralThreads) {
  ASSERT_EQ(open_cheap("threads").rfind("ok ", 0), 0u);
  constexpr int kWriters = 4;
  constexpr int kRounds = 20;
  std::atomic<int> malformed{0};
  std::atomic<bool> writers_done{false};
  const auto call_checked = [&](std::string_view name, const std::string& args) {
    auto parsed = parse_json(args);
    if (parsed.index() != 0) return std::string("bad test arguments");
    auto answer = dispatch_command(name, std::get<0>(parsed), context);
    if (!answer) return std::string("not handled");
    const std::string json = answer->to_json();
    if (parse_json(json).index() != 0) ++malformed;
    return (answer->ok() ? "ok " : "error ") + json;
  };

  // What each writer was told it stored: id -> payload ("" once deleted).
  std::vector<std::map<uint64_t, std::string>> stored(kWriters);
  std::vector<std::thread> threads;
  for (int writer = 0; writer < kWriters; ++writer) {
    threads.emplace_back([&, writer] {
      const std::string collection = json_text("t" + std::to_string(writer));
      auto& mine = stored[writer];
      for (int round = 0; round < kRounds; ++round) {
        const std::string payload =
            "writer" + std::to_string(writer) + " round" + std::to_string(round);
        const std::string put_answer = call_checked(
            "put", R"({"collection":)" + collection + R"(,"payload":)" + json_text(payload) + "}");
        if (put_answer.rfind("ok ", 0) != 0) continue;
        const uint64_t id = std::stoull(put_answer.substr(3));
        mine[id] = payload;
        const std::string id_text = std::to_string(id);
        (void)call_checked("get", R"({"id":)" + id_text + "}");
        (void)call_checked("list", R"({"collection":)" + collection + "}");
        (void)call_checked("search",
                           R"({"query":)" + json_text("round" + std::to_string(round)) + "}");
        if (round % 3 == 0) {
          const std::string changed = payload + " changed";
          if (call_checked("update", R"({"id":)" + id_text + R"(,"payload":)" + json_text(changed) +
                                         "}") == "ok null") {
            mine[id] = changed;
          }
          (void)call_checked("history", R"({"id":)" + id_text + "}");
        }
        if (round % 5 == 4 && call_checked("delete", R"({"id":)" + id_text + "}") == "ok null") {
          mine[id] = "";
        }
        (void)call_checked("index_term_count", "{}");
        (void)call_checked("page_count", "{}");
        if (round % 10 == 9) (void)call_checked("export_json", "{}");
      }
    });
  }
  threads.emplace_back([&] {
    for (int round = 0; !writers_done && round < 200; ++round) {
      (void)call_checked("save_password",
                         R"({"password":)" + json_text("pw" + std::to_string(round)) + "}");
      (void)call_checked("load_password", "{}");
      (void)call_checked("save_key", R"({"key":[)" + std::to_string(round % 256) + "]}");
      (void)call_checked("load_key", "{}");
    }
  });
  threads.emplace_back([&] {
    for (int round = 0; round < 5; ++round) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
      (void)call_checked("close_db", "{}");
      (void)call_checked("open_db", R"({"name":"threads","passphrase":"pw"})");
    }
  });
  for (int i = 0; i < kWriters; ++i) threads[i].join();
  writers_done = true;
  for (size_t i = kWriters; i < threads.size(); ++i) threads[i].join();

  EXPECT_EQ(malformed.load(), 0);
  EXPECT_FALSE(state.db.is_poisoned());
  EXPECT_FALSE(state.db_path.is_poisoned());
  ASSERT_EQ(open_cheap("threads").rfind("ok ", 0), 0u);
  size_t acknowledged = 0;
  for (int writer = 0; writer < kWriters; ++writer) {
    for (const auto& [id, payload] : stored[writer]) {
      ++acknowledged;
      const std::string got = call("get", R"({"id":)" + std::to_string(id) + "}");
      if (payload.empty()) {
        EXPECT_EQ(got, error("record not found: id " + std::to_string(id)));
      } else {
        EXPECT_NE(got.find(R"("collection":"t)" + std::to_string(writer) + R"(")"),
                  std::string::npos)
            << got;
        EXPECT_NE(got.find(R"("payload":)" + json_text(payload) + "}"), std::string::npos) << got;
      }
    }
  }
  EXPECT_GT(acknowledged, 0u);
  std::printf("%zu puts acknowledged by %d writers\n", acknowledged, kWriters);
  EXPECT_EQ(call("load_password").rfind(R"(ok "pw)", 0), 0u);
}

}  // namespace
}  // namespace qv::app
