#include "core/util/machine_memory.h"

#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

namespace qv {
namespace {

constexpr uint64_t kUnbounded = UINT64_MAX;

std::optional<uint64_t> read_number(const std::string& path) {
  std::ifstream in(path);
  uint64_t value = 0;
  if (in >> value) return value;
  return std::nullopt;  // absent, unreadable, or "max"
}

uint64_t page_size_bytes() {
  const long size = sysconf(_SC_PAGESIZE);
  return size > 0 ? static_cast<uint64_t>(size) : 4096;
}

// The memory controllers of this process's control groups: for each, its
// directory (as /proc/self/cgroup names it, below the controller's mount) and
// the names of its limit and usage files. cgroup v2 first, then v1.
struct Controller {
  std::string root;
  std::string path;
  const char* limit_file;
  const char* usage_file;
};

std::vector<Controller> memory_controllers() {
  std::vector<Controller> controllers;
  std::ifstream in("/proc/self/cgroup");
  std::string line;
  while (std::getline(in, line)) {
    const size_t first = line.find(':');
    const size_t second = first == std::string::npos ? first : line.find(':', first + 1);
    if (second == std::string::npos) continue;
    const std::string names = line.substr(first + 1, second - first - 1);
    const std::string path = line.substr(second + 1);
    if (names.empty()) {
      controllers.push_back({"/sys/fs/cgroup", path, "memory.max", "memory.current"});
      controllers.push_back({"/sys/fs/cgroup/unified", path, "memory.max", "memory.current"});
    } else if (names == "memory") {
      controllers.push_back(
          {"/sys/fs/cgroup/memory", path, "memory.limit_in_bytes", "memory.usage_in_bytes"});
    }
  }
  return controllers;
}

// The lowest memory limit of the process's control groups and their
// ancestors, or, when `room` is set, the lowest limit less its usage. A
// directory that is not there (a path of the host seen from a container) is
// passed over; the controller's mount itself is always looked at.
uint64_t cgroup_bound(bool room) {
  uint64_t bound = kUnbounded;
  for (const Controller& controller : memory_controllers()) {
    std::string relative = controller.path;
    for (;;) {
      const std::string dir = controller.root + relative;
      if (const auto limit = read_number(dir + "/" + controller.limit_file)) {
        uint64_t value = *limit;
        if (room) {
          const uint64_t used = read_number(dir + "/" + controller.usage_file).value_or(0);
          value = *limit > used ? *limit - used : 0;
        }
        bound = std::min(bound, value);
      }
      if (relative.empty() || relative == "/") break;
      const size_t slash = relative.find_last_of('/');
      relative.resize(slash == std::string::npos ? 0 : slash);
    }
  }
  return bound;
}

// MemAvailable of /proc/meminfo, in bytes.
std::optional<uint64_t> mem_available() {
  std::ifstream in("/proc/meminfo");
  std::string key;
  uint64_t kib = 0;
  std::string unit;
  while (in >> key >> kib) {
    std::getline(in, unit);
    if (key == "MemAvailable:") return kib * 1024;
  }
  return std::nullopt;
}

// RLIMIT_AS less the process's current virtual size.
uint64_t address_space_room() {
  rlimit limit{};
  if (getrlimit(RLIMIT_AS, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) return kUnbounded;
  const uint64_t size = read_number("/proc/self/statm").value_or(0) * page_size_bytes();
  const auto cap = static_cast<uint64_t>(limit.rlim_cur);
  return cap > size ? cap - size : 0;
}

}  // namespace

uint64_t machine_memory_bytes() {
  uint64_t physical = kUnbounded;
  const long pages = sysconf(_SC_PHYS_PAGES);
  if (pages > 0) physical = static_cast<uint64_t>(pages) * page_size_bytes();
  return std::min(physical, cgroup_bound(/*room=*/false));
}

uint64_t available_memory_bytes() {
  uint64_t available = kUnbounded;
  if (const auto kernel = mem_available()) {
    available = *kernel;
  } else if (const long pages = sysconf(_SC_AVPHYS_PAGES); pages > 0) {
    available = static_cast<uint64_t>(pages) * page_size_bytes();
  }
  available = std::min(available, address_space_room());
  return std::min(available, cgroup_bound(/*room=*/true));
}

}  // namespace qv
