// A fresh directory under the system's temporary folder, removed with
// everything in it when the TempDir goes out of scope.
#pragma once

#include <string>

#include "core/util/bytes.h"

namespace qv::testing {

class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  [[nodiscard]] const std::string& path() const { return path_; }
  // path() joined with `name`.
  [[nodiscard]] std::string file(const std::string& name) const;

 private:
  std::string path_;
};

// Whole-file helpers for fixtures: read, overwrite, and look at one file.
Bytes read_file(const std::string& path);
void write_file(const std::string& path, ByteView data);
uint64_t file_size(const std::string& path);

}  // namespace qv::testing
