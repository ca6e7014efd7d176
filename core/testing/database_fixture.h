// Fixtures for tests of the database handle: databases whose meta page asks
// for the smallest key-derivation costs, so that an open takes microseconds
// instead of a 64 MiB derivation.
#pragma once

#include <memory>
#include <string>

#include "core/database.h"
#include "core/file.h"

namespace qv::testing {

// Writes a page file holding only a meta page with next_id 1 and tiny
// Argon2id costs. Database::open then treats it as an existing, empty
// database.
void create_cheap_database(FileSystem& fs, const std::string& path);

// create_cheap_database, then Database::open with `passphrase`.
std::unique_ptr<Database> open_cheap_database(FileSystem& fs, const std::string& path,
                                              std::string_view passphrase = "secret");

// Opens an existing database, failing the test on error.
std::unique_ptr<Database> reopen(FileSystem& fs, const std::string& path,
                                 std::string_view passphrase = "secret");

}  // namespace qv::testing
