// Writes the seed corpora of the fuzz targets: fuzz_make_seeds <corpus dir>
// [<regressions dir>] (normally fuzz/corpus fuzz/regressions) makes <corpus dir>/<target>/<name>
// for every seed, replacing files of the same name. The inputs come from the engine itself (pages,
// log images, records, documents and snapshot texts of a small in-memory database) and from a few
// hand-written texts, so the fuzzer starts from well-formed inputs of every kind it takes.
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>
#include <vector>

#include "core/db/database.h"
#include "core/db/record.h"
#include "core/db/snapshot.h"
#include "core/io/testing/fault_file_system.h"
#include "core/storage/meta.h"
#include "core/storage/page.h"
#include "core/storage/pager.h"
#include "core/storage/wal.h"
#include "core/testing/database_fixture.h"
#include "core/util/base64.h"

namespace {

// Directory that write_seed puts every seed under; main sets it from the first argument, and
// mended_fault_inputs points it at the regressions directory for a while and then restores it.
std::filesystem::path root;

// Creates root/target if needed and opens the file with trunc, so a seed of the same name is
// replaced rather than appended to.
void write_seed(const std::string& target, const std::string& name, qv::ByteView data) {
  const auto dir = root / target;
  std::filesystem::create_directories(dir);
  std::ofstream out(dir / name, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(data.data()), static_cast<std::streamsize>(data.size()));
}

void write_seed(const std::string& target, const std::string& name, std::string_view text) {
  write_seed(target, name, qv::as_bytes(text));
}

// Puts one flag byte ahead of a log image, the leading byte every wal_replay seed here carries;
// for example, flags 1 and a 3-byte log give 4 bytes starting with 1.
qv::Bytes flagged(uint8_t flags, qv::ByteView log) {
  qv::Bytes out{flags};
  out.insert(out.end(), log.begin(), log.end());
  return out;
}

// Moves the value out of a successful result; on failure it prints "what: message" to stderr and
// ends the process with status 1, so seed writing never goes on from a broken state.
template <typename T>
T must(qv::Result<T> result, const char* what) {
  if (!result.ok()) {
    std::fprintf(stderr, "%s: %s\n", what, result.error().message().c_str());
    std::exit(1);
  }
  return std::move(result).value();
}

void must(const qv::Result<void>& result, const char* what) {
  if (!result.ok()) {
    std::fprintf(stderr, "%s: %s\n", what, result.error().message().c_str());
    std::exit(1);
  }
}

// Builds a small encrypted database in an in-memory file system and snapshots its log after each
// group of operations, so the wal_replay seeds grow from one put to a put, update and delete
// sequence.
void engine_seeds() {
  qv::testing::FaultFileSystem fs;
  const std::string path = "/seed/db.qv";
  must(qv::testing::write_cheap_database(fs, path), "create");
  auto db = must(qv::Database::open(fs, path, qv::as_bytes("secret")), "open");
  const std::string wal = qv::wal_path(path);

  const uint64_t first = must(db->put("notes", qv::as_bytes("Hello world, a first note")), "put");
  // The same one-put log twice, once with flag byte 1 and once with 0, so both settings of that
  // byte start from a real log.
  write_seed("wal_replay", "one_put", flagged(1, fs.contents(wal)));
  write_seed("wal_replay", "one_put_raw", flagged(0, fs.contents(wal)));
  must(db->update(first, qv::as_bytes("Hello again: the note changed")), "update");
  const uint64_t second = must(db->put("todo", qv::as_bytes("buy milk\nand bread")), "put");
  must(db->delete_record(second), "delete");
  write_seed("wal_replay", "put_update_delete", flagged(1, fs.contents(wal)));
  // A copy kept before the checkpoint below changes the log; cutting 4000 bytes needs the log to
  // be longer than that.
  const qv::Bytes full_log = fs.contents(wal);
  // A torn tail: the last record cut in half.
  write_seed("wal_replay", "torn_tail",
             flagged(1, qv::ByteView(full_log).first(full_log.size() - 4000)));

  // The checkpoint moves the logged writes into the main file, which is then cut into PAGE_SIZE
  // images, one page_decode seed each.
  must(db->checkpoint(), "checkpoint");
  const qv::Bytes pages = fs.contents(path);
  for (size_t n = 0; n * qv::PAGE_SIZE < pages.size(); ++n) {
    const qv::ByteView image = qv::ByteView(pages).subspan(n * qv::PAGE_SIZE, qv::PAGE_SIZE);
    write_seed("page_decode", "page_" + std::to_string(n), image);
    if (n == 0) {
      // Laid out as meta_decode reads its input: byte 0 of 4 gives 4 % 8 = 4 < 5, a Meta page, and
      // its clear 0x80 bit with zero bytes 1..8 give page id 0; then the first 64 body bytes of
      // page 0.
      qv::Bytes meta_input(9, 0);
      meta_input[0] = 4;
      const auto page = must(qv::Page::decode(image), "decode");
      meta_input.insert(meta_input.end(), page.body.begin(), page.body.begin() + 64);
      write_seed("meta_decode", "meta_page", meta_input);
    }
  }
  // 100 bytes is shorter than a page, so this seed reaches Page::decode's refusal of a short
  // image.
  write_seed("page_decode", "short", qv::ByteView(pages).first(100));

  // Imports the database's own export, so the log seed that follows holds the writes of an import.
  must(db->import_json(must(db->export_json(), "export")), "import");
  write_seed("wal_replay", "import", flagged(1, fs.contents(wal)));
  write_seed("export_import", "own_export", must(db->export_json(), "export"));
  // One snapshot text per stored version of the first record, named by its version number.
  for (const auto& entry : must(db->history(first), "history")) {
    write_seed("snapshot", "history_" + std::to_string(entry.version),
               qv::snapshot_text(entry.created_at, entry.original_collection, entry.payload,
                                 entry.record_id, entry.version));
  }
}

// Three records: a live text one, a deleted one with an empty payload and a negative field, and
// one with an empty collection and non-text bytes including 0x00 and 0xff.
void record_seeds() {
  qv::Record plain{1, "notes", 1, 1700000000000, 1700000000000, false, qv::to_bytes("hello")};
  qv::Record deleted{42, "todo", 3, -1, 0, true, {}};
  qv::Record binary{7, "", 9, 5, 6, false, {0xff, 0xfe, 0x00, 0x80}};
  int n = 0;
  for (const auto& record : {plain, deleted, binary}) {
    write_seed("record_decode", "record_" + std::to_string(n++),
               must(qv::record_to_bytes(record), "record"));
  }
}

// Hand-written texts for the targets whose inputs are text, mixing accepted forms with ones the
// readers should refuse.
void text_seeds() {
  write_seed("export_import", "empty",
             R"({"format":"quelvarin-export","version":1,"exported_at":"x","records":[]})");
  write_seed("export_import", "array_forms",
             R"(["quelvarin-export",1,"2024-01-31T12:00:00Z",[[3,"notes",1,5,6,false,"three"],)"
             R"([3,"notes",2,5,7,false,{"__binary__":"//4"}],[4,"x",1,0,0,true,"gone"]]])");
  write_seed("export_import", "bad_base64",
             R"({"format":"quelvarin-export","version":1,"exported_at":"x","records":[)"
             R"({"id":1,"collection":"c","version":1,"created_at":0,"updated_at":0,)"
             R"("deleted":false,"payload":{"__binary__":"a*b"}}]})");
  write_seed("export_import", "wrong_version",
             R"({"format":"quelvarin-export","version":2,"exported_at":"x","records":[]})");

  // Base64 variants around one word: with and without padding, padding that leaves stray bits, a
  // bad symbol, a trailing newline, empty, and a longer encoded sentence.
  for (const auto& [name, text] : std::vector<std::pair<std::string, std::string>>{
           {"padded", "aGVsbG8="},
           {"unpadded", "aGVsbG8"},
           {"stray_bits", "aGVsbG9="},
           {"bad_symbol", "aGV*bG8="},
           {"line_break", "aGVsbG8=\n"},
           {"empty", ""},
           {"long",
            qv::base64_encode(qv::as_bytes("The quick brown fox jumps over the lazy dog"))}}) {
    write_seed("base64", name, text);
  }

  // Tokenizer texts covering several scripts, one very long token, bytes that are not valid UTF-8,
  // and emoji with modifiers.
  for (const auto& [name, text] : std::vector<std::pair<std::string, std::string>>{
           {"english", "The quick brown fox jumps over the lazy dog, and then some."},
           {"italian", "Il gatto è sulla tavola; perché non mangia?"},
           {"mixed_scripts", "Ελληνικά русский 日本語テキスト ١٢٣ ⅫⅦ ½ straße İstanbul ΣΑΣ"},
           {"long_token", std::string(200, 'a') + " " + std::string(70, 'b')},
           {"invalid_utf8", "ab\xff\xfe cd\xc3 ef\xed\xa0\x80gh"},
           {"emoji", "notes 😀 with emoji👍🏽and_underscores-dashes"}}) {
    write_seed("tokenizer", name, text);
  }

  // A snapshot text with its keys sorted, next to one with keys reordered plus an extra key and
  // one with padding left off its payload.
  write_seed(
      "snapshot", "canonical",
      R"({"created_at":1700000000000,"original_collection":"notes","payload":"aGk=","record_id":1,"version":1})");
  write_seed("snapshot", "reordered",
             R"({"version":4294967301,"record_id":2,"payload":"","created_at":-1,"extra":[1,2]})");
  write_seed("snapshot", "not_canonical", R"({"record_id":1,"version":1,"payload":"aGk"})");

  // JSON seeds: nesting 100 deep, integer extremes and a negative zero, every escape including a
  // surrogate pair, and a trailing comma that must be refused.
  for (const auto& [name, text] : std::vector<std::pair<std::string, std::string>>{
           {"object", R"({"a":[1,-2,3.5,1e10,true,false,null],"b":{"c":"d\u00e9\n"}})"},
           {"numbers", "[18446744073709551615,-9223372036854775808,0.1,1e-7,-0.0]"},
           {"escapes", R"(["\"\\\/\b\f\n\r\t\u0000\ud83d\ude00"])"},
           {"deep", std::string(100, '[') + std::string(100, ']')},
           {"bad", "{\"a\":1,}"}}) {
    write_seed("json", name, text);
  }

  // Each dispatch seed is a command name, a newline and a JSON argument object; "Put" differs from
  // "put" only by case, and several carry out-of-range or non-integer values.
  for (const auto& [name, text] : std::vector<std::pair<std::string, std::string>>{
           {"put", "put\n{\"collection\":\"notes\",\"payload\":\"hi\"}"},
           {"get", "get\n{\"id\":1}"},
           {"restore", "restore\n{\"id\":1,\"version\":2}"},
           {"save_key", "save_key\n{\"key\":[0,1,2,255]}"},
           {"save_key_bad", "save_key\n{\"key\":[0,256]}"},
           {"save_password", "save_password\n{\"password\":\"pw\"}"},
           {"open_db", "open_db\n{\"name\":\"main\",\"passphrase\":\"pw\"}"},
           {"import_json", "import_json\n{\"json\":\"{}\"}"},
           {"export_encrypted", "export_encrypted\n{\"passphrase\":\"pw\"}"},
           {"search", "search\n{\"query\":\"hello\"}"},
           {"update", "update\n{\"id\":1,\"payload\":\"new\"}"},
           {"list", "list\n{\"collection\":\"notes\",\"app\":1,\"state\":2}"},
           {"history", "history\n{\"id\":-1}"},
           {"delete", "delete\n{\"id\":1.5}"},
           {"unknown", "Put\n{}"},
           {"page_count", "page_count\n{}"}}) {
    write_seed("dispatch_args", name, text);
  }
}

// Inputs of faults that fuzzing and hostile-input testing found and that are
// mended: a log damaged in front of a read and a later commit (the open must
// refuse), meta pages with a record counter of 0 or 2^62 (refused at once),
// and an import of one far-out id (its scans skip the ids that hold no page).
// They are replayed with the regressions.
void mended_fault_inputs(const std::filesystem::path& regressions) {
  // Kept so the corpus root is restored at the end, after this function's write_seed calls have
  // gone to the regressions directory.
  const auto saved_root = root;
  root = regressions;
  qv::testing::FaultFileSystem fs;
  const std::string path = "/seed/db.qv";
  qv::DbMeta meta = qv::testing::cheap_meta();
  must(qv::testing::write_cheap_database(fs, path), "create");
  auto db = must(qv::Database::open(fs, path, qv::as_bytes("secret")), "open");
  const std::string wal = qv::wal_path(path);
  const uint64_t first = must(db->put("notes", qv::as_bytes("first")), "put");
  // The checkpoint after the first put leaves the log holding only the transactions that follow.
  must(db->checkpoint(), "checkpoint");
  // The log now holds: a committed put, a read of the first record (a
  // transaction that begins and aborts), another committed put.
  (void)must(db->put("notes", qv::as_bytes("second")), "put");
  (void)must(db->get(first), "get");
  (void)must(db->put("notes", qv::as_bytes("third")), "put");
  qv::Bytes log = fs.contents(wal);
  // One flipped byte inside the page image of the second record's write.
  log[qv::kWalHeaderSize * 2 + 4000] ^= 0x01;
  write_seed("wal_replay", "damage_before_a_read_transaction", flagged(0, log));

  // A committed meta page whose record counter is 2^62.
  meta.next_id = uint64_t{1} << 62;
  qv::Page page = qv::encode_meta_page(meta);
  // The PageWrite payload built below is eight zero bytes followed by this page's encoded image.
  page.write_seq = 1;
  qv::Bytes payload(8, 0);
  const qv::Bytes image = page.encode();
  payload.insert(payload.end(), image.begin(), image.end());
  qv::Bytes counter_log;
  // All three records belong to transaction 1 and are appended in order: Begin, the page write,
  // Commit, making a complete committed transaction.
  qv::encode_wal_record(counter_log, 1, qv::WalOp::Begin, {});
  qv::encode_wal_record(counter_log, 1, qv::WalOp::PageWrite, payload);
  qv::encode_wal_record(counter_log, 1, qv::WalOp::Commit, {});
  write_seed("wal_replay", "meta_next_id_2_62", flagged(0, counter_log));

  // A single record whose id is 1048576, far above every other id in these seeds.
  write_seed("export_import", "far_id",
             R"({"format":"quelvarin-export","version":1,"exported_at":"x","records":[)"
             R"({"id":1048576,"collection":"c","version":1,"created_at":0,"updated_at":0,)"
             R"("deleted":false,"payload":"x"}]})");
  root = saved_root;
}

}  // namespace

int main(int argc, char** argv) {
  // One or two directory arguments are required; anything else, or --help first, prints usage and
  // returns 2.
  if (argc < 2 || argc > 3 || std::string_view(argv[1]) == "--help") {
    std::fprintf(stderr, "usage: fuzz_make_seeds <corpus dir> [<regressions dir>]\n");
    return 2;
  }
  try {
    root = argv[1];
    engine_seeds();
    record_seeds();
    text_seeds();
    // Corpus seeds are always written first; regression inputs only when a second directory is
    // given. Exceptions such as file system errors end the run with status 1.
    if (argc == 3) mended_fault_inputs(argv[2]);
  } catch (const std::exception& error) {
    std::fprintf(stderr, "fuzz_make_seeds: %s\n", error.what());
    return 1;
  }
  return 0;
}
