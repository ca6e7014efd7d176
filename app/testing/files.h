// Test helpers for the files a test and the programs it starts leave
// behind: read or write one whole, ask whether one is there, how large and
// who may read it. None of them fails a test; a missing file reads as
// empty, or -1 in size and mode.
#pragma once

#include <string>

namespace qv::app::testing {

std::string read_text(const std::string& path);

void write_text(const std::string& path, const std::string& text);

bool exists(const std::string& path);

// The size in bytes, or -1 when there is no such file.
long long size_of(const std::string& path);

// The permission bits (as 0600), or -1 when there is no such file.
int mode_of(const std::string& path);

}  // namespace qv::app::testing
