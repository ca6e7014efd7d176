#include "bench/memory.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "bench/fixture.h"
#include "core/db/database.h"

extern char** environ;

namespace qv::bench {

int rss_child(int argc, char** argv) {
  if (argc < 4) return 2;
  const std::string mode = argv[2];
  const std::string path = argv[3];
  const Clock::time_point start = Clock::now();
  auto db = must(Database::open(path, as_bytes(kPassphrase)), "open");
  if (mode == "import") {
    if (argc < 5) return 2;
    std::ifstream in(argv[4], std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    must(db->import_json(text.str()), "import");
    must(db->checkpoint(), "checkpoint");
  }
  const double seconds = seconds_since(start);
  // The high-water mark of this process image alone: the parent's rusage of
  // a spawned child also counts the memory it had before exec.
  std::ifstream status("/proc/self/status");
  long peak_kib = 0;
  for (std::string line; std::getline(status, line);) {
    if (line.rfind("VmHWM:", 0) == 0) peak_kib = std::stol(line.substr(6));
  }
  std::printf("%.6f %ld\n", seconds, peak_kib);
  return 0;
}

namespace {

ChildRun run_child(const std::vector<std::string>& args) {
  const fs::path out = config().dir / "work" / "child.out";
  std::vector<char*> argv;
  std::string self = fs::read_symlink("/proc/self/exe").string();
  argv.push_back(self.data());
  std::vector<std::string> copies = args;
  for (auto& arg : copies) argv.push_back(arg.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  pid_t pid = 0;
  if (posix_spawn(&pid, self.c_str(), &actions, nullptr, argv.data(), environ) != 0) {
    die("posix_spawn");
  }
  posix_spawn_file_actions_destroy(&actions);
  int status = 0;
  if (::waitpid(pid, &status, 0) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    die("memory measurement child failed");
  }
  ChildRun run;
  long peak_kib = 0;
  std::ifstream(out) >> run.seconds >> peak_kib;
  run.peak_mib = double(peak_kib) / 1024.0;
  return run;
}

}  // namespace

std::vector<MemoryRow> measure_memory() {
  std::vector<MemoryRow> rows;
  for (const int n : config().sizes) {
    const std::string path = fresh_copy(n, "rss");
    rows.push_back({"open, " + std::to_string(n) + " notes", run_child({"--rss", "open", path})});
  }
  const int n = config().sizes.size() > 1 ? config().sizes[1] : config().sizes[0];
  const fs::path document = config().dir / "work" / "import.json";
  std::ofstream(document, std::ios::binary) << import_document(config().import_records);
  {
    const std::string path = fresh_copy(n, "rss");
    rows.push_back({"open + import_json of " + std::to_string(config().import_records) +
                        " records + checkpoint, " + std::to_string(n) + " notes",
                    run_child({"--rss", "import", path, document.string()})});
  }
  {
    // A large log, as a crash leaves it: an import into an empty database,
    // committed and never checkpointed. (An import into a database with other
    // records is checkpointed at once: the index rebuild after it reads them
    // through transactions, and the first one finds the log over 4 MiB.)
    const int records = config().sizes.back();
    const fs::path dir = config().dir / "work" / "rss-recover";
    fs::remove_all(dir);
    fs::create_directories(dir);
    const std::string path = page_file(dir);
    {
      auto db = must(Database::open(path, as_bytes(kPassphrase)), "create");
      must(db->import_json(import_document(records)), "import");
    }
    const auto log_mib = double(fs::file_size(path + "-wal")) / (1024 * 1024);
    char label[160];
    std::snprintf(label, sizeof label, "open with recovery of a %.0f MiB log (%d records)", log_mib,
                  records);
    rows.push_back({label, run_child({"--rss", "recover", path})});
  }
  return rows;
}

}  // namespace qv::bench
