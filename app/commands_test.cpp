/*
 * Exercises the database command bodies end to end through the dispatcher, mostly via the
 * fixture's call helper. That helper renders each outcome as a comparable string: "ok " plus the
 * answer JSON, error(...) for a failure, or "not handled" for an unknown name. The cases cover
 * argument reading, name matching, file naming, records, versions and export. They then turn to
 * failure paths: failed opens, poisoned locks, an address-space limit, injected file faults and a
 * throwing app handle. Expected records are rebuilt from get answers, so time stamps never need a
 * fixed clock.
 */
#include "app/commands.h"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <stdexcept>
#include <vector>

#include "app/dispatcher.h"
#include "app/testing/command_fixture.h"
#include "core/io/testing/fault_file_system.h"
#include "core/testing/export_document.h"
#include "core/testing/memory_limit.h"
#include "core/testing/temp_dir.h"
#include "core/util/json.h"

namespace qv::app {
namespace {

namespace fs = std::filesystem;

using testing::call;
using testing::error;

// Every database command with arguments of the right kinds.
const std::pair<const char*, const char*> kDatabaseCalls[] = {
    {"page_count", "{}"},
    {"put", R"({"collection":"notes","payload":"x"})"},
    {"get", R"({"id":18446744073709551615})"},
    {"index_term_count", "{}"},
    {"list", R"({"collection":"notes"})"},
    {"search", R"({"query":"x"})"},
    {"history", R"({"id":1})"},
    {"restore", R"({"id":1,"version":1})"},
    {"delete", R"({"id":1})"},
    {"update", R"({"id":1,"payload":"x"})"},
    {"export_json", "{}"},
    {"export_encrypted", R"({"passphrase":""})"},
    {"import_json", R"({"json":"{}"})"},
};

// Quotes with the library's own escaping, so test names and passphrases stay valid JSON whatever
// they hold.
std::string json_quoted(std::string_view text) {
  std::string out;
  append_json_string(out, text);
  return out;
}

// One field of an "ok {...}" answer.
const JsonValue* field(const std::string& answer, std::string_view key, JsonValue& holder) {
  // Anything but an "ok " answer whose rest parses gives nullptr. The parsed tree lives in holder,
  // so the returned pointer is valid only while holder is.
  if (answer.rfind("ok ", 0) != 0) return nullptr;
  auto parsed = parse_json(std::string_view(answer).substr(3));
  if (parsed.index() != 0) return nullptr;
  holder = std::get<0>(parsed);
  return holder.find(key);
}

class Commands : public testing::CommandFixture {
 protected:
  std::string open(std::string_view name, std::string_view passphrase = "pw") {
    return call("open_db", R"({"name":)" + json_quoted(name) + R"(,"passphrase":)" +
                               json_quoted(passphrase) + "}");
  }
  // A fresh database answers one page, its meta page.
  std::string db_info(std::string_view file, uint64_t pages = 1) {
    return R"(ok {"path":)" + json_quoted(data_file(dir, file)) +
           R"(,"schema_version":1,"pages":)" + std::to_string(pages) + "}";
  }
  // The RecordDto the answers should hold, with the time stamps taken from
  // a get of the same record.
  std::string record_view(uint64_t id, std::string_view collection, std::string_view payload) {
    JsonValue holder;
    const std::string got = call("get", R"({"id":)" + std::to_string(id) + "}");
    const JsonValue* created = field(got, "created_at", holder);
    const JsonValue* updated = holder.find("updated_at");
    // A failed get yields a text that no answer matches, so the caller's expectation fails and
    // prints the get's answer.
    if (created == nullptr || updated == nullptr)
      return "no record " + std::to_string(id) + ": " + got;
    return R"({"id":)" + std::to_string(id) + R"(,"collection":)" + json_quoted(collection) +
           R"(,"created_at":)" + to_compact_json(*created) + R"(,"updated_at":)" +
           to_compact_json(*updated) + R"(,"deleted":false,"payload":)" + json_quoted(payload) +
           "}";
  }
};

// Runs before any open. Every command answers the no-database text, close_db succeeds even twice,
// and nothing creates the data directory.
TEST_F(Commands, WithNoDatabaseOpenEveryDatabaseCommandSaysSo) {
  for (const auto& [name, args] : kDatabaseCalls) {
    EXPECT_EQ(call(name, args), error("no database is open")) << name;
  }
  EXPECT_EQ(call("close_db"), "ok null");
  EXPECT_EQ(call("close_db"), "ok null");
  EXPECT_FALSE(fs::exists(dir));
}

TEST_F(Commands, ArgumentsAreReadInOrderBeforeAnythingElse) {
  struct Case {
    const char* name;
    const char* args;
    const char* key;
    std::string reason;
  };
  // 1e3 and 2^64 are read as floating point, so they fail on type, while -1 and 2^32 fail on value
  // as out of range. The "ID" case shows that keys are case-sensitive.
  const Case cases[] = {
      {"get", R"({"id":1.0})", "id", "invalid type: floating point `1.0`, expected u64"},
      {"get", R"({"id":-1})", "id", "invalid value: integer `-1`, expected u64"},
      {"get", R"({"id":"1"})", "id", R"(invalid type: string "1", expected u64)"},
      {"get", R"({"id":null})", "id", "invalid type: null, expected u64"},
      {"get", R"({"id":1e3})", "id", "invalid type: floating point `1000.0`, expected u64"},
      {"get", R"({"id":18446744073709551616})", "id",
       "invalid type: floating point `1.8446744073709552e19`, expected u64"},
      {"get", R"({"ID":1})", "id", "command get missing required key id"},
      {"delete", R"({"id":true})", "id", "invalid type: boolean `true`, expected u64"},
      {"history", R"({"id":[1]})", "id", "invalid type: sequence, expected u64"},
      {"restore", R"({"id":1,"version":4294967296})", "version",
       "invalid value: integer `4294967296`, expected u32"},
      {"restore", R"({"id":1})", "version", "command restore missing required key version"},
      {"restore", R"({"version":-1})", "id", "command restore missing required key id"},
      {"put", R"({"collection":"notes"})", "payload", "command put missing required key payload"},
      {"put", R"({"payload":"x"})", "collection", "command put missing required key collection"},
      {"put", R"({"collection":null,"payload":null})", "collection",
       "invalid type: null, expected a string"},
      {"update", R"({"id":"x","payload":1})", "id", R"(invalid type: string "x", expected u64)"},
      {"update", R"({"id":1,"payload":1})", "payload",
       "invalid type: integer `1`, expected a string"},
      {"list", R"({"collection":{}})", "collection", "invalid type: map, expected a string"},
      {"search", "{}", "query", "command search missing required key query"},
      {"open_db", R"({"passphrase":"pw"})", "name", "command open_db missing required key name"},
      {"open_db", R"({"name":"n","passphrase":null})", "passphrase",
       "invalid type: null, expected a string"},
      {"export_encrypted", "{}", "passphrase",
       "command export_encrypted missing required key passphrase"},
      {"import_json", R"({"json":{}})", "json", "invalid type: map, expected a string"},
  };
  // Each expected text wraps the reader's reason with the key and the command. Restore with only a
  // bad version reports the missing id, which shows that id is read before version.
  for (const Case& c : cases) {
    const std::string expected =
        std::string("invalid args `") + c.key + "` for command `" + c.name + "`: " + c.reason;
    EXPECT_EQ(call(c.name, c.args), error(expected)) << c.name << " " << c.args;
  }
  // Nothing was created on the way.
  EXPECT_FALSE(fs::exists(dir));
  // `state` and `app` come from the handler; keys of those names are ignored,
  // as are keys no command reads.
  EXPECT_EQ(call("close_db", R"({"state":1,"app":2,"other":3})"), "ok null");
}

// Any difference in case, spacing, prefix or suffix leaves the name unhandled.
TEST_F(Commands, NamesAreMatchedExactly) {
  for (const char* name : {"PUT", "Put", "putx", "put ", " put", "pu", "", "get\n", "open-db",
                           "index_term_counts", "export_encryptedx"}) {
    EXPECT_EQ(call(name, "{}"), "not handled") << name;
  }
  // The view's length of 4 carries a trailing NUL, so this name differs from put even though its
  // C-string reading would not.
  EXPECT_EQ(call(std::string_view("put\0", 4), "{}"), "not handled");
  // And the reverse: every name the dispatcher lists is handled, even with empty arguments.
  for (const std::string_view name : command_names()) {
    EXPECT_NE(call(name, "{}"), "not handled") << name;
  }
  EXPECT_EQ(command_not_found_text("PUT"), "Command PUT not found");
}

TEST_F(Commands, OpenDbNamesTheFileFromTheSanitisedName) {
  // Slashes, dots and the blank are dropped, so the name's path parts end up inside one file name
  // in the data directory.
  EXPECT_EQ(open("my notes/../x"), db_info("mynotesx.qv"));
  EXPECT_TRUE(fs::exists(data_file(dir, "mynotesx.qv")));
  struct stat info {};
  ASSERT_EQ(::stat(dir.c_str(), &info), 0);
  // The data directory is created for its owner only, with permission bits 0700.
  EXPECT_EQ(info.st_mode & 0777, 0700u);
  // A name with nothing kept falls back to default.qv, and opening it drops the mynotesx database
  // first.
  EXPECT_EQ(open("???"), db_info("default.qv"));
  EXPECT_EQ(call("page_count"), "ok 1");
  EXPECT_EQ(call("close_db"), "ok null");
  EXPECT_EQ(call("page_count"), error("no database is open"));
}

TEST(SanitizeDbName, KeepsAsciiLettersDigitsHyphensAndUnderscores) {
  struct Case {
    std::string name;
    std::string sanitized;
    std::string file;
  };
  // Non-ASCII bytes are dropped whatever they encode, so "caf" is all that survives of that case.
  // An embedded NUL is dropped like any other byte.
  const Case cases[] = {
      {"my notes/../x", "mynotesx", "mynotesx.qv"},
      {"???", "", "default.qv"},
      {"", "", "default.qv"},
      {"Work-2024_v2", "Work-2024_v2", "Work-2024_v2.qv"},
      {" padded ", "padded", "padded.qv"},
      {"caf\xc3\xa9 \xe2\x9c\x93", "caf", "caf.qv"},
      {"a.qv", "aqv", "aqv.qv"},
      {"C:\\Users\\x", "CUsersx", "CUsersx.qv"},
      {std::string("a\0b", 3), "ab", "ab.qv"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(sanitize_db_name(c.name), c.sanitized) << c.name;
    EXPECT_EQ(db_file_name(c.name), c.file) << c.name;
  }
}

TEST_F(Commands, OpenDbReportsDataDirectoryFailures) {
  // A handle that cannot name its directory fails open_db with its text after the prefix.
  FixedAppHandle lost = FixedAppHandle::failing("unknown path");
  CommandContext lost_context{state, lost};
  EXPECT_EQ(testing::call(lost_context, "open_db", R"({"name":"n","passphrase":"p"})"),
            error("failed to get app data dir: unknown path"));

  // A regular file at the directory's path makes creation fail with EEXIST, error 17, reported
  // with the path.
  qv::testing::write_file(temp.file("taken"), as_bytes("x"));
  FixedAppHandle taken = FixedAppHandle::directory(temp.file("taken"));
  CommandContext taken_context{state, taken};
  EXPECT_EQ(
      testing::call(taken_context, "open_db", R"({"name":"n","passphrase":"p"})"),
      error("failed to create data dir " + temp.file("taken") + ": File exists (os error 17)"));
  // Neither failure left a database open.
  EXPECT_EQ(call("page_count"), error("no database is open"));
}

TEST_F(Commands, RecordsAreStoredReadListedSearchedAndDeleted) {
  ASSERT_EQ(open("records"), db_info("records.qv"));
  // A fresh database indexes no terms and lists nothing.
  EXPECT_EQ(call("index_term_count"), "ok 0");
  EXPECT_EQ(call("list", R"({"collection":"notes"})"), "ok []");

  // An empty payload is accepted and takes id 1; ids are handed out from 1 in order.
  EXPECT_EQ(call("put", R"({"collection":"notes","payload":""})"), "ok 1");
  const std::string first = record_view(1, "notes", "");
  JsonValue holder;
  const std::string got = call("get", R"({"id":1})");
  EXPECT_EQ(got, "ok " + first);
  ASSERT_NE(field(got, "created_at", holder), nullptr);
  // A new record's created_at equals its updated_at.
  EXPECT_EQ(to_compact_json(*holder.find("created_at")),
            to_compact_json(*holder.find("updated_at")));

  EXPECT_EQ(call("put", R"({"collection":"notes","payload":"apples bananas cherries"})"), "ok 2");
  // Three words give three terms; the empty first payload added none.
  EXPECT_EQ(call("index_term_count"), "ok 3");
  EXPECT_EQ(call("put", R"({"collection":"other","payload":"apples \"quoted\"\n"})"), "ok 3");
  EXPECT_EQ(call("put", R"({"collection":"notes","payload":"dates"})"), "ok 4");

  const std::string second = record_view(2, "notes", "apples bananas cherries");
  const std::string third = record_view(3, "other", "apples \"quoted\"\n");
  const std::string fourth = record_view(4, "notes", "dates");
  // A list holds only its own collection, in ascending id, so record 3 of "other" is left out.
  EXPECT_EQ(call("list", R"({"collection":"notes"})"),
            "ok [" + first + "," + second + "," + fourth + "]");
  EXPECT_EQ(call("list", R"({"collection":"other"})"), "ok [" + third + "]");
  EXPECT_EQ(call("list", R"({"collection":"none"})"), "ok []");
  // Search spans every collection, ascending id.
  EXPECT_EQ(call("search", R"({"query":"Apples"})"), "ok [" + second + "," + third + "]");
  // A query of several words finds only records holding every word: record 3 has apples but no
  // cherries.
  EXPECT_EQ(call("search", R"({"query":"apples cherries"})"), "ok [" + second + "]");
  EXPECT_EQ(call("search", R"({"query":"nothing"})"), "ok []");
  // A blank or empty query finds nothing rather than everything.
  EXPECT_EQ(call("search", R"({"query":"   "})"), "ok []");
  EXPECT_EQ(call("search", R"({"query":""})"), "ok []");

  EXPECT_EQ(call("delete", R"({"id":2})"), "ok null");
  // A deleted record disappears from get, list and search, and a second delete reports it missing.
  EXPECT_EQ(call("delete", R"({"id":2})"), error("record not found: id 2"));
  EXPECT_EQ(call("get", R"({"id":2})"), error("record not found: id 2"));
  EXPECT_EQ(call("list", R"({"collection":"notes"})"), "ok [" + first + "," + fourth + "]");
  EXPECT_EQ(call("search", R"({"query":"apples"})"), "ok [" + third + "]");

  // Id 0 and the largest u64 are simply not found, not refused as out of range.
  EXPECT_EQ(call("get", R"({"id":0})"), error("record not found: id 0"));
  EXPECT_EQ(call("get", R"({"id":99})"), error("record not found: id 99"));
  EXPECT_EQ(call("get", R"({"id":18446744073709551615})"),
            error("record not found: id 18446744073709551615"));

  // These are the limits at their edges: a 65-byte collection name and a 7973-byte payload are
  // refused, while a 7972-byte payload is stored as record 5.
  EXPECT_EQ(call("put", R"({"collection":")" + std::string(65, 'c') + R"(","payload":""})"),
            error("collection name too long: 65 bytes, max 64"));
  EXPECT_EQ(call("put", R"({"collection":"notes","payload":")" + std::string(7973, 'p') + R"("})"),
            error("record payload too large: 7973 bytes, max 7972"));
  EXPECT_EQ(call("put", R"({"collection":"notes","payload":")" + std::string(7972, 'p') + R"("})"),
            "ok 5");

  // Every change was checkpointed into the page file: the meta page, and
  // records 1 to 5 in pages 2 to 6.
  EXPECT_EQ(call("page_count"), "ok 7");
}

TEST_F(Commands, VersionsAreKeptListedAndRestored) {
  ASSERT_EQ(open("versions"), db_info("versions.qv"));
  EXPECT_EQ(call("put", R"({"collection":"notes","payload":"one"})"), "ok 1");
  // A new record has no history, and an update to the same text keeps no version.
  EXPECT_EQ(call("history", R"({"id":1})"), "ok []");
  EXPECT_EQ(call("update", R"({"id":1,"payload":"one"})"), "ok null");
  EXPECT_EQ(call("history", R"({"id":1})"), "ok []");

  // A changed text keeps the text it replaced as version 1, together with its collection.
  EXPECT_EQ(call("update", R"({"id":1,"payload":"two"})"), "ok null");
  const std::string history = call("history", R"({"id":1})");
  JsonValue holder;
  ASSERT_EQ(history.rfind("ok [", 0), 0u) << history;
  auto parsed = parse_json(std::string_view(history).substr(3));
  ASSERT_EQ(parsed.index(), 0u);
  const JsonValue& entries = std::get<0>(parsed);
  ASSERT_EQ(entries.as_array().size(), 1u);
  // The version's time stamp is taken from the answer itself, so the expected text can be written
  // out whole.
  const std::string created = to_compact_json(*entries.as_array()[0].find("created_at"));
  const std::string entry1 = R"({"version":1,"created_at":)" + created +
                             R"(,"original_collection":"notes","payload":"one"})";
  EXPECT_EQ(history, "ok [" + entry1 + "]");
  EXPECT_EQ(call("get", R"({"id":1})"), "ok " + record_view(1, "notes", "two"));

  // Versions 0 and 7 do not exist, yet the error text names record 1 rather than the version.
  EXPECT_EQ(call("restore", R"({"id":1,"version":0})"), error("record not found: id 1"));
  EXPECT_EQ(call("restore", R"({"id":1,"version":7})"), error("record not found: id 1"));
  // Restoring version 1 brings back "one" and keeps the replaced "two" as version 2.
  EXPECT_EQ(call("restore", R"({"id":1,"version":1})"), "ok null");
  EXPECT_EQ(call("get", R"({"id":1})"), "ok " + record_view(1, "notes", "one"));
  const std::string after = call("history", R"({"id":1})");
  EXPECT_EQ(after.rfind("ok [" + entry1 + R"(,{"version":2,)", 0), 0u) << after;
  EXPECT_NE(after.find(R"("payload":"two"}])"), std::string::npos) << after;

  // An unknown id has an empty history, while an update of it fails.
  EXPECT_EQ(call("history", R"({"id":999})"), "ok []");
  EXPECT_EQ(call("update", R"({"id":999,"payload":"x"})"), error("record not found: id 999"));
  // Snapshots are records of their own collection; the notes list skips them.
  EXPECT_EQ(call("list", R"({"collection":"notes"})"),
            "ok [" + record_view(1, "notes", "one") + "]");
}

TEST_F(Commands, UpdateSavesAndSaysSoWhenThePreviousTextIsTooLongToKeep) {
  ASSERT_EQ(open("long"), db_info("long.qv"));
  // 7000 bytes make a snapshot text of 9433 bytes, past the 7972 a record holds.
  const std::string long_text(7000, 'l');
  const auto update = [&](std::string_view payload) {
    return call("update", R"({"id":1,"payload":)" + json_quoted(payload) + "}");
  };
  EXPECT_EQ(call("put", R"({"collection":"notes","payload":)" + json_quoted(long_text) + "}"),
            "ok 1");
  EXPECT_EQ(update(long_text), "ok null") << "unchanged: nothing to keep";
  // Replacing the long text saves the new one but cannot keep the old one, so history stays empty.
  EXPECT_EQ(update("short now"), R"(ok {"previous_version_kept":false})");
  EXPECT_EQ(call("get", R"({"id":1})"), "ok " + record_view(1, "notes", "short now"));
  EXPECT_EQ(call("history", R"({"id":1})"), "ok []");
  EXPECT_EQ(update(long_text), "ok null") << "\"short now\" kept as version 1";
  // This replaces the long text, whose snapshot is too big to keep, so only version 1 remains.
  EXPECT_EQ(update(long_text + "!"), R"(ok {"previous_version_kept":false})");

  // A new text too long for the record is refused, and the record keeps its text.
  EXPECT_EQ(update(std::string(7987, 'x')),
            error("record payload too large: 8065 bytes, max 8064"));
  // Restore keeps the current text as a version, or refuses.
  EXPECT_EQ(call("restore", R"({"id":1,"version":1})"),
            error("record payload too large: 9433 bytes, max 7972"));
  // After both refusals the record still holds long_text plus "!", and history still ends at
  // version 1.
  EXPECT_EQ(call("get", R"({"id":1})"), "ok " + record_view(1, "notes", long_text + "!"));
  const std::string history = call("history", R"({"id":1})");
  EXPECT_NE(history.find(R"("payload":"short now"}])"), std::string::npos) << history;
  EXPECT_EQ(history.find(R"("version":2)"), std::string::npos) << history;
}

TEST_F(Commands, ExportAndImport) {
  ASSERT_EQ(open("empty"), db_info("empty.qv"));
  // export_json answers the document as one JSON string, so the answer starts with ok " and the
  // inner quotes are escaped.
  const std::string empty_export = call("export_json");
  ASSERT_EQ(empty_export.rfind("ok \"{", 0), 0u) << empty_export;
  EXPECT_NE(empty_export.find(R"(\"records\": [])"), std::string::npos) << empty_export;
  auto document = parse_json(std::string_view(empty_export).substr(3));
  ASSERT_EQ(document.index(), 0u);
  const std::string empty_text = std::get<0>(document).as_string();
  // Importing the empty export back imports 0 records.
  EXPECT_EQ(call("import_json", R"({"json":)" + json_quoted(empty_text) + "}"), "ok 0");
  // The format error carries the parser's line and column.
  EXPECT_EQ(call("import_json", R"({"json":"{}"})"),
            error("import format error: missing field `format` at line 1 column 2"));
  EXPECT_EQ(
      call("import_json", R"({"json":"not json"})").rfind(R"(error "import format error: )", 0),
      0u);

  // An empty passphrase is accepted for the encrypted export.
  const std::string encrypted = call("export_encrypted", R"({"passphrase":""})");
  EXPECT_EQ(encrypted.rfind(R"(ok "QV-ENCRYPTED:)", 0), 0u) << encrypted;

  // A payload that is not UTF-8 shows U+FFFD in the views, bytes untouched.
  const std::string binary_document = qv::testing::export_document(
      R"({"id":5,"collection":"notes","version":1,"created_at":1000,)"
      R"("updated_at":2000,"deleted":false,"payload":{"__binary__":"Zv9v"}})");
  // The imported record keeps the id, collection and time stamps the document gives it.
  EXPECT_EQ(call("import_json", R"({"json":)" + json_quoted(binary_document) + "}"), "ok 1");
  EXPECT_EQ(call("get", R"({"id":5})"),
            "ok "
            R"({"id":5,"collection":"notes","created_at":1000,"updated_at":2000,"deleted":false,)"
            "\"payload\":\"f\xef\xbf\xbdo\"}");
  // Export writes the stored bytes back in the same __binary__ form, so importing that export
  // again round-trips them.
  const std::string exported = call("export_json");
  EXPECT_NE(exported.find(R"(\"__binary__\": \"Zv9v\")"), std::string::npos) << exported;
  auto again = parse_json(std::string_view(exported).substr(3));
  ASSERT_EQ(again.index(), 0u);
  // Importing a document whose id already exists still answers 1.
  EXPECT_EQ(call("import_json", R"({"json":)" + json_quoted(std::get<0>(again).as_string()) + "}"),
            "ok 1");
  EXPECT_NE(call("get", R"({"id":5})").find("\"payload\":\"f\xef\xbf\xbdo\""), std::string::npos);
}

TEST_F(Commands, ReopeningAndFailedOpens) {
  ASSERT_EQ(open("a", "right"), db_info("a.qv"));
  EXPECT_EQ(call("put", R"({"collection":"notes","payload":"kept"})"), "ok 1");
  // Reopening the open database closes it first, so its lock files are free.
  ASSERT_EQ(open("a", "right"), db_info("a.qv", 3));
  // The record put before the reopen is read back after it.
  EXPECT_EQ(call("get", R"({"id":1})"), "ok " + record_view(1, "notes", "kept"));
  // A failed open leaves no database open, not even the previous one.
  EXPECT_EQ(open("a", "wrong"), error("decryption failed: authentication tag mismatch"));
  EXPECT_EQ(call("list", R"({"collection":"notes"})"), error("no database is open"));
  // close_db with nothing open answers null, twice over.
  EXPECT_EQ(call("close_db"), "ok null");
  EXPECT_EQ(call("close_db"), "ok null");
}

// Leaving the guard's scope by an exception marks the db lock as poisoned for every later lock.
TEST_F(Commands, APoisonedDatabaseLockIsReportedByEveryCommandThatTakesIt) {
  EXPECT_THROW(
      {
        auto guard = state.db.lock();
        throw std::runtime_error("failed inside");
      },
      std::runtime_error);
  std::vector<std::pair<const char*, const char*>> calls(std::begin(kDatabaseCalls),
                                                         std::end(kDatabaseCalls));
  // open_db and close_db take the same lock, so they join the database commands here.
  calls.emplace_back("open_db", R"({"name":"n","passphrase":"p"})");
  calls.emplace_back("close_db", "{}");

  for (const auto& [name, args] : calls) {
    EXPECT_EQ(call(name, args), error("poisoned lock: another task failed inside")) << name;
  }
  // Arguments are still checked first.
  EXPECT_EQ(call("get", "{}"),
            error("invalid args `id` for command `get`: command get missing required key id"));
  // open_db touched nothing.
  EXPECT_FALSE(fs::exists(dir));
}

// Runs the import under an address-space limit and requires the lack of memory to come back as an
// ordinary refusal, with the lock left unpoisoned.
TEST_F(Commands, AnImportThatRunsOutOfMemoryIsRefusedAndTheDatabaseStaysUsable) {
#ifdef QV_UNDER_ASAN
  GTEST_SKIP() << "the sanitizer's shadow memory defeats an address-space limit";
#else
  ASSERT_EQ(open("big"), db_info("big.qv"));
  ASSERT_EQ(call("put", R"({"collection":"notes","payload":"kept"})"), "ok 1");
  // 60,000 records: reading them takes about 80 MB, against a limit of the
  // process's size plus 64 MiB.
  std::string records;
  for (int id = 2; id <= 60001; ++id) {
    if (id > 2) records += ',';
    records += R"({"id":)" + std::to_string(id) +
               R"(,"collection":"notes","version":1,"created_at":0,"updated_at":0,)"
               R"("deleted":false,"payload":"x"})";
  }
  const std::string document = qv::testing::export_document(records);
  JsonValue args = JsonValue::object();
  args.set("json", JsonValue::string(document));

  // 64 << 20 is 67,108,864 bytes, the 64 MiB of the comment above; the check passes when the
  // status is 0.
  EXPECT_EQ(qv::testing::exit_status_under_memory_limit(
                rlim_t{64} << 20,
                [&] {
                  auto answer = dispatch_command("import_json", args, context);
                  // Running out of memory while reading the document is answered under the import
                  // format error prefix, as a failed answer rather than an escaping exception.
                  const bool refused = answer && !answer->ok() &&
                                       answer->error().rfind("import format error: ", 0) == 0;
                  // The lock was not poisoned, and the database holds what it held.
                  const bool usable =
                      call("list", R"({"collection":"notes"})").find("\"payload\":\"kept\"") !=
                          std::string::npos &&
                      call("get", R"({"id":2})") == error("record not found: id 2");
                  // Record 2, the first of the document, must be absent: nothing of the refused
                  // import was stored.
                  return refused && usable;
                }),
            0);
#endif
}

// open_db stores the database before it takes the poisoned path lock, and close_db resets the
// database before that lock too. So both report the poisoning, yet their changes to the database
// stand.
TEST_F(Commands, APoisonedPathLockStillOpensAndStillCloses) {
  EXPECT_THROW(
      {
        auto guard = state.db_path.lock();
        throw std::runtime_error("failed inside");
      },
      std::runtime_error);
  EXPECT_EQ(open("p"), error("poisoned lock: another task failed inside"));
  EXPECT_EQ(call("page_count"), "ok 1");  // the database stays open
  EXPECT_EQ(call("close_db"), error("poisoned lock: another task failed inside"));
  EXPECT_EQ(call("page_count"), error("no database is open"));  // and is closed all the same
}

TEST(CommandsWithFaults, ListSkipsUnreadableRecordsAndAFailedCheckpointIsReported) {
  qv::testing::FaultFileSystem fs;
  AppState state;
  FixedAppHandle app = FixedAppHandle::failing("unused");
  CommandContext context{state, app};
  // The database is opened directly on the fault-injecting file system and stored into state,
  // bypassing open_db and its data directory.
  auto opened = Database::open(fs, "/faults/f.qv", as_bytes("pw"));
  ASSERT_TRUE(opened.ok()) << opened.error().message();
  **state.db.lock() = std::move(opened).value();

  EXPECT_EQ(call(context, "put", R"({"collection":"notes","payload":"first"})"), "ok 1");
  EXPECT_EQ(call(context, "put", R"({"collection":"notes","payload":"second"})"), "ok 2");
  // Two lists agree first, so the read count below measures a steady list.
  const std::string both = call(context, "list", R"({"collection":"notes"})");
  const std::string again = call(context, "list", R"({"collection":"notes"})");
  ASSERT_EQ(both, again);
  const int reads_before = fs.calls(qv::testing::FaultOp::Read, ".qv");
  EXPECT_EQ(call(context, "list", R"({"collection":"notes"})"), both);
  const int reads_per_list = fs.calls(qv::testing::FaultOp::Read, ".qv") - reads_before;
  // After the scan for the ids, the list fetches each of the two records
  // once more with one read each.
  ASSERT_GT(reads_per_list, 2);

  // The scan for the ids passes; the first record fails when it is fetched.
  fs.fail_after(qv::testing::FaultOp::Read, reads_per_list - 2, ".qv");
  ::testing::internal::CaptureStderr();
  // The reads per list minus the two record fetches are the scan's share. With 5 reads per list, 3
  // pass and the fourth, the fetch of record 1, fails.
  const std::string listed = call(context, "list", R"({"collection":"notes"})");
  const std::string warnings = ::testing::internal::GetCapturedStderr();
  // Only record 1 is warned about, so the fault hits one read and record 2's fetch succeeds.
  EXPECT_EQ(warnings, "warning: skipping record 1: I/O error: Input/output error (os error 5)\n");
  EXPECT_EQ(listed.find("\"payload\":\"first\""), std::string::npos) << listed;
  EXPECT_NE(listed.find("\"payload\":\"second\""), std::string::npos) << listed;
  EXPECT_EQ(listed.rfind(R"(ok [{"id":2,)", 0), 0u) << listed;

  // The scan itself failing fails the whole list.
  fs.fail_next(qv::testing::FaultOp::Read, ".qv");
  EXPECT_EQ(call(context, "list", R"({"collection":"notes"})"),
            error("I/O error: Input/output error (os error 5)"));

  // A change whose checkpoint fails answers the checkpoint's text, and is
  // committed all the same.
  fs.fail_next(qv::testing::FaultOp::Sync, ".qv");
  EXPECT_EQ(call(context, "put", R"({"collection":"notes","payload":"third"})"),
            error("I/O error: Input/output error (os error 5)"));
  EXPECT_NE(call(context, "get", R"({"id":3})").find("\"payload\":\"third\""), std::string::npos);
}

// A handle that fails in the way no command expects.
class ThrowingAppHandle final : public AppHandle {
 public:
  Outcome<std::string> data_dir() override { throw std::runtime_error("lookup blew up"); }
};

TEST(CommandFailures, AnExceptionInACommandIsStillAnsweredOnce) {
  AppState state;
  ThrowingAppHandle app;
  CommandContext context{state, app};
  // The exception becomes the call's one error answer: "command <name> failed: " plus its message.
  EXPECT_EQ(call(context, "open_db", R"({"name":"n","passphrase":"p"})"),
            error("command open_db failed: lookup blew up"));
  // save_password also looks up the data directory, and fails the same way.
  EXPECT_EQ(call(context, "save_password", R"({"password":"p"})"),
            error("command save_password failed: lookup blew up"));
  // open_db held no lock while it looked the directory up.
  EXPECT_FALSE(state.db.is_poisoned());
  // With the lock unpoisoned, close_db still answers null.
  EXPECT_EQ(call(context, "close_db", "{}"), "ok null");
}

TEST(CommandAnswer, WritesValuesAndErrorTextsAsJson) {
  // A value is written as compact JSON and an error text as an escaped JSON string, with invalid
  // UTF-8 in it turned into U+FFFD.
  EXPECT_EQ(CommandAnswer(JsonValue::null()).to_json(), "null");
  EXPECT_EQ(CommandAnswer(app_error("a \"b\"\n")).to_json(), R"("a \"b\"\n")");
  // An operating-system path in an error text need not be UTF-8.
  EXPECT_EQ(CommandAnswer(app_error("bad \xff path")).to_json(), "\"bad \xef\xbf\xbd path\"");
}

}  // namespace
}  // namespace qv::app
