// Fixtures for tests of the database handle: databases whose meta page asks
// for the smallest key-derivation costs, so that an open takes microseconds
// instead of a 64 MiB derivation.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "core/db/database.h"
#include "core/io/file.h"
#include "core/storage/meta.h"

namespace qv::testing {

// The meta record of a cheap database: next_id 1, a fixed salt and the
// smallest Argon2id costs (8 KiB, one pass, one lane).
DbMeta cheap_meta();

// Writes a page file holding only the meta page of `meta`, flushed: an
// existing, empty database whose open derives its key with meta's costs.
[[nodiscard]] Result<void> write_database(FileSystem& fs, const std::string& path,
                                          const DbMeta& meta);

// Writes a page file holding only the meta page of cheap_meta(), flushed.
// Database::open then treats it as an existing, empty database.
[[nodiscard]] Result<void> write_cheap_database(FileSystem& fs, const std::string& path);

// Rewrites page 0 of the closed database at `path` with `change` applied to
// its meta record; the page's CRC is made anew, as a crafted file would have
// it. Fails the test on error.
void rewrite_meta(FileSystem& fs, const std::string& path,
                  const std::function<void(DbMeta&)>& change);

// write_cheap_database, failing the test on error.
void create_cheap_database(FileSystem& fs, const std::string& path);

// create_cheap_database, then Database::open with `passphrase`.
std::unique_ptr<Database> open_cheap_database(FileSystem& fs, const std::string& path,
                                              std::string_view passphrase = "secret");

// Opens an existing database, failing the test on error.
std::unique_ptr<Database> reopen(FileSystem& fs, const std::string& path,
                                 std::string_view passphrase = "secret");

}  // namespace qv::testing
