#include "tests/support/lock_waiters.hpp"

#include "tests/support/runtime_support.hpp"

#include <sys/stat.h>

#include <fstream>
#include <sstream>

namespace qel::test {

bool lock_waiter_blocked(const std::string& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) return false;
  // A waiting request shows as "N: -> FLOCK  ADVISORY  WRITE <pid> <major>:<minor>:<inode> 0 EOF".
  // Matched on the inode alone: the device numbers shown can differ from stat's on stacked
  // file systems.
  const std::string inode_suffix = ":" + std::to_string(st.st_ino);
  std::ifstream locks("/proc/locks");
  std::string line;
  while (std::getline(locks, line)) {
    std::istringstream fields(line);
    std::string number, arrow, field;
    if (!(fields >> number >> arrow) || arrow != "->") continue;
    while (fields >> field) {
      if (field.size() > inode_suffix.size() && field.ends_with(inode_suffix) &&
          field.find(':') != field.rfind(':')) {
        return true;
      }
    }
  }
  return false;
}

bool wait_for_lock_waiter(const std::string& path, std::chrono::milliseconds limit) {
  return wait_until([&] { return lock_waiter_blocked(path); }, limit);
}

}  // namespace qel::test
